// SPDX-License-Identifier: MIT
// Test harness: starts a program the way a shell would, with chosen descriptors,
// arguments, name, environment, signal dispositions and file-size limit, and
// reports what a caller sees; and the few files and descriptors the tests need
// around it.
//
// The program gets the process state that its launch sets, not what the suite
// inherited: its standard streams wherever their sources were, no signal
// blocked, every signal at its default action but those it ignores, and no
// core file. The suite sets up its own state before any test runs
// (suite_setup.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

// Descriptor plans for the child's standard streams. Any other value is a
// descriptor of the caller's, which the child gets a copy of.
inline constexpr int kClosed = -1;  // the child starts with the stream closed
inline constexpr int kCapture = -2; // a pipe whose bytes end up in the Result
inline constexpr int kDevNull = -3; // /dev/null, open for reading and writing
// For standard output: /dev/tty, opened for writing with O_NONBLOCK once the
// child has made Launch::controlling_terminal its controlling terminal; see
// Child::output_file().
inline constexpr int kDevTty = -4;

struct Launch {
    std::vector<std::string> args;               // after the command's own words
    std::optional<std::string> name;             // argv[0]; unset: the path executed
    std::optional<std::vector<std::string>> env; // "NAME=value"; unset: inherit
    int in = kDevNull;
    int out = kCapture;
    int err = kCapture;
    std::vector<int> ignored_signals;             // all others are at their default
    std::optional<unsigned long> file_size_limit; // RLIMIT_FSIZE in bytes; unset: the suite's
    // A terminal's path: the child starts a session with it as controlling
    // terminal. Empty: the child stays in the caller's session.
    std::string controlling_terminal;
};

struct Result {
    // What was run, for messages: the words, quoted as a shell would take
    // them, then where each standard stream came from and the rest of the
    // launch's state.
    std::string command;
    std::string out;          // captured standard output
    std::string err;          // captured standard error
    bool out_captured = true; // whether out and err hold what the stream got
    bool err_captured = true;
    bool exited = false; // ended by returning or exit()
    int status = -1;     // exit status, when exited
    int signal = 0;      // terminating signal, when not exited
    bool timed_out = false;
    std::chrono::microseconds cpu{0}; // user and system time the child used

    // "exited with status 1", "killed by SIGPIPE (Broken pipe)", ...
    std::string describe() const;
    // The command, how it ended and what it wrote to each stream.
    std::string report() const;
};

// A program started as Launch says, in a process group of its own (a session
// of its own with a controlling terminal). A generous deadline, counted from
// the start, bounds everything up to its end: a program that never ends, or
// waits on input, fails its test instead of hanging it. At the deadline the
// whole group is killed, so that nothing it started (a traced program under
// strace, say) outlives the test; so is a child still running when its
// Child is destroyed.
class Child {
  public:
    // Runs command: the path to execute, then any words of its own, then
    // launch.args. Returns once the program has been executed; throws
    // std::system_error, naming the call that failed, if it can't be.
    Child(const std::vector<std::string> &command, const Launch &launch);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // With kDevTty: the open file that the child made its standard output,
    // shared with it, so that its flags can be read while it runs; else -1.
    int output_file() const { return output_file_; }

    // Collects what the child writes to the captured streams and reaps it.
    // Call once.
    Result wait();

  private:
    void collect(Result &result);
    void reap(Result &result);
    void kill_group() const;
    void end_now() noexcept;

    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::string command_;
    bool out_captured_ = false;
    bool err_captured_ = false;
    int out_ = -1; // read ends of the capture pipes, -1 once at end of file
    int err_ = -1;
    int output_file_ = -1;
};

// Child(command, launch).wait().
Result run(const std::vector<std::string> &command, const Launch &launch);

// A pipe, or a connected pair of Unix stream sockets used one way, whose ends
// are closed on exec; the child gets only what Launch hands it.
enum class Transport { Pipe, Socket };
struct Pipe {
    int read = -1;
    int write = -1;
    explicit Pipe(Transport transport = Transport::Pipe);
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void close_read();
    void close_write();
};

// A pseudo-terminal, both sides open and closed on exec, with no output
// processing (no CR before LF), so what is written to it arrives unchanged.
struct PseudoTerminal {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;
    void close_slave();
};

// open(2) with O_CLOEXEC, throwing std::system_error on failure.
int open_or_throw(const std::string &path, int flags, int mode = 0600);

// Milliseconds left until deadline, for poll(2); 0 once it has passed.
int ms_until(std::chrono::steady_clock::time_point deadline);

// Adds O_NONBLOCK to the open file that fd refers to, which every copy of
// it shares; throws std::system_error on failure.
void set_nonblocking(int fd);

// Whether the open file that fd refers to has O_NONBLOCK; throws
// std::system_error if its flags can't be read.
bool is_nonblocking(int fd);

// Owns one descriptor of the caller's.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A fresh directory, removed with what it holds: under TMPDIR for files the
// tests only read and write, or under parent, such as the build tree, for
// programs they run (a TMPDIR mounted noexec can't run them).
class TempDir {
  public:
    TempDir();
    explicit TempDir(const std::string &parent);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The caller's environment with each "NAME=value" of settings in place of
// what it had for NAME, for Launch::env.
std::vector<std::string> environment_with(const std::vector<std::string> &settings);

// The whole content of a file, as bytes; empty if it can't be read.
std::string read_file(const std::string &path);

// The lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string &text);

// "SIGPIPE", ..., or "signal N" for one the suite has no name for.
std::string signal_name(int sig);

// Text in double quotes, with a line feed as \n, a quote or backslash escaped
// and other unprintable bytes as \xHH; cut after limit bytes, and followed
// by the size it had.
std::string quoted(const std::string &text, std::size_t limit = 400);

} // namespace harness
