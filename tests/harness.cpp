// SPDX-License-Identifier: MIT
// The parent's side of a launch: what it prepares before fork, and how it
// waits for the child and collects what it wrote.
#include "harness.hpp"

#include "between_fork_and_exec.hpp"
#include "config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// POSIX leaves declaring it to the program, and macOS's headers don't.
extern char **environ; // NOLINT(readability-redundant-declaration): glibc's do

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;
using detail::StartFailure;
// Child's constructor adds this to the current time just before fork, and await_exec, collect and
// reap all measure against that one point, so the phases share a single budget.
constexpr auto kDeadline = std::chrono::seconds(config::kDeadlineSeconds);

// Has to run before anything else can overwrite errno, which is the only record of why the call
// failed.
[[noreturn]] void throw_errno(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void set_cloexec(int fd)
{
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        throw_errno("fcntl");
    }
}

// Takes the variable by reference and leaves -1 in it, so a second call does nothing. Without
// that, a repeated close could hit an unrelated file that had since been given the same number.
void close_fd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The descriptor that the child sent over channel, or -1 if none came.
int receive_fd(int channel)
{
    detail::FdMessage message;
    // The message is expected to carry one byte of ordinary data beside the descriptor, so any
    // other count means that none came. MSG_DONTWAIT keeps an empty channel from blocking the
    // suite: the constructor asks after exec, when whatever was sent before it is already queued.
    if (recvmsg(channel, &message.msg, MSG_DONTWAIT) != 1) {
        return -1;
    }
    const cmsghdr *const cmsg = CMSG_FIRSTHDR(&message.msg);
    if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    // Copied bytewise, since CMSG_DATA is not guaranteed to be aligned for an int.
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    return fd;
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    return env;
}

// The pointers lead into the strings' own buffers, and a short string may keep its bytes inside
// the string object itself. So strings must outlive the result and must not be resized, reordered
// or edited while it is in use. The closing null is the end marker that exec expects of argv and
// envp.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (auto &s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

bool is_printable(char c)
{
    // char may be signed, in which case a byte such as 0xe9 would compare as negative. The range
    // is plain ASCII from space to tilde, whatever the locale.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
}

// text with a line feed as \n, quote and backslash escaped, and any other
// unprintable byte as \xHH: the escapes that C strings and the shell's
// $'...' share.
std::string escaped(const std::string &text, char quote)
{
    constexpr char kHexDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (is_printable(c)) {
            out += c;
        } else {
            out += "\\x";
            // The high half of the byte comes first: 0x1b gives 1 and then 11, so \x1b.
            out += kHexDigits[u >> 4U];
            out += kHexDigits[u & 0xfU];
        }
    }
    return out;
}

// A word as a shell would take it back: bare where that is safe, else
// quoted, with $'...' where it holds bytes that a terminal would not show.
// Very long words are cut.
std::string shell_word(const std::string &word)
{
    constexpr std::size_t kLongest = 200;
    const std::string shown = word.size() > kLongest ? word.substr(0, kLongest) : word;
    const std::string tail =
        word.size() > kLongest ? "...(" + std::to_string(word.size()) + " bytes)" : "";
    // An empty word is not bare, because it would vanish from the command line; it falls through
    // to the single quotes and comes out as ''. For a word that was cut, only the part shown is
    // judged.
    const bool bare =
        !word.empty() && shown.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                 "0123456789_./=:,+-@%") == std::string::npos;
    if (bare) {
        return shown + tail;
    }
    if (std::all_of(shown.begin(), shown.end(), is_printable)) {
        std::string out = "'";
        for (const char c : shown) {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and the quoting reopened: it's becomes 'it'\''s'.
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return out + "'" + tail;
    }
    // Reached when some shown byte is unprintable. In this form the shell interprets backslashes,
    // which is why escaped doubles them as well as escaping the quote.
    std::string out = "$'";
    out += escaped(shown, '\'');
    return out + "'" + tail;
}

