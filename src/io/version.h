// The version of a file: which file it is, its size, times and record (the
// system's FileInfo), and the hash of its bytes. The load takes it as it
// reads a file; the save checks against it that nobody changed the file
// meanwhile.
//
// And the reads that take it or rely on it: a read of a file's version
// (opened, fingerprinted as it is read, and checked after the read to be
// the version it was opened in), and a file opened again to read the
// version an earlier read took. Both report through results: what a
// failure means is their caller's to say.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "io/byte_io.h"
#include "platform/files.h"

namespace io {

struct Version {
    platform::FileInfo file;
    std::uint64_t fingerprint = 0;
};

// A read of one version of a file: open() opens it, source() reads its
// bytes (in any order, fingerprinted in file order), and finish() tells the
// version that was read, which is the one the file was in when it was
// opened, unless another process changed it meanwhile.
class VersionRead {
public:
    explicit VersionRead(platform::FileSystem& fs) : fs_(fs), file_(fs, {}) {}
    VersionRead(const VersionRead&) = delete;
    VersionRead& operator=(const VersionRead&) = delete;

    // Opens the file at `path` to read, as FileSystem::open_to_read does
    // (a file of `limit` bytes or more is refused at the too_large stage);
    // nothing below may be used unless this ended ok.
    [[nodiscard]] platform::ReadResult open(const std::string& path, std::uint64_t limit);

    // The file as it was opened.
    const platform::FileInfo& info() const { return info_; }

    // The file's bytes.
    ByteSource& source() { return *fingerprinted_; }

    // Reads what source() left unread, and gives the version: an error when
    // a read failed, or when the file is no longer the one it was opened in
    // (its size, times or record moved: another process wrote it while it
    // was read).
    [[nodiscard]] base::ErrorOr<Version> finish();

private:
    platform::FileSystem& fs_;
    OpenFile file_;
    platform::FileInfo info_;
    std::optional<FileSource> bytes_;
    std::optional<FingerprintSource> fingerprinted_;
};

// Opens the file at `path` again into `file` (an OpenFile of `fs`, which
// closes it), to read the version that an earlier read found in `then`: a
// file that can't be opened, or that is no longer that version (the same
// file, size, times and record: the change time moves with any write, even
// one whose last-write time is set back), is an error and is not left open.
[[nodiscard]] std::error_code open_again(platform::FileSystem& fs, const std::string& path,
                                         const platform::FileInfo& then, OpenFile& file);

}  // namespace io
