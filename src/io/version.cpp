// A read of a file's version, and a file opened again to read that version.
#include "io/version.h"

namespace io {

platform::ReadResult VersionRead::open(const std::string& path, std::uint64_t limit) {
    platform::File opened;
    const platform::ReadResult read = fs_.open_to_read(path, limit, opened, info_);
    if (!read.ok()) return read;
    file_.reset(opened);
    bytes_.emplace(fs_, opened);
    // What is read is fingerprinted as it goes, so that a save can tell
    // that it reads the same bytes.
    fingerprinted_.emplace(*bytes_);
    return read;
}

std::error_code VersionRead::finish(Version& version) {
    std::uint64_t fingerprint = 0;
    if (const std::error_code error = fingerprinted_->finish(info_.size, fingerprint)) return error;
    // The file must still be the version the read began with: another
    // process may have changed it while it was read.
    platform::FileInfo after;
    if (const std::error_code error = fs_.identify(file_.get(), after)) return error;
    if (!platform::same_version(info_, after)) return std::make_error_code(std::errc::io_error);
    version = {info_, fingerprint};
    return {};
}

std::error_code open_again(platform::FileSystem& fs, const std::string& path,
                           const platform::FileInfo& then, OpenFile& file) {
    platform::File again;
    platform::FileInfo now;
    // A file larger than the version is not that version: refused at once.
    const platform::ReadResult read = fs.open_to_read(path, then.size + 1, again, now);
    if (!read.ok()) return read.code ? read.code : std::make_error_code(std::errc::io_error);
    file.reset(again);
    if (platform::same_version(then, now)) return {};
    file.reset({});
    return std::make_error_code(std::errc::io_error);
}

}  // namespace io
