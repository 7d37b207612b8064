// What both systems do to the text the system gives for an error, before
// error_text (report.h) hands it on.
#pragma once

#include <string>

namespace platform {

// The text without what follows its last word: spaces, line breaks and
// other control characters, and full stops. The bytes of a character
// beyond ASCII (in UTF-8) are never taken.
inline std::string trimmed_error_text(std::string text) {
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.'))
        text.pop_back();
    return text;
}

}  // namespace platform
