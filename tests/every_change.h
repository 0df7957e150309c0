#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What a reader of damaged files meets: every cut of the text, and each byte changed to each of
// the replacements or removed; with `alsoInserted`, each replacement inserted before each byte too.
template <class Check>
void forEveryChange(const std::string& text, std::string_view replacements, Check check, bool alsoInserted = false)
{
    for (std::size_t length = 0; length <= text.size(); ++length) check(text.substr(0, length));
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (char replacement : replacements) {
            std::string changed = text;
            changed[at] = replacement;
            check(changed);
            if (alsoInserted) {
                changed.insert(at, 1, replacement);
                check(changed);
            }
        }
        std::string removed = text;
        removed.erase(at, 1);
        check(removed);
    }
}
