// SPDX-License-Identifier: MIT
// Built with _FILE_OFFSET_BITS=64 (tests/CMakeLists.txt), so that on a
// 32-bit target fstat(2) and readdir(3) don't fail with EOVERFLOW on an
// inode number too large for 32 bits. Identity holds its numbers as 64 bits
// whatever the width of dev_t and ino_t, so no other file needs to be built
// that way.
#include "removal.hpp"

#include "failures.hpp"
#include "words.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness::removal {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How often make_in tries another name that is taken already.
constexpr int kMostNames = 100;
// How often remove starts again from the top, after a directory that it
// emptied was moved out of the tree, and how many calls it makes in all:
// so that it ends against a tree that changes under it for ever. No tree of
// the suite's needs a thousandth of those calls; a tree grown as fast as it
// is emptied, from another thread, takes some seconds to reach them.
constexpr int kMostRestarts = 16;
constexpr long kMostSteps = 1L << 20;
// How often an entry may change as it is entered, or a directory's listing
// be read again for it, before it is left as one that keeps changing.
constexpr int kMostChanges = 16;

Identity identity_of(const struct stat &st)
{
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_directory_of(const struct stat &st, const Identity &identity)
{
    return S_ISDIR(st.st_mode) && identity_of(st) == identity;
}

// A directory stream, closed when it goes, over a descriptor of its own.
class Listing {
  public:
    // Lists the directory that fd is open on from its first entry, through
    // a copy of fd: the copy shares fd's offset, so it starts from the top.
    explicit Listing(int fd)
    {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy == -1) {
            error_ = errno;
            call_ = "fcntl F_DUPFD_CLOEXEC";
            return;
        }
        dir_ = fdopendir(copy);
        if (dir_ == nullptr) {
            error_ = errno;
            call_ = "fdopendir";
            ::close(copy);
            return;
        }
        rewinddir(dir_);
    }
    ~Listing()
    {
        if (dir_ != nullptr) {
            closedir(dir_);
        }
    }
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;

    // Why it could not be listed, or read on; 0 while it can be.
    int error() const { return error_; }
    // The call that failed, where error() is not 0.
    const char *call() const { return call_; }
    // The next name, neither "." nor ".."; nullptr at the end, or where
    // reading failed (error() says).
    const char *next()
    {
        while (dir_ != nullptr) {
            errno = 0;
            const dirent *const entry = readdir(dir_);
            if (entry == nullptr) {
                error_ = errno;
                call_ = "readdir";
                return nullptr;
            }
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                return entry->d_name;
            }
        }
        return nullptr;
    }

  private:
    DIR *dir_ = nullptr;
    int error_ = 0;
    const char *call_ = "";
};

// Letters and digits for a name, from a number that differs from call to
// call and from process to process; taken names are tried again.
std::string six_characters()
{
    static std::atomic<std::uint64_t> calls{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                      (static_cast<std::uint64_t>(now.tv_sec) << 30U) ^
                      (static_cast<std::uint64_t>(getpid()) << 40U) ^
                      (calls.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    // splitmix64's finish, so that close inputs give unlike names.
    x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27U)) * 0x94D049BB133111EBULL;
    x ^= x >> 31U;
    static constexpr char kCharacters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::uint64_t kCount = sizeof kCharacters - 1;
    std::string name;
    for (int i = 0; i < 6; ++i) {
        name += kCharacters[x % kCount];
        x /= kCount;
    }
    return name;
}

// What the directory that fd is open on holds first; "" where it holds
// nothing. Throws SuiteError, naming name, where it can't be read.
std::string what_it_holds(int fd, const std::string &name)
{
    Listing listing(fd);
    if (const char *const entry = listing.next(); entry != nullptr) {
        return "it holds " + shell_word(entry);
    }
    if (listing.error() != 0) {
        throw SuiteError(listing.error(), "reading " + name + ", just made");
    }
    return "";
}

// Unlinks name from parent, a directory that make_in has just made but
// can't hold or read, so that nothing is left that no one holds. Only while
// name is a directory of this user's, the one opened where identity says,
// and empty: AT_REMOVEDIR takes no other.
void take_back(int parent, const std::string &name, const Identity *identity)
{
    struct stat st {};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid() && (identity == nullptr || identity_of(st) == *identity)) {
        (void)unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }
}

