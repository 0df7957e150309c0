#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The piece, that many times: deep nesting and long texts for the reader's and writer's tests.
inline std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
}
