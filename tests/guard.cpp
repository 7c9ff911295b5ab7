// SPDX-License-Identifier: MIT
#include "guard.hpp"

#include "config.hpp"
#include "failures.hpp"
#include "io.hpp"
#include "removal.hpp"
#include "terminal_stops.hpp"
#include "words.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness::guard {
namespace {

// What the suite tells the guard: a letter for what, the pid or the
// absolute path, and a NUL, which no path holds. To the questions the guard
// answers with a status first, then what it says, and a NUL: so a path that
// begins with what a status looks like can't be misread.
constexpr char kWatchRun = 'r';
constexpr char kForgetRun = 'R';
constexpr char kMakeRoot = 'm';   // in a place; answered kDone and the root's path
constexpr char kRemoveRoot = 'M'; // by the root's path; answered kDone or kLeft
constexpr char kMakeDir = 'd';    // in a root, by its path; answered kDone and the new path
constexpr char kRemoveDir = 'D';  // by the path answered; answered kDone or kLeft
// The statuses: done, then what was made, if anything; kLeft, then what
// a removal left and why; kFailed, then the error's number, a space and
// the call that failed; kRefused, then a code, a space and the guard's own
// words for why.
constexpr char kDone = '+';
constexpr char kLeft = '~';
constexpr char kFailed = '!';
constexpr char kRefused = '?';
// The name of each root that the guard makes: this, then six characters
// that the remover chooses. A directory in a root has those alone.
constexpr char kRootName[] = "goodrecord-test.";
constexpr std::size_t kChosen = 6;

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

// A root that the guard made, held open from then on. The place that it
// was made in was held until then; the guard reaches it again by the
// root's own "..", so that each place costs it one descriptor.
struct Root {
    removal::Made made;
};

// Removes root from the directory that holds it now, reached by its "..":
// the place, unless the root was moved away. "", or what was left, and why.
std::string removed_from_its_parent(const removal::Made &root)
{
    const Fd up(openat(root.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.is_open()) {
        const int error = errno;
        // Removed already, with a directory that held it: no name links it.
        struct stat status {};
        if (fstat(root.fd.get(), &status) == 0 && status.st_nlink == 0) {
            return "";
        }
        return "the directory that holds it could not be opened: openat ..: " +
               std::string(std::strerror(error));
    }
    return removal::remove(up.get(), root);
}

// A directory that the guard made in a root, by the root's path.
struct Dir {
    std::string root;
    removal::Made made;
};

// What the guard knows of: the runs that it has not been told to forget,
// and what it made and has not removed.
struct Watched {
    std::set<pid_t> runs;
    // Each by the exact path that the guard answered, and only by it: a
    // path that the suite sends is a key, never looked up in the system.
    std::map<std::string, Root> roots;
    std::map<std::string, Dir> dirs;

    // One message, without its NUL; answered on reply where it asks. A
    // message that makes no sense is left out: none may end the guard
    // before it has cleaned up. A suite that is gone can't take the answer;
    // the end of the input comes next.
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
            return;
        }
        std::string said;
        try {
            said = answer_to(what, subject);
        } catch (const SuiteError &e) {
            said = (e.in_the_systems_words() ? kFailed : kRefused) +
                   std::to_string(e.code().value()) + ' ' + e.step();
        }
        if (!said.empty()) {
            (void)write_all(reply, said + '\0');
        }
    }

    // The answer to a question, without its NUL; "" for no question.
    // Throws SuiteError where it refuses.
    std::string answer_to(char what, const std::string &subject)
    {
        if (what == kMakeRoot) {
            // The suite sends absolute places only: a relative one would be
            // read from wherever the guard stands.
            if (subject.rfind('/', 0) != 0) {
                throw SuiteError::in_own_words(EINVAL, "the place is no absolute path");
            }
            fits(subject + "/" + kRootName);
            const removal::Place place = removal::open_place(subject);
            removal::Made made = removal::make_in(place.fd.get(), kRootName);
            const std::string path = subject + "/" + made.name;
            roots.insert_or_assign(path, Root{std::move(made)});
            return kDone + path;
        }
        if (what == kMakeDir) {
            const Root &root = held(roots, subject, "root");
            fits(subject + "/");
            removal::Made made = removal::make_in(root.made.fd.get(), "");
            const std::string path = subject + "/" + made.name;
            dirs.insert_or_assign(path, Dir{subject, std::move(made)});
            return kDone + path;
        }
        if (what == kRemoveDir) {
            const Dir &dir = held(dirs, subject, "directory");
            const std::string left = removal::remove(roots.at(dir.root).made.fd.get(), dir.made);
            // What was left is tried again at the end.
            if (left.empty()) {
                dirs.erase(subject);
            }
            return left.empty() ? std::string(1, kDone) : kLeft + left;
        }
        if (what == kRemoveRoot) {
            const Root &root = held(roots, subject, "root");
            const std::string left = remove_root(subject, root);
            if (left.empty()) {
                roots.erase(subject);
            }
            return left.empty() ? std::string(1, kDone) : kLeft + left;
        }
        return "";
    }