// A directory entered, by its name in the one above it, and what it was
// when it was entered; and the names in it that were left, not to be tried
// again.
struct Level {
    std::string name;
    Identity identity;
    std::set<std::string> left;
    int changes = 0;
};

// What to do after a directory's listing was read through.
enum class Next { Enter, Again, Up };

class Remover {
  public:
    Remover(int parent, const Made &made, const std::function<void(const std::string &)> *entered)
        : parent_(parent), made_(made), entered_(entered)
    {
    }

    std::string run()
    {
        if (!made_.fd.is_open()) {
            return shell_word(made_.name) + " was not removed: it is not held open";
        }
        bool done = false;
        for (int restart = 0; !done && restart <= kMostRestarts; ++restart) {
            done = empty_from_the_top();
        }
        if (!done) {
            note(shell_word(made_.name) + " was left: it was restarted " +
                 std::to_string(kMostRestarts) + " times, as its directories kept moving");
        }
        for (const auto &[path, identity] : moved_) {
            note(shell_word(path) +
                 " was moved out of the tree while it was emptied: it was emptied, and left "
                 "where it went");
        }
        if (done && !gave_up_ && top_left_.empty()) {
            remove_the_top();
        } else if (!notes_.empty()) {
            note("so " + shell_word(made_.name) + " itself was left");
        }
        std::string said;
        for (const std::string &each : notes_) {
            said += (said.empty() ? "" : "; ") + each;
        }
        return said;
    }

  private:
    // Empties made through its descriptor; false where it must start
    // again, since a directory was moved out from under it.
    bool empty_from_the_top()
    {
        const int top = fcntl(made_.fd.get(), F_DUPFD_CLOEXEC, 0);
        if (top == -1) {
            failed(made_.name, "fcntl F_DUPFD_CLOEXEC", errno);
            gave_up_ = true;
            return true;
        }
        cur_.reset(top);
        stack_.clear();
        stack_.push_back(Level{made_.name, made_.identity, {}});
        while (!gave_up_) {
            switch (read_through()) {
            case Next::Enter:
            case Next::Again:
                break;
            case Next::Up:
                if (stack_.size() == 1) {
                    top_left_ = stack_.front().left;
                    return true;
                }
                if (!go_up()) {
                    return false;
                }
                break;
            }
        }
        return true;
    }

    // Reads the current directory's listing through: unlinks each entry
    // but a directory, and enters the first directory on the same device
    // (Enter). Again where an entry changed as it was entered, or where
    // entries were unlinked, since a listing may miss some while entries
    // go; Up once a listing found nothing more to do.
    Next read_through()
    {
        Listing listing(cur_.get());
        if (listing.error() != 0) {
            failed(path_here(), listing.call(), listing.error());
            return Next::Up;
        }
        bool unlinked = false;
        while (const char *const entry = listing.next()) {
            const std::string name = entry;
            if (stack_.back().left.contains(name)) {
                continue;
            }
            if (!step()) {
                return Next::Up;
            }
            switch (take(name)) {
            case Taken::Unlinked:
                unlinked = true;
                break;
            case Taken::Left:
                break;
            case Taken::Entered:
                return Next::Enter;
            case Taken::Changed:
                return Next::Again;
            }
        }
        if (listing.error() != 0) {
            failed(path_here(), listing.call(), listing.error());
            return Next::Up;
        }
        if (unlinked && ++stack_.back().changes <= kMostChanges) {
            return Next::Again;
        }
        return Next::Up;
    }

    // What became of an entry of the current directory.
    enum class Taken { Unlinked, Left, Entered, Changed };

