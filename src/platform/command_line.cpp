#include "platform/command_line.h"

namespace command_line {

namespace {

bool separates(char16_t c) { return c >= 1 && c <= 32; }

}  // namespace

std::vector<std::u16string> split(std::u16string_view line) {
    std::vector<std::u16string> arguments;
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (;;) {
        // Separators, and empty quoted pairs at the start of an argument.
        for (;;) {
            while (i < n && separates(line[i])) ++i;
            if (i + 1 < n && line[i] == u'"' && line[i + 1] == u'"') {
                i += 2;
                continue;
            }
            break;
        }
        if (i >= n || line[i] == u'\0') break;

        std::u16string argument;
        while (i < n && line[i] != u'\0' && !separates(line[i])) {
            if (line[i] == u'"') {
                ++i;
                while (i < n && line[i] != u'"' && line[i] != u'\0') argument.push_back(line[i++]);
                if (i < n && line[i] == u'"') ++i;
            } else {
                argument.push_back(line[i++]);
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace command_line