// " (a read-only file)", " (a non-blocking pipe)", ...: what a descriptor is.
std::string describe_fd(int fd)
{
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    // Either call failing is reported as text and not thrown, since this only feeds a message.
    if (fstat(fd, &st) == -1 || flags == -1) {
        return " (not open)";
    }
    std::string text;
    const int access = flags & O_ACCMODE;
    // A descriptor open both ways gets no access word, so a plain read-write socket reads " (a
    // socket)".
    text += access == O_RDONLY ? " read-only" : access == O_WRONLY ? " write-only" : "";
    text += (flags & O_NONBLOCK) != 0 ? " non-blocking" : "";
    text += (flags & O_APPEND) != 0 ? " appending" : "";
    // Each word brings its own leading space. The text can start with " a" only when " appending"
    // comes first, that is for a descriptor open both ways with O_APPEND: " (an appending file)".
    // With O_WRONLY it is " (a write-only appending file)".
    text = (text.rfind(" a", 0) == 0 ? " (an" : " (a") + text;
    if (S_ISREG(st.st_mode)) {
        return text + " file)";
    }
    if (S_ISFIFO(st.st_mode)) {
        return text + " pipe)";
    }
    if (S_ISSOCK(st.st_mode)) {
        return text + " socket)";
    }
    if (S_ISCHR(st.st_mode)) {
        return text + (isatty(fd) ? " terminal)" : " character device)");
    }
    return text + " descriptor)";
}

std::string stream_source(int plan)
{
    switch (plan) {
    case kClosed:
        return "closed";
    case kCapture:
        return "captured";
    case kDevNull:
        return "/dev/null";
    case kDevTty:
        return "/dev/tty, non-blocking";
    // The named plans are all negative, so they can't collide with a real descriptor number. The
    // description is taken in the parent before fork, while the number still refers to the
    // caller's file.
    default:
        return "the test's descriptor " + std::to_string(plan) + describe_fd(plan);
    }
}

// The words as a shell would take them, the first few of a long list, then
// the rest of what the launch set.
std::string describe_command(const std::vector<std::string> &words, const Launch &launch)
{
    constexpr std::size_t kShown = 24;
    std::string text;
    for (std::size_t i = 0; i < words.size() && i < kShown; ++i) {
        text += i == 0 ? "" : " ";
        text += shell_word(words[i]);
    }
    if (words.size() > kShown) {
        // With 30 words, 24 are shown and the note says 6 more.
        text += " ...(" + std::to_string(words.size() - kShown) + " more words)";
    }
    text += "\n  with: stdin " + stream_source(launch.in) + ", stdout " +
            stream_source(launch.out) + ", stderr " + stream_source(launch.err);
    text += launch.env
                ? "\n   and: an environment of " + std::to_string(launch.env->size()) + " variables"
                : "\n   and: the suite's environment";
    if (launch.name) {
        text += "; argv[0] ";
        text += shell_word(*launch.name);
    }
    for (const int sig : launch.ignored_signals) {
        text += "; ignoring " + signal_name(sig);
    }
    if (launch.file_size_limit) {
        text += "; RLIMIT_FSIZE " + std::to_string(*launch.file_size_limit);
    }
    if (!launch.controlling_terminal.empty()) {
        text += "; controlling terminal " + launch.controlling_terminal;
    }
    return text;
}

// All that the child needs, made before fork: after it, the child may only
// make async-signal-safe calls.
struct Prepared {
    // The strings and vectors down to env own the storage; argv, envp and plan hold pointers into
    // it. None of the first three may change once the constructor has filled the others.
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char *> argv;
    std::vector<char *> envp;
    detail::ChildPlan plan;

