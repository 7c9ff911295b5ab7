// SPDX-License-Identifier: MIT
#include "guard.hpp"

#include "config.hpp"
#include "failures.hpp"
#include "io.hpp"
#include "terminal_stops.hpp"
#include "words.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace harness::guard {
namespace {

// What the suite tells the guard: a letter for what, the pid or the
// absolute path, and a NUL, which no path holds. To kMakeRoot the guard
// answers with a status first, then the root's path where it made it, or the
// error's number where it refused, and a NUL: so a path that begins with
// what a status looks like can't be misread.
constexpr char kWatchRun = 'r';
constexpr char kForgetRun = 'R';
constexpr char kMakeRoot = 'm';
constexpr char kForgetRoot = 'M';
constexpr char kMade = '+';
constexpr char kRefused = '!';
// The name of each root that the guard makes: this, then mkdtemp's six
// characters.
constexpr char kRootName[] = "goodrecord-test.";

// How long the suite waits for the guard's answer: as long as a run may take.
constexpr auto kAnswerWait = std::chrono::seconds(config::kDeadlineSeconds);

// How long the guard waits for the groups it has killed to go before it
// removes the directories: a dying process may still be writing in one, and
// whoever adopts it may be slow to reap it.
constexpr auto kLastWait = std::chrono::milliseconds(500);

bool gone(pid_t group)
{
    return kill(-group, 0) == -1 && errno == ESRCH;
}

// The group that subject names: the decimal pid of a run's leader, and
// nothing else; 0 for anything else. Never 1 or less, since kill(-1) would
// reach every process the guard may signal, and kill(0) its own group.
pid_t group_named(const std::string &subject) noexcept
{
    pid_t pid = 0;
    const char *const end = subject.data() + subject.size();
    const auto [stop, error] = std::from_chars(subject.data(), end, pid);
    return error == std::errc() && stop == end && pid > 1 ? pid : 0;
}

// What the guard knows of, and has not been told to forget.
struct Watched {
    std::set<pid_t> runs;
    std::set<std::string> roots;

    // One message, without its NUL; answered on reply where it asks. A
    // message that makes no sense is left out: none may end the guard
    // before it has cleaned up.
    void take(const std::string &message, int reply)
    {
        if (message.empty()) {
            return;
        }
        const char what = message.front();
        const std::string subject = message.substr(1);
        if (what == kWatchRun || what == kForgetRun) {
            const pid_t group = group_named(subject);
            if (group != 0 && what == kWatchRun) {
                runs.insert(group);
            } else if (group != 0) {
                runs.erase(group);
            }
        } else if (what == kMakeRoot) {
            // The suite sends absolute places only: a relative one would be
            // read from wherever the guard stands.
            std::string path = subject + "/" + kRootName + "XXXXXX";
            int refused = 0;
            if (subject.rfind('/', 0) != 0) {
                refused = EINVAL;
            } else if (mkdtemp(path.data()) == nullptr) {
                refused = errno;
            } else if (!is_root_in(path, subject)) {
                // The guard removes each root with all it holds: a mkdtemp
                // that gave any other path, as one interposed may, would
                // have it remove that.
                refused = EPROTO;
            }
            // A suite that is gone can't take the answer; the end of the
            // input comes next.
            if (refused != 0) {
                (void)write_all(reply, kRefused + std::to_string(refused) + '\0');
                return;
            }
            roots.insert(path);
            (void)write_all(reply, kMade + path + '\0');
        } else if (what == kForgetRoot) {
            roots.erase(subject);
        }
    }
};

// A group of its own, which no signal to the suite's group reaches; and
// none of a terminal's signals, should one be sent to it by name. Only the
// end of its input ends it, or SIGKILL. Whoever reads the suite's standard
// streams (a terminal, CTest's pipes) need not wait for the guard to close
// its copies.
//
// Until its group is made, the guard is in the suite's, which a Ctrl-Z
// stops. Stopped there, it would be left so once the suite was killed. So
// it is forked with the terminal's stops blocked, and ignores them, which
// discards any that came, before it takes back mask, the suite's own.
void stand_apart(const sigset_t &mask)
{
    (void)setpgid(0, 0);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        (void)std::signal(sig, SIG_IGN);
    }
    for (const int sig : kTerminalStops) {
        (void)std::signal(sig, SIG_IGN);
    }
    (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null == -1) {
        return;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd != null) {
            (void)dup2(null, fd);
        }
    }
    if (null > 2) {
        ::close(null);
    }
}

