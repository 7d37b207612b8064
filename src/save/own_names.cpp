// The save's own names beside a target (see own_names.h).
#include "save/own_names.h"

#include <cstdint>

#include "io/fingerprint.h"
#include "platform/temp_names.h"
#include "save/little_endian.h"

namespace save {

std::string own_name(const platform::Folder& folder, std::string_view name, int nth,
                     std::string_view suffix) {
    std::string identity = "Quorvel own name";
    append_number(identity, folder.inode);
    append_number(identity, static_cast<std::uint64_t>(nth));
    identity.append(name);
    return platform::temp_name(name, platform::temp_tag(io::fingerprint(identity)), suffix);
}

}  // namespace save
