// SPDX-License-Identifier: MIT
// The two ways a run can fail, told apart by their type: a step of the
// suite's own that failed, before the program ran or while the suite waited
// for it, and a program that the machine would not start.
#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace harness {

// A step of the suite's own failed: a pipe, a fork, a thread, a directory or
// a FIFO that it could not make, the guard that it could not tell, or a step
// of the child's set-up between fork and exec, such as its open of
// /dev/null. That is no feature that the machine lacks, so no probe takes it
// for one: the test fails, naming the step and, where there is one, the
// program it was for.
class SuiteError : public std::system_error {
  public:
    SuiteError(int error, const std::string &step, const std::string &program = "");
    const std::string &step() const noexcept { return *step_; }
    const std::string &program() const noexcept { return *program_; }

  private:
    // Shared, so that a copy, as a throw may make, can't throw.
    std::shared_ptr<const std::string> step_;
    std::shared_ptr<const std::string> program_;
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

} // namespace harness
