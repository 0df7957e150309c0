#include "platform/sim/state/provider_messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "platform/files.h"

namespace sim {

namespace json = platform::json;

namespace {

std::string messagesPath(const std::string& root) { return root + "/provider-messages"; }

}  // namespace

void recordProviderMessage(const std::string& root, const std::string& text)
{
    // One line per message: a JSON string never holds a raw line feed.
    std::string line = json::write(json::Value(text)) + "\n";
    int fd = ::open(messagesPath(root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot record the provider message");
    ssize_t written = ::write(fd, line.data(), line.size());
    int saved = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size()))
        throw std::system_error(saved, std::generic_category(), "cannot record the provider message");
}

json::Value providerMessages(const std::string& root)
{
    json::Value messages = json::Value::array();
    auto bytes = platform::files::readWholeFile(messagesPath(root));
    if (!bytes) return messages;
    size_t start = 0;
    while (start < bytes->size()) {
        size_t end = bytes->find('\n', start);
        // A line cut short by a killed writer is no message.
        if (end == std::string::npos) break;
        try {
            std::string line = "[";
            line.append(*bytes, start, end - start).push_back(']');
            json::Value text = json::read(line);
            if (text.size() == 1 && text[0].is_string()) messages.push_back(text[0]);
        } catch (const platform::SystemError&) {
        }
        start = end + 1;
    }
    return messages;
}

}  // namespace sim
