// SPDX-License-Identifier: MIT
// The two ways a run can fail, told apart by their type: a step of the
// suite's own that failed, before the program ran or while the suite waited
// for it, and a program that the machine would not start.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include <sys/resource.h>

namespace harness {

// What a step draws on beyond descriptors, whose failure for want of it
// names the process's limit: a fork or a thread draws on processes, which
// RLIMIT_NPROC bounds, and EAGAIN there means the limit was met.
enum class Draws { Nothing, Processes };

// A step of the suite's own failed: a pipe, a fork, a thread, a directory or
// a FIFO that it could not make, the guard that it could not tell, or a step
// of the child's set-up between fork and exec, such as its open of
// /dev/null. That is no feature that the machine lacks, so no probe takes it
// for one: the test fails, naming the step and, where there is one, the
// program it was for.
//
// What it says ends in the system's words for the error. A failure for want
// of descriptors (EMFILE), or of processes where the step draws on them,
// also names the limit and its values when it was met. A step that ran out
// of time, or got an answer that makes no sense, has no system error to
// speak of: made by in_own_words, it says what happened in the suite's own
// words alone, and its code is only for callers to test.
class SuiteError : public std::system_error {
  public:
    SuiteError(int error, const std::string &step, const std::string &program = "",
               Draws draws = Draws::Nothing);
    static SuiteError in_own_words(int code, const std::string &step,
                                   const std::string &program = "");

    const std::string &step() const noexcept { return *step_; }
    const std::string &program() const noexcept { return *program_; }
    // Whether it ends in the system's words for its code: made by the
    // constructor, not by in_own_words.
    bool in_the_systems_words() const noexcept { return !words_->own; }
    const char *what() const noexcept override { return what_->c_str(); }

    // The same failure, for program, where it names none yet.
    SuiteError naming(const std::string &program) const;
    // The same failure, in the same words, told as step: for a caller that
    // knows what it led to.
    SuiteError retold(const std::string &step) const;

  private:
    struct Words {
        bool own;          // no system error to speak of
        std::string limit; // the limit that the failure met, and its values; or ""
    };
    SuiteError(int error, const std::string &step, const std::string &program, Words words);

    // Shared, so that a copy, as a throw may make, can't throw.
    std::shared_ptr<const std::string> step_;
    std::shared_ptr<const std::string> program_;
    std::shared_ptr<const Words> words_;
    std::shared_ptr<const std::string> what_;
};

// Within the handler that caught e: throws it again, naming program where e
// names none. For a step that knows no program, and the caller that started
// one.
[[noreturn]] void rethrow_naming(const SuiteError &e, const std::string &program);

// The machine would not run the program: the child's execve failed with the
// system's error, such as ENOENT, EACCES or E2BIG. What a probe may find
// lacking in the machine.
class StartError : public std::system_error {
  public:
    StartError(int error, const std::string &program, const std::string &call);
};

// A limit of getrlimit(2)'s, such as RLIMIT_NOFILE.
using Resource = decltype(RLIMIT_NOFILE);

// "RLIMIT_NOFILE is 16, with a hard limit of 16", as getrlimit(2) gives
// them now; or that it can't be read, and why.
std::string limit_values(Resource resource, const char *name);

} // namespace harness
