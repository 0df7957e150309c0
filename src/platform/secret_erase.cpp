/*
 * Overwrites secrets in place before their memory is given back. The JSON overload walks
 * containers recursively and hands each string to the string overload.
 */
#include "platform/secret_erase.h"

#include <cstring>

namespace platform::secret {

namespace {

// A plain memset of memory that is freed next may be dropped by the compiler.
void overwrite(void* bytes, std::size_t size)
{
#ifdef __APPLE__
    memset_s(bytes, size, 0, size);
#else
    ::explicit_bzero(bytes, size);
#endif
}

}  // namespace

void erase(std::string& bytes)
{
    // Growing to the capacity does not reallocate, and it brings the spare bytes, where a longer
    // earlier text may remain, within size().
    bytes.resize(bytes.capacity());
    overwrite(bytes.data(), bytes.size());
    bytes.clear();
}

void erase(json::Value& value)
{
    if (value.is_string()) {
        erase(value.get_ref<std::string&>());
    } else if (value.is_object() || value.is_array()) {
        for (auto& member : value) erase(member);
    } else if (value.is_number_integer()) {
        overwrite(&value.get_ref<json::Value::number_integer_t&>(), sizeof(json::Value::number_integer_t));
    } else if (value.is_number_float()) {
        overwrite(&value.get_ref<json::Value::number_float_t&>(), sizeof(json::Value::number_float_t));
    }
    // Must come last: the assignment releases the storage overwritten above.
    value = nullptr;
}

}  // namespace platform::secret
