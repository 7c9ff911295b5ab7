// SPDX-License-Identifier: MIT
// A descriptor that owns itself: what every file of the harness that opens
// one holds it by.
#pragma once

#include <utility>

#include <unistd.h>

namespace harness {

// Owns one descriptor, or none (-1), and closes it when it goes.
class Fd {
  public:
    static constexpr int kDescriptors = 1;

    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up, unclosed: the caller owns it now.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what it owns, and owns fd instead. Given what it owns already,
    // it keeps it open: closing it would leave a number that the next file
    // opened may take, and that this Fd would close later.
    void reset(int fd = -1) noexcept
    {
        if (fd == fd_) {
            return;
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace harness
