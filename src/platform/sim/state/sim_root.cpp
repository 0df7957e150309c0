#include "platform/sim/state/sim_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "build_settings.h"
#include "platform/files.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/state/state_unavailable.h"
#include "platform/utf8.h"

namespace sim {

namespace {

// The home directory of the caller's entry in the account file. Read directly: the programs are
// static, and the C library's account lookup would need its shared modules at run time.
std::string accountHome()
{
    auto accounts = platform::files::readWholeFile("/etc/passwd", 16 * 1024 * 1024);
    if (!accounts) return "";
    std::string uid = std::to_string(::geteuid());
    std::string_view rest = *accounts;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        // name:password:uid:gid:gecos:home:shell
        std::vector<std::string_view> fields;
        for (size_t start = 0;;) {
            size_t colon = line.find(':', start);
            fields.push_back(
                line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        if (fields.size() >= 6 && fields[2] == uid && !fields[5].empty()) return std::string(fields[5]);
    }
    return "";
}

std::string homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // Never a shared directory in its place: another user could have made the root there first.
    return accountHome();
}

std::string normalised(std::string path)
{
    if (path.empty()) return path;
    // The provider runs in `/`, so a relative root would name another directory there.
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
    }
    std::string single;
    for (char c : path)
        if (c != '/' || single.empty() || single.back() != '/') single += c;
    while (single.size() > 1 && single.back() == '/') single.pop_back();
    return single;
}

[[noreturn]] void refuse(const std::string& root, const std::string& problem)
{
    throw StateUnavailable("The simulated system's root " + displayPath(root) + " " + problem + ".");
}

}  // namespace

std::string displayPath(const std::string& path) { return platform::utf8::decodeLossy(path); }

std::string rootPath()
{
    if (const char* root = std::getenv("NETEXT_SIM_ROOT"); root && *root) return normalised(root);
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        return normalised(std::string(state) + "/netext-sim");
    std::string home = homeDirectory();
    return home.empty() ? "" : normalised(home + "/.local/state/netext-sim");
}

bool trustedRootExists(const std::string& root)
{
    if (root.empty()) throw StateUnavailable("The simulated system has no root: set NETEXT_SIM_ROOT or HOME.");
    struct stat info;
    if (::lstat(root.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        refuse(root, std::string("cannot be examined: ") + std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode)) refuse(root, "is a symbolic link, not a directory");
    if (!S_ISDIR(info.st_mode)) refuse(root, "is not a directory");
    if (info.st_uid != ::geteuid()) refuse(root, "is owned by another user");
    if (info.st_mode & (S_IWGRP | S_IWOTH)) refuse(root, "is writable by group or others");
    return true;
}

void ensureRoot(const std::string& given)
{
    if (trustedRootExists(given)) return;
    // A trailing slash must not make the root itself one of the parents.
    const std::string root = normalised(given);
    // Parents as a user's own directories would be; only the root itself is private.
    if (auto slash = root.find_last_of('/'); slash != std::string::npos && slash > 0)
        makeDirectories(root.substr(0, slash), 0755);
    if (::mkdir(root.c_str(), 0700) == 0) {
        // The umask can only take bits away, and an owner without them could not use the root.
        if (::chmod(root.c_str(), 0700) != 0)
            refuse(root, std::string("cannot be made private: ") + std::strerror(errno));
    } else if (errno != EEXIST) {
        refuse(root, std::string("cannot be created: ") + std::strerror(errno));
    }
    // Made by someone else in the meantime: it must pass like any existing root.
    if (!trustedRootExists(root)) refuse(root, "was removed while it was being created");
}

std::string preferencesPath(const std::string& root) { return root + "/preferences.json"; }
std::string sectionPath(const std::string& root, const std::string& name) { return root + "/" + name + ".json"; }
std::string lockPath(const std::string& root) { return root + "/lock"; }
std::string extensionsDirectory(const std::string& root) { return root + "/system-extensions"; }
std::string groupContainerPath(const std::string& root, const std::string& appGroupIdentifier)
{
    return root + "/group-containers/" + appGroupIdentifier;
}
std::string providerSocketName() { return "provider.sock"; }
std::string providerReplyPath(const std::string& root) { return root + "/provider-reply"; }

}  // namespace sim
