// SPDX-License-Identifier: MIT
// A running program's file-size limit, changed from outside while it runs.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

namespace harness {

// Sets the soft RLIMIT_FSIZE of a running process, keeping its hard limit,
// with prlimit(2) (Linux); throws std::system_error, naming the call, if it
// can't, as where the call is missing.
void set_file_size_limit(pid_t pid, rlim_t bytes);

} // namespace harness