    // Removes the root at path, once each directory held in it: "", or
    // what was left, and why.
    std::string remove_root(const std::string &path, const Root &root)
    {
        std::string left;
        for (auto dir = dirs.begin(); dir != dirs.end();) {
            if (dir->second.root != path) {
                ++dir;
                continue;
            }
            const std::string its = removal::remove(root.made.fd.get(), dir->second.made);
            note(left, dir->first, its);
            dir = its.empty() ? dirs.erase(dir) : std::next(dir);
        }
        note(left, path, removed_from_its_parent(root.made));
        return left;
    }

    // Adds to left what the removal of path left, where it left anything.
    static void note(std::string &left, const std::string &path, const std::string &its)
    {
        if (!its.empty()) {
            left += (left.empty() ? "" : "; ") + path + ": " + its;
        }
    }

    // What the guard holds by the exact path that it answered, as key; a
    // path it never answered, or whose directory it has removed, is
    // refused.
    template <typename Held>
    static const Held &held(const std::map<std::string, Held> &by_path, const std::string &path,
                            const char *what)
    {
        const auto found = by_path.find(path);
        if (found == by_path.end()) {
            throw SuiteError::in_own_words(ENOENT, std::string("it is no ") + what +
                                                       " that the guard holds");
        }
        return found->second;
    }

