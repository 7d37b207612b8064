// Numbers as the save stores and hashes them: a fixed count of bytes, least
// significant first, the same on every system and byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace save {

// Appends the `width` low bytes of `value`.
inline void append_number(std::string& bytes, std::uint64_t value, int width = 8) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The number of `width` bytes at `at`, which `bytes` must hold.
inline std::uint64_t number_at(std::string_view bytes, std::size_t at, int width = 8) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= std::uint64_t{static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)])}
                 << (8 * i);
    return value;
}

}  // namespace save
