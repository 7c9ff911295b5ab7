// SPDX-License-Identifier: MIT
// A program gets the process state that its launch sets, whatever the
// suite's own: no signal blocked, every signal at its default action but
// those that the launch ignores, 32 and 33 included, no core file, the
// launch's file-size limit, and a process group of its own, or a session
// with a controlling terminal. The control program process_state.cpp, built
// as the program is, says what it was given. Each row sets the suite's own
// state first, as a hostile parent leaves it, and puts it back once the
// program has started.

#include "failures.hpp"
#include "kernel_signals.hpp"
#include "probes.hpp"
#include "suite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

namespace {

using probes::Feature;

// What the suite holds while a row's program starts.
enum class Suite {
    AsSetUp, // as suite_setup.cpp leaves it: SIGPIPE ignored, nothing blocked
    Hostile, // as a hostile parent leaves it: see HostileState
};

// "SIGHUP, SIGINT, signal 32", or "none".
std::string names(const std::vector<int> &signals)
{
    std::string text;
    for (const int sig : signals) {
        text += (text.empty() ? "" : ", ") + harness::signal_name(sig);
    }
    return text.empty() ? "none" : text;
}

// The suite's own state as a hostile parent leaves it, while this lives:
// every signal ignored that may be, every one blocked on this thread, which
// forks, and core files up to the hard limit. SIGCHLD stays
// at its default, since the suite reaps each child by its pid. The numbers
// that the C library's sigaction refuses, since it keeps them for itself,
// are ignored and blocked through the system call, and put back first: glibc
// may need them (to cancel a thread, or for setuid), though nothing in the
// suite does either.
class HostileState {
  public:
    explicit HostileState(Suite suite)
    {
        if (suite == Suite::Hostile) {
            try {
                take_hold();
            } catch (...) {
                put_back(); // no destructor runs for a constructor that throws
                throw;
            }
        }
    }
    ~HostileState() { put_back(); }
    HostileState(const HostileState &) = delete;
    HostileState &operator=(const HostileState &) = delete;

    // What the suite held, for messages.
    std::string describe() const
    {
        if (!hostile_) {
            return "its set-up's state (SIGPIPE ignored, nothing blocked)";
        }
        std::vector<int> by_kernel;
        for (const Saved &saved : saved_) {
            if (saved.by_kernel) {
                by_kernel.push_back(saved.sig);
            }
        }
        return "every signal ignored but SIGCHLD" +
               (by_kernel.empty() ? "" : " (" + names(by_kernel) + " through the system call)") +
               ", every one blocked, and RLIMIT_CORE raised to its hard limit";
    }

  private:
    struct Saved {
        int sig = 0;
        bool by_kernel = false;
        struct sigaction action {};
#if defined(GOODRECORD_KERNEL_SIGNALS)
        harness::KernelSigaction kernel{};
#endif
    };

    void take_hold()
    {
        hostile_ = true;
        if (getrlimit(RLIMIT_CORE, &core_) == -1) {
            throw harness::SuiteError(errno, "getrlimit RLIMIT_CORE");
        }
        const rlimit raised{core_.rlim_max, core_.rlim_max};
        if (setrlimit(RLIMIT_CORE, &raised) == -1) {
            throw harness::SuiteError(errno, "setrlimit RLIMIT_CORE");
        }
        core_changed_ = true;
        for (int sig = 1; sig < harness::kSignalLimit; ++sig) {
            if (sig != SIGCHLD && sig != SIGKILL && sig != SIGSTOP) {
                ignore(sig);
            }
        }
        block_all();
    }