    // The tests and the programs they run need the path of what the guard
    // makes, which the kernel would take only within PATH_MAX, its NUL
    // included. made is its path but for the characters that the remover
    // chooses. The guard makes by a name relative to a descriptor, which the
    // kernel takes however long the path.
    static void fits(const std::string &made)
    {
        if (made.size() + kChosen + 1 > PATH_MAX) {
            throw SuiteError::in_own_words(ENAMETOOLONG, "its path would not fit within PATH_MAX");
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

// Kills what the suite left running, then removes what it left made: each
// directory, then each root, through what the guard holds of them. No one
// is left to be told what stays.
void clean_up(Watched &watched)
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
    for (const auto &[path, root] : watched.roots) {
        try {
            (void)watched.remove_root(path, root);
        } catch (...) {
            // Memory ran out: the next root may need less.
        }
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
    case kRemoveRoot:
        return "the message to remove the root " + subject;
    case kMakeDir:
        return "the message to make a directory in " + subject;
    case kRemoveDir:
        return "the message to remove the directory " + subject;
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

// Whether path is prefix and then kChosen characters, none of them a slash
// or a NUL: a name that the remover chose, in what prefix names.
bool is_chosen_in(const std::string &path, const std::string &prefix)
{
    return path.size() == prefix.size() + kChosen && path.compare(0, prefix.size(), prefix) == 0 &&
           path.find_first_of(std::string("/\0", 2), prefix.size()) == std::string::npos;
}

// Call with telling held: the guard's answer to asked, said, makes no sense,
// and is lost.
[[noreturn]] void makes_no_sense(const std::string &asked, const std::string &said)
{
    lose_answer(EPROTO, true, "made no sense",
                the_guard(asked) + ": its answer makes no sense: " + quoted(said));
}

// Call with telling held: what the guard said to asked, once it has said
// kDone, or kLeft where the question was a removal: its status and what
// follows it. Throws SuiteError where the guard refused: with the system's
// words for a call of the guard's that failed, and in the guard's own words
// for what it refused itself. Any other answer makes no sense, and is lost.
std::pair<char, std::string> taken(const std::string &asked, const std::string &said, bool removal)
{
    const char status = said.empty() ? '\0' : said.front();
    if (status == kDone || (removal && status == kLeft && said.size() > 1)) {
        return {status, said.substr(1)};
    }
    int code = 0;
    const char *const end = said.data() + said.size();
    const char *const number = said.data() + (said.empty() ? 0 : 1);
    const auto [stop, error] = std::from_chars(number, end, code);
    if ((status != kFailed && status != kRefused) || error != std::errc() || code <= 0 ||
        end - stop < 2 || *stop != ' ') {
        makes_no_sense(asked, said);
    }
    const std::string why = asked + ": " + std::string(stop + 1, end);
    if (status == kFailed) {
        throw SuiteError(code, why);
    }
    throw SuiteError::in_own_words(code, why);
}

// Call with telling held: asks the guard what, about subject, and takes its
// answer as taken does. Once an answer was lost, it asks nothing, since the
// guard would make what no one takes.
std::pair<char, std::string> ask(char what, const std::string &subject, const std::string &asked,
                                 bool removal)
{
    refuse_if_answers_lost(asked);
    tell(what, subject);
    return taken(asked, answer(asked), removal);
}

// The roots that the guard made, by place. A suite that returns from main
// has the guard remove them, and waits for it, so that nothing is left once
// it has exited, not only once the guard has seen it go.
class Roots {
  public:
    Roots() = default;
    Roots(const Roots &) = delete;
    Roots &operator=(const Roots &) = delete;
    ~Roots()
    {
        const std::lock_guard<std::mutex> lock(telling);
        for (const auto &[place, root] : by_place_) {
            try {
                if (const std::string left = removed_root(root); !left.empty()) {
                    std::cerr << "goodrecord_tests: " << left << '\n';
                }
            } catch (const std::exception &e) {
                std::cerr << "goodrecord_tests: " << e.what() << '\n';
            }
        }
    }

    std::string directory_in(const std::string &given, const std::string &given_as)
    {
        const std::string why = given_as.empty() ? "" : ", " + given_as;
        const std::string place = absolute(given, why);
        const std::lock_guard<std::mutex> lock(telling);
        const std::string root = root_in(place, why);
        const std::string asked = "the guard's directory in " + root + why;
        std::string made = ask(kMakeDir, root, asked, false).second;
        if (!is_chosen_in(made, root + "/")) {
            makes_no_sense(asked, made);
        }
        return made;
    }

    static std::string remove_directory(const std::string &directory)
    {
        const std::lock_guard<std::mutex> lock(telling);
        return removed(kRemoveDir, "the guard's removal of " + directory, directory);
    }

    std::string remove_root_in(const std::string &given)
    {
        const std::string place = absolute(given, "");
        const std::lock_guard<std::mutex> lock(telling);
        const auto known = by_place_.find(place);
        if (known == by_place_.end()) {
            return "";
        }
        std::string left = removed_root(known->second);
        // What was left, the guard tries again at its end; the suite, once
        // it returns from main.
        if (left.empty()) {
            by_place_.erase(known);
        }
        return left;
    }

  private:
    // The guard stands where the suite started, and a test may stand
    // elsewhere: so the guard is sent the absolute place, and the root's
    // path holds wherever it is used.
    static std::string absolute(const std::string &given, const std::string &why)
    {
        std::error_code unknown;
        std::string place = std::filesystem::absolute(given, unknown).string();
        if (unknown) {
            throw SuiteError(unknown.value(), "finding the absolute path of " + given + why);
        }
        return place;
    }

    // Call with telling held: the root in place, made where there is none.
    const std::string &root_in(const std::string &place, const std::string &why)
    {
        if (const auto known = by_place_.find(place); known != by_place_.end()) {
            return known->second;
        }
        const std::string asked = "the guard's root in " + place + why;
        const std::string made = ask(kMakeRoot, place, asked, false).second;
        if (!is_root_in(made, place)) {
            makes_no_sense(asked, made);
        }
        return by_place_.emplace(place, made).first->second;
    }

    // Call with telling held: the root at path removed.
    static std::string removed_root(const std::string &path)
    {
        return removed(kRemoveRoot, "the guard's removal of its root " + path, path);
    }

    // Call with telling held: the guard's removal of path, as what asks:
    // "", or what was left, and why.
    static std::string removed(char what, const std::string &asked, const std::string &path)
    {
        const auto [status, said] = ask(what, path, asked, true);
        return status == kDone ? "" : asked + ": " + said;
    }

    std::map<std::string, std::string> by_place_;
};

// Each call has the one record of the roots, made at the first.
Roots &roots()
{
    static Roots roots;
    return roots;
}

} // namespace

bool is_root_in(const std::string &root, const std::string &place)
{
    return is_chosen_in(root, place + "/" + kRootName);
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
        Watched watched = listen(from_suite, to_suite);
        clean_up(watched);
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

std::string directory_in(const std::string &place, const std::string &given_as)
{
    return roots().directory_in(place, given_as);
}

std::string remove_directory(const std::string &directory)
{
    return Roots::remove_directory(directory);
}

std::string remove_root_in(const std::string &place)
{
    return roots().remove_root_in(place);
}

} // namespace harness::guard
