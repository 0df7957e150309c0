/*
 * Turns entries of the answer table into finished text by putting the build's display name into
 * the placeholders, and builds system errors from them.
 */
#include "bridge/answer_texts.h"

#include "build_settings.h"

namespace answer_texts {

std::string filled(std::string_view text)
{
    constexpr std::string_view placeholder = "{displayName}";
    std::string out;
    for (auto at = text.find(placeholder); at != std::string_view::npos; at = text.find(placeholder)) {
        out.append(text.substr(0, at));
        out.append(build_settings::displayName);
        text.remove_prefix(at + placeholder.size());
    }
    out.append(text);
    return out;
}

platform::SystemError systemError(Id id, std::string_view detail)
{
    const Text& text = id.text();
    std::string description = filled(text.text);
    // Appended after the filling, so a placeholder within the detail stays as written.
    description.append(detail);
    return {std::string(text.domain), text.code, std::move(description)};
}

}  // namespace answer_texts