    // command must not be empty, which Child's constructor checks first. The plan also borrows the
    // terminal path and the signal list straight from launch, so launch has to stay alive and
    // unchanged until the child has used the plan.
    Prepared(const std::vector<std::string> &command, const Launch &launch)
        : path(command.front()), args(command),
          env(launch.env ? *launch.env : current_environment())
    {
        // Growing args may move its strings, so this and the change of argv[0] both come before
        // c_strings takes their addresses.
        args.insert(args.end(), launch.args.begin(), launch.args.end());
        if (launch.name) {
            // Changes what the program sees as its name; path still holds the file to execute.
            args.front() = *launch.name;
        }
        argv = c_strings(args);
        envp = c_strings(env);
        plan.path = path.c_str();
        plan.argv = argv.data();
        plan.envp = envp.data();
        plan.streams = {launch.in, launch.out, launch.err};
        if (!launch.controlling_terminal.empty()) {
            plan.controlling_terminal = launch.controlling_terminal.c_str();
        }
        plan.ignored_signals = launch.ignored_signals.data();
        plan.ignored_count = launch.ignored_signals.size();
        // Read first to keep the hard limit as it is; only the soft limit is then set to 0. The
        // call is made here so that a failure can still throw, which the child could not do after
        // fork.
        if (getrlimit(RLIMIT_CORE, &plan.core) == -1) {
            throw_errno("getrlimit");
        }
        plan.core.rlim_cur = 0;
        if (launch.file_size_limit) {
            if (getrlimit(RLIMIT_FSIZE, &plan.file_size) == -1) {
                throw_errno("getrlimit");
            }
            plan.file_size.rlim_cur = static_cast<rlim_t>(*launch.file_size_limit);
            plan.limit_file_size = true;
        }
    }
    // A copy's plan, argv and envp would still point into the object it was copied from.
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;
};

// Nothing once the child has executed the program (exec closes the pipe's
// write end), else why it could not, or a timeout at the deadline.
std::optional<StartFailure> await_exec(int status_fd, Clock::time_point deadline)
{
    for (;;) {
        // Worked out afresh on each pass, so that interruptions by signals can't stretch the
        // deadline.
        const int left = ms_until(deadline);
        if (left == 0) {
            return StartFailure{ETIMEDOUT, "exec, before the deadline"};
        }
        pollfd pfd{status_fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, left);
        if (ready == -1 && errno != EINTR) {
            throw_errno("poll");
        }
        if (ready <= 0) {
            // A timeout or an interrupted poll ends up here; the next pass decides whether any
            // time is left.
            continue;
        }
        StartFailure sent{};
        const ssize_t n = ::read(status_fd, &sent, sizeof sent);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("read");
        }
        // End of file reads as 0 bytes: exec closed the child's write end without a report having
        // been sent. Anything short of a whole report counts as success too.
        if (n != static_cast<ssize_t>(sizeof sent)) {
            return std::nullopt;
        }
        // Makes sure that call ends within its array before the constructor appends it to a
        // message as a C string.
        sent.call[sizeof sent.call - 1] = '\0';
        return sent;
    }
}

// Appends what a ready capture pipe holds to sink; closes it at its end.
void read_ready(const pollfd &pfd, int &fd, std::string &sink)
{
    // Tests for any event and not for POLLIN alone, because a pipe whose writers have gone may
    // report just POLLHUP, and that must still lead to the read that finds its end.
    if (fd == -1 || pfd.revents == 0) {
        return;
    }
    char buf[4096];
    // One read per poll, so it does not block. What exceeds 4096 bytes stays in the pipe and makes
    // the next poll return at once.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        // Sets the caller's descriptor to -1, which is what lets collect's loop finish. A read
        // error is treated like end of file; an interrupted read leaves the pipe open for the next
        // round.
        close_fd(fd);
    }
}

} // namespace

Pipe::Pipe(Transport transport)
{
    int fds[2];
    if (transport == Transport::Pipe ? pipe(fds) == -1
                                     : socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == -1) {
        throw_errno(transport == Transport::Pipe ? "pipe" : "socketpair");
    }
    read = fds[0];
    write = fds[1];
    set_cloexec(read);
    // Close-on-exec on the write end is what makes a successful exec visible: await_exec sees end
    // of file on the status pipe when the program replaces the child.
    set_cloexec(write);
}

Pipe::~Pipe()
{
    close_read();
    close_write();
}

void Pipe::close_read()
{
    close_fd(read);
}

