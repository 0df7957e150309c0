#include "platform/sim/extension_copy.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/sim/host/directory_tree.h"
#include "platform/sim/state/sim_root.h"

namespace sim {

namespace {

const std::string stagedPrefix = ".staged-";
const std::string retiredSuffix = ".old";

[[noreturn]] void fail(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

bool exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) {
        if (errno == ENOENT) return names;
        fail(errno, "cannot list " + directory);
    }
    while (const dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

}  // namespace

std::string stagedCopyPath(const std::string& root, const std::string& token)
{
    return extensionsDirectory(root) + "/" + stagedPrefix + token;
}

void stageCopy(const std::string& source, const std::string& staged)
{
    std::string directory = staged.substr(0, staged.find_last_of('/'));
    // Below the root everything is the owner's alone, whatever the umask.
    makeDirectories(directory, 0700);
    removeTree(staged);
    try {
        copyTree(source, staged);
    } catch (...) {
        try {
            removeTree(staged);
        } catch (const std::exception&) {
            // The next sweep takes what is left; the copy's own failure is the one to report.
        }
        throw;
    }
}

void swapIn(const std::string& root, const std::string& staged, const std::string& identifier,
            const std::function<void(const std::string& relativePath)>& record)
{
    std::string directory = extensionsDirectory(root);
    std::string relative = directory.substr(root.size() + 1) + "/" + identifier + ".systemextension";
    std::string target = root + "/" + relative;
    std::string retired = target + retiredSuffix;
    removeTree(retired);
    bool hadOld = ::rename(target.c_str(), retired.c_str()) == 0;
    if (!hadOld && errno != ENOENT) fail(errno, "cannot move aside " + target);
    // Puts things back as they were; a step that fails here is finished by the next sweep.
    auto restore = [&](bool newInPlace) {
        if (newInPlace) ::rename(target.c_str(), staged.c_str());
        if (hadOld) ::rename(retired.c_str(), target.c_str());
    };
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        int error = errno;
        restore(false);
        fail(error, "cannot move " + staged + " into place");
    }
    try {
        record(relative);
    } catch (...) {
        restore(true);
        throw;
    }
    try {
        removeTree(retired);
    } catch (const std::exception&) {
        // Activated all the same; the next sweep removes the old copy.
    }
}

void sweepExtensionCopies(const std::string& root, const std::string& waitingToken)
{
    std::string directory = extensionsDirectory(root);
    for (const std::string& name : entries(directory)) {
        std::string path = directory + "/" + name;
        if (name.rfind(stagedPrefix, 0) == 0) {
            if (name.substr(stagedPrefix.size()) != waitingToken) removeTree(path);
        } else if (endsWith(name, ".systemextension" + retiredSuffix)) {
            std::string target = path.substr(0, path.size() - retiredSuffix.size());
            if (exists(target)) {
                removeTree(path);
            } else if (::rename(path.c_str(), target.c_str()) != 0) {
                fail(errno, "cannot put back " + target);
            }
        }
    }
}

}  // namespace sim