    void ignore(int sig)
    {
        Saved saved{};
        saved.sig = sig;
        struct sigaction ignored {};
        ignored.sa_handler = SIG_IGN;
        sigemptyset(&ignored.sa_mask);
        if (sigaction(sig, &ignored, &saved.action) == 0) {
            saved_.push_back(saved);
            return;
        }
        if (errno != EINVAL) {
            throw harness::SuiteError(errno, "sigaction SIG_IGN, for " + harness::signal_name(sig));
        }
#if defined(GOODRECORD_KERNEL_HANDLER_FIRST)
        harness::KernelSigaction kernel_ignored{};
        kernel_ignored.handler = SIG_IGN;
        saved.by_kernel = true;
        if (harness::kernel_sigaction(sig, &kernel_ignored, &saved.kernel) == 0) {
            saved_.push_back(saved);
            return;
        }
        const int error = errno;
        // A number that the kernel doesn't know either is no signal here.
        if (harness::kernel_sigaction(sig, nullptr, &saved.kernel) == 0) {
            throw harness::SuiteError(error,
                                      "rt_sigaction SIG_IGN, for " + harness::signal_name(sig));
        }
#endif
        // Where the suite can't make the call, Feature::SignalsOfTheCLibrary
        // is missing, and the row skipped.
    }

    void block_all()
    {
#if defined(GOODRECORD_KERNEL_SIGNALS)
        harness::KernelSigset all{};
        std::memset(&all, 0xff, sizeof all);
        if (harness::kernel_sigprocmask(SIG_SETMASK, &all, &mask_) == -1) {
            throw harness::SuiteError(errno, "rt_sigprocmask, blocking every signal");
        }
#else
        sigset_t all;
        sigfillset(&all);
        if (const int error = pthread_sigmask(SIG_SETMASK, &all, &mask_); error != 0) {
            throw harness::SuiteError(error, "pthread_sigmask, blocking every signal");
        }
#endif
        mask_changed_ = true;
    }

    // What the system call set first, then the rest. A failure here can't
    // be thrown, and leaves nothing else to do.
    void put_back() noexcept
    {
#if defined(GOODRECORD_KERNEL_SIGNALS)
        for (const Saved &saved : saved_) {
            if (saved.by_kernel) {
                (void)harness::kernel_sigaction(saved.sig, &saved.kernel, nullptr);
            }
        }
        if (mask_changed_) {
            (void)harness::kernel_sigprocmask(SIG_SETMASK, &mask_, nullptr);
        }
#else
        if (mask_changed_) {
            (void)pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        }
#endif
        for (const Saved &saved : saved_) {
            if (!saved.by_kernel) {
                (void)sigaction(saved.sig, &saved.action, nullptr);
            }
        }
        if (core_changed_) {
            (void)setrlimit(RLIMIT_CORE, &core_);
        }
    }

    bool hostile_ = false;
    std::vector<Saved> saved_;
#if defined(GOODRECORD_KERNEL_SIGNALS)
    harness::KernelSigset mask_{};
#else
    sigset_t mask_{};
#endif
    bool mask_changed_ = false;
    rlimit core_{};
    bool core_changed_ = false;
};

// The numbers in a line of the control program's, by name.
std::string signals_named(const std::string &numbers)
{
    std::istringstream words(numbers);
    std::vector<int> signals;
    for (int sig = 0; words >> sig;) {
        signals.push_back(sig);
    }
    return names(signals);
}

// What the control program says it was given, by the words before each
// line's colon, with its signals by name.
using Items = std::map<std::string, std::string>;

Items given_by(const std::string &out)
{
    Items given;
    for (const std::string &line : harness::lines_of(out)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string item = line.substr(0, colon);
        const std::string value = line.substr(std::min(colon + 2, line.size()));
        const bool signals = item == "ignored" || item == "blocked" || item == "unknown";
        given[item] = signals ? signals_named(value) : value;
    }
    return given;
}

// The suite's own file-size limit, as the control program says a limit.
std::string own_file_size_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == -1) {
        throw harness::SuiteError(errno, "getrlimit RLIMIT_FSIZE");
    }
    return limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
}

struct StateCase {
    const char *name;
    Suite suite = Suite::Hostile;
    // The launch's.
    std::vector<int> ignoring{};
    std::optional<unsigned long> file_size_limit{};
    bool with_a_terminal = false; // a controlling terminal, and so a session
    std::vector<Feature> needs{};
    // What the program gets: no signal blocked, and no core file, in every row.
    std::vector<int> ignored{};
    const char *file_size = nullptr; // RLIMIT_FSIZE; nullptr: the suite's own
    bool leads_its_session = false;  // it leads its process group in every row
};

