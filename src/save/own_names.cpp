// The save's own names for a target (see own_names.h).
#include "save/own_names.h"

#include <cstdint>

#include "io/fingerprint.h"
#include "platform/paths.h"
#include "save/little_endian.h"

namespace save {

OwnNames OwnNames::beside(const std::string& name) { return {name, name}; }

OwnNames OwnNames::away(const std::string& folder, const std::string& name) {
    return {name, platform::full_path(folder + name)};
}

std::string OwnNames::nth(int nth, std::string_view suffix) const {
    // The names must come out the same in every run: a change to this text, the number's width or
    // the order would hide files an earlier run left.
    std::string identity = "Quorvel own name";
    append_number(identity, static_cast<std::uint64_t>(nth));
    identity.append(key_);
    return temp_name(name_, temp_tag(io::fingerprint(identity)), suffix);
}

std::array<std::string, kOwnNames> OwnNames::all(std::string_view suffix) const {
    std::array<std::string, kOwnNames> names;
    for (int nth = 0; nth < kOwnNames; ++nth)
        names[static_cast<std::size_t>(nth)] = this->nth(nth, suffix);
    return names;
}

std::string_view final_suffix(platform::TempKind kind) {
    return kind == platform::TempKind::content ? kContentSuffix : kBackupSuffix;
}

std::string temp_tag(std::uint64_t bits) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag;
    for (std::size_t i = 0; i < kTagLength; ++i) {
        // Base 36, lowest digit first, padded with zeros: 37 gives "110000". Only `bits` modulo
        // 36^6 counts, so different values can share a tag.
        tag.push_back(kDigits[bits % 36]);
        bits /= 36;
    }
    return tag;
}

std::string temp_name(std::string_view name, std::string_view tag, std::string_view suffix) {
    // A shorter name stays whole. The longest result is 200 + 9 + 6 + 5 = 220 bytes, with ".part".
    // Names alike in their first 200 bytes are told apart by the tag alone, whose key is not cut.
    name = name.substr(0, kKeptNameLength);
    std::string result;
    result.reserve(name.size() + kTempInfix.size() + tag.size() + suffix.size());
    result.append(name).append(kTempInfix).append(tag).append(suffix);
    return result;
}

}  // namespace save
