// SPDX-License-Identifier: MIT
// A program gets the process state that its launch sets, whatever the
// suite's own: no signal blocked, every signal at its default action but
// those that the launch ignores, 32 and 33 included, no core file, the
// launch's file-size limit, and a process group of its own, or a session
// with a controlling terminal. The control program process_state.cpp, built
// as the program is, says what it was given. Most rows set the suite's own
// state first, as a hostile parent leaves it, and put it back once the
// program has started. A control run before each row, with every signal at
// its default in the suite, shows what this build's start ignores of its
// own: valgrind shows its programs signal 64 ignored, which it keeps for
// itself. A second, with the row's suite state and a launch that sets
// nothing, shows what the suite's own state gives: a row that expects that
// of an option it sets fails before it runs, since it would pass with the
// option ignored.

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
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

namespace {

using probes::Feature;

// What the suite holds while a program starts.
enum class Suite {
    AsSetUp,   // as suite_setup.cpp leaves it: SIGPIPE ignored, the rest as its parent left it
    AtDefault, // every signal at its default but SIGPIPE, nothing blocked: the control run's
    Hostile,   // as a hostile parent leaves it: see SuiteState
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

// The suite's own state as a Suite says, while this lives, on this thread,
// which forks. Hostile: every signal ignored that may be, every one blocked,
// core files up to the hard limit, and files down to kHostileFileSize, a
// limit that no row's launch sets. SIGCHLD stays at its default, since
// the suite reaps each child by its pid; SIGPIPE stays ignored at
// AtDefault, so that a write to a pipe whose reader has gone can't end the
// suite. The numbers that the C library's sigaction refuses, since it keeps
// them for itself, are set through the system call, and put back first:
// glibc may need them (to cancel a thread, or for setuid), though nothing in
// the suite does either.
class SuiteState {
  public:
    // A finite limit, as a hostile parent may leave, but far above anything
    // that the suite writes while it holds this, valgrind's files included.
    // It fits a 32-bit rlim_t.
    static constexpr rlim_t kHostileFileSize = rlim_t{1} << 30;

    explicit SuiteState(Suite suite) : suite_(suite)
    {
        if (suite != Suite::AsSetUp) {
            try {
                take_hold();
            } catch (...) {
                put_back(); // no destructor runs for a constructor that throws
                throw;
            }
        }
    }
    ~SuiteState() { put_back(); }
    SuiteState(const SuiteState &) = delete;
    SuiteState &operator=(const SuiteState &) = delete;

    // What the suite held, for messages.
    std::string describe() const
    {
        std::vector<int> by_kernel;
        for (const Saved &saved : saved_) {
            if (saved.by_kernel) {
                by_kernel.push_back(saved.sig);
            }
        }
        const std::string through =
            by_kernel.empty() ? "" : " (" + names(by_kernel) + " through the system call)";
        switch (suite_) {
        case Suite::AsSetUp:
            break;
        case Suite::AtDefault:
            return "every signal at its default but SIGPIPE" + through + ", and none blocked";
        case Suite::Hostile:
            return "every signal ignored but SIGCHLD" + through +
                   ", every one blocked, RLIMIT_CORE raised to its hard limit, and RLIMIT_FSIZE "
                   "lowered to " +
                   std::to_string(file_size_.rlim_cur);
        }
        return "its set-up's state";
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
        if (suite_ == Suite::AtDefault) {
            for (int sig = 1; sig < harness::kSignalLimit; ++sig) {
                if (sig != SIGPIPE && sig != SIGCHLD && sig != SIGKILL && sig != SIGSTOP) {
                    set(sig, SIG_DFL);
                }
            }
            set_mask(false);
            return;
        }
        if (getrlimit(RLIMIT_CORE, &core_) == -1) {
            throw harness::SuiteError(errno, "getrlimit RLIMIT_CORE");
        }
        const rlimit raised{core_.rlim_max, core_.rlim_max};
        if (setrlimit(RLIMIT_CORE, &raised) == -1) {
            throw harness::SuiteError(errno, "setrlimit RLIMIT_CORE");
        }
        core_changed_ = true;
        if (getrlimit(RLIMIT_FSIZE, &own_file_size_) == -1) {
            throw harness::SuiteError(errno, "getrlimit RLIMIT_FSIZE");
        }
        file_size_ = {std::min(kHostileFileSize, own_file_size_.rlim_max), own_file_size_.rlim_max};
        if (setrlimit(RLIMIT_FSIZE, &file_size_) == -1) {
            throw harness::SuiteError(errno, "setrlimit RLIMIT_FSIZE");
        }
        file_size_changed_ = true;
        for (int sig = 1; sig < harness::kSignalLimit; ++sig) {
            if (sig != SIGCHLD && sig != SIGKILL && sig != SIGSTOP) {
                set(sig, SIG_IGN);
            }
        }
        set_mask(true);
    }

