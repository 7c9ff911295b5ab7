// SPDX-License-Identifier: MIT
#include "imports.hpp"

#include "config.hpp"
#include "descriptors.hpp"
#include "launch.hpp"
#include "words.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace imports {
namespace {

// What a host tool prints on standard output, run with its standard error
// captured for the message should it fail.
std::string output_of(const std::vector<std::string> &command)
{
    const harness::Result r = harness::run(command, {});
    if (!r.exited || r.status != 0) {
        throw std::runtime_error("a host tool failed:\n" + r.report());
    }
    return r.out;
}

} // namespace

std::set<std::string> of(const std::string &program)
{
    std::vector<std::string> command{config::kNm};
    command.insert(command.end(), config::kNmOptions.begin(), config::kNmOptions.end());
    command.push_back(program);
    std::set<std::string> names;
    for (const std::string &line : harness::lines_of(output_of(command))) {
        std::string name = line.substr(line.find_last_of(' ') + 1);
        name = name.substr(0, name.find_first_of("@$")); // a version, a Darwin variant
        if (!config::kSymbolPrefix.empty() && name.rfind(config::kSymbolPrefix, 0) == 0) {
            name.erase(0, config::kSymbolPrefix.size());
        }
        if (!name.empty()) {
            names.insert(name);
        }
    }
    return names;
}

std::set<std::string> listed_in(const std::string &path)
{
    std::set<std::string> names;
    for (const std::string &line : harness::lines_of(harness::read_file(path))) {
        if (!line.empty() && line.front() != '#') {
            names.insert(line.substr(0, line.find_first_of(" \t")));
        }
    }
    return names;
}

bool has_interpreter(const std::string &program)
{
    // readelf names the PT_INTERP header INTERP in its table of them.
    const std::vector<std::string> lines =
        harness::lines_of(output_of({config::kReadelf, "-lW", program}));
    return std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
        const std::size_t start = line.find_first_not_of(' ');
        return start != std::string::npos && line.compare(start, 7, "INTERP ") == 0;
    });
}

} // namespace imports
