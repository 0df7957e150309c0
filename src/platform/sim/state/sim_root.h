#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the simulated system keeps its state: one root directory, mode 0700, opened once and
// reached only through that descriptor. Every name it makes there is in this file.
namespace sim {

// NETEXT_SIM_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/netext-sim, with the home directory
// of the account entry when HOME is unset. A relative XDG_STATE_HOME is ignored. Absolute, without
// trailing slashes; empty when there is no home directory at all.
std::string rootPath();

// The path as error texts show it: the bytes are kept for the file system, the text must be UTF-8.
std::string displayPath(const std::string& path);

// The names below the root, relative to it.
namespace names {
// Tells a root the system made (or adopted) from a directory that only happens to be there.
inline constexpr const char* marker = ".netext-sim";
inline constexpr const char* lock = "lock";
inline constexpr const char* installLock = "install.lock";
inline constexpr const char* preferences = "preferences.json";
inline constexpr const char* providerMessages = "provider-messages";
inline constexpr const char* providerReply = "provider-reply";
inline constexpr const char* providerSocket = "provider.sock";
inline constexpr const char* providerLogs = "provider-logs";
inline constexpr const char* extensions = "system-extensions";
inline constexpr const char* groupContainers = "group-containers";
// The file of a record of the state, such as "tunnel.json".
std::string section(const char* record);
std::string groupContainer(const std::string& appGroupIdentifier);
}  // namespace names

// The files in the root that are replaced whole, under the root's lock.
const std::vector<std::string>& replacedFiles();
// A name the system makes directly in the root, its files' exact temporaries included.
bool isOwnName(std::string_view name);
// Whether the name is a temporary that the atomic writer makes for `file`: "<file>.tmp.<digits>".
bool isTemporaryOf(std::string_view name, std::string_view file);

// The root, open. Copies share the one descriptor, which stays open while any copy lives.
class Root {
public:
    int fd() const;
    const std::string& path() const;
    // The path of something below the root, as messages show it.
    std::string shown(const std::string& relative = "") const;

private:
    struct Opened;
    explicit Root(std::shared_ptr<const Opened> opened) : opened_(std::move(opened)) {}
    friend std::optional<Root> openRoot(const std::string&, bool);
    friend std::optional<Root> existingRoot();
    friend Root adoptRoot(int, std::string);
    std::shared_ptr<const Opened> opened_;
};

// Opens the root at the path: every ancestor from `/` down is walked by descriptor, without
// following a link, and must be one that only the caller or root can change (a sticky directory
// of theirs is fine); the root must be a directory of the caller's own that nobody else can
// write, and must be empty, marked, or hold only the system's own names. With `create`, what is
// missing is made (parents 0755, the root 0700, whatever the umask) and the root is marked. None
// when it does not exist and is not to be made. Throws StateUnavailable, naming the root and what
// is wrong, when it must not be used; nothing is written there then.
std::optional<Root> openRoot(const std::string& path, bool create);

// The root at rootPath(), opened once per process and kept: none while it does not exist, and
// then looked for again in the directory that was walked to and checked.
std::optional<Root> existingRoot();
// The same, made when missing. Throws StateUnavailable.
Root ensuredRoot();

// A root handed over as an open descriptor, as the system hands it to the provider it launches;
// the descriptor is checked as an existing root's is, and owned by the result. Throws
// StateUnavailable.
Root adoptRoot(int fd, std::string path);

}  // namespace sim
