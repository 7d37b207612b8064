// The names the save gives its own files beside a target, the same on every
// system: "<name>.Quorvel-<tag><suffix>", where the tag is six letters and
// digits that no other run is likely to pick and the suffix tells what the
// file is. A temp file is ".part" until it is whole, then ".tmp" (new
// content) or ".bak" (the backup of a rewrite in place); ".old" is the file
// that a replacement moved away. A later run tells a stray of a run that
// is gone (see Stray in files.h) by the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

inline constexpr std::string_view kTempInfix = ".Quorvel-";
inline constexpr std::size_t kTagLength = 6;
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kContentSuffix = ".tmp";
inline constexpr std::string_view kBackupSuffix = ".bak";
inline constexpr std::string_view kReplacedSuffix = ".old";

// How a folder tells names apart: byte for byte (POSIX), or ignoring the
// case of letters (Windows).
enum class NameCase { exact, ignored };

// The suffix a temp file takes once it is whole: ".tmp" or ".bak".
std::string_view final_suffix(TempKind kind);

// Six letters and digits made from `bits`: digits and small letters where
// names ignore case, so that two different tags never name one file; small
// and capital letters where names keep case.
std::string temp_tag(std::uint64_t bits, NameCase names);

// "<name>.Quorvel-<tag><suffix>".
std::string temp_name(std::string_view name, std::string_view tag, std::string_view suffix);

// What follows a target's name in the name of a file of the save's own
// naming: the infix, six ASCII letters or digits of either case (whichever
// system made the file), and one of the four suffixes. Gives that suffix
// (one of the constants above), or empty where `rest` is no such thing.
// With NameCase::ignored the infix and the suffix compare ignoring the case
// of their letters.
std::string_view own_suffix_after_name(std::string_view rest, NameCase names);

// The same for a whole entry of the target's folder: `name` itself first
// (byte for byte, or ignoring the case of ASCII letters), then the rest.
std::string_view own_suffix(std::string_view entry, std::string_view name, NameCase names);

}  // namespace platform
