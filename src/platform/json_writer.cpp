#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/json_number_text.h"
#include "platform/json_string_text.h"
#include "platform/utf8.h"

namespace platform::json {

namespace {

// Why a scalar cannot be written, or null when it can.
const char* scalarProblem(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::string:
        return utf8::isValid(value.get_ref<const Value::string_t&>()) ? nullptr : "text that is not valid UTF-8";
    case Value::value_t::number_float: {
        const double number = value.get<double>();
        if (std::isnan(number)) {
            return "number that is not a number (NaN)";
        }
        return std::isinf(number) ? "number that is infinite" : nullptr;
    }
    case Value::value_t::binary:
        return "binary data";
    case Value::value_t::discarded:
        return "discarded value";
    default:
        return nullptr;
    }
}

void appendString(std::string& out, std::string_view text)
{
    out.push_back('"');
    string_text::appendEscaped(out, text);
    out.push_back('"');
}

void appendScalar(std::string& out, const Value& value)
{
    switch (value.type()) {
    case Value::value_t::null:
        out.append("null");
        break;
    case Value::value_t::boolean:
        out.append(value.get<bool>() ? "true" : "false");
        break;
    case Value::value_t::number_integer:
        number_text::appendInteger(out, value.get<Value::number_integer_t>());
        break;
    case Value::value_t::number_unsigned:
        number_text::appendInteger(out, value.get<Value::number_unsigned_t>());
        break;
    case Value::value_t::number_float:
        number_text::appendDouble(out, value.get<double>());
        break;
    case Value::value_t::string:
        appendString(out, value.get_ref<const Value::string_t&>());
        break;
    default:
        break;
    }
}

// The first walk: it checks every scalar and key, and adds up the length of the text, so that the
// second one writes into a buffer reserved once. A log of many megabytes is then never copied
// into a larger buffer, which would hold it twice at once.
class Measure {
public:
    const char* scalar(const Value& value)
    {
        if (value.is_string()) {
            auto escaped = string_text::escapedLength(value.get_ref<const Value::string_t&>());
            if (!escaped) return "text that is not valid UTF-8";
            length_ += *escaped + 2;
            return nullptr;
        }
        if (const char* problem = scalarProblem(value)) return problem;
        scratch_.clear();
        appendScalar(scratch_, value);
        length_ += scratch_.size();
        return nullptr;
    }
    const char* key(const std::string& key)
    {
        auto escaped = string_text::escapedLength(key);
        if (!escaped) return "object key that is not valid UTF-8";
        length_ += *escaped + 3;
        return nullptr;
    }
    void punctuation(char) { ++length_; }

    std::size_t length() const { return length_; }

private:
    std::size_t length_ = 0;
    std::string scratch_;
};

// The second walk, over a value the first one found writable.
class Emit {
public:
    explicit Emit(std::string& out) : out_(out) {}

    const char* scalar(const Value& value)
    {
        appendScalar(out_, value);
        return nullptr;
    }
    const char* key(const std::string& key)
    {
        appendString(out_, key);
        out_.push_back(':');
        return nullptr;
    }
    void punctuation(char c) { out_.push_back(c); }

private:
    std::string& out_;
};

// One open container of the walk below. The walk keeps its own stack, so a value built in code
// may be nested to any depth without exhausting the call stack.
struct Frame {
    const Value* container;
    Value::array_t::const_iterator item;
    Object::const_iterator member;
    bool first = true;
};

// Visits the whole value in the order of its text. Returns the first problem the pass finds.
template <class Pass>
const char* walk(const Value& root, Pass& pass)
{
    std::vector<Frame> frames;
    const Value* next = &root;
    for (;;) {
        if (next != nullptr) {
            if (next->is_array() || next->is_object()) {
                Frame frame{next, {}, {}};
                if (next->is_array()) {
                    frame.item = next->get_ref<const Value::array_t&>().begin();
                } else {
                    frame.member = next->get_ref<const Object&>().begin();
                }
                pass.punctuation(next->is_array() ? '[' : '{');
                frames.push_back(frame);
            } else if (const char* problem = pass.scalar(*next)) {
                return problem;
            }
            next = nullptr;
        }
        if (frames.empty()) {
            return nullptr;
        }
        Frame& frame = frames.back();
        const bool isArray = frame.container->is_array();
        const bool done = isArray ? frame.item == frame.container->get_ref<const Value::array_t&>().end()
                                  : frame.member == frame.container->get_ref<const Object&>().end();
        if (done) {
            pass.punctuation(isArray ? ']' : '}');
            frames.pop_back();
            continue;
        }
        if (!frame.first) {
            pass.punctuation(',');
        }
        frame.first = false;
        if (isArray) {
            next = &*frame.item++;
            continue;
        }
        const auto& [key, value] = *frame.member++;
        if (const char* problem = pass.key(key)) {
            return problem;
        }
        next = &value;
    }
}

std::string writeWith(const Value& value, std::string_view end)
{
    Measure measure;
    if (const char* problem = walk(value, measure)) {
        throw SystemError{errorDomain, writeErrorCode, std::string("Invalid value in JSON write: ") + problem};
    }
    std::string out;
    out.reserve(measure.length() + end.size());
    Emit emit(out);
    walk(value, emit);
    out.append(end);
    return out;
}

}  // namespace

std::string write(const Value& value) { return writeWith(value, {}); }

std::string writeLine(const Value& value) { return writeWith(value, "\n"); }

bool isWritable(const Value& value)
{
    Measure measure;
    return walk(value, measure) == nullptr;
}

}  // namespace platform::json
