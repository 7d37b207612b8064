// The anchor comparison's rule that both systems share: only strings of one
// length are equal. The comparison itself is each system's (per_system.h).
#include "platform/code_page.h"

#include "platform/per_system.h"

namespace platform {

bool same_text_ignoring_case(std::u16string_view a, std::u16string_view b) {
    // Even where the system's own comparison would ignore a character.
    if (a.size() != b.size()) return false;
    return per_system::same_length_text_ignoring_case(a, b);
}

}  // namespace platform
