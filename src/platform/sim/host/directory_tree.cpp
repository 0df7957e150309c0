/*
 * Makes, copies, checks and removes directory trees through open descriptors, looking up each
 * entry by name in its already open parent and following no link inside a tree. copyTree and
 * checkTree share the recursive copyInto, where a negative target descriptor means that nothing is
 * written and only the check runs. The "shown" strings travel beside the descriptors for messages
 * and for the check; they never open anything. Failures are thrown from any depth, and the
 * Descriptor objects close what is open on the way out.
 */
#include "platform/sim/host/directory_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/utf8.h"
#include "platform/write_all.h"

namespace sim {

namespace {

// Paths are bytes; the message shows them decoded.
[[noreturn]] void fail(int error, const std::string& doing, const std::string& path)
{
    throw std::system_error(error, std::generic_category(), doing + " " + platform::utf8::decodeLossy(path));
}

// "/r" and "a" give "/r/a", "/" and "a" give "/a"; if either side is empty, the other comes back
// unchanged.
std::string joined(const std::string& shown, const std::string& relative)
{
    if (relative.empty()) return shown;
    return shown.empty() || shown.back() == '/' ? shown + relative : shown + "/" + relative;
}

// What the copy gets, whatever the source allowed: it lives below the private root.
constexpr mode_t directoryMode = 0700;
// One execute bit for anyone is enough: 0555 becomes 0700, while 0644 becomes 0600. Set-id and
// sticky bits are dropped.
mode_t fileMode(mode_t source) { return (source & 0111) ? 0700 : 0600; }

// The names in an open directory, read from a descriptor of its own.
std::vector<std::string> namesIn(int directory, const std::string& shown)
{
    // closedir closes the descriptor it was given, so the listing takes a duplicate and the
    // caller's stays open. The duplicate shares its read position with the original, which is why
    // it is rewound below.
    int listed = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) fail(errno, "cannot list", shown);
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        // Saved because close may change errno.
        int error = errno;
        ::close(listed);
        fail(error, "cannot list", shown);
    }
    // Reading from the start, whoever read this descriptor before.
    ::rewinddir(listing);
    // The whole list is read before it is returned, so removeEntry can delete entries while going
    // through it.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int error = errno;
    ::closedir(listing);
    if (error != 0) fail(error, "cannot list", shown);
    return names;
}

// The parent of the last component, open, and that component's name.
std::pair<Descriptor, std::string> parentOf(int directory, const std::string& relative, const std::string& shown)
{
    // "a/b/" is cut to "a/b", which gives the parent "a" and the name "b"; without the cut the
    // name would be empty.
    std::string trimmed = relative;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) {
        // A single name sits in the given directory itself. It is duplicated because the returned
        // Descriptor closes what it holds, and the original belongs to the caller.
        Descriptor same(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
        if (!same) fail(errno, "cannot open", shown);
        return {std::move(same), trimmed};
    }
    Descriptor parent(openDirectoryBelow(directory, trimmed.substr(0, slash)));
    if (!parent) fail(errno, "cannot open", joined(shown, trimmed.substr(0, slash)));
    return {std::move(parent), trimmed.substr(slash + 1)};
}

void checked(const EntryCheck& check, int fd, const std::string& path)
{
    if (!check) return;
    struct stat info;
    // Examined through the descriptor, so the check judges the very object that was opened, even
    // if its name points elsewhere by now.
    if (::fstat(fd, &info) != 0) fail(errno, "cannot examine", path);
    check(info, path);
}

