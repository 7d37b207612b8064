#include "platform/command_line.h"

namespace command_line {

namespace {

bool separates(char16_t c) { return c >= 1 && c <= 32; }

// Where the next argument starts at or after `i`: past separators, and
// past empty quoted pairs at the start of an argument.
std::size_t next_argument(std::u16string_view line, std::size_t i) {
    const std::size_t n = line.size();
    for (;;) {
        while (i < n && separates(line[i])) ++i;
        if (i + 1 < n && line[i] == u'"' && line[i + 1] == u'"') {
            i += 2;
            continue;
        }
        return i;
    }
}

// The argument that starts at `i`, quoted stretches joined with unquoted
// ones; `i` ends where it does.
std::u16string argument_at(std::u16string_view line, std::size_t& i) {
    const std::size_t n = line.size();
    const auto inside = [&] { return i < n && line[i] != u'\0'; };
    std::u16string argument;
    while (inside() && !separates(line[i])) {
        if (line[i] != u'"') {
            argument.push_back(line[i++]);
            continue;
        }
        ++i;
        while (inside() && line[i] != u'"') argument.push_back(line[i++]);
        if (i < n && line[i] == u'"') ++i;
    }
    return argument;
}

}  // namespace

std::vector<std::u16string> split(std::u16string_view line) {
    std::vector<std::u16string> arguments;
    for (std::size_t i = next_argument(line, 0); i < line.size() && line[i] != u'\0';
         i = next_argument(line, i))
        arguments.push_back(argument_at(line, i));
    return arguments;
}

}  // namespace command_line
