// SPDX-License-Identifier: MIT
// Where a launch takes each of the child's standard streams from: the
// sources that the parent names and the child's side opens or copies.
#pragma once

namespace harness {

// Any other value is a descriptor of the caller's, which the child gets a
// copy of.
inline constexpr int kClosed = -1; // the child starts with the stream closed
// For standard output or error: a pipe whose bytes end up in the Result.
inline constexpr int kCapture = -2;
inline constexpr int kDevNull = -3; // /dev/null, open for reading and writing
// For standard output alone: /dev/tty, opened for writing with O_NONBLOCK
// once the child has made Launch::controlling_terminal its controlling
// terminal; see Child::output_file().
inline constexpr int kDevTty = -4;

} // namespace harness
