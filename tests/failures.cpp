// SPDX-License-Identifier: MIT
#include "failures.hpp"

namespace harness {

// The step and the program are also kept apart from the message, so that rethrow_naming can build
// it anew.
SuiteError::SuiteError(int error, const std::string &step, const std::string &program)
    : std::system_error(error, std::generic_category(),
                        "a step of the suite's own failed: " + step +
                            (program.empty() ? "" : ", for " + program)),
      step_(std::make_shared<const std::string>(step)),
      program_(std::make_shared<const std::string>(program))
{
}

void rethrow_naming(const SuiteError &e, const std::string &program)
{
    if (!e.program().empty()) {
        // Rethrows the exception being handled, not e itself: with none being handled, this calls
        // std::terminate.
        throw;
    }
    // Made from the bare step, not what(), which would repeat the prefix and the system's error
    // text.
    throw SuiteError(e.code().value(), e.step(), program);
}

StartError::StartError(int error, const std::string &program, const std::string &call)
    : std::system_error(error, std::generic_category(), "could not start " + program + ": " + call)
{
}

} // namespace harness
