// SPDX-License-Identifier: MIT
// The guard: a process of the suite's own that, once the suite has ended by
// any means, SIGKILL included, kills the process groups of the runs it left
// and removes the directories that it made for the suite.
//
// A run has a process group of its own, which neither a terminal's Ctrl-C
// nor a kill of the suite's group reaches, and no destructor runs in a suite
// that a signal ends. So the suite tells the guard of each group while it
// lives, through a pipe, and has the guard make the root directory of each
// place where it makes its own, and each directory in it; the guard acts
// once the pipe's writing end has closed, which happens however the suite
// ends.
#pragma once

#include <string>

#include <sys/types.h>

namespace harness::guard {

// Starts the guard, a copy of the suite made by fork alone. Call once, while
// the suite has one thread, before anything is watched. A failure is kept,
// and thrown by the first call below that needs the guard.
void start() noexcept;

// Should the suite end first, the guard kills the group whose leader is pid:
// a child makes its group before anything else, so the guard signals only
// groups, never a bare pid that may have passed to another process. Throws
// SuiteError, saying so, if the guard can't be told.
void watch_run(pid_t pid);

// The run is the suite's own business again. Call once its leader has ended
// and before it is reaped: until then its pid, and so its group's id, can't
// be reused. Throws SuiteError, saying so, if the guard can't be told: the
// leader must then be left unreaped, since the guard would kill that group's
// id once the suite has ended, whoever holds it by then. Once one message
// was lost, each later one fails at once.
void forget_run(pid_t pid);

// A fresh directory for the suite's own use, made in the guard's root in
// place, such as TMPDIR, by a name of the guard's own: its path, the
// root's then "/" and that name.
//
// The root is made on the first call for that place, so that the guard
// knows of it before anything is made there. A relative place is taken from
// the working directory, and the root's path is absolute. The guard opens
// the place once and makes the root in it, then each directory in the root,
// by a name relative to a descriptor that it holds. It holds the root and
// each directory open from then on, and reaches the place again by the
// root's "..": the paths are for the tests' use alone, never for removal.
// Once the suite has ended, it removes each directory and root, with all
// they hold, through those descriptors; a suite that returns from main has
// it remove each root first.
//
// Throws SuiteError, naming the place or the root and then given_as, where
// not empty, if the guard can't make either, or doesn't answer within a
// run's deadline: with the system's words for a call of the guard's that
// failed, and in its own where the path would not fit within PATH_MAX.
// given_as says why the place was taken, as "with TMPDIR=t" does.
std::string directory_in(const std::string &place, const std::string &given_as = "");

// Has the guard remove directory, a path that directory_in gave, with all
// it holds, and waits for it. The guard removes the directory that it made
// and holds, through its descriptors, whatever the path names now; a path
// that it didn't give, or has removed, it refuses, removing nothing. "" once
// all of it is gone; else what was left, and why. Throws SuiteError where
// the guard can't be asked or refuses.
std::string remove_directory(const std::string &directory);

// Has the guard remove its root in place, taken as directory_in takes it,
// with all it holds, and waits for it: for a test that made the place its
// own, so that the guard holds nothing of it in the tests after. "" once all
// of it is gone, or where the guard made none there; else what was left,
// and why. Throws SuiteError as remove_directory does.
std::string remove_root_in(const std::string &place);

// Whether root is what the guard makes in place, as its answer names it:
// place, then a name of the guard's own and six characters. Any other
// answer makes no sense. The guard removes only what it holds, whatever its
// answer said, but a test would make its files there.
bool is_root_in(const std::string &root, const std::string &place);

} // namespace harness::guard
