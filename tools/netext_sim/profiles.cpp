#include <algorithm>
#include <map>

#include "command.h"
#include "platform/process.h"

namespace netext_sim {

namespace {

constexpr int deepestEntry = json::maximumDepth - sim::Preferences::levelsAboveEntries;

// Levels of containers, the value's own included. The reader has bounded the recursion already.
int nesting(const json::Value& value)
{
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& item : value) deepest = std::max(deepest, nesting(item));
    return deepest + 1;
}

json::Value written(const std::vector<sim::SavedConfiguration>& list)
{
    json::Value entries = json::Value::array();
    for (const auto& configuration : list) entries.push_back(configuration.write());
    return entries;
}

json::Value show()
{
    sim::Root root = sim::ensuredRoot();
    auto stored = sim::readPreferences(root);
    if (!stored) throw unreadableStore(root);
    return written(stored->configurations);
}

json::Value set()
{
    // Read and checked before the lock is taken: a writer that is slow to close its end must not
    // hold up every bridge.
    std::string input;
    try {
        input = platform::process::readStandardInputToEnd();
    } catch (const platform::SystemError& error) {
        throw Failure{"cannot read standard input: " + error.description};
    }
    json::Value list;
    try {
        // The store would keep only one of two members of a name, so it could not give back the entry.
        list = json::readRefusingDuplicateKeys(input);
    } catch (const platform::SystemError& error) {
        throw BadCall{"standard input: " + error.description};
    }
    if (!list.is_array()) throw BadCall{"standard input must be a JSON array of configurations"};
    std::map<std::string, size_t> identifiers;
    size_t number = 0;
    for (auto& entry : list) {
        std::string which = "entry " + std::to_string(++number) + ": ";
        if (entry.is_object() && !entry.contains("identifier")) entry["identifier"] = sim::newIdentifier();
        if (auto problem = sim::configurationProblem(entry)) throw BadCall{which + *problem};
        if (nesting(entry) > deepestEntry)
            throw BadCall{which + "nested more than " + std::to_string(deepestEntry) +
                          " levels deep, more than the store can read back"};
        // Saves and connections find a configuration by its identifier, so it must be unique.
        const std::string& identifier = entry["identifier"].get_ref<const std::string&>();
        // Named by place only: an error text carries nothing of the input.
        if (auto [first, added] = identifiers.emplace(identifier, number); !added)
            throw BadCall{which + "\"identifier\" is the same as in entry " + std::to_string(first->second)};
    }
    // Through the store's own reader, so that what is stored is what the store reads back.
    auto read = sim::Preferences::read(json::write(json::Value{{"configurations", list}}));
    if (!read) throw BadCall{"standard input is not a list of configurations the store can hold"};
    inTransaction([&](sim::State& state) { state.storeConfigurations(std::move(read->configurations)); });
    return list;
}

}  // namespace

json::Value profiles(Arguments arguments)
{
    if (arguments.empty()) return show();
    if (arguments[0] != "set") throw BadCall{"unknown profiles command: " + arguments[0]};
    arguments.expectCount(1, "profiles set");
    return set();
}

}  // namespace netext_sim
