#pragma once

#include <optional>
#include <string_view>

// Entries and revisions of the store in the form its writer gives them (no space, members in
// byte order, each once, texts without escapes), read straight from the text: in a store of many
// configurations, reading each one as events costs most of a load. Anything else is for the
// reader of events to read; these never refuse a text, they only decline it.
namespace sim::writer_form {

// What a checking reader takes of an entry.
struct Entry {
    const char* end = nullptr;  // past its closing brace
    std::string_view identifier;
    std::optional<bool> enabled;
    std::optional<bool> onDemandEnabled;
    bool hasProtocol = false;
    std::string_view protocolClass;
    std::optional<std::string_view> providerBundleIdentifier;
};

// The entry object that begins at `at`, when it is in the writer's form, models every member it
// has, and holds a protocol only with a class, a provider bundle and a server address.
std::optional<Entry> entryAt(const char* at, const char* end);

// Past the revisions object that begins at `at`, when each of its values is an integer of at most
// 18 digits; else null.
const char* revisionsEnd(const char* at, const char* end);

}  // namespace sim::writer_form
