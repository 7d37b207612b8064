// The names the save gives its own files beside a target, the same on every
// system: "<name>.Quorvel-<tag><suffix>", where the name is the target's,
// cut to its first kKeptNameLength bytes so that the whole stays within the
// usual 255-byte limit of a file name, the tag is six digits and small
// letters, and the suffix tells what the file is. A temp file is ".part"
// until it is whole, then ".tmp" (new content) or ".bak" (the backup of a
// rewrite in place); ".old" is the file that a replacement moved away.
// Which tags a target's files take is the save's to decide (see
// save/own_names.h): here is only how a name is spelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

inline constexpr std::string_view kTempInfix = ".Quorvel-";
inline constexpr std::size_t kTagLength = 6;
inline constexpr std::size_t kKeptNameLength = 200;
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kContentSuffix = ".tmp";
inline constexpr std::string_view kBackupSuffix = ".bak";
inline constexpr std::string_view kReplacedSuffix = ".old";

// The suffix a temp file takes once it is whole: ".tmp" or ".bak".
std::string_view final_suffix(TempKind kind);

// Six digits and small letters made from `bits`: no two tags differ in the
// case of a letter alone, so that two tags never name one file where names
// ignore case (Windows).
std::string temp_tag(std::uint64_t bits);

// "<name>.Quorvel-<tag><suffix>", `name` cut to kKeptNameLength bytes.
std::string temp_name(std::string_view name, std::string_view tag, std::string_view suffix);

}  // namespace platform
