// SPDX-License-Identifier: MIT
// Launching: starts a program the way a shell would, with chosen descriptors,
// arguments, name, environment, signal dispositions, file-size limit and
// controlling terminal, within a deadline, and reports what a caller sees.
//
// The program gets the process state that its launch sets, not what the suite
// inherited: its standard streams wherever their sources were, no signal
// blocked, every signal at its default action but those it ignores, and no
// core file. The suite sets up its own state before any test runs
// (suite_setup.cpp).
#pragma once

#include "config.hpp"
#include "descriptors.hpp"
#include "stream_sources.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace harness {

struct Launch {
    std::vector<std::string> args;               // after the command's own words
    std::optional<std::string> name;             // argv[0]; unset: the path executed
    std::optional<std::vector<std::string>> env; // "NAME=value"; unset: inherit
    // A source of stream_sources.hpp, or a descriptor of the caller's.
    int in = kDevNull;
    int out = kCapture;
    int err = kCapture;
    std::vector<int> ignored_signals;             // all others are at their default
    std::optional<unsigned long> file_size_limit; // RLIMIT_FSIZE in bytes; unset: the suite's
    // A terminal's path: the child starts a session with it as controlling
    // terminal. Empty: the child stays in the caller's session.
    std::string controlling_terminal;
    // From the start until the program has been reaped. At the deadline its
    // group is killed.
    std::chrono::milliseconds deadline = std::chrono::seconds(config::kDeadlineSeconds);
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
    std::chrono::milliseconds deadline{0}; // the launch's
    std::chrono::microseconds cpu{0};      // user and system time the child used

    // "exited with status 1", "killed by SIGPIPE (Broken pipe)", ...
    std::string describe() const;
    // The command, how it ended and what it wrote to each stream.
    std::string report() const;
};

// A program started as Launch says, in a process group of its own (a session
// of its own with a controlling terminal), with the standard streams that the
// launch names and no other descriptor. The launch's deadline, counted from
// the start, bounds everything up to its end: a program that never ends, or
// waits on input, fails its test instead of hanging it. Its whole group is
// killed however the run ends, so that nothing it started (a traced program
// under strace, or a process it leaves behind, say) outlives the test: once
// the program has ended and before it is reaped; at the deadline; when its
// Child is destroyed with the program still running; and, through the
// guard, when the suite is ended from outside.
class Child {
  public:
    // The most descriptors that a run needs free as it starts: its four
    // pipes, then what the child's set-up holds beyond them until it
    // executes. The listing of the suite's descriptors, read last before
    // fork, needs fewer. Standard error from kDevNull needs one more.
    static constexpr int kStartDescriptors = 11;
    // Beyond kStartDescriptors: with kDevTty, the socket pair that the
    // child sends the file over. The copy received comes once the child has
    // executed, and the parent holds fewer.
    static constexpr int kDevTtyDescriptors = Pipe::kDescriptors;
    // How long a program's leader may take to end once its group has been
    // sent SIGKILL. A process that outlives it is stuck in the kernel.
    static constexpr std::chrono::milliseconds kEndAfterKill = std::chrono::seconds(5);

    // Runs command: the path to execute, then any words of its own, then
    // launch.args. Returns once the program has been executed. Throws
    // std::invalid_argument, naming the rule, for a launch that breaks
    // one; StartError, naming execve, where the machine won't run it;
    // SuiteError, naming the step and the program, where a step of the
    // suite's own fails, the child's set-up before exec included;
    // std::runtime_error if the deadline passes first.
    Child(const std::vector<std::string> &command, const Launch &launch);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // With kDevTty: the open file that the child made its standard output,
    // shared with it, so that its flags can be read while it runs; else -1.
    int output_file() const { return output_file_.get(); }

    // The leader's pid, which is its group's id too; -1 once it is reaped,
    // or once wait() has thrown that it is left unreaped.
    pid_t pid() const noexcept { return pid_; }

    // When the run's deadline passes, counted from just before its fork:
    // what every wait of the run's, the caller's included, is bounded by.
    std::chrono::steady_clock::time_point deadline() const noexcept { return deadline_; }

    // Collects what the child writes to the captured streams and reaps it.
    // before_reap, where given, is called once the child has ended and its
    // group has been killed, and before it is reaped: while no other
    // process can take its pid, nor its group's id. Call once. Throws
    // SuiteError where a step of the suite's own fails, a read of a
    // captured stream or the wait for the end included, and where the
    // program outlives SIGKILL; the destructor then ends and reaps it, or
    // says on standard error why it can't. Where the guard can't be told to
    // forget the run, it throws SuiteError saying so, and the leader is left
    // unreaped for good, so that its group's id stays the group's.
    Result wait(const std::function<void()> &before_reap = {});

  private:
    void start(const std::vector<std::string> &command, const Launch &launch);
    void collect(Result &result);
    bool ends_by(std::chrono::steady_clock::time_point deadline);
    void reap(Result &result, const std::function<void()> &before_reap);
    void kill_group() const;
    void end_now() noexcept;

    pid_t pid_ = -1;
    // Whether the guard was told of the run: only then must it be told to
    // forget it before the leader is reaped.
    bool watched_ = false;
    std::chrono::milliseconds deadline_length_{0};
    std::chrono::steady_clock::time_point deadline_;
    std::string program_; // the path executed
    std::string command_;
    bool out_captured_ = false;
    bool err_captured_ = false;
    Fd out_; // read ends of the capture pipes, closed once at end of file
    Fd err_;
    Fd output_file_;
};

// Child(command, launch).wait().
Result run(const std::vector<std::string> &command, const Launch &launch);

// The caller's environment with each "NAME=value" of settings in place of
// what it had for NAME, for Launch::env.
std::vector<std::string> environment_with(const std::vector<std::string> &settings);

} // namespace harness
