#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/json_number_text.h"
#include "platform/utf8.h"

namespace platform::json {

namespace {

// Escape for each byte: 0 none, 1 the short form after a backslash, 2 \u00xx.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[static_cast<std::size_t>(c)] = 2;
    }
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

void appendString(std::string& out, std::string_view text)
{
    out.push_back('"');
    std::size_t plainFrom = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const char escape = escapes[byte];
        if (escape == 0) {
            continue;
        }
        out.append(text.substr(plainFrom, at - plainFrom));
        out.push_back('\\');
        if (escape == 2) {
            constexpr const char* hex = "0123456789abcdef";
            out.append("u00");
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        } else {
            out.push_back(escape);
        }
        plainFrom = at + 1;
    }
    out.append(text.substr(plainFrom));
    out.push_back('"');
}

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

// One open container of the walk below. The walk keeps its own stack, so a value built in code
// may be nested to any depth without exhausting the call stack.
struct Frame {
    const Value* container;
    Value::array_t::const_iterator item;
    Object::const_iterator member;
    bool first = true;
};

// Visits the whole value, writing it to `out` unless that is null. Returns the first problem.
const char* walk(const Value& root, std::string* out)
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
                if (out != nullptr) {
                    out->push_back(next->is_array() ? '[' : '{');
                }
                frames.push_back(frame);
            } else if (const char* problem = scalarProblem(*next)) {
                return problem;
            } else if (out != nullptr) {
                appendScalar(*out, *next);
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
            if (out != nullptr) {
                out->push_back(isArray ? ']' : '}');
            }
            frames.pop_back();
            continue;
        }
        if (out != nullptr && !frame.first) {
            out->push_back(',');
        }
        frame.first = false;
        if (isArray) {
            next = &*frame.item++;
            continue;
        }
        const auto& [key, value] = *frame.member++;
        if (!utf8::isValid(key)) {
            return "object key that is not valid UTF-8";
        }
        if (out != nullptr) {
            appendString(*out, key);
            out->push_back(':');
        }
        next = &value;
    }
}

}  // namespace

std::string write(const Value& value)
{
    std::string out;
    if (const char* problem = walk(value, &out)) {
        throw SystemError{errorDomain, writeErrorCode, std::string("Invalid value in JSON write: ") + problem};
    }
    return out;
}

bool isWritable(const Value& value) { return walk(value, nullptr) == nullptr; }

}  // namespace platform::json
