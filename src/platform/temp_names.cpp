// The save's own names beside a target (see temp_names.h).
#include "platform/temp_names.h"

namespace platform {

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b, NameCase names) {
    if (a.size() != b.size()) return false;
    if (names == NameCase::exact) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

bool is_tag_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string_view final_suffix(TempKind kind) {
    return kind == TempKind::content ? kContentSuffix : kBackupSuffix;
}

std::string temp_tag(std::uint64_t bits, NameCase names) {
    static constexpr char kDigits[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::uint64_t base = names == NameCase::exact ? 62 : 36;
    std::string tag;
    for (std::size_t i = 0; i < kTagLength; ++i) {
        tag.push_back(kDigits[bits % base]);
        bits /= base;
    }
    return tag;
}

std::string temp_name(std::string_view name, std::string_view tag, std::string_view suffix) {
    std::string result;
    result.reserve(name.size() + kTempInfix.size() + tag.size() + suffix.size());
    result.append(name).append(kTempInfix).append(tag).append(suffix);
    return result;
}

std::string_view own_suffix_after_name(std::string_view rest, NameCase names) {
    if (rest.size() < kTempInfix.size() + kTagLength ||
        !same_name(rest.substr(0, kTempInfix.size()), kTempInfix, names))
        return {};
    const std::string_view tag = rest.substr(kTempInfix.size(), kTagLength);
    for (const char c : tag)
        if (!is_tag_character(c)) return {};
    const std::string_view suffix = rest.substr(kTempInfix.size() + kTagLength);
    for (const std::string_view known :
         {kContentSuffix, kBackupSuffix, kPartSuffix, kReplacedSuffix})
        if (same_name(suffix, known, names)) return known;
    return {};
}

std::string_view own_suffix(std::string_view entry, std::string_view name, NameCase names) {
    if (entry.size() < name.size() || !same_name(entry.substr(0, name.size()), name, names))
        return {};
    return own_suffix_after_name(entry.substr(name.size()), names);
}

}  // namespace platform
