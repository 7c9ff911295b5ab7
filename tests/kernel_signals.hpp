// SPDX-License-Identifier: MIT
// Signal actions and masks as Linux's own system calls set them. The C
// library's sigaction refuses the numbers that it keeps for itself (glibc's
// 32 and 33, musl's 32 to 34), and musl hides them in the mask it reports.
// A parent may have ignored or blocked them all the same, through the system
// call, and both survive exec. Header-only and C++17, since the control
// program process_state.cpp includes it too; every call here is a bare
// system call, safe between fork and exec.
#pragma once

#include <csignal>
#include <cstddef>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace harness {

// One above the highest signal number: the kernel's where the headers give
// it, the C library's elsewhere.
#if defined(_NSIG)
inline constexpr int kSignalLimit = _NSIG;
#elif defined(NSIG)
inline constexpr int kSignalLimit = NSIG;
#else
inline constexpr int kSignalLimit = 65;
#endif

// The calls themselves: rt_sigaction(2) and rt_sigprocmask(2), which take
// the size of the kernel's signal set (SPARC's rt_sigaction takes its
// arguments in another order, and is left out).
#if defined(__linux__) && defined(_NSIG) && defined(SYS_rt_sigaction) &&                           \
    defined(SYS_rt_sigprocmask) && !defined(__sparc__)
#define GOODRECORD_KERNEL_SIGNALS 1

inline constexpr std::size_t kKernelSigsetBytes = _NSIG / 8;

// The kernel's signal set: bit (sig - 1) % bits of word (sig - 1) / bits,
// in words of unsigned long whatever the byte order.
struct KernelSigset {
    unsigned long words[kKernelSigsetBytes / sizeof(unsigned long)];
};

inline bool has_signal(const KernelSigset &set, int sig) noexcept
{
    constexpr auto kBits = 8 * sizeof(unsigned long);
    const auto bit = static_cast<std::size_t>(sig - 1);
    return bit / kBits < sizeof set.words / sizeof set.words[0] &&
           ((set.words[bit / kBits] >> (bit % kBits)) & 1U) != 0;
}

// The kernel's struct sigaction with the handler first, as x86-64, i386,
// arm and aarch64 lay it out; no architecture's is larger. All zero, it
// means SIG_DFL with no flags and an empty mask in any layout.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    KernelSigset mask;
};

// Where the handler comes first, as in KernelSigaction, so that a handler
// other than SIG_DFL can be set and read.
#if (defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) || defined(__arm__) ||       \
    defined(__aarch64__)
#define GOODRECORD_KERNEL_HANDLER_FIRST 1
#endif

// 0, or -1 with errno.
inline int kernel_sigaction(int sig, const KernelSigaction *action, KernelSigaction *old) noexcept
{
    return static_cast<int>(syscall(SYS_rt_sigaction, sig, action, old, kKernelSigsetBytes));
}

inline int kernel_sigprocmask(int how, const KernelSigset *set, KernelSigset *old) noexcept
{
    return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, old, kKernelSigsetBytes));
}
#endif

// Sets sig to its default action with the system call, where the C
// library's sigaction refuses it. Whether it did: false where the kernel
// refuses it too (SIGKILL, SIGSTOP) or the system call can't be made here.
inline bool set_default_by_the_kernel(int sig) noexcept
{
#if defined(GOODRECORD_KERNEL_SIGNALS)
    const KernelSigaction default_action{};
    return kernel_sigaction(sig, &default_action, nullptr) == 0;
#else
    (void)sig;
    return false;
#endif
}

} // namespace harness
