// SPDX-License-Identifier: MIT
// goodrecord: print the size in bytes of the GoodRecord type.
//
// The program's whole cost is process start-up, so it keeps to libc: no
// iostreams, no stdio buffer, no locale. The line is built in memory and
// handed to the kernel in one write(2).

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <unistd.h>

// Fields run from widest alignment to narrowest, so that none needs padding.
struct GoodRecord {
    std::uint64_t id;
    std::int64_t created_at; // seconds since the Epoch
    std::int64_t updated_at;
    const char *name; // not owned; name_length bytes, no terminator
    std::size_t name_length;
    std::uint32_t flags;
    std::uint16_t version;
    std::uint8_t kind;
    std::uint8_t state;
};

static_assert(std::has_unique_object_representations_v<GoodRecord>,
              "GoodRecord must carry no padding");
static_assert(sizeof(void *) != 8 || sizeof(GoodRecord) == 48,
              "GoodRecord must be 48 bytes where pointers are 64 bits wide");

namespace {

// Writes all of buf, finishing short writes. On failure errno tells why.
bool write_all(int fd, const char *buf, std::size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            // No progress and no error: give up rather than spin.
            errno = ENOSPC;
            return false;
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main()
{
    static constexpr char prefix[] = "GoodRecord Size: ";
    static constexpr char suffix[] = " bytes\n";
    constexpr std::size_t max_digits = 20; // any 64-bit value

    char line[sizeof prefix - 1 + max_digits + sizeof suffix - 1];
    std::memcpy(line, prefix, sizeof prefix - 1);
    char *p = line + sizeof prefix - 1;
    // to_chars is locale-independent and takes the size_t as it is.
    p = std::to_chars(p, p + max_digits, sizeof(GoodRecord)).ptr;
    std::memcpy(p, suffix, sizeof suffix - 1);
    p += sizeof suffix - 1;

    if (write_all(STDOUT_FILENO, line, static_cast<std::size_t>(p - line))) {
        return 0;
    }

    char msg[256];
    const int len =
        std::snprintf(msg, sizeof msg, "goodrecord: write error: %s\n", std::strerror(errno));
    if (len > 0) {
        const std::size_t n = std::min(static_cast<std::size_t>(len), sizeof msg - 1);
        // If standard error fails too there is no one left to tell.
        (void)write_all(STDERR_FILENO, msg, n);
    }
    return 1;
}
