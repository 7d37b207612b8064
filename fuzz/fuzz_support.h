// What the fuzz targets share: bytes as a line list's input, a sink that
// keeps what is written, and a check that stops the run with a message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "list/failures.h"
#include "list/line_list.h"
#include "../tests/string_sink.h"

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace fuzz {

inline platform::Bytes bytes_of(const std::uint8_t* data, std::size_t size) {
    platform::Bytes bytes = platform::allocate_bytes(size);
    if (size) std::memcpy(bytes.data.get(), data, size);
    return bytes;
}

using test_support::StringSink;

inline std::vector<std::u16string> lines_of(TStringList& list) {
    std::vector<std::u16string> lines;
    for (int i = 0; i < list.GetCount(); ++i) lines.push_back(list.Get(i));
    return lines;
}

// Loads `bytes` into `list`; false when they don't decode (the one failure
// that arbitrary bytes may give).
inline bool load(TStringList& list, const std::uint8_t* data, std::size_t size) {
    try {
        list.Load(bytes_of(data, size));
        return true;
    } catch (const EEncodingError&) {
        return false;
    }
}

inline std::string saved(const TStringList& list) {
    StringSink sink;
    FUZZ_CHECK(!list.WriteTo(sink));
    return sink.out;
}

}  // namespace fuzz
