// The save's own names beside a target (see own_names.h).
#include "save/own_names.h"

#include <cstdint>

#include "io/fingerprint.h"
#include "platform/paths.h"
#include "platform/temp_names.h"
#include "save/little_endian.h"

namespace save {

OwnNames OwnNames::beside(const std::string& name) { return {name, name}; }

OwnNames OwnNames::away(const std::string& folder, const std::string& name) {
    return {name, platform::full_path(folder + name)};
}

std::string OwnNames::nth(int nth, std::string_view suffix) const {
    std::string identity = "Quorvel own name";
    append_number(identity, static_cast<std::uint64_t>(nth));
    identity.append(key_);
    return platform::temp_name(name_, platform::temp_tag(io::fingerprint(identity)), suffix);
}

}  // namespace save
