// The line list: an ordered list of text lines that remembers the encoding
// it was loaded with, and writes itself back in that encoding.
//
// Calling sequence, as the run uses it: LoadFromFile, then IndexOf, GetCount,
// Get and Insert, then SaveToFile. Every failure is thrown as one of the
// failure classes (EFOpenError, EReadError, EEncodingError, EStringListError,
// EFCreateError, EWriteError, EOutOfMemory); a failed load leaves the list
// empty and a failed save leaves the file with its old content.
//
// The text of a loaded file stays in one buffer, in the file's own bytes
// wherever no conversion is needed (UTF-8, UTF-16 in its byte order,
// single-byte text); a line is a span into that buffer, not a string of its
// own. Inserted lines are encoded once, into a second buffer, in the same
// form. Text of a code page that needs conversion is held as UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "text_codec.h"

class TStringList {
public:
    // Replaces the list's lines with the lines of the file at `path`,
    // decoded by its byte-order mark, or by the default code page when it
    // has none, and remembers that encoding.
    void LoadFromFile(const std::string& path);

    // Index of the first line equal to `text` under the anchor comparison
    // (whole line, letter case ignored), or -1.
    int IndexOf(std::u16string_view text) const;

    int GetCount() const;

    // The line at `index`, as UTF-16 code units.
    std::u16string Get(int index) const;

    // Places `line` at `index`, shifting later lines up by one. An index
    // below 0 or above the count fails with EStringListError.
    void Insert(int index, std::u16string_view line);

    // Rewrites the file at `path` from the lines in the remembered encoding:
    // its byte-order mark first, then every line followed by CR LF.
    void SaveToFile(const std::string& path) const;

    // The encoding remembered from the last load.
    codec::Encoding Encoding() const { return encoding_; }

private:
    // A line: `size` bytes at `offset` in the loaded text, or in the inserted
    // text when `inserted` is set.
    struct Line {
        std::uint32_t offset;
        std::uint32_t size : 31;
        std::uint32_t inserted : 1;
    };

    std::string_view text_of(Line line) const;
    std::error_code write_content(platform::ByteSink& sink) const;

    std::size_t count() const { return lines_.size() - (gap_end_ - gap_begin_); }
    Line line_at(std::size_t index) const {
        return lines_[index < gap_begin_ ? index : index + (gap_end_ - gap_begin_)];
    }
    void move_gap_to(std::size_t index);

    codec::Encoding encoding_ = codec::Encoding::ansi;
    codec::Form form_ = codec::Form::latin1;
    bool converted_ = false;  // the text is held as UTF-16 for a converter code page
    platform::Bytes loaded_;
    std::size_t text_begin_ = 0;  // where the text starts in `loaded_`, after the mark
    std::string inserted_;
    // The lines, with a gap of unused slots at [gap_begin_, gap_end_) where
    // the last insertion went: a block inserted line after line shifts the
    // lines after it once, not once for every line.
    std::vector<Line> lines_;
    std::size_t gap_begin_ = 0;
    std::size_t gap_end_ = 0;
    std::size_t gap_growth_ = 0;
};
