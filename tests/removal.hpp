// SPDX-License-Identifier: MIT
// The suite's own directories: made by a name that it chose, in a place that
// it holds open, and removed with all they hold through the descriptors of
// what was made. Removal never looks a path up again, never follows a
// symbolic link and never crosses onto another device, so a name swapped
// between making and removing, or a call that reports another path, can't
// make it remove what isn't the suite's.
#pragma once

#include "fd.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace harness::removal {

// Who a directory is, as fstat(2) said when it was opened: the same device
// and inode later are the same directory. Held as 64 bits, whatever the
// width of dev_t and ino_t where this is included.
struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const Identity &) const = default;
};

// A directory to make directories in, such as TMPDIR: resolved once, by
// the open of its path, symbolic links included, and held from then on.
struct Place {
    Fd fd;
    Identity identity;
    std::string path; // as opened, for messages and for what runs there
};

// Opens path as a Place. Throws SuiteError, naming the open and path, where
// it can't: the system's own error, ENOENT or ENOTDIR say.
Place open_place(const std::string &path);

// A directory that the suite made, held from the moment it was made.
struct Made {
    Fd fd;             // the directory itself, opened at once
    std::string name;  // its name in the directory it was made in
    Identity identity; // what fd was when it was opened
};

// Makes a directory in parent, a descriptor that the caller holds, named
// prefix and six characters chosen here, with mode 0700, and opens it at
// once with O_DIRECTORY | O_NOFOLLOW. It is taken only where what was
// opened is a directory of this user's and empty: what was made. Throws
// SuiteError, naming the call, where it can't be made, and in its own words
// where what was opened is not what was made. Where what it made can't be
// opened or read, it unlinks it again, while its name gives an empty
// directory of this user's, so that nothing is left that no one holds.
Made make_in(int parent, const std::string &prefix);

// Removes made, with all it holds, and its entry in parent, a descriptor
// that the caller holds:
// - It empties made through made.fd. It goes down one directory at a time
//   by openat(2) with O_NOFOLLOW, on the same device alone, and back up
//   through "..", checked against the device and inode it came down from,
//   so that it holds a few descriptors whatever the depth.
// - It unlinks the top entry from parent only while that entry still names
//   made.identity. Where made was moved away within parent, it is found
//   there by its identity; moved further, it is still emptied.
// - A symbolic link in it is unlinked itself, never followed; a directory
//   on another device is left, not entered.
// - It holds three descriptors of its own at most, and never a path: a
//   tree deeper than PATH_MAX goes too.
// "" once all of it is gone; else what it left, and why, for a message.
// It throws only where memory runs out: destructors call it, and so does
// the guard, whose standard streams are /dev/null.
std::string remove(int parent, const Made &made);

// remove, calling entered with the path in made of each directory that it
// enters, such as "a/b", as soon as it holds it: for a test that moves a
// directory away while it is being emptied. entered must not throw.
std::string remove(int parent, const Made &made,
                   const std::function<void(const std::string &path)> &entered);

} // namespace harness::removal
