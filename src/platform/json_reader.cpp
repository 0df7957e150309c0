#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/json_read_failure.h"
#include "platform/json_scan.h"

namespace platform::json {

namespace {

// Builds the document as the parser reports it. Refusing a container beyond maximumDepth stops the
// parser before it reads any further, so input depth never turns into stack or heap depth.
class DocumentBuilder {
public:
    enum class Refusal { none, syntax, scalarTop, tooDeep, duplicateKey };

    // With a list of keys, a top-level object keeps only those members; with dropArrayItems, a
    // top-level array keeps no items. What is dropped is still checked, but never built.
    DocumentBuilder(std::string_view bytes, const std::vector<std::string_view>* keep, bool dropArrayItems,
                    bool refuseDuplicateKeys, int depthLimit)
        : bytes_(bytes), keep_(keep), dropArrayItems_(dropArrayItems), refuseDuplicateKeys_(refuseDuplicateKeys),
          depthLimit_(static_cast<std::size_t>(depthLimit))
    {
    }

    bool null() { return place(Value(nullptr)); }
    bool boolean(bool value) { return place(Value(value)); }
    bool number_integer(Value::number_integer_t value) { return place(Value(value)); }
    bool number_unsigned(Value::number_unsigned_t value) { return place(Value(value)); }
    bool number_float(Value::number_float_t value, const Value::string_t&) { return place(Value(value)); }
    bool string(Value::string_t& value) { return place(Value(std::move(value))); }
    bool binary(Value::binary_t&) { return refuse(Refusal::syntax); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Value::string_t& key)
    {
        if (skipFrom_ != 0) return true;
        if (keep_ && depth_ == 1 && std::find(keep_->begin(), keep_->end(), key) == keep_->end()) {
            skipNext_ = true;
            return true;
        }
        Object& members = open_.back()->get_ref<Object&>();
        if (refuseDuplicateKeys_ && members.count(key) != 0) return refuse(Refusal::duplicateKey);
        slot_ = &members[std::move(key)];
        return true;
    }

    // The failing token is never looked at: it may be a secret.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error)
    {
        failure_ = read_failure::describe(bytes_, position, error, depth_ == 0);
        return refuse(Refusal::syntax);
    }

    Value& root() { return root_; }
    Refusal refusal() const { return refusal_; }
    // Where the refusal happened, for a top-level array: the item being read, counted from 1.
    std::size_t topLevelItem() const { return root_.is_array() && depth_ > 1 ? root_.size() : 0; }
    const std::string& failure() const { return failure_; }

private:
    bool refuse(Refusal why)
    {
        refusal_ = why;
        return false;
    }

    // Whether the value that starts now is dropped instead of built.
    bool skipsNextValue()
    {
        if (skipFrom_ != 0) return true;
        if (std::exchange(skipNext_, false)) return true;
        return dropArrayItems_ && depth_ == 1 && open_.back()->is_array();
    }

    Value* insert(Value&& value)
    {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Value* container = open_.back();
        if (container->is_array()) {
            auto& items = container->get_ref<Value::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool place(Value&& value)
    {
        if (depth_ == 0) {
            return refuse(Refusal::scalarTop);
        }
        if (!skipsNextValue()) insert(std::move(value));
        return true;
    }

    bool open(Value&& container)
    {
        if (depth_ >= depthLimit_) {
            return refuse(Refusal::tooDeep);
        }
        bool skip = depth_ > 0 && skipsNextValue();
        ++depth_;
        if (skip) {
            if (skipFrom_ == 0) skipFrom_ = depth_;
        } else {
            open_.push_back(insert(std::move(container)));
        }
        return true;
    }

    bool close()
    {
        if (skipFrom_ == 0) {
            open_.pop_back();
        } else if (skipFrom_ == depth_) {
            skipFrom_ = 0;
        }
        --depth_;
        return true;
    }

    std::string_view bytes_;
    const std::vector<std::string_view>* keep_;
    bool dropArrayItems_;
    bool refuseDuplicateKeys_;
    std::size_t depthLimit_;
    Value root_;
    std::vector<Value*> open_;
    std::size_t depth_ = 0;
    std::size_t skipFrom_ = 0;  // the depth of the outermost container being dropped, or 0
    bool skipNext_ = false;
    Value* slot_ = nullptr;
    Refusal refusal_ = Refusal::none;
    std::string failure_;
};

Value readDocument(std::string_view bytes, const std::vector<std::string_view>* keep, bool dropArrayItems,
                   bool refuseDuplicateKeys = false, int depthLimit = maximumDepth)
{
    depthLimit = std::clamp(depthLimit, 1, maximumDepth);
    {
        DocumentBuilder scanned(bytes, keep, dropArrayItems, refuseDuplicateKeys, depthLimit);
        if (scan(bytes, scanned)) return std::move(scanned.root());
    }
    // Refused: read again by the parser whose verdicts the failure texts are made from.
    DocumentBuilder builder(bytes, keep, dropArrayItems, refuseDuplicateKeys, depthLimit);
    if (nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
        // The lexer takes a NUL byte for the end of the input; whatever follows one would be dropped unread.
        if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
            read_failure::fail("JSON text is not valid at " + read_failure::position(bytes, nul + 1) +
                               ": unexpected NUL byte after the top-level value");
        }
        return std::move(builder.root());
    }
    switch (builder.refusal()) {
    case DocumentBuilder::Refusal::scalarTop:
        read_failure::fail("JSON text does not start with an array or object at " + read_failure::firstValue(bytes));
    case DocumentBuilder::Refusal::tooDeep:
        read_failure::fail(read_failure::tooDeep(bytes, depthLimit));
    case DocumentBuilder::Refusal::duplicateKey:
        // The key itself is input and may be a secret, so only where it is.
        if (std::size_t item = builder.topLevelItem())
            read_failure::fail("JSON text has an object with the same key twice, in item " + std::to_string(item) +
                               " of the top-level array");
        read_failure::fail("JSON text has an object with the same key twice");
    case DocumentBuilder::Refusal::syntax:
    case DocumentBuilder::Refusal::none:
        break;
    }
    read_failure::fail(builder.failure().empty() ? "JSON text is not valid" : builder.failure());
}

}  // namespace

Value read(std::string_view bytes) { return readDocument(bytes, nullptr, false); }

std::optional<Object> readTopLevelObject(std::string_view bytes, int depthLimit)
{
    Value document = readDocument(bytes, nullptr, true, false, depthLimit);
    if (!document.is_object()) return std::nullopt;
    return std::move(document.get_ref<Object&>());
}

Value readRefusingDuplicateKeys(std::string_view bytes) { return readDocument(bytes, nullptr, false, true); }

Value readKeeping(std::string_view bytes, const std::vector<std::string_view>& keys)
{
    return readDocument(bytes, &keys, true);
}

}  // namespace platform::json