// What the suite says until its end closes input. A message that the end
// cut short is left out.
//
// The end comes once every copy of the pipe's writing end has closed. Each
// child of a launch holds one from fork, closed on exec, until it executes
// its program or exits, and makes its group before either. So the guard's
// kill of a run's group can't come before the group is made
// (between_fork_and_exec.cpp).
Watched listen(int input, int reply)
{
    Watched watched;
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(input, buf, sizeof buf);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return watched;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end = pending.find('\0'); end != std::string::npos;
             end = pending.find('\0')) {
            try {
                watched.take(pending.substr(0, end), reply);
            } catch (...) {
                // Such as memory that ran out: what the guard knew already
                // is still cleaned up.
            }
            pending.erase(0, end + 1);
        }
    }
}

// Kills what the suite left running, then removes what it left made.
void clean_up(const Watched &watched)
{
    for (const pid_t group : watched.runs) {
        (void)kill(-group, SIGKILL);
    }
    const auto until = std::chrono::steady_clock::now() + kLastWait;
    for (const pid_t group : watched.runs) {
        while (!gone(group) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    for (const std::string &root : watched.roots) {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
}

// The suite's side. Each of these is constant-initialised, so that no
// file's static initialisation depends on another's: the guard starts
// during suite_setup.cpp's.
std::mutex telling;
int to_guard = -1;   // the pipe's writing end, once the guard runs
int from_guard = -1; // and the reading end of its answers
pid_t guard_pid = -1;
// What became of a lost answer or message: with the system's error for a
// call that failed, or in the suite's own words, with a code for callers to
// test.
SuiteError lost(int error, bool in_own_words, const std::string &what)
{
    return in_own_words ? SuiteError::in_own_words(error, what) : SuiteError(error, what);
}

// An answer or a message of one stream that was lost, if one was: what
// became of it, and its error. Those after it are out of order, so each
// later one fails at once, saying so.
struct Lost {
    const char *became = nullptr;
    int error = 0;
    bool in_own_words = false;

    // Throws, where one was lost, that what is out of order and why.
    void refuse(const std::string &what) const
    {
        if (became != nullptr) {
            throw lost(error, in_own_words, what + ", since an earlier one " + became);
        }
    }
};
// An answer not read whole, or that made no sense, would answer another
// question; a message not written whole leaves what the guard reads after
// it out of order.
Lost answers_lost;
Lost messages_lost;
// Why there is no guard: the step that failed, its error, and whether it
// drew on processes.
const char *no_guard_step = "telling the guard, which was never started";
int no_guard_error = ESRCH;
Draws no_guard_draws = Draws::Nothing;

// Above the standard streams, so that a suite started with one of them
// closed doesn't take its number for the pipe; closed on exec, so that no
// program the suite runs keeps the pipe open once the suite has gone.
int moved_up(int fd)
{
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// "the guard (pid 123)", for a message about what was asked of it.
std::string the_guard(const std::string &asked)
{
    return asked + ": the guard (pid " + std::to_string(guard_pid) + ")";
}

// Call with telling held, once the question was told: its answer is lost,
// and with it the order of those after it. Throws what, saying what became
// of the answer.
[[noreturn]] void lose_answer(int error, bool in_own_words, const char *became,
                              const std::string &what)
{
    answers_lost = Lost{became, error, in_own_words};
    throw lost(error, in_own_words, what);
}

// The message that tells the guard what, about subject, for a message
// about it: "the message to forget the run of pid 123".
std::string message_of(char what, const std::string &subject)
{
    switch (what) {
    case kWatchRun:
        return "the message to watch the run of pid " + subject;
    case kForgetRun:
        return "the message to forget the run of pid " + subject;
    case kMakeRoot:
        return "the message to make a root in " + subject;
    case kForgetRoot:
        return "the message to forget the root " + subject;
    default:
        return "the message";
    }
}

// Call with telling held: tells the guard what, about subject, within
// kAnswerWait. The writing end is non-blocking, so a guard that has stopped
// reading, with its pipe full, can't hold the suite for longer. Throws
// SuiteError, naming the guard, where the message was not written whole: in
// the system's words where a call failed, else in the suite's own.
void tell(char what, const std::string &subject)
{
    if (to_guard == -1) {
        throw SuiteError(no_guard_error, no_guard_step, "", no_guard_draws);
    }
    const std::string telling_it = "telling the guard (pid " + std::to_string(guard_pid) +
                                   "), which ends the runs should the suite end first";
    messages_lost.refuse(telling_it + ": it can't be told: its messages are out of order");
    const std::string message = what + subject + '\0';
    const Written written =
        write_all_by(to_guard, message, std::chrono::steady_clock::now() + kAnswerWait);
    if (written.all()) {
        return;
    }
    using Stop = Written::Stop;
    const std::string cut = written.bytes == 0 ? ""
                                               : ", and the message was cut short after " +
                                                     std::to_string(written.bytes) + " of its " +
                                                     std::to_string(message.size()) + " bytes";
    if (written.stop == Stop::Failed) {
        messages_lost = Lost{written.bytes == 0 ? "could not be written" : "was cut short",
                             written.error, false};
        throw SuiteError(written.error, telling_it + cut);
    }
    // No call failed: the codes are only for callers to test.
    const bool in_time = written.stop == Stop::TookNothing;
    const int code = in_time ? EIO : ETIMEDOUT;
    messages_lost = Lost{written.bytes != 0 ? "was cut short"
                         : in_time          ? "could not be written: a write of it took nothing"
                                            : "found no room in time",
                         code, true};
    throw SuiteError::in_own_words(
        code, in_time
                  ? telling_it + ": a write of " + message_of(what, subject) + " took nothing" + cut
                  : telling_it + ": its pipe had no room for " +
                        std::to_string(config::kDeadlineSeconds) + " s" + cut);
}

// Call with telling held, before asking: once an answer was lost, a
// question would only make the guard do what no one takes, so it fails at
// once, saying why.
void refuse_if_answers_lost(const std::string &asked)
{
    answers_lost.refuse(the_guard(asked) + " can't be asked: its answers are out of order");
}

// Call with telling held: the guard's answer to what the suite asked,
// without its NUL, within kAnswerWait.
std::string answer(const std::string &asked)
{
    const std::string guard = the_guard(asked);
    refuse_if_answers_lost(asked);
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    std::string said;
    char c = 0;
    for (;;) {
        pollfd pfd{from_guard, POLLIN, 0};
        const int ready = poll_until(&pfd, 1, deadline);
        if (ready == 0) {
            lose_answer(ETIMEDOUT, true, "did not come in time",
                        guard + " did not answer within " +
                            std::to_string(config::kDeadlineSeconds) + " s");
        }
        if (ready == -1) {
            lose_answer(errno, false, "was lost to a failed poll",
                        guard + ", polling for its answer");
        }
        const ssize_t n = ::read(from_guard, &c, 1);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n == -1) {
            lose_answer(errno, false, "was lost to a failed read", guard + ", reading its answer");
        }
        if (n == 0) {
            lose_answer(EPIPE, true, "was cut short",
                        guard + ", reading its answer, whose pipe ended after " +
                            harness::quoted(said));
        }
        if (c == '\0') {
            return said;
        }
        said += c;
    }
}

// The roots that the guard made, by place. A suite that returns from main
// removes them itself, so that nothing is left once it has exited, not
// only once the guard has seen it go.
class Roots {
  public:
    Roots() = default;
    Roots(const Roots &) = delete;
    Roots &operator=(const Roots &) = delete;
    ~Roots()
    {
        const std::lock_guard<std::mutex> lock(telling);
        for (const auto &[place, root] : by_place_) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
            try {
                tell(kForgetRoot, root);
            } catch (...) {
                // A guard that has gone has nothing to forget.
            }
        }
    }

    std::string in(const std::string &given, const std::string &given_as)
    {
        const std::string why = given_as.empty() ? "" : ", " + given_as;
        // The guard stands where the suite started, and a test may stand
        // elsewhere: so the guard is sent the absolute place, and the
        // root's path holds wherever it is used.
        std::error_code unknown;
        const std::string place = std::filesystem::absolute(given, unknown).string();
        if (unknown) {
            throw SuiteError(unknown.value(), "finding the absolute path of " + given + why);
        }
        const std::lock_guard<std::mutex> lock(telling);
        if (const auto known = by_place_.find(place); known != by_place_.end()) {
            return known->second;
        }
        const std::string asked = "the guard's mkdtemp in " + place + why;
        refuse_if_answers_lost(asked);
        tell(kMakeRoot, place);
        const std::string said = answer(asked);
        if (!said.empty() && said.front() == kMade && is_root_in(said.substr(1), place)) {
            return by_place_.emplace(place, said.substr(1)).first->second;
        }
        int error = 0;
        const char *const end = said.data() + said.size();
        if (said.empty() || said.front() != kRefused ||
            std::from_chars(said.data() + 1, end, error).ptr != end || error <= 0) {
            lose_answer(EPROTO, true, "made no sense",
                        the_guard(asked) + ": its answer makes no sense: " + quoted(said));
        }
        throw SuiteError(error, asked);
    }

  private:
    std::map<std::string, std::string> by_place_;
};

} // namespace

bool is_root_in(const std::string &root, const std::string &place)
{
    const std::string named = place + "/" + kRootName;
    constexpr std::size_t kMade = 6; // mkdtemp's XXXXXX
    return root.size() == named.size() + kMade && root.compare(0, named.size(), named) == 0 &&
           root.find_first_of(std::string("/\0", 2), named.size()) == std::string::npos;
}

void start() noexcept
{
    int ends[2];
    int answers[2];
    if (pipe(ends) == -1) {
        no_guard_step = "starting the guard: pipe";
        no_guard_error = errno;
        return;
    }
    if (pipe(answers) == -1) {
        no_guard_step = "starting the guard: pipe";
        no_guard_error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    const int from_suite = moved_up(ends[0]);
    const int to_guard_end = moved_up(ends[1]);
    const int to_suite = moved_up(answers[1]);
    const int from_guard_end = moved_up(answers[0]);
    const int moved[] = {from_suite, to_guard_end, to_suite, from_guard_end};
    const auto close_all = [&moved] {
        for (const int end : moved) {
            if (end != -1) {
                ::close(end);
            }
        }
    };
    for (const int end : moved) {
        if (end == -1) {
            no_guard_step = "starting the guard: fcntl F_DUPFD_CLOEXEC";
            no_guard_error = errno;
            close_all();
            return;
        }
    }
    // So that a tell waits for room no longer than kAnswerWait. The guard
    // closes its copy.
    if (const int flags = fcntl(to_guard_end, F_GETFL);
        flags == -1 || fcntl(to_guard_end, F_SETFL, flags | O_NONBLOCK) == -1) {
        no_guard_step = "starting the guard: fcntl O_NONBLOCK";
        no_guard_error = errno;
        close_all();
        return;
    }
    sigset_t mask;
    if (const int error = block_terminal_stops(mask); error != 0) {
        no_guard_step = "starting the guard: pthread_sigmask, blocking the terminal's stops for "
                        "fork";
        no_guard_error = error;
        close_all();
        return;
    }
    const pid_t pid = fork();
    const int fork_error = errno;
    if (pid == 0) {
        ::close(to_guard_end);
        ::close(from_guard_end);
        stand_apart(mask);
        clean_up(listen(from_suite, to_suite));
        _exit(0);
    }
    (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::close(from_suite);
    ::close(to_suite);
    if (pid == -1) {
        no_guard_step = "starting the guard: fork";
        no_guard_error = fork_error;
        no_guard_draws = Draws::Processes;
        ::close(to_guard_end);
        ::close(from_guard_end);
        return;
    }
    // The guard makes its group itself, but may not have run yet when a
    // signal reaches the suite's group: so the suite makes it first.
    (void)setpgid(pid, pid);
    guard_pid = pid;
    to_guard = to_guard_end;
    from_guard = from_guard_end;
}

void watch_run(pid_t pid)
{
    const std::lock_guard<std::mutex> lock(telling);
    tell(kWatchRun, std::to_string(pid));
}

void forget_run(pid_t pid)
{
    const std::lock_guard<std::mutex> lock(telling);
    tell(kForgetRun, std::to_string(pid));
}

std::string root_in(const std::string &place, const std::string &given_as)
{
    static Roots roots;
    return roots.in(place, given_as);
}

} // namespace harness::guard
