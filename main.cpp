// SPDX-License-Identifier: MIT
// goodrecord: print the size in bytes of the GoodRecord type.
//
// The program's whole cost is process start-up, so it keeps to libc: no
// iostreams, no stdio buffer, no locale, nothing of the C++ library at run
// time. The line is formatted when the program is compiled and handed to the
// kernel in one write(2).

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <sys/select.h>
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
static_assert(sizeof(void *) != 4 || sizeof(GoodRecord) == 40,
              "GoodRecord must be 40 bytes where pointers are 32 bits wide");

namespace {

struct Line {
    char text[64]; // the text and 20 digits, enough for any 64-bit size
    std::size_t length;
};

// Decimal, with no locale and no library call: the size is a constant.
constexpr Line format_line(std::size_t size)
{
    constexpr char prefix[] = "GoodRecord Size: ";
    constexpr char suffix[] = " bytes\n";
    Line line{};
    for (std::size_t i = 0; i < sizeof prefix - 1; ++i) {
        line.text[line.length++] = prefix[i];
    }
    char digits[20]{};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size != 0);
    while (count > 0) {
        line.text[line.length++] = digits[--count];
    }
    for (std::size_t i = 0; i < sizeof suffix - 1; ++i) {
        line.text[line.length++] = suffix[i];
    }
    return line;
}

constexpr Line kLine = format_line(sizeof(GoodRecord));

// Blocks until fd takes a write. select(2), not poll(2): macOS's poll
// answers POLLNVAL at once for devices such as ttys, and the wait would spin.
// fd is a standard stream, so always below FD_SETSIZE.
bool wait_for_room(int fd)
{
    for (;;) {
        fd_set room;
        FD_ZERO(&room);
        FD_SET(fd, &room);
        if (select(fd + 1, nullptr, &room, nullptr, nullptr) != -1) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Writes all of buf, finishing short writes. On failure errno tells why.
bool write_all(int fd, const char *buf, std::size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            // Non-blocking output, full for now. The flag belongs to an open
            // file description that others share, so wait for room instead
            // of clearing it. An error or hang-up that ends the wait is left
            // for the next write to name.
            if (!wait_for_room(fd)) {
                return false;
            }
            continue;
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
    // Some file systems report a failed write only when the file is closed.
    if (write_all(STDOUT_FILENO, kLine.text, kLine.length) && close(STDOUT_FILENO) == 0) {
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
