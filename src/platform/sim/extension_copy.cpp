/*
 * Keeps bundle copies in one directory below the root, where a copy's name tells its state:
 * staged, activated or retired. stageCopy fills a staged name, swapIn turns it into the activated
 * one by renames within that directory, and the old copy keeps a retired name until the caller's
 * record has succeeded. sweepExtensionCopies reads the same names to settle what an interrupted
 * run left, so the naming here and the sweep must change together.
 */
#include "platform/sim/extension_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/sim/host/directory_tree.h"

namespace sim {

namespace {

// For token 3f and identifier a.b the names are ".staged-3f", "a.b.systemextension" and
// "a.b.systemextension.old".
const std::string stagedPrefix = ".staged-";
const std::string activatedSuffix = ".systemextension";
const std::string retiredSuffix = ".old";

[[noreturn]] void fail(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

bool endsWith(const std::string& text, const std::string& end)
{
    // Strictly longer, so a name that is nothing but the suffix does not match and the sweep
    // leaves it alone.
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isToken(const std::string& text)
{
    return !text.empty() && text.size() <= 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The set's directory, made when missing: below the root everything is the owner's alone.
Descriptor extensionsDirectory(const Root& root)
{
    return makeDirectories(root.fd(), names::extensions, 0700, root.shown());
}

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is returned.
std::string nameIn(const std::string& relative) { return relative.substr(relative.find_last_of('/') + 1); }

// The names are collected before the sweep renames or removes anything, so it never changes a
// directory while reading it. A directory that cannot be opened gives an empty list.
std::vector<std::string> entries(int directory)
{
    std::vector<std::string> names;
    // Opening "." gives a read position of its own, and closedir then leaves the caller's
    // descriptor open.
    int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return names;
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

}  // namespace

std::string stagedCopyName(const std::string& token)
{
    return std::string(names::extensions) + "/" + stagedPrefix + token;
}

void stageCopy(const Root& root, int source, const std::string& sourcePath, const std::string& staged,
               const EntryCheck& check)
{
    Descriptor directory = extensionsDirectory(root);
    const std::string shown = root.shown(names::extensions);
    // The copy creates its top directory itself and fails if the name is taken, so leftovers go
    // first.
    removeTree(root.fd(), staged, root.shown());
    try {
        copyTree(source, sourcePath, directory.get(), nameIn(staged), shown, check);
    } catch (...) {
        // The copy's own failure is the one to report; the next sweep takes what is left.
        auto copyFailure = std::current_exception();
        try {
            removeTree(root.fd(), staged, root.shown());
        } catch (const std::system_error&) {
            // A bare throw here would pass on the removal's failure, the one being handled at this
            // point.
            std::rethrow_exception(copyFailure);
        }
        throw;
    }
}

void swapIn(const Root& root, const std::string& staged, const std::string& identifier,
            const std::function<void(const std::string& relativePath)>& record)
{
    Descriptor directory = extensionsDirectory(root);
    const int at = directory.get();
    const std::string name = identifier + activatedSuffix;
    const std::string retired = name + retiredSuffix;
    const std::string stagedName = nameIn(staged);
    const std::string shown = root.shown(names::extensions);
    // A rename cannot replace a directory that still has entries, so an earlier retired copy has
    // to go first.
    removeTree(at, retired, shown);
    bool hadOld = ::renameat(at, name.c_str(), at, retired.c_str()) == 0;
    // ENOENT means a first activation: there is no old copy to retire or to restore.
    if (!hadOld && errno != ENOENT) fail(errno, "cannot move aside " + shown + "/" + displayPath(name));
    // Puts things back as they were; a step that fails here is finished by the next sweep.
    auto restore = [&](bool newInPlace) {
        // The new copy must leave the name first, or the old one could not be renamed back onto
        // it.
        if (newInPlace) ::renameat(at, name.c_str(), at, stagedName.c_str());
        if (hadOld) ::renameat(at, retired.c_str(), at, name.c_str());
    };
    if (::renameat(at, stagedName.c_str(), at, name.c_str()) != 0) {
        // Saved because the renames in restore may overwrite errno.
        int error = errno;
        restore(false);
        fail(error, "cannot move " + root.shown(staged) + " into place");
    }
    try {
        // Runs with the new copy already under its final name; if it throws, both renames are
        // undone.
        record(std::string(names::extensions) + "/" + name);
    } catch (...) {
        restore(true);
        throw;
    }
    // Activated all the same if this fails: the next sweep removes the old copy.
    try {
        removeTree(at, retired, shown);
    } catch (const std::system_error&) {
        return;
    }
}

void sweepExtensionCopies(const Root& root, const std::string& waitingToken)
{
    Descriptor directory(openDirectoryBelow(root.fd(), names::extensions));
    if (!directory) return;
    const int at = directory.get();
    const std::string shown = root.shown(names::extensions);
    for (const std::string& name : entries(at)) {
        if (name.rfind(stagedPrefix, 0) == 0) {
            std::string token = name.substr(stagedPrefix.size());
            // An empty waitingToken spares no copy, since isToken refuses an empty token. Names
            // whose rest is not lower-case hex stay.
            if (isToken(token) && token != waitingToken) removeTree(at, name, shown);
        } else if (endsWith(name, activatedSuffix + retiredSuffix)) {
            std::string target = name.substr(0, name.size() - retiredSuffix.size());
            struct stat info;
            // With "a.b.systemextension" present, the new copy arrived and its ".old" can go. If
            // it is missing, the swap stopped between its two renames, and the old copy gets its
            // name back.
            if (::fstatat(at, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                removeTree(at, name, shown);
            } else if (::renameat(at, name.c_str(), at, target.c_str()) != 0) {
                fail(errno, "cannot put back " + shown + "/" + displayPath(target));
            }
        }
    }
}

}  // namespace sim
