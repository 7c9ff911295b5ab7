// SPDX-License-Identifier: MIT
#include "words.hpp"

#include <algorithm>
#include <csignal>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {
namespace {

// Tests the ASCII range by number instead of calling isprint, so the answer doesn't change with
// the locale. Each byte of a UTF-8 character beyond ASCII counts as unprintable.
bool is_printable(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
}

// text with a line feed as \n, quote and backslash escaped, and any other
// unprintable byte as \xHH: the escapes that C strings and the shell's
// $'...' share.
std::string escaped(const std::string &text, char quote)
{
    constexpr char kHexDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (is_printable(c)) {
            out += c;
        } else {
            out += "\\x";
            // The index must come from the unsigned value: where char is signed, a byte such as
            // 0xe9 would be negative and index before the array. Here it gives 'e', then '9'.
            out += kHexDigits[u >> 4U];
            out += kHexDigits[u & 0xfU];
        }
    }
    return out;
}

} // namespace

std::string quoted(const std::string &text, std::size_t limit)
{
    std::string out = "\"";
    // The limit counts bytes before escaping, so the quoted part can grow to four times as long,
    // when each byte becomes \xHH.
    out += escaped(text.substr(0, limit), '"');
    out += text.size() > limit ? "\"..." : "\"";
    return out + " (" + std::to_string(text.size()) + (text.size() == 1 ? " byte)" : " bytes)");
}

std::string shell_word(const std::string &word)
{
    constexpr std::size_t kLongest = 200;
    const std::string shown = word.size() > kLongest ? word.substr(0, kLongest) : word;
    const std::string tail =
        word.size() > kLongest ? "...(" + std::to_string(word.size()) + " bytes)" : "";
    // An empty word is never bare, since a shell would drop it; it comes out as ''. Only the part
    // shown is judged, so bytes past the cut don't affect the quoting.
    const bool bare =
        !word.empty() && shown.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                 "0123456789_./=:,+-@%") == std::string::npos;
    if (bare) {
        return shown + tail;
    }
    if (std::all_of(shown.begin(), shown.end(), is_printable)) {
        std::string out = "'";
        for (const char c : shown) {
            // Nothing can be escaped inside single quotes, so a quote ends them, adds an escaped
            // one and opens them again: it's becomes 'it'\''s'.
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return out + "'" + tail;
    }
    std::string out = "$'";
    out += escaped(shown, '\'');
    return out + "'" + tail;
}

std::string signal_name(int sig)
{
    // POSIX has no call that names a signal: glibc's sigabbrev_np and the
    // BSDs' sys_signame differ. These are the ones a test can meet.
    struct Name {
        int sig;
        const char *name;
    };
    constexpr Name kNames[] = {
        {SIGABRT, "SIGABRT"}, {SIGALRM, "SIGALRM"}, {SIGBUS, "SIGBUS"},   {SIGCHLD, "SIGCHLD"},
        {SIGFPE, "SIGFPE"},   {SIGHUP, "SIGHUP"},   {SIGILL, "SIGILL"},   {SIGINT, "SIGINT"},
        {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"}, {SIGQUIT, "SIGQUIT"}, {SIGSEGV, "SIGSEGV"},
        {SIGSYS, "SIGSYS"},   {SIGTERM, "SIGTERM"}, {SIGTRAP, "SIGTRAP"}, {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"},
    };
    for (const Name &n : kNames) {
        if (n.sig == sig) {
            return n.name;
        }
    }
    return "signal " + std::to_string(sig);
}

std::string describe_descriptor(int fd)
{
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    // A failed fcntl must be ruled out before its flags are read, as -1 has every bit set and
    // would pass for non-blocking and appending.
    if (fstat(fd, &st) == -1 || flags == -1) {
        return " (not open)";
    }
    std::string text;
    const int access = flags & O_ACCMODE;
    // The access mode is compared as a value, because O_RDONLY is 0 on common systems and can't be
    // tested as a bit. A descriptor open both ways gets neither word.
    text += access == O_RDONLY ? " read-only" : access == O_WRONLY ? " write-only" : "";
    text += (flags & O_NONBLOCK) != 0 ? " non-blocking" : "";
    text += (flags & O_APPEND) != 0 ? " appending" : "";
    // Only "appending" starts with a vowel, and it comes first just when no other word applies: "
    // (an appending file)", but " (a read-only appending file)".
    text = (text.rfind(" a", 0) == 0 ? " (an" : " (a") + text;
    if (S_ISREG(st.st_mode)) {
        return text + " file)";
    }
    if (S_ISFIFO(st.st_mode)) {
        return text + " pipe)";
    }
    if (S_ISSOCK(st.st_mode)) {
        return text + " socket)";
    }
    if (S_ISCHR(st.st_mode)) {
        return text + (isatty(fd) ? " terminal)" : " character device)");
    }
    return text + " descriptor)";
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A last line without a line feed still counts, and a final line feed adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string what_was_thrown(const std::exception_ptr &thrown)
{
    try {
        // Rethrowing is how the held exception's type is reached. The pointer must not be null.
        std::rethrow_exception(thrown);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "something that is no std::exception";
    }
}

} // namespace harness
