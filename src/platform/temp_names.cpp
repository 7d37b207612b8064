// The save's own names beside a target (see temp_names.h).
#include "platform/temp_names.h"

namespace platform {

std::string_view final_suffix(TempKind kind) {
    return kind == TempKind::content ? kContentSuffix : kBackupSuffix;
}

std::string temp_tag(std::uint64_t bits) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag;
    // The lowest base-36 digit comes first and zeros fill the rest: 37 gives "110000". Values that
    // differ by a multiple of 36^6 share a tag.
    for (std::size_t i = 0; i < kTagLength; ++i) {
        tag.push_back(kDigits[bits % 36]);
        bits /= 36;
    }
    return tag;
}

std::string temp_name(std::string_view name, std::string_view tag, std::string_view suffix) {
    // A shorter name stays whole; a longer one gives 200 + 9 + 6 + 5 = 220 bytes with a
    // six-character tag and ".part".
    name = name.substr(0, kKeptNameLength);
    std::string result;
    result.reserve(name.size() + kTempInfix.size() + tag.size() + suffix.size());
    result.append(name).append(kTempInfix).append(tag).append(suffix);
    return result;
}

}  // namespace platform
