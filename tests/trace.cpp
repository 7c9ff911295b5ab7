// SPDX-License-Identifier: MIT
#include "trace.hpp"

#include "config.hpp"
#include "suite.hpp"

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trace {

std::vector<Call> parse(const std::string &log)
{
    std::vector<Call> calls;
    for (std::string &line : harness::lines_of(log)) {
        line.erase(0, line.find_first_not_of("0123456789 ")); // the pid
        const std::size_t paren = line.find('(');
        if (paren == std::string::npos || line.find("resumed>") != std::string::npos) {
            continue;
        }
        const std::size_t equals = line.rfind(" = ");
        std::string args = line.substr(paren + 1, equals - paren - 1);
        args.erase(args.find_last_not_of(' ') + 1); // strace's padding before " = "
        calls.push_back({line.substr(0, paren), args});
    }
    return calls;
}

namespace {

using Clock = std::chrono::steady_clock;

// What fd gives until every writer has closed it, or until the deadline.
std::string read_to_end(int fd, Clock::time_point deadline)
{
    std::string text;
    char buf[4096];
    for (;;) {
        const int left = harness::ms_until(deadline);
        if (left == 0) {
            return text;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, left);
        if (ready == -1 && errno != EINTR) {
            return text;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            return text;
        }
    }
}

} // namespace

// LeakSanitizer can't run under ptrace; the rest of a sanitized build's
// checks still do. Other builds ignore the variable.
Traced run_traced(const std::string &program, const std::vector<std::string> &options,
                  harness::Launch launch, std::vector<std::string> settings)
{
    const harness::TempDir dir;
    const std::string fifo = dir.file("trace");
    if (mkfifo(fifo.c_str(), 0600) == -1) {
        throw std::system_error(errno, std::generic_category(), "mkfifo " + fifo);
    }
    // The reading end opens at once when non-blocking. A writing end of the
    // suite's own, open until strace has ended, keeps the reader from
    // seeing an end before strace has opened the log, or if it never does.
    const harness::Fd reader(harness::open_or_throw(fifo, O_RDONLY | O_NONBLOCK));
    std::future<std::string> log;
    std::optional<harness::Fd> writer(std::in_place, harness::open_or_throw(fifo, O_WRONLY));
    // Twice the harness's deadline: the run itself ends by then.
    log = std::async(std::launch::async, read_to_end, reader.get(),
                     Clock::now() + 2 * std::chrono::seconds(config::kDeadlineSeconds));

    std::vector<std::string> command{config::kStrace, "-qq", "-o", fifo};
    command.insert(command.end(), options.begin(), options.end());
    const std::vector<std::string> target = suite::on_target(program, launch);
    command.insert(command.end(), target.begin(), target.end());
    settings.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    launch.env = harness::environment_with(settings);
    // Should run() throw, writer closes before log waits for its reader.
    harness::Result run = harness::run(command, launch);
    writer.reset();
    return {std::move(run), log.get()};
}

} // namespace trace
