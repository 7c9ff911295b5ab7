// SPDX-License-Identifier: MIT
// The words of the suite's messages: text quoted as C or a shell would take
// it back, signals by name, what a descriptor is, and text cut into lines.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace harness {

// Text in double quotes, with a line feed as \n, a quote or backslash escaped
// and other unprintable bytes as \xHH; cut after limit bytes, and followed
// by the size it had.
std::string quoted(const std::string &text, std::size_t limit = 400);

// A word as a shell would take it back: bare where that is safe, else
// quoted, with $'...' where it holds bytes that a terminal would not show.
// Very long words are cut.
std::string shell_word(const std::string &word);

// "SIGPIPE", ..., or "signal N" for one the suite has no name for.
std::string signal_name(int sig);

// " (a read-only file)", " (a non-blocking pipe)", ...: what the open file
// behind fd is; " (not open)" where there is none.
std::string describe_descriptor(int fd);

// The lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string &text);

// What was thrown, in its own words.
std::string what_was_thrown(const std::exception_ptr &thrown);

} // namespace harness