void copyFile(int from, const std::string& name, int into, const std::string& shownFrom, const std::string& shown,
              const EntryCheck& check)
{
    // The entry may have changed since copyInto looked at it: O_NOFOLLOW refuses a link, and
    // O_NONBLOCK keeps a FIFO from holding up the open until a writer comes.
    Descriptor in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) fail(errno, "cannot copy", joined(shownFrom, name));
    struct stat info;
    if (::fstat(in.get(), &info) != 0) fail(errno, "cannot copy", joined(shownFrom, name));
    // Comes before the type test, so the check's own refusal is reported ahead of ENOTSUP, and
    // before the target is created, so a refused file leaves nothing behind.
    if (check) check(info, joined(shownFrom, name));
    if (!S_ISREG(info.st_mode)) fail(ENOTSUP, "cannot copy", joined(shownFrom, name));
    Descriptor out(::openat(into, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail(errno, "cannot copy", joined(shown, name));
    // The result tells which side failed, so the message can name the source or the copy.
    switch (platform::io::copyAll(in.get(), out.get())) {
    case platform::io::CopyFailure::none:
        break;
    case platform::io::CopyFailure::reading:
        fail(errno, "cannot copy", joined(shownFrom, name));
    case platform::io::CopyFailure::writing:
        fail(errno, "cannot copy", joined(shown, name));
    }
    // Set, not left to the umask, which may have taken bits that the copy needs.
    if (::fchmod(out.get(), fileMode(info.st_mode)) != 0) fail(errno, "cannot copy", joined(shown, name));
    // Closed by hand because the destructor ignores the result, and a write error may show only
    // here. release gives up ownership first, so the descriptor is not closed twice.
    if (::close(out.release()) != 0) fail(errno, "cannot copy", joined(shown, name));
}

void copyLink(int from, const std::string& name, int into, const std::string& shownFrom, const std::string& shown)
{
    std::vector<char> target(4096);
    for (;;) {
        ssize_t length = ::readlinkat(from, name.c_str(), target.data(), target.size());
        if (length < 0) fail(errno, "cannot copy", joined(shownFrom, name));
        // readlinkat cuts a long target without an error, so a full buffer proves nothing: 4096
        // bytes read into 4096 means another try with 8192.
        if (static_cast<size_t>(length) < target.size()) {
            std::string link(target.data(), static_cast<size_t>(length));
            if (::symlinkat(link.c_str(), into, name.c_str()) != 0) fail(errno, "cannot copy", joined(shown, name));
            return;
        }
        // Doubling ends at 1048576 bytes; a link that fills even that is refused.
        if (target.size() >= 1 << 20) fail(ENAMETOOLONG, "cannot copy", joined(shownFrom, name));
        target.resize(target.size() * 2);
    }
}

// Makes `name` in `into` and fills it with what `from` holds; with no `into`, only checks.
void copyInto(int from, const std::string& shownFrom, int into, const std::string& name, const std::string& shown,
              const EntryCheck& check)
{
    // The directory passes the check before its copy is made, so a refused one is never created.
    checked(check, from, shownFrom);
    const bool copying = into >= 0;
    const std::string target = joined(shown, name);
    Descriptor made;
    if (copying) {
        if (::mkdirat(into, name.c_str(), directoryMode) != 0) fail(errno, "cannot copy", target);
        // The entries below are created through this descriptor, so they land in the directory
        // opened here even if its name is moved later.
        made = Descriptor(::openat(into, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The umask may have taken bits that the copy needs.
        if (!made || ::fchmod(made.get(), directoryMode) != 0) fail(errno, "cannot copy", target);
    }
    for (const std::string& entry : namesIn(from, shownFrom)) {
        const std::string path = joined(shownFrom, entry);
        struct stat info;
        // This lstat only picks the branch; the opens that follow refuse a link that has taken the
        // entry's place since.
        if (::fstatat(from, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "cannot copy", path);
        if (S_ISDIR(info.st_mode)) {
            Descriptor inner(::openat(from, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner) fail(errno, "cannot copy", path);
            // When only checking, made is empty and its descriptor is -1, so the levels below
            // write nothing either.
            copyInto(inner.get(), path, made.get(), entry, target, check);
        } else if (S_ISREG(info.st_mode)) {
            if (copying) {
                copyFile(from, entry, made.get(), shownFrom, target, check);
            } else if (check) {
                // Opened as the copy would open it, so the check sees what a copy would read.
                Descriptor file(::openat(from, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                // A file that cannot be opened fails the check run as well, as it would fail the
                // copy.
                if (!file) fail(errno, "cannot copy", path);
                checked(check, file.get(), path);
            }
        } else {
            // Links and the rest are never opened: what they are is their own lstat.
            if (check) check(info, path);
            if (!copying) continue;
            // Only a copy refuses FIFOs, sockets and devices here; in a check run they pass unless
            // the check throws.
            if (!S_ISLNK(info.st_mode)) fail(ENOTSUP, "cannot copy", path);
            copyLink(from, entry, made.get(), shownFrom, target);
        }
    }
}

// Removes depth first: a directory is emptied through its own descriptor and then removed,
// anything else is unlinked directly. A link goes itself, never what it points to.
void removeEntry(int directory, const std::string& name, const std::string& shown)
{
    struct stat info;
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that is already gone is the result wanted, here and at the unlinkat below.
        if (errno == ENOENT) return;
        fail(errno, "cannot remove", joined(shown, name));
    }
    if (S_ISDIR(info.st_mode)) {
        Descriptor inner(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner) fail(errno, "cannot remove", joined(shown, name));
        for (const std::string& entry : namesIn(inner.get(), joined(shown, name)))
            removeEntry(inner.get(), entry, joined(shown, name));
    }
    // unlinkat takes a directory only with AT_REMOVEDIR and only once it is empty, hence after the
    // loop.
    if (::unlinkat(directory, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        fail(errno, "cannot remove", joined(shown, name));
}

}  // namespace

bool isDirectoryBelow(int directory, const std::string& relative)
{
    // O_PATH needs no read permission on the directory itself, only search permission on the way
    // to it.
    Descriptor found(openBelow(directory, relative, O_PATH | O_DIRECTORY));
    return static_cast<bool>(found);
}

Descriptor makeDirectories(int directory, const std::string& relative, mode_t mode, const std::string& shown)
{
    // A duplicate, so the result is always the caller's to close; an empty relative path simply
    // returns the starting directory.
    Descriptor at(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (!at) fail(errno, "cannot create", shown);
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t slash = relative.find('/', start);
        std::size_t end = slash == std::string::npos ? relative.size() : slash;
        std::string name = relative.substr(start, end - start);
        start = end + 1;
        // Doubled, leading and trailing slashes give empty names: "a//b" yields "a", "" and "b",
        // and the middle one is skipped.
        if (name.empty()) continue;
        const std::string path = joined(shown, relative.substr(0, end));
        if (name == "..") fail(EACCES, "cannot create", path);
        bool made = ::mkdirat(at.get(), name.c_str(), mode) == 0;
        // EEXIST says only that the name is taken; the open below then demands a real directory.
        if (!made && errno != EEXIST) fail(errno, "cannot create", path);
        // A link in the way is refused, not followed.
        Descriptor next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A link may be reported as ELOOP; it becomes ENOTDIR, the same error as for a file in the
        // way.
        if (!next) fail(errno == ELOOP ? ENOTDIR : errno, "cannot create", path);
        // Set, not left to the umask, for the directories made here; existing ones keep theirs.
        if (made && ::fchmod(next.get(), mode) != 0) fail(errno, "cannot create", path);
        // The assignment closes the parent, so the number of open descriptors does not grow with
        // the depth of the path.
        at = std::move(next);
    }
    return at;
}

void copyTree(int from, const std::string& shownFrom, int into, const std::string& name, const std::string& shown,
              const EntryCheck& check)
{
    copyInto(from, shownFrom, into, name, shown, check);
}

void checkTree(int from, const std::string& shownFrom, const EntryCheck& check)
{
    // The -1 turns off writing. The two empty strings would only name the copy in messages, and no
    // copy is made.
    copyInto(from, shownFrom, -1, "", "", check);
}

void removeTree(int directory, const std::string& relative, const std::string& shown)
{
    Descriptor parent;
    std::string name;
    try {
        auto [opened, last] = parentOf(directory, relative, shown);
        parent = std::move(opened);
        name = std::move(last);
    } catch (const std::system_error& problem) {
        // No parent, nothing to remove.
        if (problem.code() == std::errc::no_such_file_or_directory) return;
        throw;
    }
    // Paths such as "" or "/" leave no last name. They are refused, so the starting directory
    // itself cannot be removed this way.
    if (name.empty()) fail(EINVAL, "cannot remove", joined(shown, relative));
    // For shown "/r" and relative "a/b" this gives "/r/a/", and the loop below cuts it to "/r/a".
    std::string parentShown = joined(shown, relative.substr(0, relative.size() - name.size()));
    while (parentShown.size() > 1 && parentShown.back() == '/') parentShown.pop_back();
    removeEntry(parent.get(), name, parentShown);
}

}  // namespace sim
