// SPDX-License-Identifier: MIT
// The pipes, terminals and files that the tests make, and the directories
// they are made in; and the calls on descriptors that the files above share:
// setting and reading O_NONBLOCK, the descriptor limits, listing and counting
// the descriptors open, and reading and writing a whole file.
//
// Each owning type says how many descriptors it holds, so that a test can
// add up what it holds open of its own (see suite::Test).
#pragma once

#include "fd.hpp"

#include <functional>
#include <string>
#include <system_error>

#include <sys/resource.h>

namespace harness {

// A pipe, or a connected pair of Unix stream sockets used one way, whose ends
// are closed on exec; the child gets only what its launch hands it.
enum class Transport { Pipe, Socket };
struct Pipe {
    static constexpr int kDescriptors = 2 * Fd::kDescriptors;

    Fd read;
    Fd write;
    explicit Pipe(Transport transport = Transport::Pipe);
};

// The machine makes no pseudo-terminal: posix_openpt, grantpt or unlockpt,
// named, refused with the system's error. What a probe may find lacking.
class NoPseudoTerminal : public std::system_error {
  public:
    NoPseudoTerminal(int error, const std::string &call);
};

// A pseudo-terminal, both sides open and closed on exec, with no output
// processing (no CR before LF), so what is written to it arrives unchanged.
// Throws NoPseudoTerminal where the machine makes none, and SuiteError where
// a later step fails on the terminal that it made: its name, the open of its
// slave side, or setting its mode.
struct PseudoTerminal {
    static constexpr int kDescriptors = 2 * Fd::kDescriptors;

    Fd master;
    Fd slave;
    std::string slave_path;
    PseudoTerminal();
};

// Each call below throws SuiteError, naming the call, where it fails.

// open(2) with O_CLOEXEC.
Fd open_or_throw(const std::string &path, int flags, int mode = 0600);

// Adds O_NONBLOCK to the open file that fd refers to, which every copy of
// it shares.
void set_nonblocking(int fd);

// Whether the open file that fd refers to has O_NONBLOCK.
bool is_nonblocking(int fd);

// The soft descriptor limit, or 2^20 where it is higher or there is none:
// as far as a count of descriptors, one number at a time, goes. Only a
// descriptor below it can be made.
int most_descriptors();

// The larger of the soft and hard descriptor limits, 2^20 at most
// (descriptor_listing.hpp), or most_descriptors() where they can't be read.
int most_descriptors_open();

// for_each_listed_descriptor (descriptor_listing.hpp), for callers that
// pass a function of any kind.
bool list_descriptors(const std::function<void(int)> &each);

// How many numbers below limit are free for a new descriptor: from the list
// where list_descriptors reads it whole, else by asking fcntl(2) of each
// number from limit down, until enough are found free. So the count is exact
// where fewer than enough are free, and cheap where the limit is high.
int free_below(int limit, int enough);

// Sets the soft descriptor limit to soft for as long as it lives, then puts
// back the one it found. The hard limit stays, so no privilege is needed,
// and a soft limit lower than the descriptors open leaves them open: only a
// new one must fit below it. Throws SuiteError, naming setrlimit, where the
// limit can't be read or set.
class SoftDescriptorLimit {
  public:
    explicit SoftDescriptorLimit(int soft);
    ~SoftDescriptorLimit();
    SoftDescriptorLimit(const SoftDescriptorLimit &) = delete;
    SoftDescriptorLimit &operator=(const SoftDescriptorLimit &) = delete;

  private:
    rlimit found_{};
};

// The whole content of a file, as bytes; a missing file fails too.
std::string read_file(const std::string &path);

// Makes path hold bytes alone, making the file where there is none. Each
// write and the close are checked, so that a full disk fails, naming the
// file, instead of leaving it short.
void write_file(const std::string &path, const std::string &bytes);

// A fresh directory, removed with what it holds, even should the suite be
// killed: the guard makes it in its root for its place, holds it open and
// removes it through its descriptors (see guard.hpp), so the suite holds
// none for it. The place is TMPDIR for files the tests only read and write
// (/tmp where TMPDIR is unset or empty), or parent, such as the build tree,
// for programs they run (a TMPDIR mounted noexec can't run them).
class TempDir {
  public:
    TempDir();
    explicit TempDir(const std::string &parent);
    // Removes it, where remove() has not, and says on standard error what
    // was left: a destructor can't throw.
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Removes it now, with all it holds, and waits for it, for a test that
    // checks that it went: "" once all of it is gone, else what was left, or
    // why the guard could not remove it. Called again, it asks again: the
    // guard tries what was left once more, and refuses what it removed.
    std::string remove();

  private:
    std::string path_;
    bool removed_ = false;
};

} // namespace harness
