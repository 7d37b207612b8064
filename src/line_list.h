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
// single-byte text); text of a code page that needs conversion is held as
// UTF-16. Lines are not indexed: the list is a short sequence of pieces,
// each either a stretch of whole lines of that buffer or one inserted line
// (encoded once, into a second buffer, in the same form), and lines are
// found by scanning for line ends from a remembered position. Loading costs
// no memory per line, and a block inserted line after line, or lines read
// in order, cost no rescanning.
//
// A list made with the line it will be asked for (its hint) does not hold a
// file larger than one chunk, where the system lets the save read the old
// content while it writes the new (not on Windows, whose save lets go of the
// file before replacing it), unless the file is in a code page that needs
// conversion. The load then reads the file once, chunk by chunk: it
// validates the text, counts the lines, and finds the first line equal to
// the hint and the lines that already end with CR LF. IndexOf of the hint,
// GetCount, a block inserted line after line where the run puts it, and the
// save work from that; the save reads the old content once more, through
// the file it holds open, and passes the stretches that need no change
// along as they stand. Anything else reads the file whole first, as it was
// loaded.
//
// A list loaded from a file remembers the version it read: the file's size
// and times, and the fingerprint of its bytes, which its save checks the
// file against (see safe_save.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "safe_save.h"
#include "text_codec.h"
#include "text_stream.h"

class TStringList {
public:
    // The chunk a large file is read in.
    static constexpr std::size_t kChunk = std::size_t{1} << 18;

    // A list that will be asked for the line `hint`, reading large files in
    // chunks of `chunk` bytes (at least stream::kMinChunk).
    explicit TStringList(std::u16string_view hint = {}, std::size_t chunk = kChunk);

    // Replaces the list's lines with the lines of the file at `path`,
    // decoded by its byte-order mark, or by the default code page when it
    // has none, and remembers that encoding.
    void LoadFromFile(const std::string& path);

    // The same for bytes already in memory, the whole content of a file.
    void Load(platform::Bytes bytes);

    // The same for the `size` bytes of `source`, read as a file is; `source`
    // must outlive the list when the list streams.
    void Load(save::ByteSource& source, std::uint64_t size);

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

    // Writes what SaveToFile writes into `sink`; returns the sink's first
    // error.
    std::error_code WriteTo(save::ByteSink& sink) const;

    // The same, reading the old content, where the list needs it, from
    // `old` (what a save hands its content writer); a list loaded from a
    // source of its own reads that source instead.
    std::error_code WriteTo(save::ByteSink& sink, save::ByteSource& old) const;

    // The encoding remembered from the last load.
    codec::Encoding Encoding() const { return encoding_; }

    // True while the list stands for a text it has not read whole.
    bool Streamed() const { return streamed_ && !whole_; }

private:
    // A stretch of the list: whole lines of the loaded text, bytes [begin,
    // end) with their line ends, or one inserted line, bytes [begin, end) of
    // the inserted text.
    struct Piece {
        std::size_t begin;
        std::size_t end;
        mutable std::int64_t lines;  // -1 until a scan has counted them
        bool inserted;
    };

    // Where line `index` starts: at byte `offset` of piece `piece`, whose
    // first line has the index `first`. `piece` == pieces_.size() is the end.
    struct Position {
        std::size_t index = 0;
        std::size_t piece = 0;
        std::size_t offset = 0;
        std::size_t first = 0;
    };

    std::string_view loaded_text() const {
        return {loaded_.data.get() + text_begin_, text_size_};
    }
    std::string_view inserted_text(const Piece& piece) const {
        return std::string_view(inserted_).substr(piece.begin, piece.end - piece.begin);
    }
    std::string_view line_text(const Position& at) const;
    std::size_t count() const;
    // The position of line `index`, or of the end when the list has no more
    // lines than `index`; scans on from the remembered position when it is
    // not past `index`.
    Position locate(std::size_t index) const;
    Position start() const;
    // Makes `at` the first line of piece `piece` (or the end).
    void enter(Position& at, std::size_t piece) const;
    // Moves `at` to the next line, which starts at `next_offset` when `at`
    // is in loaded text.
    void advance(Position& at, std::size_t next_offset) const;
    void next_line(Position& at) const;
    std::error_code write_content(save::ByteSink& sink) const;

    void reset();
    // Loads `size` bytes of `source`; streams when `can_stream` allows it.
    void load_from(save::ByteSource& source, std::uint64_t size, bool can_stream);
    // The list with the whole text held, read on first need: the same
    // version of the same file, with the lines inserted so far.
    TStringList& whole() const;
    std::error_code write_streamed(save::ByteSink& sink, save::ByteSource& old) const;

    codec::Encoding encoding_ = codec::Encoding::ansi;
    codec::Form form_ = codec::Form::latin1;
    bool converted_ = false;  // the text is held as UTF-16 for a converter code page
    platform::Bytes loaded_;
    // The version of the file the list was loaded from, which a save must
    // find unchanged; none for bytes loaded from memory.
    bool from_file_ = false;
    save::Version version_;
    std::size_t text_begin_ = 0;  // where the text starts in `loaded_`, after the mark
    std::size_t text_size_ = 0;
    std::string inserted_;
    std::vector<Piece> pieces_;
    std::size_t inserted_lines_ = 0;
    mutable Position cursor_;  // the last position a scan reached

    std::u16string hint_;
    std::size_t chunk_;
    // A streamed text: bytes [text_begin_, text_begin_ + text_size_) of the
    // file at `path_`, or of `origin_`; pieces_ then holds only the lines
    // inserted at the survey's split.
    bool streamed_ = false;
    std::string path_;
    save::ByteSource* origin_ = nullptr;
    std::uint64_t origin_size_ = 0;
    stream::Survey survey_;
    mutable std::unique_ptr<TStringList> whole_;
};
