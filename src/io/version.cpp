// A read of a file's version, and a file opened again to read that version.
#include "io/version.h"

namespace io {

platform::ReadResult VersionRead::open(const std::string& path, std::uint64_t limit) {
    const platform::ReadResult read = fs_.open_to_read(path, limit);
    info_ = read.read;
    if (!read.ok()) return read;
    file_.reset(read.file);
    bytes_.emplace(fs_, read.file);
    // What is read is fingerprinted as it goes, so that a save can tell
    // that it reads the same bytes.
    fingerprinted_.emplace(*bytes_);
    return read;
}

base::ErrorOr<Version> VersionRead::finish() {
    const base::ErrorOr<std::uint64_t> fingerprint = fingerprinted_->finish(info_.size);
    if (!fingerprint.ok()) return fingerprint.error();
    // The file must still be the version the read began with: another
    // process may have changed it while it was read.
    const base::ErrorOr<platform::FileInfo> after = fs_.identify(file_.get());
    if (!after.ok()) return after.error();
    if (!platform::same_version(info_, after.value()))
        return std::make_error_code(std::errc::io_error);
    return Version{info_, fingerprint.value()};
}

std::error_code open_again(platform::FileSystem& fs, const std::string& path,
                           const platform::FileInfo& then, OpenFile& file) {
    // A file larger than the version is not that version: refused at once.
    const platform::ReadResult read = fs.open_to_read(path, then.size + 1);
    if (!read.ok()) return read.code ? read.code : std::make_error_code(std::errc::io_error);
    file.reset(read.file);
    if (platform::same_version(then, read.read)) return {};
    file.reset({});
    return std::make_error_code(std::errc::io_error);
}

}  // namespace io