void Pipe::close_write()
{
    close_fd(write);
}

PseudoTerminal::PseudoTerminal()
{
    // O_NOCTTY keeps the terminal from becoming the suite's own controlling terminal, here and
    // when the slave side is opened below.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master == -1) {
        throw_errno("posix_openpt");
    }
    // The destructor does not run when the constructor throws.
    try {
        set_cloexec(master);
        // The slave side can be opened only after both grantpt and unlockpt have succeeded, so the
        // chain stops at the first failure and leaves null.
        const char *const path =
            grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
        if (path == nullptr) {
            throw_errno("grantpt, unlockpt or ptsname");
        }
        // ptsname may return a static buffer that a later call overwrites, so the path is copied
        // at once.
        slave_path = path;
        slave = open_or_throw(slave_path, O_RDWR | O_NOCTTY);
        termios mode{};
        if (tcgetattr(slave, &mode) == -1) {
            throw_errno("tcgetattr");
        }
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        if (tcsetattr(slave, TCSANOW, &mode) == -1) {
            throw_errno("tcsetattr");
        }
    } catch (...) {
        // The exception already carries its errno, so these closes can't disturb it. Either
        // descriptor may still be -1 here, which close_fd ignores.
        close_slave();
        close_fd(master);
        throw;
    }
}

PseudoTerminal::~PseudoTerminal()
{
    close_slave();
    close_fd(master);
}

void PseudoTerminal::close_slave()
{
    close_fd(slave);
}

int open_or_throw(const std::string &path, int flags, int mode)
{
    // mode matters only when flags ask for the file to be created, and the umask is applied to it
    // then.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd == -1) {
        throw_errno("open " + path);
    }
    return fd;
}

int ms_until(std::chrono::steady_clock::time_point deadline)
{
    // The cast drops fractions, so less than 1 ms left counts as 0, which callers take as expired.
    // The cap at INT_MAX keeps a distant deadline from overflowing poll's int.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

void set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags as a whole, so the present ones are read first and passed
    // back with the new one.
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        throw_errno("fcntl O_NONBLOCK on descriptor " + std::to_string(fd));
    }
}

bool is_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        throw_errno("fcntl F_GETFL on descriptor " + std::to_string(fd));
    }
    return (flags & O_NONBLOCK) != 0;
}

Fd::~Fd()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string &parent)
{
    std::string tmpl = parent + "/goodrecord-test.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and
    // path_ is taken from it afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw_errno("mkdtemp in " + parent);
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The overload with an error code does not throw for a file that can't be removed, which in a
    // destructor would end the suite.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> environment_with(const std::vector<std::string> &settings)
{
    std::vector<std::string> env = current_environment();
    for (const std::string &setting : settings) {
        // The prefix keeps its '=', so setting HOME=/x replaces HOME=/root but leaves HOMEDIR=/y
        // alone. Every setting needs an '=' for this to work. Of two settings for one name the
        // later wins, since it erases the earlier.
        const std::string prefix = setting.substr(0, setting.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.rfind(prefix, 0) == 0; }),
                  env.end());
        env.push_back(setting);
    }
    return env;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open yields no characters, so an unreadable file looks the same as
    // an empty one.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line feed adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three,
    // the middle one empty.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string quoted(const std::string &text, std::size_t limit)
{
    std::string out = "\"";
    // The limit counts bytes of the original text, before escaping, so the result can be longer.
    // With a limit of 2, abcd gives "ab"... (4 bytes).
    out += escaped(text.substr(0, limit), '"');
    out += text.size() > limit ? "\"..." : "\"";
    return out + " (" + std::to_string(text.size()) + (text.size() == 1 ? " byte)" : " bytes)");
}

