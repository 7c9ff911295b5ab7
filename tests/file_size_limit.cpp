// SPDX-License-Identifier: MIT
#include "file_size_limit.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace harness {

void set_file_size_limit(pid_t pid, rlim_t bytes)
{
#ifdef __linux__
    // Filled by a first call that changes nothing, its new limit being null, so that the hard
    // limit can be handed back as it was.
    rlimit limit{};
    if (prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) == -1) {
        throw std::system_error(errno, std::generic_category(),
                                "prlimit, reading RLIMIT_FSIZE of pid " + std::to_string(pid));
    }
    // A soft limit above the hard one is refused with EINVAL, which the second call's check turns
    // into the exception.
    limit.rlim_cur = bytes;
    if (prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == -1) {
        throw std::system_error(errno, std::generic_category(),
                                "prlimit, setting RLIMIT_FSIZE of pid " + std::to_string(pid) +
                                    " to " + std::to_string(bytes));
    }
#else
    // Fails loudly, so that a caller can't go on as if the limit had changed.
    throw std::system_error(ENOSYS, std::generic_category(),
                            "prlimit, a call of Linux's, for pid " + std::to_string(pid) + " and " +
                                std::to_string(bytes) + " bytes");
#endif
}

} // namespace harness