    void set(int sig, void (*handler)(int))
    {
        const std::string what =
            (handler == SIG_IGN ? " SIG_IGN, for " : " SIG_DFL, for ") + harness::signal_name(sig);
        Saved saved{};
        saved.sig = sig;
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        if (sigaction(sig, &action, &saved.action) == 0) {
            saved_.push_back(saved);
            return;
        }
        if (errno != EINVAL) {
            throw harness::SuiteError(errno, "sigaction" + what);
        }
#if defined(GOODRECORD_KERNEL_HANDLER_FIRST)
        harness::KernelSigaction kernel_action{};
        kernel_action.handler = handler;
        saved.by_kernel = true;
        if (harness::kernel_sigaction(sig, &kernel_action, &saved.kernel) == 0) {
            saved_.push_back(saved);
            return;
        }
        const int error = errno;
        // A number that the kernel doesn't know either is no signal here.
        if (harness::kernel_sigaction(sig, nullptr, &saved.kernel) == 0) {
            throw harness::SuiteError(error, "rt_sigaction" + what);
        }
#endif
        // Where the suite can't make the call, Feature::SignalsOfTheCLibrary
        // is missing, and the row skipped.
    }

    // Every signal blocked, or none.
    void set_mask(bool all)
    {
#if defined(GOODRECORD_KERNEL_SIGNALS)
        harness::KernelSigset mask{};
        std::memset(&mask, all ? 0xff : 0, sizeof mask);
        if (harness::kernel_sigprocmask(SIG_SETMASK, &mask, &mask_) == -1) {
            throw harness::SuiteError(errno, "rt_sigprocmask, setting the suite's mask");
        }
#else
        sigset_t mask;
        if (all) {
            sigfillset(&mask);
        } else {
            sigemptyset(&mask);
        }
        if (const int error = pthread_sigmask(SIG_SETMASK, &mask, &mask_); error != 0) {
            throw harness::SuiteError(error, "pthread_sigmask, setting the suite's mask");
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
        if (file_size_changed_) {
            (void)setrlimit(RLIMIT_FSIZE, &own_file_size_);
        }
    }

    Suite suite_;
    std::vector<Saved> saved_;
#if defined(GOODRECORD_KERNEL_SIGNALS)
    harness::KernelSigset mask_{};
#else
    sigset_t mask_{};
#endif
    bool mask_changed_ = false;
    rlimit core_{};
    bool core_changed_ = false;
    rlimit own_file_size_{};
    rlimit file_size_{}; // the hostile limit
    bool file_size_changed_ = false;
};

// What the control program says it was given, by the words before each
// line's colon.
using Items = std::map<std::string, std::string>;

Items given_by(const std::string &out)
{
    Items given;
    for (const std::string &line : harness::lines_of(out)) {
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            given[line.substr(0, colon)] = line.substr(std::min(colon + 2, line.size()));
        }
    }
    return given;
}

// The signals in one of the control program's lines.
std::set<int> signals_in(const Items &given, const std::string &item)
{
    std::set<int> signals;
    if (const auto found = given.find(item); found != given.end()) {
        std::istringstream words(found->second);
        for (int sig = 0; words >> sig;) {
            signals.insert(sig);
        }
    }
    return signals;
}

// The items, with each line of signals by name.
Items named(Items items)
{
    for (const char *const item : {"ignored", "blocked", "unknown"}) {
        if (const auto found = items.find(item); found != items.end()) {
            const std::set<int> signals = signals_in(items, item);
            found->second = names({signals.begin(), signals.end()});
        }
    }
    return items;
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

// What the row's program should say it was given: the signals that its
// launch ignores, and those that this build's start ignores of its own;
// without a limit of the launch's, the suite's own file-size limit, as it
// was while the program started. "unknown" lists the signals that the
// control program could ask neither the C library nor the kernel about.
Items expected_of(const StateCase &c, const std::set<int> &start_ignores,
                  const std::string &suites_file_size)
{
    std::set<int> ignored(c.ignored.begin(), c.ignored.end());
    ignored.insert(start_ignores.begin(), start_ignores.end());
    return {{"ignored", names({ignored.begin(), ignored.end()})},
            {"blocked", "none"},
            {"unknown", "none"},
            {"RLIMIT_CORE", "0"},
            {"RLIMIT_FSIZE", c.file_size != nullptr ? c.file_size : suites_file_size},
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

// A run of the control program, and the suite's own state while it started.
struct Started {
    harness::Result result;
    std::string held;      // the suite's state, in words
    std::string file_size; // the suite's RLIMIT_FSIZE, as the control program says a limit
};

// The program started as launch says, with the suite's own state as suite
// says from just before the fork until it has been executed.
Started started_with(Suite suite, harness::Launch launch)
{
    Started started;
    std::unique_ptr<harness::Child> child;
    {
        const SuiteState state(suite);
        started.held = state.describe();
        started.file_size = own_file_size_limit();
        child = std::make_unique<harness::Child>(suite::on_target(suite::kProcessState, launch),
                                                 launch);
    }
    started.result = child->wait();
    return started;
}

// The launch options that launch sets, each with the control program's item
// that shows it. The launch is taken apart field by field, so that a new
// option fails to compile here until it is named: with its item, or as
// shown by another test file.
std::map<std::string, std::string> items_of_options_set(const harness::Launch &launch)
{
    const auto &[args, name, env, in, out, err, ignored_signals, file_size_limit,
                 controlling_terminal, deadline] = launch;
    // The words, name, environment and input: arguments_environment_input_test.cpp.
    // The streams: standard_output_test.cpp and inherited_descriptors_test.cpp.
    // The deadline: deadline_test.cpp.
    (void)args, (void)name, (void)env, (void)in, (void)out, (void)err, (void)deadline;
    std::map<std::string, std::string> items;
    if (!ignored_signals.empty()) {
        items["ignored_signals"] = "ignored";
    }
    if (file_size_limit) {
        items["file_size_limit"] = "RLIMIT_FSIZE";
    }
    if (!controlling_terminal.empty()) {
        items["controlling_terminal"] = "leads its session";
    }
    return items;
}

// Each option that the launch sets but whose item the row expects as a
// launch that sets nothing gives it, on a line; "" where there is none.
std::string expected_as_unset(const harness::Launch &launch, const Items &expected,
                              const Items &unset)
{
    std::string text;
    for (const auto &[option, item] : items_of_options_set(launch)) {
        const auto wanted = expected.find(item);
        const auto got = unset.find(item);
        if (wanted == expected.end() || (got != unset.end() && got->second == wanted->second)) {
            text.append("  ").append(option).append(": the row expects ").append(item);
            text.append(wanted == expected.end() ? " not at all" : ": " + wanted->second);
            text.append(", as a launch without it gives\n");
        }
    }
    return text;
}

// What this build's start ignores of its own, beside what a launch sets: what
// a control run shows, with every signal at its default in the suite but
// SIGPIPE. Only the suite ignored SIGPIPE, and the child itself ignores the
// terminal's stops until it sets every signal, so neither is the start's own:
// fault says so.
std::set<int> start_ignores(std::string &fault)
{
    const Started started = started_with(Suite::AtDefault, {});
    const harness::Result &control = started.result;
    if (!control.exited || control.status != 0) {
        fault = "the control run did not exit with status 0:\n" + control.report();
        return {};
    }
    std::set<int> ignored = signals_in(given_by(control.out), "ignored");
    std::vector<int> not_its_own;
    for (const int sig : {SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
        if (ignored.contains(sig)) {
            not_its_own.push_back(sig);
        }
    }
    if (!not_its_own.empty()) {
        fault = "the control run had " + names(not_its_own) +
                " ignored, which only the suite or the child's set-up ignored, with the suite "
                "holding " +
                started.held + "\n" + control.report();
    }
    return ignored;
}

TEST_P(ProcessState, IsWhatItsLaunchSetsWhateverTheSuitesOwn)
{
    const StateCase &c = GetParam();
    SKIP_IF(probes::why_missing(c.needs));
    std::string fault;
    const std::set<int> own = start_ignores(fault);
    ASSERT_TRUE(fault.empty()) << fault;

    harness::Launch launch;
    launch.ignored_signals = c.ignoring;
    launch.file_size_limit = c.file_size_limit;
    std::optional<harness::PseudoTerminal> terminal;
    if (c.with_a_terminal) {
        terminal.emplace();
        launch.controlling_terminal = terminal->slave_path;
    }
    // What the suite's own state gives, with a launch that sets nothing. A
    // row that expects the same of an option that it sets would pass with
    // the option ignored, so it fails before it runs.
    const Started unset = started_with(c.suite, {});
    ASSERT_ENDS_AS(unset.result, outcome::exits_with(0));
    const Items expected = expected_of(c, own, unset.file_size);
    const std::string as_unset =
        expected_as_unset(launch, expected, named(given_by(unset.result.out)));
    ASSERT_TRUE(as_unset.empty())
        << "the row can't show what its launch sets, and would pass with the option ignored:\n"
        << as_unset << "with the suite holding " << unset.held
        << "; expect what the option sets, and make the suite's own state differ from it\n"
        << unset.result.report();

    const Started started = started_with(c.suite, launch);
    const harness::Result &r = started.result;
    ASSERT_ENDS_AS(r, outcome::exits_with(0));
    const std::string differs = differences(named(given_by(r.out)), expected);
    EXPECT_TRUE(differs.empty()) << "the program was not given the state that its launch sets:\n"
                                 << differs << "with the suite holding " << started.held
                                 << ", where a start ignores " << names({own.begin(), own.end()})
                                 << " of its own\n"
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
