// SPDX-License-Identifier: MIT
#include "failures.hpp"

#include <cerrno>
#include <cstring>

namespace harness {
namespace {

std::string number(rlim_t value)
{
    // RLIM_INFINITY is an ordinary, very large rlim_t, so printed as a number it would read like a
    // real limit.
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

// The limit that error, met by a step that draws, says was met; or "".
std::string limit_met(int error, Draws draws)
{
    if (error == EMFILE) {
        return limit_values(RLIMIT_NOFILE, "RLIMIT_NOFILE");
    }
    // EAGAIN has other meanings, such as a descriptor that would block, so it counts only for a
    // step that draws on processes.
    if (error == EAGAIN && draws == Draws::Processes) {
        return limit_values(RLIMIT_NPROC, "RLIMIT_NPROC");
    }
    return "";
}

} // namespace

std::string limit_values(Resource resource, const char *name)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) == -1) {
        return std::string(name) + " can't be read: " + std::strerror(errno);
    }
    return std::string(name) + " is " + number(limit.rlim_cur) + ", with a hard limit of " +
           number(limit.rlim_max);
}

// The limit is read here, as the error is made, so the message holds the values of that moment.
SuiteError::SuiteError(int error, const std::string &step, const std::string &program, Draws draws)
    : SuiteError(error, step, program, Words{false, limit_met(error, draws)})
{
}

SuiteError SuiteError::in_own_words(int code, const std::string &step, const std::string &program)
{
    return SuiteError(code, step, program, Words{true, ""});
}

SuiteError::SuiteError(int error, const std::string &step, const std::string &program, Words words)
    : std::system_error(error, std::generic_category()),
      step_(std::make_shared<const std::string>(step)),
      program_(std::make_shared<const std::string>(program)),
      words_(std::make_shared<const Words>(std::move(words)))
{
    // For step "pipe", program "prog" and EMFILE: "a step of the suite's own failed: pipe, for
    // prog: Too many open files (RLIMIT_NOFILE is 16, with a hard limit of 16)".
    std::string what = "a step of the suite's own failed: " + step;
    what += program.empty() ? "" : ", for " + program;
    if (!words_->own) {
        what += ": " + code().message();
    }
    if (!words_->limit.empty()) {
        what += " (" + words_->limit + ")";
    }
    what_ = std::make_shared<const std::string>(std::move(what));
}

// Hands on the stored words, so the limit is not read again and keeps its first values.
SuiteError SuiteError::naming(const std::string &program) const
{
    return SuiteError(code().value(), step(), program, *words_);
}

SuiteError SuiteError::retold(const std::string &step) const
{
    return SuiteError(code().value(), step, program(), *words_);
}

void rethrow_naming(const SuiteError &e, const std::string &program)
{
    // The bare throw passes on the exception being handled; with none in flight it would end the
    // program.
    if (!e.program().empty()) {
        throw;
    }
    throw e.naming(program);
}

StartError::StartError(int error, const std::string &program, const std::string &call)
    : std::system_error(error, std::generic_category(), "could not start " + program + ": " + call)
{
}

} // namespace harness
