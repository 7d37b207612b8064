// The small parts in which the two systems differ beneath a decision that
// this folder writes once for both (in paths.cpp, code_page.cpp and
// report.cpp): each system's files define them. This folder's alone;
// nothing outside src/platform/ includes it (a layer_check test holds that).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace platform::per_system {

// The characters that end the folder part of a path: "/" on POSIX; "\" and
// the ":" of a drive on Windows.
std::string_view path_separators();

// The anchor comparison for two strings of one length, letter case ignored,
// as the system makes it (see code_page.h).
bool same_length_text_ignoring_case(std::u16string_view a, std::u16string_view b);

// The system's own text for an error that is one, as it gives it (possibly
// ending in a full stop or a line break); empty where it has none.
std::string error_text(std::error_code code);

}  // namespace platform::per_system
