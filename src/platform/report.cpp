// What an error's text is on both systems: none for no error, and the
// system's text without what follows its last word. Which text the system
// has for an error is each system's (per_system.h).
#include "platform/report.h"

#include "platform/error_text_trim.h"
#include "platform/per_system.h"

namespace platform {

std::string error_text(std::error_code code) {
    if (!code) return {};
    return trimmed_error_text(per_system::error_text(code));
}

}  // namespace platform
