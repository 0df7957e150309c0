// The tunnel state's one-pass reader against a reading of the whole document: whatever the file
// holds, the typed state is what the document's members give, the last of a member given twice
// counting and a member of the wrong kind read as its default.
#include <gtest/gtest.h>

#include <string>

#include "every_change.h"
#include "platform/json.h"
#include "platform/sim/state/tunnel_state.h"

namespace {

namespace json = platform::json;
using namespace std::string_literals;

// Checks sim::TunnelState::fromFile against a second reading made here: json::read parses the
// whole document, and tunnelOfDocument picks the members out of it through connectionOfDocument,
// integer and text. expectAsDocument compares the two results for one string of bytes; a table of
// chosen inputs and forEveryChange both feed it. The helpers give a default for a missing member
// as for one of the wrong kind, so a default changed in fromFile must change here too. The last
// test covers the optional identifier, which limits the connections that are read.
std::int64_t integer(const json::Value& object, const char* key, std::int64_t otherwise)
{
    auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : otherwise;
}

std::string text(const json::Value& object, const char* key)
{
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A value that is no object still gives a record, so "A":1 leaves connection A present with its
// initial values.
sim::ConnectionRecord connectionOfDocument(const json::Value& value)
{
    sim::ConnectionRecord record;
    if (!value.is_object()) return record;
    std::int64_t status = integer(value, "status", 1);
    // The range check comes before the cast: 9 and -1 leave the record's initial status. 2.0 is no
    // integer to the parser, so it has already become 1 above.
    if (status >= 0 && status <= 5) record.status = static_cast<sim::RawStatus>(status);
    record.startCalls = integer(value, "startCalls", 0);
    record.stopCalls = integer(value, "stopCalls", 0);
    if (auto options = value.find("lastStartOptions"); options != value.end() && options->is_object()) {
        // emplace runs before any entry is read, so an empty object gives a present but empty map,
        // distinct from no lastStartOptions at all.
        auto& recorded = record.lastStartOptions.emplace();
        for (const auto& [key, digest] : options->items()) {
            // Unlike a connection, an entry that is no object is left out. Of
            // {"x":1,"y":{"length":-1,"sha256":5}} only y is recorded, with length 0 and an empty
            // sha256.
            if (!digest.is_object()) continue;
            auto length = digest.find("length");
            recorded[key] = {length != digest.end() && length->is_number_unsigned() ? length->get<std::uint64_t>() : 0,
                             text(digest, "sha256")};
        }
    }
    // Elements that are no integers are skipped and the others keep their order. get<int> narrows
    // without a range check: with a 32-bit int, 4294967297 (2^32 + 1) becomes 1 and
    // 18446744073709551615 becomes -1.
    if (auto script = value.find("script"); script != value.end() && script->is_array())
        for (const auto& step : *script)
            if (step.is_number_integer()) record.script.push_back(step.get<int>());
    // Any object counts as an error, even with members missing: {"code":1} gives code 1 with an
    // empty domain and description, while null gives no error.
    if (auto error = value.find("disconnectError"); error != value.end() && error->is_object())
        record.disconnectError =
            platform::SystemError{text(*error, "domain"), integer(*error, "code", 0), text(*error, "description")};
    return record;
}

sim::TunnelState tunnelOfDocument(const std::string& bytes)
{
    sim::TunnelState state;
    json::Value value;
    try {
        value = json::read(bytes);
    } catch (const platform::SystemError&) {
        // Bytes that json::read rejects give the same state as an empty object, with nothing kept
        // from before the fault.
        return state;
    }
    if (!value.is_object()) return state;
    if (auto connections = value.find("connections"); connections != value.end() && connections->is_object())
        for (const auto& [identifier, record] : connections->items())
            state.connections[identifier] = connectionOfDocument(record);
    if (auto provider = value.find("provider"); provider != value.end() && provider->is_object()) {
        // startTime counts only beside an integer pid, wherever the two stand in the object.
        // {"pid":"1","startTime":5} sets neither, and {"startTime":5,"pid":7,"startTime":[1]}
        // gives pid 7 with startTime -1, since the last startTime is no integer.
        if (auto pid = provider->find("pid"); pid != provider->end() && pid->is_number_integer()) {
            state.provider.pid = pid->get<std::int64_t>();
            state.provider.startTime = integer(*provider, "startTime", -1);
        }
        // These members do not depend on pid and are read even when it is missing.
        state.provider.identifier = text(*provider, "identifier");
        state.provider.launch = integer(*provider, "launch", 0);
        if (auto stopping = provider->find("stopping"); stopping != provider->end() && stopping->is_boolean())
            state.provider.stopping = stopping->get<bool>();
    }
    return state;
}

// Holds every member the functions above look for, so that changes to it can reach each of them.
// The second connection, B, serves the test that reads only one.
const std::string tunnelFile =
    R"({"connections":{"A":{"disconnectError":{"code":-7,"description":"T","domain":"D"},)"
    R"("lastStartOptions":{"runtimeConfig":{"length":3,"sha256":"ab"}},"script":[-1,3],"startCalls":2,)"
    R"("status":5,"stopCalls":1},"B":{"status":3}},)"
    R"("provider":{"identifier":"A","launch":9,"pid":42,"startTime":99,"stopping":true}})";

void expectAsDocument(const std::string& bytes)
{
    SCOPED_TRACE(bytes);
    EXPECT_EQ(sim::TunnelState::fromFile(bytes), tunnelOfDocument(bytes));
}

TEST(TunnelStateFile, ReadsAsItsDocument)
{
    // The entries are std::string because one ends in a NUL byte, which the s suffix keeps. The
    // last one nests 600 arrays, where both readers must agree on whether such depth is accepted.
    const std::string cases[] = {
        tunnelFile,
        "",
        "{}",
        "[]",
        "5",
        R"({"connections":{"A":{"status":3}},"connections":{"B":{}}})",
        R"({"connections":{"A":{"status":3}},"connections":1})",
        R"({"connections":{"A":1,"B":[2],"C":{"status":9},"D":{"status":-1},"E":{"status":2.0}}})",
        R"({"connections":{"A":{"status":3},"A":{"startCalls":1}}})",
        R"({"connections":{"A":{"status":3,"status":"x","startCalls":[1],"stopCalls":{}}}})",
        R"({"connections":{"A":{"script":[1,"x",2.5,null,[3],{},18446744073709551615,-9223372036854775808,4294967297]}}})",
        R"({"connections":{"A":{"script":[1],"script":{}}}})",
        R"({"connections":{"A":{"lastStartOptions":{"x":1,"y":{"length":-1,"sha256":5},"z":{"length":2.0}}}}})",
        R"({"connections":{"A":{"lastStartOptions":{"x":{"length":1},"x":2}}}})",
        R"({"connections":{"A":{"lastStartOptions":{"x":{}},"lastStartOptions":[1]}}})",
        R"({"connections":{"A":{"disconnectError":{"code":18446744073709551615,"domain":1,"description":[]}}}})",
        R"({"connections":{"A":{"disconnectError":{"code":1},"disconnectError":null}}})",
        R"({"connections":{"A":{"disconnectError":{"code":{"a":1},"domain":"d","domain":{}}}}})",
        R"({"provider":{"pid":1},"provider":{"launch":2}})",
        R"({"provider":{"pid":"1","startTime":5}})",
        R"({"provider":{"pid":1,"pid":null,"startTime":5}})",
        R"({"provider":{"startTime":5,"pid":7,"startTime":[1]}})",
        R"({"provider":{"identifier":1,"launch":"x","stopping":1,"stopping":[true]}})",
        R"({"provider":5})",
        R"({"provider":{"pid":1},"provider":[1]})",
        // A container in place of a value, after the value.
        R"({"connections":{"A":{"startCalls":1,"startCalls":[1],"stopCalls":2,"stopCalls":{},"status":3,"status":[]}}})",
        R"({"connections":{"A":{"lastStartOptions":{"x":{"length":1,"length":[],"sha256":"a","sha256":{}}}}}})",
        R"({"connections":{"A":{"disconnectError":{"code":1,"code":[],"domain":"d","domain":{},"description":"t","description":[]}}}})",
        R"({"provider":{"pid":1,"startTime":3,"startTime":{},"identifier":"x","identifier":{},"launch":1,"launch":[],"stopping":true,"stopping":[]}})",
        R"({"provider":{"pid":1,"pid":[],"startTime":3}})",
        R"({"other":{"connections":{"A":{}}},"provider":{"identifier":"A","x":{"pid":3}}})",
        "{\"connections\":{\"A\":{\"status\":3}}}\0"s,
        "{\"connections\":{\"A\":{\"status\":3}}",
        "{\"connections\":" + std::string(600, '[') + std::string(600, ']') + "}",
    };
    for (const auto& bytes : cases) expectAsDocument(bytes);
}

TEST(TunnelStateFile, EveryChangeOfTheFileReadsAsItsDocument)
{
    // These characters can turn one token into another: the quote, digits, JSON's punctuation, the
    // first letters of true and null, and the minus sign. A 0 in place of the 4 in 42, for
    // example, gives 02, which is not a JSON number.
    const std::string replacements = "\"01[]{}:,tn-";
    forEveryChange(tunnelFile, replacements, expectAsDocument);
}

TEST(TunnelStateFile, ReadForOneConnectionLeavesTheOthersOut)
{
    const std::string identifier = "B";
    sim::TunnelState whole = sim::TunnelState::fromFile(tunnelFile);
    sim::TunnelState one = sim::TunnelState::fromFile(tunnelFile, &identifier);
    // Fatal, because at("B") below would throw on an empty map.
    ASSERT_EQ(one.connections.size(), 1u);
    EXPECT_EQ(one.connections.at("B"), whole.connections.at("B"));
    // The identifier narrows the connections only; the provider is read in full, though it names
    // A.
    EXPECT_EQ(one.provider, whole.provider);
    const std::string absent = "C";
    // An identifier the file lacks gives an empty map, not a default record under that name.
    EXPECT_TRUE(sim::TunnelState::fromFile(tunnelFile, &absent).connections.empty());
}

}  // namespace
