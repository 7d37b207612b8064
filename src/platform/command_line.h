// Splitting a Windows command line into arguments.
//
// Quorvel's rule, which differs from the C run-time's: runs of characters 1
// to 32 separate arguments; a double quote starts a stretch that runs to the
// next double quote (or the end of the line) and may hold spaces; the quotes
// are removed and stretches that touch form one argument; there is no escape
// character; pairs of double quotes at the start of an argument are skipped,
// so an empty quoted pair is no argument at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace command_line {

// All arguments of `line`, the program name first.
std::vector<std::u16string> split(std::u16string_view line);

}  // namespace command_line