std::string signal_name(int sig)
{
    // POSIX has no call that names a signal: glibc's sigabbrev_np and the
    // BSDs' sys_signame differ. These are the ones a test can meet.
    struct Name {
        int sig;
        const char *name;
    };
    constexpr Name kNames[] = {
        {SIGABRT, "SIGABRT"}, {SIGALRM, "SIGALRM"}, {SIGBUS, "SIGBUS"},   {SIGCHLD, "SIGCHLD"},
        {SIGFPE, "SIGFPE"},   {SIGHUP, "SIGHUP"},   {SIGILL, "SIGILL"},   {SIGINT, "SIGINT"},
        {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"}, {SIGQUIT, "SIGQUIT"}, {SIGSEGV, "SIGSEGV"},
        {SIGSYS, "SIGSYS"},   {SIGTERM, "SIGTERM"}, {SIGTRAP, "SIGTRAP"}, {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"},
    };
    for (const Name &n : kNames) {
        if (n.sig == sig) {
            return n.name;
        }
    }
    return "signal " + std::to_string(sig);
}

std::string Result::describe() const
{
    // Checked first, because a child killed at the deadline would otherwise be described by the
    // SIGKILL that the harness itself sent.
    if (timed_out) {
        return "did not finish before the deadline and was killed";
    }
    if (exited) {
        return "exited with status " + std::to_string(status);
    }
    return "killed by " + signal_name(signal) + " (" + strsignal(signal) + ")";
}

std::string Result::report() const
{
    // A stream that was not captured is said to be so, since its empty string would read as if the
    // program had written nothing.
    return "   ran: " + command + "\n ended: " + describe() +
           "\nstdout: " + (out_captured ? quoted(out) : "not captured") +
           "\nstderr: " + (err_captured ? quoted(err) : "not captured") + "\n";
}

Child::Child(const std::vector<std::string> &command, const Launch &launch)
{
    if (command.empty()) {
        throw std::invalid_argument("harness::Child: empty command");
    }
    Prepared prepared(command, launch);
    // Kept apart from prepared.args, whose first word may be a made-up name: the message shows the
    // path really executed, and describe_command adds the name after it.
    std::vector<std::string> words = command;
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    command_ = describe_command(words, launch);
    out_captured_ = launch.out == kCapture;
    err_captured_ = launch.err == kCapture;
    // Both pipes are made even for streams that are not captured. A write end that did not become
    // a standard stream is closed by exec, so collect soon finds the end of that pipe with nothing
    // in it.
    Pipe out_pipe;
    Pipe err_pipe;
    Pipe exec_status;                // carries errno if exec fails; EOF means it succeeded
    std::optional<Pipe> tty_channel; // with kDevTty: that file, for its flags
    if (launch.out == kDevTty) {
        tty_channel.emplace(Transport::Socket);
    }
    // Indexed like streams, by descriptor number; standard input can't be captured and has -1.
    prepared.plan.captures = {-1, out_pipe.write, err_pipe.write};
    prepared.plan.tty_channel = tty_channel ? tty_channel->write : -1;
    prepared.plan.exec_status = exec_status.write;

    deadline_ = Clock::now() + kDeadline;
    pid_ = fork();
    if (pid_ == -1) {
        throw_errno("fork");
    }
    if (pid_ == 0) {
        // The code below is the parent's, so this call must not return in the child.
        detail::become(prepared.plan);
    }
    // Hands the read ends to this object and leaves -1 in the pipes, whose destructors then have
    // nothing of them to close.
    std::swap(out_, out_pipe.read);
    std::swap(err_, err_pipe.read);
    // The parent has to drop its own write ends. While one is open, no reader gets end of file,
    // and both await_exec and collect would wait until the deadline.
    out_pipe.close_write();
    err_pipe.close_write();
    exec_status.close_write();
    if (tty_channel) {
        tty_channel->close_write();
    }

    const std::optional<StartFailure> failure = await_exec(exec_status.read, deadline_);
    if (!failure) {
        if (tty_channel) {
            output_file_ = receive_fd(tty_channel->read);
        }
        return;
    }
    // No destructor runs after a constructor throws.
    end_now();
    // A timeout waiting for exec arrives here as well, as ETIMEDOUT. By now end_now has killed and
    // reaped the child and closed the descriptors.
    throw std::system_error(failure->error, std::generic_category(),
                            "could not start " + command.front() + ": " + failure->call);
}

Child::~Child()
{
    // After a completed wait pid_ is -1, so this then just closes whatever descriptors are left.
    end_now();
}

Result Child::wait()
{
    if (pid_ == -1) {
        throw std::logic_error("harness::Child::wait: the child has already been reaped");
    }
    Result result;
    result.command = command_;
    result.out_captured = out_captured_;
    result.err_captured = err_captured_;
    // Output is drained before the child is reaped: a child that fills a pipe blocks in write and
    // would not exit if the harness waited for it first.
    collect(result);
    reap(result);
    return result;
}

void Child::collect(Result &result)
{
    // Runs until both pipes reach their end, not until the child exits. A process that the child
    // started and left behind with a copy of the stream keeps this going, up to the deadline.
    while (out_ != -1 || err_ != -1) {
        const int left = ms_until(deadline_);
        if (left == 0) {
            kill_group();
            result.timed_out = true;
            // What had been read so far stays in result, and timed_out tells reap to use a
            // blocking wait.
            return;
        }
        // poll(2) ignores a negative descriptor, one already at its end.
        std::array<pollfd, 2> fds{{{out_, POLLIN, 0}, {err_, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), left) == -1) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("poll");
        }
        read_ready(fds[0], out_, result.out);
        read_ready(fds[1], err_, result.err);
    }
}

void Child::reap(Result &result)
{
    int wait_status = 0;
    rusage usage{};
    // A child may close its streams and run on, so the deadline still applies here. wait4 takes no
    // timeout, hence the WNOHANG calls with a 1 ms sleep between them.
    for (;;) {
        // Once the group has been killed, the wait is short.
        const pid_t reaped = wait4(pid_, &wait_status, result.timed_out ? 0 : WNOHANG, &usage);
        if (reaped == pid_) {
            break;
        }
        if (reaped == -1 && errno != EINTR) {
            pid_ = -1; // not ours to kill any more
            throw_errno("wait4");
        }
        if (reaped == 0 && Clock::now() >= deadline_) {
            kill_group();
            // The next pass calls wait4 without WNOHANG, so the kill is sent once and the loop
            // then waits for its effect.
            result.timed_out = true;
        } else if (reaped == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // From here the pid may be given to another process; -1 keeps end_now from killing that one
    // and makes a second wait throw.
    pid_ = -1;

    using std::chrono::microseconds;
    using std::chrono::seconds;
    for (const timeval &t : {usage.ru_utime, usage.ru_stime}) {
        // User and system time are added up: 1 s 250000 us and 0 s 50000 us make 1300000 us.
        result.cpu += seconds(t.tv_sec) + microseconds(t.tv_usec);
    }
    // Without WUNTRACED, wait4 reports just children that have ended, not stopped ones. status
    // keeps its -1 for a child that a signal killed.
    if (WIFEXITED(wait_status)) {
        result.exited = true;
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
}

// Until the child is reaped its pid can't be reused, so neither can the
// group's id, which is that pid.
void Child::kill_group() const
{
    // A negative pid addresses the whole process group. pid_ must be a child not yet reaped: with
    // -1 the target here would be process 1.
    if (kill(-pid_, SIGKILL) == -1) {
        (void)kill(pid_, SIGKILL); // it failed before making its group
    }
}

void Child::end_now() noexcept
{
    if (pid_ != -1) {
        kill_group();
        int ignored = 0;
        // The wait leaves no zombie behind and is repeated only when a signal interrupts it. The
        // status is dropped, as no caller wants a Result on this path.
        while (waitpid(pid_, &ignored, 0) == -1 && errno == EINTR) {
        }
        pid_ = -1;
    }
    close_fd(out_);
    close_fd(err_);
    close_fd(output_file_);
}

Result run(const std::vector<std::string> &command, const Launch &launch)
{
    // The temporary Child lives until wait has returned, and its destructor cleans up even if wait
    // throws.
    return Child(command, launch).wait();
}

} // namespace harness
