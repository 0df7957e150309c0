/*
 * Keeps a log of provider messages as lines of JSON in one file below the root. Both recording
 * functions go through one append, and both readers filter the same parsed list by type: a string
 * is a delivered message, an object is a failed one. Nothing is cached, so each call opens or
 * reads the file anew.
 */
#include "platform/sim/state/provider_messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "platform/sim/host/descriptor.h"
#include "platform/sim/state/state_errors.h"

namespace sim {

namespace json = platform::json;

namespace {

void append(const Root& root, const json::Value& entry)
{
    // One line per message: JSON text never holds a raw line feed.
    std::string line = json::write(entry) + "\n";
    // O_APPEND puts the write at the file's current end, even if another writer has just extended
    // it. O_NOFOLLOW makes the open fail if the name is a symbolic link.
    Descriptor file(
        ::openat(root.fd(), names::providerMessages, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot record the provider message");
    ssize_t written = ::write(file.get(), line.data(), line.size());
    // A short write sets no errno, so it is reported as EIO.
    if (written != static_cast<ssize_t>(line.size()))
        throw std::system_error(written < 0 ? errno : EIO, std::generic_category(),
                                "cannot record the provider message");
}

// Every whole line, each as the one value it holds; a line cut short by a killed writer is none.
json::Value entries(const Root& root)
{
    json::Value all = json::Value::array();
    auto bytes = readFileBelow(root.fd(), names::providerMessages);
    if (!bytes) return all;
    size_t start = 0;
    while (start < bytes->size()) {
        size_t end = bytes->find('\n', start);
        if (end == std::string::npos) break;
        std::string line = "[";
        line.append(*bytes, start, end - start).push_back(']');
        start = end + 1;
        // In its brackets, the line "hi" reads as an array of one string. A blank line gives no
        // elements and "a","b" gives two, so the size check below drops both.
        json::Value read;
        try {
            read = json::read(line);
        } catch (const platform::SystemError&) {
            continue;  // no message: what a writer killed mid-line left
        }
        if (read.size() == 1 && (read[0].is_string() || read[0].is_object())) all.push_back(std::move(read[0]));
    }
    return all;
}

}  // namespace

void recordProviderMessage(const Root& root, const std::string& text) { append(root, json::Value(text)); }

void recordFailedProviderMessage(const Root& root, const std::string& text, const platform::SystemError& error)
{
    // Two pairs that each start with a string make an object, not an array, which is how the
    // readers tell a failure from a delivered text.
    append(root, json::Value{{"message", text}, {"error", errorRecord(error)}});
}

json::Value providerMessages(const Root& root)
{
    json::Value texts = json::Value::array();
    // The loop keeps the returned array alive until it ends, so its elements can be moved out.
    for (auto& entry : entries(root))
        if (entry.is_string()) texts.push_back(std::move(entry));
    return texts;
}

json::Value failedProviderMessages(const Root& root)
{
    json::Value failed = json::Value::array();
    for (auto& entry : entries(root))
        if (entry.is_object()) failed.push_back(std::move(entry));
    return failed;
}

}  // namespace sim
