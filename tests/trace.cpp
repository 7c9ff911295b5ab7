// SPDX-License-Identifier: MIT
#include "trace.hpp"

#include "config.hpp"
#include "suite.hpp"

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

// LeakSanitizer can't run under ptrace; the rest of a sanitized build's
// checks still do. Other builds ignore the variable.
harness::Result run_traced(const std::string &program, const std::vector<std::string> &options,
                           const std::string &log_path, harness::Launch launch,
                           std::vector<std::string> settings)
{
    std::vector<std::string> command{config::kStrace, "-qq", "-o", log_path};
    command.insert(command.end(), options.begin(), options.end());
    const std::vector<std::string> target = suite::on_target(program, launch);
    command.insert(command.end(), target.begin(), target.end());
    settings.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    launch.env = harness::environment_with(settings);
    return harness::run(command, launch);
}

} // namespace trace
