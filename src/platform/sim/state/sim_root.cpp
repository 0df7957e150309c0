#include "platform/sim/state/sim_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/sim/host/descriptor.h"
#include "platform/sim/host/trusted_directory.h"
#include "platform/sim/state/state_unavailable.h"
#include "platform/utf8.h"

namespace sim {

struct Root::Opened {
    Descriptor fd;
    std::string path;
};

namespace {

// The home directory of the caller's entry in the account file. Read directly: the programs are
// static, and the C library's account lookup would need its shared modules at run time.
std::string accountHome()
{
    auto accounts = platform::files::readWholeFile("/etc/passwd", 16 * 1024 * 1024);
    if (!accounts) return "";
    std::string uid = std::to_string(callerUser());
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
    if (path[0] == '/' && path.find("//") == std::string::npos && (path.size() == 1 || path.back() != '/')) return path;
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

[[noreturn]] void refuseWith(const std::string& root, const char* doing, int error)
{
    refuse(root, std::string(doing) + ": " + std::strerror(error));
}

constexpr std::array<const char*, 4> sectionRecords = {"tunnel", "extensions", "faults", "controls"};

void checkRoot(const std::string& root, int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0) refuseWith(root, "cannot be examined", errno);
    if (!S_ISDIR(info.st_mode)) refuse(root, "is not a directory");
    if (info.st_uid != callerUser()) refuse(root, "is owned by another user");
    if (info.st_mode & (S_IWGRP | S_IWOTH)) refuse(root, "is writable by group or others");
}

// A directory is taken for the root only when nothing in it can be somebody's: it is marked, or
// holds nothing but names the system makes (as roots made before the marker do).
bool isMarked(int fd) { return ::faccessat(fd, names::marker, F_OK, AT_SYMLINK_NOFOLLOW) == 0; }

void checkAdoptable(const std::string& root, int fd)
{
    if (isMarked(fd)) return;
    int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) refuseWith(root, "cannot be listed", errno);
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        int error = errno;
        ::close(listed);
        refuseWith(root, "cannot be listed", error);
    }
    bool foreign = false;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != ".." && !isOwnName(name)) foreign = true;
    }
    int error = errno;
    ::closedir(listing);
    if (error != 0) refuseWith(root, "cannot be listed", error);
    if (foreign) refuse(root, "holds files that are not the simulated system's");
}

void mark(const std::string& root, int fd)
{
    if (isMarked(fd)) return;
    Descriptor marker(::openat(fd, names::marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!marker && errno != EEXIST) refuseWith(root, "cannot be marked", errno);
    static constexpr std::string_view text = "The state of the simulated system (netext-sim).\n";
    if (marker && ::write(marker.get(), text.data(), text.size()) < 0) refuseWith(root, "cannot be marked", errno);
}

// Walks from `/` to the directory that holds the root, checking each one on its descriptor, and
// makes what is missing when asked to. -1 when a part is missing and nothing is to be made.
Descriptor openParent(const std::string& root, const std::string& parent, bool create)
{
    using Kind = WalkRefused::Kind;
    try {
        return openTrustedDirectory(parent, create).fd;
    } catch (const WalkRefused& refused) {
        switch (refused.kind) {
        case Kind::missing:
            if (!create) return Descriptor();
            refuseWith(root, "cannot be examined", refused.error);
        case Kind::untrusted:
            refuse(root, "is inside " + displayPath(refused.path) + ", which is " + describe(refused.problem));
        case Kind::cannotCreate:
            refuseWith(root, "cannot be created", refused.error);
        case Kind::notDirectory:
        case Kind::link:
        case Kind::cannotExamine:
            break;
        }
        refuseWith(root, "cannot be examined", refused.error);
    }
}

std::mutex currentMutex;
// Never destroyed: a system thread may still use the root while the process exits.
std::optional<Root>& current = *new std::optional<Root>;

}  // namespace

std::string displayPath(const std::string& path) { return platform::utf8::decodeLossy(path); }

std::string rootPath()
{
    if (const char* root = std::getenv("NETEXT_SIM_ROOT"); root && *root) return normalised(root);
    // The base directory rules ignore a relative value: it would name another directory in every
    // working directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return normalised(std::string(state) + "/netext-sim");
    std::string home = homeDirectory();
    return home.empty() ? "" : normalised(home + "/.local/state/netext-sim");
}

namespace names {

std::string section(const char* record) { return std::string(record) + ".json"; }

std::string groupContainer(const std::string& appGroupIdentifier)
{
    return std::string(groupContainers) + "/" + appGroupIdentifier;
}

}  // namespace names

