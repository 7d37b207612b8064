// A byte sink that keeps what is written to it, for a test (or a fuzz
// target) to compare: the bytes a save or a stream would write to a file.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include "io/byte_io.h"

namespace test_support {

class StringSink final : public io::ByteSink {
public:
    std::error_code write(const char* data, std::size_t size) override {
        out.append(data, size);
        return {};
    }
    std::string out;  // everything written, in order
};

}  // namespace test_support
