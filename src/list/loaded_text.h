// Where a line list's loaded text lies, decided once by the load:
//  - a held text: the bytes in memory, in the file's own form where no
//    conversion is needed (UTF-8, UTF-16 in its byte order, single-byte
//    text), else converted to UTF-16, which goes back out through the code
//    page as it is written;
//  - a surveyed file: a file larger than one chunk, of a form that needs no
//    conversion, whose save reads it again through the target it holds
//    open. Only what the load's pass found is kept; a line it did not keep
//    is read again through the file, which must still be the version the
//    load read.
// Both are read the same way, through a byte source, by passes of
// text/text_stream.h; they differ in where that source comes from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "codec/text_codec.h"
#include "io/byte_io.h"
#include "io/version.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "text/text_stream.h"

namespace list {

// A pass over a text's bytes; returns the first read error.
using Pass = std::function<std::error_code(io::ByteSource& text)>;

// Writes a list's lines, reading the loaded text's from `text`, into
// `lines`; returns the first error.
using LineWriter = std::function<std::error_code(io::ByteSource& text, io::ByteSink& lines)>;

class LoadedText {
public:
    LoadedText(codec::Encoding encoding, std::uint64_t begin, std::uint64_t end)
        : encoding_(encoding), begin_(begin), end_(end) {}
    virtual ~LoadedText() = default;

    codec::Encoding encoding() const { return encoding_; }
    // The form the text's bytes are in.
    codec::Form form() const;
    // The text is bytes [begin, end) of its source.
    std::uint64_t begin() const { return begin_; }
    std::uint64_t end() const { return end_; }

    // Runs `pass` over the text; a text that can't be read again, or a
    // pass that fails, is EReadError.
    virtual void read(const Pass& pass) = 0;

    // Runs `lines`, which writes the list's lines, with the text's bytes
    // (for a surveyed file: `old`, the target's content as the save holds
    // it) and the sink its lines go into; returns the first error.
    virtual std::error_code write(io::ByteSink& out, io::ByteSource& old,
                                  const LineWriter& lines) = 0;

    // True when the text's lines are not in memory.
    virtual bool surveyed() const = 0;

private:
    codec::Encoding encoding_;
    std::uint64_t begin_;
    std::uint64_t end_;
};

// A loaded text and what the load's pass found in it.
struct Loaded {
    std::unique_ptr<LoadedText> text;
    text::Survey survey;
};

// What a load looks for and how it reads: the line to find (`hint`; none
// when empty) and the chunk its pass reads the text in.
struct LoadOptions {
    std::u16string_view hint;
    std::size_t chunk;
};

// What a list holds before its first load: no lines.
std::unique_ptr<LoadedText> no_text();

// Bytes already in memory, the whole content of a file: held.
Loaded load_bytes(platform::Bytes bytes, LoadOptions options);

// The `size` bytes of `source`, read as a file is: surveyed when they can
// be (a hint to look for and more than one chunk), read again through
// `source` itself, which must then outlive the text; held otherwise.
Loaded load_source(io::ByteSource& source, std::uint64_t size, LoadOptions options);

// The file at `path`: surveyed where the system's save reads it again
// through the target it holds (a regular file only), held otherwise.
// `version` is the version of the file that was read.
Loaded load_file(const std::string& path, platform::FileSystem& fs, LoadOptions options,
                 io::Version& version);

}  // namespace list
