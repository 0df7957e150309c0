/*
 * Turns the words after a command into checked values. Each argument is held twice at the same
 * index, as decoded text and as raw bytes, and both copies must shrink together. Options have to
 * be taken out before expectCount and before reads by position, because operator[] checks no
 * range. A malformed word leaves as BadCall.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "command.h"
#include "platform/sim/state/sim_root.h"
#include "platform/utf8.h"

namespace netext_sim {

Arguments::Arguments(std::vector<std::string> bytes) : bytes_(std::move(bytes))
{
    text_.reserve(bytes_.size());
    for (const auto& argument : bytes_) text_.push_back(platform::utf8::decodeLossy(argument));
}

std::optional<std::string> Arguments::takeOption(const std::string& name)
{
    for (size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] != name) continue;
        if (i + 1 >= text_.size()) throw BadCall{name + " needs a value"};
        std::string value = text_[i + 1];
        auto at = static_cast<std::ptrdiff_t>(i);
        // Both vectors lose the same two slots: `OP --after 2 --times 1` becomes `OP --times 1`. A
        // repeated option stays behind for the count check to refuse.
        text_.erase(text_.begin() + at, text_.begin() + at + 2);
        bytes_.erase(bytes_.begin() + at, bytes_.begin() + at + 2);
        return value;
    }
    return std::nullopt;
}

void Arguments::expectCount(size_t count, const std::string& what) const
{
    if (text_.size() != count) throw BadCall{what + ": wrong number of arguments"};
}

std::int64_t integer(const std::string& text, const char* what)
{
    std::int64_t value = 0;
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so "12x" gives 12 with `end` at the x;
    // the second test refuses it. Empty text, "+5" and overflow fail the first.
    if (problem != std::errc() || end != text.data() + text.size())
        throw BadCall{std::string(what) + " must be an integer, not \"" + text + "\""};
    return value;
}

platform::SystemError systemError(const Arguments& arguments, size_t first)
{
    return {arguments[first], integer(arguments[first + 1], "CODE"), arguments[first + 2]};
}

sim::FaultOperation operation(const std::string& name)
{
    // A misspelt operation would otherwise leave the fault in force without a word.
    auto known = sim::parseOperation(name);
    if (!known) throw BadCall{"unknown operation: " + name};
    return *known;
}

std::string shown(const std::string& path) { return platform::utf8::decodeLossy(path); }

Failure unreadableStore(const sim::Root& root)
{
    std::string reason = "it is not a valid store";
    // Opened only to learn errno; if that works, the content was at fault and the default reason
    // stands.
    int fd = ::openat(root.fd(), sim::names::preferences, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        reason = std::strerror(errno);
    else
        ::close(fd);
    return Failure{"cannot read the saved configurations in " + root.shown(sim::names::preferences) + ": " + reason};
}

}  // namespace netext_sim