void PrintTo(const StateCase &c, std::ostream *os)
{
    *os << c.name;
}

// What the row's program should say it was given. "unknown" lists the
// signals that the control program could ask neither the C library nor the
// kernel about.
Items expected_of(const StateCase &c)
{
    return {{"ignored", names(c.ignored)},
            {"blocked", "none"},
            {"unknown", "none"},
            {"RLIMIT_CORE", "0"},
            {"RLIMIT_FSIZE", c.file_size != nullptr ? c.file_size : own_file_size_limit()},
            {"leads its process group", "yes"},
            {"leads its session", c.leads_its_session ? "yes" : "no"}};
}

// Each item that the program was not given as expected, on a line.
std::string differences(const Items &given, const Items &expected)
{
    std::string text;
    for (const auto &[item, wanted] : expected) {
        const auto got = given.find(item);
        if (got == given.end() || got->second != wanted) {
            text.append("  ").append(item).append(": ");
            text.append(got == given.end() ? "not said" : got->second);
            text.append(", but should be ").append(wanted).append("\n");
        }
    }
    return text;
}

class ProcessState : public suite::TableTest<StateCase> {
  public:
    ProcessState() : TableTest(harness::PseudoTerminal::kDescriptors) {}
};

TEST_P(ProcessState, IsWhatItsLaunchSetsWhateverTheSuitesOwn)
{
    const StateCase &c = GetParam();
    SKIP_IF(probes::why_missing(c.needs));
    harness::Launch launch;
    launch.ignored_signals = c.ignoring;
    launch.file_size_limit = c.file_size_limit;
    std::optional<harness::PseudoTerminal> terminal;
    if (c.with_a_terminal) {
        terminal.emplace();
        launch.controlling_terminal = terminal->slave_path;
    }
    const Items expected = expected_of(c);

    // Held from just before the fork until the program has been executed.
    std::unique_ptr<harness::Child> child;
    std::string held;
    {
        const HostileState state(c.suite);
        held = state.describe();
        child = std::make_unique<harness::Child>(suite::on_target(suite::kProcessState, launch),
                                                 launch);
    }
    const harness::Result r = child->wait();
    ASSERT_ENDS_AS(r, outcome::exits_with(0));
    const std::string differs = differences(given_by(r.out), expected);
    EXPECT_TRUE(differs.empty()) << "the program was not given the state that its launch sets:\n"
                                 << differs << "with the suite holding " << held << "\n"
                                 << r.report();
}

INSTANTIATE_TEST_SUITE_P(EachLaunch, ProcessState, testing::ValuesIn(suite::rows<StateCase>([] {
                             return std::vector<StateCase>{
                                 StateCase{.name = "from_the_suites_own_state",
                                           .suite = Suite::AsSetUp,
                                           .needs = {Feature::SignalsOfTheCLibrary}},
                                 StateCase{.name = "every_signal_ignored_and_blocked_in_the_suite",
                                           .needs = {Feature::SignalsOfTheCLibrary}},
                                 StateCase{.name = "a_launch_that_ignores_sigpipe",
                                           .ignoring = {SIGPIPE},
                                           .needs = {Feature::SignalsOfTheCLibrary},
                                           .ignored = {SIGPIPE}},
                                 StateCase{.name = "a_file_size_limit_with_sigxfsz_ignored",
                                           .ignoring = {SIGXFSZ},
                                           .file_size_limit = 10,
                                           .needs = {Feature::SignalsOfTheCLibrary},
                                           .ignored = {SIGXFSZ},
                                           .file_size = "10"},
                                 StateCase{.name = "a_controlling_terminal",
                                           .with_a_terminal = true,
                                           .needs = {Feature::SignalsOfTheCLibrary,
                                                     Feature::PseudoTerminal},
                                           .leads_its_session = true}};
                         })),
                         suite::case_name<StateCase>);

} // namespace
