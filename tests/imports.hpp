// SPDX-License-Identifier: MIT
// Reads what a program imports from the libraries it loads, with the
// toolchain's own tools.
#pragma once

#include <set>
#include <string>

namespace imports {

// The C names of what nm lists of program's imports: symbol versions,
// Darwin's variant suffixes and the object format's prefix stripped.
// Throws std::runtime_error, with nm's words, if nm fails.
std::set<std::string> of(const std::string &program);

// The names in a list file: the first word of each line that is not a
// comment or blank.
std::set<std::string> listed_in(const std::string &path);

// Whether readelf finds a program interpreter in the ELF program's headers:
// without one it is linked statically, loads no library and imports
// nothing. Throws std::runtime_error, with readelf's words, if readelf fails.
bool has_interpreter(const std::string &program);

} // namespace imports
