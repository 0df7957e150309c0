/*
 * Builds a simulated application bundle in an empty directory: two programs copied from beside the
 * running executable and one short text file. The given path is first turned into a Destination,
 * an open directory that has passed the ownership, mode and emptiness checks, and the bundle is
 * then written through that descriptor. Destination refusals are thrown as Failure, failed system
 * calls while filling as std::system_error. If filling throws, the new tree is removed, then the
 * directory if this run made it, and the first failure is passed on.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "build_settings.h"
#include "command.h"
#include "platform/sim/host/descriptor.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/host/trusted_directory.h"
#include "platform/write_all.h"

namespace netext_sim {

namespace {

// What the bundle's files get, whatever the umask: the caller's to change, everyone's to run.
constexpr mode_t directoryMode = 0755;
constexpr mode_t programMode = 0755;
constexpr mode_t fileMode = 0644;

[[noreturn]] void fail(int error, const std::string& doing, const std::string& path)
{
    throw std::system_error(error, std::generic_category(), doing + " " + shown(path));
}

// Keeps the executable's path up to its last slash, so /opt/t/sim and "x" give /opt/t/x whatever
// the working directory is.
std::string programBeside(const char* name)
{
    char self[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) fail(errno, "cannot find", name);
    std::string path(self, static_cast<size_t>(length));
    return path.substr(0, path.find_last_of('/') + 1) + name;
}

// Works on the text alone: links, "." and ".." stay as they are. Runs of slashes become one and
// trailing ones go, so "out//b/" given in /work becomes /work/out/b, while "//" becomes "/".
std::string absolute(const std::string& given)
{
    std::string path = given;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) fail(errno, "cannot make absolute", given);
        path = std::string(cwd) + "/" + path;
    }
    std::string single;
    for (char c : path)
        if (c != '/' || single.empty() || single.back() != '/') single += c;
    while (single.size() > 1 && single.back() == '/') single.pop_back();
    return single;
}

bool isEmpty(int directory, const std::string& path)
{
    // Opened anew rather than duplicated, so the listing has its own read position, and closedir
    // closes this descriptor, not the caller's.
    int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) fail(errno, "cannot list", path);
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        // Saved first because close may change errno. After a failed fdopendir the descriptor
        // still has to be closed here.
        int error = errno;
        ::close(listed);
        fail(error, "cannot list", path);
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    ::closedir(listing);
    return empty;
}

// DIR, refused unless only the caller can change it and what is above it, and made when missing.
struct Destination {
    // Kept open so that makeBundle can remove a directory it made by name, relative to the same
    // parent.
    sim::Descriptor parent;
    sim::Descriptor fd;
    std::string name;
    std::string path;
    // True only when mkdirat succeeded here. A directory that another process made first leaves it
    // false, so cleanup does not remove that one.
    bool made = false;
};

// Opens the parent, then opens or makes the last component relative to it. Owner, mode and
// emptiness are checked on the open descriptor, so they hold for the very directory that is filled
// later, even if its name is moved meanwhile.
Destination destination(const std::string& given)
{
    using Kind = sim::WalkRefused::Kind;
    const std::string path = absolute(given);
    const auto slash = path.find_last_of('/');
    Destination into;
    // For /work/out/b the slash is at 9, giving the name "b" and the parent /work/out. The root
    // has no last component, so "." opens the parent itself.
    into.name = path == "/" ? "." : path.substr(slash + 1);
    try {
        sim::TrustedDirectory parent = sim::openTrustedDirectory(slash == 0 ? "/" : path.substr(0, slash), true);
        into.parent = std::move(parent.fd);
        into.path = parent.path == "/" ? (path == "/" ? "/" : "/" + into.name) : parent.path + "/" + into.name;
    } catch (const sim::WalkRefused& refused) {
        const std::string reason = std::strerror(refused.error);
        switch (refused.kind) {
        case Kind::untrusted:
            throw Failure{shown(path) + " is inside " + shown(refused.path) + ", which is " +
                          sim::describe(refused.problem)};
        case Kind::cannotExamine:
            throw Failure{shown(path) + " cannot be examined: " + reason};
        case Kind::missing:
        case Kind::notDirectory:
        case Kind::link:
        case Kind::cannotCreate:
            break;
        }
        throw Failure{shown(path) + " cannot be created: " + reason};
    }
    const int at = into.parent.get();
    // The first pass may find the name missing and make it; the second opens the result, whether
    // made here or by another process (EEXIST). Missing on both passes leaves no descriptor, which
    // is reported after the loop.
    for (int attempt = 0; attempt < 2 && !into.fd; ++attempt) {
        into.fd = sim::Descriptor(::openat(at, into.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (into.fd) break;
        const int error = errno;
        if (error == ENOENT) {
            if (::mkdirat(at, into.name.c_str(), directoryMode) == 0)
                into.made = true;
            else if (errno != EEXIST)
                throw Failure{shown(path) + " cannot be created: " + std::strerror(errno)};
            continue;
        }
        // Looked at without following links, only to choose a clearer message. If this tells
        // nothing more, the error saved from openat is reported.
        struct stat info;
        if (::fstatat(at, into.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode)) throw Failure{shown(path) + " is a symbolic link, not a directory"};
            if (!S_ISDIR(info.st_mode)) throw Failure{shown(path) + " is not a directory"};
        }
        throw Failure{shown(path) + " cannot be examined: " + std::strerror(error)};
    }
    if (!into.fd) throw Failure{shown(path) + " was removed while it was being created"};
    // The umask cuts the mode given to mkdirat: 0755 becomes 0700 under 077. A directory that was
    // already there keeps its mode.
    if (into.made && ::fchmod(into.fd.get(), directoryMode) != 0)
        throw Failure{shown(path) + " cannot be created: " + std::strerror(errno)};
    struct stat info;
    if (::fstat(into.fd.get(), &info) != 0) throw Failure{shown(path) + " cannot be examined: " + std::strerror(errno)};
    // Its owner could swap the bundle, and so could anyone who may write it.
    if (info.st_uid != ::geteuid()) throw Failure{shown(path) + " is owned by another user"};
    if (info.st_mode & (S_IWGRP | S_IWOTH)) throw Failure{shown(path) + " is writable by group or others"};
    // Never mixed into what is there: the bundle must be exactly what the bridge expects.
    if (!isEmpty(into.fd.get(), path)) throw Failure{shown(path) + " is not empty"};
    return into;
}

// A new file below the directory with exactly these bytes, or the bytes of the program, and mode.
void writeNew(int directory, const std::string& name, mode_t mode, const std::string& shownPath,
              const std::string* bytes, const std::string& program = "")
{
    // O_EXCL makes an existing name an error instead of overwriting it. The file stays 0600 until
    // its bytes are complete, and gets its final mode below.
    sim::Descriptor out(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail(errno, "cannot create", shownPath);
    if (bytes) {
        if (!platform::io::writeAll(out.get(), *bytes)) fail(errno, "cannot write", shownPath);
    } else {
        sim::Descriptor in(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) fail(errno, "cannot read", program);
        // The result tells which side failed, so that errno is reported with the right path.
        switch (platform::io::copyAll(in.get(), out.get())) {
        case platform::io::CopyFailure::none:
            break;
        case platform::io::CopyFailure::reading:
            fail(errno, "cannot read", program);
        case platform::io::CopyFailure::writing:
            fail(errno, "cannot write", shownPath);
        }
    }
    if (::fchmod(out.get(), mode) != 0) fail(errno, "cannot create", shownPath);
    // Closed by hand because a write error may surface only at close; release keeps the descriptor
    // from being closed twice.
    if (::close(out.release()) != 0) fail(errno, "cannot write", shownPath);
}

void fillBundle(int directory, const std::string& path, const std::string& app)
{
    const std::string extension = build_settings::packetTunnelBundleIdentifier;
    const std::string macos = app + "/Contents/MacOS";
    const std::string extensionMacos =
        app + "/Contents/Library/SystemExtensions/" + extension + ".systemextension/Contents/MacOS";
    sim::Descriptor bridgeDirectory = sim::makeDirectories(directory, macos, directoryMode, path);
    sim::Descriptor providerDirectory = sim::makeDirectories(directory, extensionMacos, directoryMode, path);
    // Must come after the two calls above, which create Contents on the way to their own
    // directories.
    sim::Descriptor contents(sim::openDirectoryBelow(directory, app + "/Contents"));
    if (!contents) fail(errno, "cannot open", path + "/" + app + "/Contents");
    writeNew(bridgeDirectory.get(), "VelmorayNetworkBridge", programMode, path + "/" + macos + "/VelmorayNetworkBridge",
             nullptr, programBeside("VelmorayNetworkBridge"));
    // The copy changes its name: velmoray-packet-tunnel is stored under the extension's
    // identifier, which also names the .systemextension directory around it.
    writeNew(providerDirectory.get(), extension, programMode, path + "/" + extensionMacos + "/" + extension, nullptr,
             programBeside("velmoray-packet-tunnel"));
    const std::string profile =
        "simulated provisioning profile for " + std::string(build_settings::appIdentifier) + "\n";
    writeNew(contents.get(), "embedded.provisionprofile", fileMode,
             path + "/" + app + "/Contents/embedded.provisionprofile", &profile);
}

}  // namespace

json::Value makeBundle(Arguments arguments)
{
    arguments.expectCount(1, "make-bundle");
    // Checked before the path is made absolute, since an empty name would become the current
    // directory.
    if (arguments.bytes(0).empty()) throw BadCall{"make-bundle needs a directory, not an empty name"};
    Destination into = destination(arguments.bytes(0));
    const std::string app = std::string(build_settings::displayName) + ".app";
    try {
        fillBundle(into.fd.get(), into.path, app);
    } catch (...) {
        // A bundle cut short would pass for a whole one, so what was made goes.
        auto failure = std::current_exception();
        try {
            sim::removeTree(into.fd.get(), app, into.path);
            // AT_REMOVEDIR removes only an empty directory, so anything another process put there
            // keeps it in place.
            if (into.made) ::unlinkat(into.parent.get(), into.name.c_str(), AT_REMOVEDIR);
        } catch (const std::system_error&) {
            // The failure that stopped the bundle is the one to report.
            std::rethrow_exception(failure);
        }
        std::rethrow_exception(failure);
    }
    return {{"bridge", shown(into.path + "/" + app + "/Contents/MacOS/VelmorayNetworkBridge")}};
}

}  // namespace netext_sim