bool isTemporaryOf(std::string_view name, std::string_view file)
{
    constexpr std::string_view infix = ".tmp.";
    if (name.size() <= file.size() + infix.size() || name.substr(0, file.size()) != file) return false;
    std::string_view rest = name.substr(file.size());
    if (rest.substr(0, infix.size()) != infix) return false;
    rest.remove_prefix(infix.size());
    return rest.size() <= 20 && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

const std::vector<std::string>& replacedFiles()
{
    static const std::vector<std::string> files = [] {
        std::vector<std::string> all = {names::preferences, names::providerReply};
        for (const char* record : sectionRecords) all.push_back(names::section(record));
        return all;
    }();
    return files;
}

bool isOwnName(std::string_view name)
{
    for (const char* own : {names::marker, names::lock, names::installLock, names::providerMessages,
                            names::providerSocket, names::providerLogs, names::extensions, names::groupContainers})
        if (name == own) return true;
    for (const std::string& file : replacedFiles())
        if (name == file || isTemporaryOf(name, file)) return true;
    return false;
}

int Root::fd() const { return opened_->fd.get(); }

const std::string& Root::path() const { return opened_->path; }

std::string Root::shown(const std::string& relative) const
{
    if (relative.empty()) return displayPath(opened_->path);
    return displayPath(opened_->path == "/" ? "/" + relative : opened_->path + "/" + relative);
}

namespace {

// The root, `name` in its checked parent, opened (made when missing, with `create`) and checked:
// not open when it does not exist and is not to be made.
Descriptor openIn(const std::string& root, int parent, const std::string& name, bool create)
{
    Descriptor fd;
    bool made = false;
    for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
        fd = Descriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) break;
        int error = errno;
        struct stat info;
        if (error == ENOENT) {
            if (!create) return Descriptor();
            if (::mkdirat(parent, name.c_str(), 0700) == 0)
                made = true;
            else if (errno != EEXIST)
                refuseWith(root, "cannot be created", errno);
            continue;
        }
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode)) refuse(root, "is a symbolic link, not a directory");
            if (!S_ISDIR(info.st_mode)) refuse(root, "is not a directory");
        }
        refuseWith(root, "cannot be examined", error);
    }
    if (!fd) refuse(root, "was removed while it was being created");
    // The umask can only take bits away, and an owner without them could not use the root.
    if (made && ::fchmod(fd.get(), 0700) != 0) refuseWith(root, "cannot be made private", errno);
    checkRoot(root, fd.get());
    checkAdoptable(root, fd.get());
    if (create) mark(root, fd.get());
    return fd;
}

std::string lastName(const std::string& root) { return root.substr(root.find_last_of('/') + 1); }

// The root at the normalised path, opened as openRoot opens it; `parent` is left holding the
// directory walked to when there is one.
Descriptor openAt(const std::string& root, bool create, Descriptor& parent)
{
    if (root == "/") {
        Descriptor fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) refuseWith(root, "cannot be examined", errno);
        checkRoot(root, fd.get());
        checkAdoptable(root, fd.get());
        if (create) mark(root, fd.get());
        return fd;
    }
    auto slash = root.find_last_of('/');
    parent = openParent(root, slash == 0 ? "/" : root.substr(0, slash), create);
    if (!parent) return Descriptor();
    return openIn(root, parent.get(), lastName(root), create);
}

// The checked directory that held no root yet when the process last asked for the root at
// `path`: asked again, it looks there, instead of walking from `/` again.
struct AwaitedRoot {
    std::string path;
    Descriptor parent;
};
std::optional<AwaitedRoot>& awaited = *new std::optional<AwaitedRoot>;

}  // namespace

std::optional<Root> openRoot(const std::string& given, bool create)
{
    if (given.empty()) throw StateUnavailable("The simulated system has no root: set NETEXT_SIM_ROOT or HOME.");
    auto opened = std::make_shared<Root::Opened>();
    opened->path = normalised(given);
    Descriptor parent;
    opened->fd = openAt(opened->path, create, parent);
    if (!opened->fd) return std::nullopt;
    return Root(std::move(opened));
}

std::optional<Root> existingRoot()
{
    std::string path = rootPath();
    if (path.empty()) return openRoot(path, false);
    std::lock_guard guard(currentMutex);
    if (current && current->path() == path) return current;
    auto opened = std::make_shared<Root::Opened>();
    opened->path = path;
    if (awaited && awaited->path == path) {
        opened->fd = openIn(path, awaited->parent.get(), lastName(path), false);
    } else {
        Descriptor parent;
        opened->fd = openAt(path, false, parent);
        if (!opened->fd && parent) awaited.emplace(AwaitedRoot{path, std::move(parent)});
    }
    if (!opened->fd) return std::nullopt;
    awaited.reset();
    current = Root(std::move(opened));
    return current;
}

Root ensuredRoot()
{
    std::string path = rootPath();
    {
        std::lock_guard guard(currentMutex);
        if (current && current->path() == path && isMarked(current->fd())) return *current;
    }
    Root opened = *openRoot(path, true);
    std::lock_guard guard(currentMutex);
    current = opened;
    awaited.reset();
    return opened;
}

Root adoptRoot(int fd, std::string path)
{
    auto opened = std::make_shared<Root::Opened>();
    opened->fd = Descriptor(fd);
    opened->path = std::move(path);
    checkRoot(opened->path, opened->fd.get());
    return Root(std::move(opened));
}

}  // namespace sim