    // Unlinks name, or enters it where it is a directory.
    Taken take(const std::string &name)
    {
        struct stat st {};
        if (fstatat(cur_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == -1) {
            if (errno != ENOENT) {
                leave(name, "fstatat", errno);
            }
            return Taken::Left;
        }
        if (S_ISDIR(st.st_mode)) {
            return enter(name, identity_of(st));
        }
        // A symbolic link among them: unlinked itself, never followed.
        if (unlinkat(cur_.get(), name.c_str(), 0) == 0) {
            return Taken::Unlinked;
        }
        if (errno != ENOENT) {
            leave(name, "unlinkat", errno);
        }
        return Taken::Left;
    }

    // Enters name, a directory that fstatat found to be looked, where it is
    // on made's device and still what was found.
    Taken enter(const std::string &name, const Identity &looked)
    {
        if (looked.dev != made_.identity.dev) {
            leave_in_own_words(name, "is on another device, and was not entered");
            return Taken::Left;
        }
        Fd child(openat(cur_.get(), name.c_str(), kDirectoryFlags));
        struct stat opened {};
        if (child.is_open() && fstat(child.get(), &opened) == -1) {
            leave(name, "fstat", errno);
            return Taken::Left;
        }
        if (!child.is_open() && errno != ENOENT && errno != ELOOP && errno != ENOTDIR &&
            errno != EMLINK) {
            leave(name, "openat", errno);
            return Taken::Left;
        }
        if (!child.is_open() || !is_directory_of(opened, looked)) {
            // Swapped, or gone, between the look and the open.
            if (++stack_.back().changes > kMostChanges) {
                leave_in_own_words(name, "kept changing as it was entered");
                return Taken::Left;
            }
            return Taken::Changed;
        }
        stack_.push_back(Level{name, looked, {}});
        cur_ = std::move(child);
        if (entered_ != nullptr) {
            std::string path;
            for (auto level = stack_.begin() + 1; level != stack_.end(); ++level) {
                path += (path.empty() ? "" : "/") + level->name;
            }
            (*entered_)(path);
        }
        return Taken::Entered;
    }

    // Goes up from the current directory, emptied as far as it could be,
    // by "..", and removes it there while its name still names it. False
    // where ".." is not the directory it came down from.
    bool go_up()
    {
        const std::string path = path_here();
        const Level child = std::move(stack_.back());
        stack_.pop_back();
        if (!step()) {
            return true;
        }
        Fd up(openat(cur_.get(), "..", kDirectoryFlags));
        struct stat st {};
        if (!up.is_open() || fstat(up.get(), &st) == -1 ||
            !is_directory_of(st, stack_.back().identity)) {
            if (std::none_of(moved_.begin(), moved_.end(),
                             [&](const auto &m) { return m.second == child.identity; })) {
                moved_.emplace_back(path, child.identity);
            }
            return false;
        }
        cur_ = std::move(up);
        Level &here = stack_.back();
        if (!child.left.empty()) {
            here.left.insert(child.name);
            return true;
        }
        // Where the name names another now, the child was renamed within
        // this directory: the next listing finds it.
        if (fstatat(cur_.get(), child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            is_directory_of(st, child.identity)) {
            if (unlinkat(cur_.get(), child.name.c_str(), AT_REMOVEDIR) == 0) {
                forget_moved(child.identity);
            } else if (errno != ENOENT) {
                leave(child.name, "unlinkat", errno);
            }
        }
        return true;
    }

    // Unlinks made's own entry from parent while it names made; or the
    // entry there that does, where made was moved within parent.
    void remove_the_top()
    {
        struct stat st {};
        if (fstatat(parent_, made_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            is_directory_of(st, made_.identity)) {
            if (unlinkat(parent_, made_.name.c_str(), AT_REMOVEDIR) == 0) {
                return;
            }
            if (errno != ENOENT) {
                failed(made_.name, "unlinkat", errno);
                return;
            }
        }
        for (int tries = 0; tries < kMostChanges; ++tries) {
            const std::optional<std::string> found = found_in_parent();
            if (!found) {
                break;
            }
            if (fstatat(parent_, found->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                is_directory_of(st, made_.identity)) {
                if (unlinkat(parent_, found->c_str(), AT_REMOVEDIR) == 0) {
                    return;
                }
                if (errno != ENOENT) {
                    failed(*found, "unlinkat", errno);
                    return;
                }
            }
        }
        // Gone for good where no name links it any more.
        if (fstat(made_.fd.get(), &st) == 0 && st.st_nlink == 0) {
            return;
        }
        note(shell_word(made_.name) +
             " was moved out of its place's reach: it was emptied, and left where it went");
    }

    // The name in parent of the directory that made is, if any.
    std::optional<std::string> found_in_parent()
    {
        Listing listing(parent_);
        while (const char *const entry = listing.next()) {
            if (!step()) {
                return std::nullopt;
            }
            struct stat st {};
            if (fstatat(parent_, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                is_directory_of(st, made_.identity)) {
                return std::string(entry);
            }
        }
        if (listing.error() != 0) {
            failed(made_.name, "reading its place, to find it moved", listing.error());
        }
        return std::nullopt;
    }

    // Counts a call; false, once, where there were too many.
    bool step()
    {
        if (++steps_ <= kMostSteps) {
            return true;
        }
        if (!gave_up_) {
            gave_up_ = true;
            note(shell_word(made_.name) + " was left after " + std::to_string(kMostSteps) +
                 " calls, as it kept changing");
        }
        return false;
    }

    // The path of the current directory in the tree, for a message.
    std::string path_here() const
    {
        std::string path;
        for (const Level &level : stack_) {
            path += (path.empty() ? "" : "/") + level.name;
        }
        return path;
    }

    // The path of name, in the current directory, for a message.
    std::string path_of(const std::string &name) const { return path_here() + "/" + name; }

    void note(const std::string &what)
    {
        if (std::find(notes_.begin(), notes_.end(), what) == notes_.end()) {
            notes_.push_back(what);
        }
    }

    // The name in the current directory was left, as call failed on it.
    void leave(const std::string &name, const char *call, int error)
    {
        failed(path_of(name), call, error);
        stack_.back().left.insert(name);
    }
    void leave_in_own_words(const std::string &name, const char *why)
    {
        note(shell_word(path_of(name)) + " " + why);
        stack_.back().left.insert(name);
    }
    void failed(const std::string &path, const char *call, int error)
    {
        note(shell_word(path) + " was left: " + call + ": " + std::strerror(error));
    }

    void forget_moved(const Identity &identity)
    {
        moved_.erase(std::remove_if(moved_.begin(), moved_.end(),
                                    [&](const auto &m) { return m.second == identity; }),
                     moved_.end());
    }

    int parent_;
    const Made &made_;
    const std::function<void(const std::string &)> *entered_;
    Fd cur_;
    std::vector<Level> stack_;
    std::set<std::string> top_left_;
    // The directories found moved away after they were emptied, by their
    // path in the tree then, until one is found again and removed.
    std::vector<std::pair<std::string, Identity>> moved_;
    std::vector<std::string> notes_;
    long steps_ = 0;
    bool gave_up_ = false;
};

} // namespace

Place open_place(const std::string &path)
{
    Place place{Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}, path};
    if (!place.fd.is_open()) {
        throw SuiteError(errno, "open " + path);
    }
    struct stat st {};
    if (fstat(place.fd.get(), &st) == -1) {
        throw SuiteError(errno, "fstat " + path);
    }
    place.identity = identity_of(st);
    return place;
}

Made make_in(int parent, const std::string &prefix)
{
    std::string name;
    for (int tries = 0;; ++tries) {
        name = prefix + six_characters();
        if (mkdirat(parent, name.c_str(), 0700) == 0) {
            break;
        }
        if (errno != EEXIST || tries + 1 == kMostNames) {
            throw SuiteError(errno, "mkdirat " + name);
        }
    }
    Made made{Fd(openat(parent, name.c_str(), kDirectoryFlags)), name, {}};
    if (!made.fd.is_open()) {
        const int error = errno;
        take_back(parent, name, nullptr);
        throw SuiteError(error, "openat " + name + ", just made");
    }
    struct stat st {};
    if (fstat(made.fd.get(), &st) == -1) {
        const int error = errno;
        take_back(parent, name, nullptr);
        throw SuiteError(error, "fstat " + name + ", just made");
    }
    made.identity = identity_of(st);
    std::string wrong;
    if (!S_ISDIR(st.st_mode)) {
        wrong = "it is no directory";
    } else if (st.st_uid != geteuid()) {
        wrong = "it is owned by user " + std::to_string(st.st_uid) + ", not by this one, " +
                std::to_string(geteuid());
    } else {
        try {
            wrong = what_it_holds(made.fd.get(), name);
        } catch (const SuiteError &) {
            take_back(parent, name, &made.identity);
            throw;
        }
    }
    if (!wrong.empty()) {
        throw SuiteError::in_own_words(EEXIST, "mkdirat " + name +
                                                   ": what was opened at once is not what was "
                                                   "made, as " +
                                                   wrong);
    }
    return made;
}

std::string remove(int parent, const Made &made)
{
    return Remover(parent, made, nullptr).run();
}

std::string remove(int parent, const Made &made,
                   const std::function<void(const std::string &path)> &entered)
{
    return Remover(parent, made, &entered).run();
}

} // namespace harness::removal
