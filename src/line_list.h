// The line list: an ordered list of text lines that remembers the encoding
// it was loaded with, and writes itself back in that encoding.
//
// Every failure is thrown as one of the failure classes (EFOpenError,
// EReadError, EEncodingError, EStringListError, EFCreateError, EWriteError,
// EOutOfMemory); a failed load leaves the list empty and a failed save
// leaves the file with its old content.
//
// A list is a short sequence of pieces, each either a stretch of whole
// lines of the loaded text (bytes [begin, end) of it, with their line ends)
// or one inserted line (encoded once, with CR LF, into a second buffer, in
// the text's form). Every load takes one pass over the text (see
// text/text_stream.h): it validates it, counts its lines, finds the first
// line equal to the hint the list was made with, and notes which lines
// already end with CR LF; every save takes one pass over each stretch,
// passing the lines that need no change along as they stand. Loading costs
// no memory per line, and the line count, the hint's index and an insert
// before or after the hint's line come from the load's pass, with no
// rescan.
//
// The text stays in the file's own bytes wherever no conversion is needed
// (UTF-8, UTF-16 in its byte order, single-byte text); text of a code page
// that needs conversion is held as UTF-16 and goes back through the code
// page as it is written. A list holds its text in one buffer, except that a
// list made with a hint leaves a file larger than one chunk where it is,
// where the system lets the save read the old content while it writes the
// new (not on Windows, whose save lets go of the file before replacing it),
// unless the file is in a code page that needs conversion. Such a list
// streams: its save reads the text again, through the file it holds open,
// and it answers what the load's pass found (the count, the hint's index,
// an insert at the start or end of a stretch) but holds no line to read;
// asking it for one (Get, IndexOf of another text, an insert inside a
// stretch) is a caller's error, std::logic_error.
//
// A list loaded from a file remembers the version it read: the file's size
// and times, and the fingerprint of its bytes, which its save checks the
// file against (see save/safe_save.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec/text_codec.h"
#include "io/byte_io.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "save/safe_save.h"
#include "text/line_match.h"

class TStringList {
public:
    // The chunk a text is passed over in.
    static constexpr std::size_t kChunk = std::size_t{1} << 18;

    // A list that will be asked for the line `hint`, passing over texts in
    // chunks of `chunk` bytes (at least stream::kMinChunk).
    explicit TStringList(std::u16string_view hint = {}, std::size_t chunk = kChunk);

    // Replaces the list's lines with the lines of the file at `path`,
    // decoded by its byte-order mark, or by the default code page when it
    // has none, and remembers that encoding.
    void LoadFromFile(const std::string& path);

    // The same over the given file primitives.
    void LoadFromFile(const std::string& path, platform::FileSystem& fs);

    // The same for bytes already in memory, the whole content of a file.
    void Load(platform::Bytes bytes);

    // The same for the `size` bytes of `source`, read as a file is; `source`
    // must outlive the list when the list streams.
    void Load(io::ByteSource& source, std::uint64_t size);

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
    // error, or a read's, where the list streams and has nothing to read.
    std::error_code WriteTo(io::ByteSink& sink) const;

    // The same, reading a streamed text, where the list needs it, from `old`
    // (what a save hands its content writer); a list loaded from a source
    // of its own reads that source instead.
    std::error_code WriteTo(io::ByteSink& sink, io::ByteSource& old) const;

    // The encoding remembered from the last load.
    codec::Encoding Encoding() const { return encoding_; }

    // True when the list stands for a text it does not hold.
    bool Streamed() const { return streamed_; }

private:
    // A stretch of the list: whole lines of the loaded text, bytes [begin,
    // end) with their line ends, of which every line before `clean_to`
    // already ends with CR LF; or one inserted line, bytes [begin, end) of
    // the inserted text, with its CR LF.
    struct Piece {
        std::uint64_t begin;
        std::uint64_t end;
        std::size_t lines;
        std::size_t first_line;  // a stretch's: the loaded text's index of its first line
        std::uint64_t clean_to;
        bool inserted;
    };

    // The piece that holds line `first` + k, for the lines from `first` on.
    struct Position {
        std::size_t piece = 0;
        std::size_t first = 0;
    };

    // Where line `line` of a stretch starts, counted from its first.
    struct Cursor {
        static constexpr std::size_t kNone = static_cast<std::size_t>(-1);  // no scan yet
        std::size_t piece = kNone;
        std::size_t line = 0;
        std::uint64_t offset = 0;
    };

    void reset();
    // Loads `size` bytes of `source`; streams when `can_stream` allows it.
    void load_from(io::ByteSource& source, std::uint64_t size, bool can_stream);
    // The load's pass over bytes [begin, end) of `source`, and the stretches
    // it gives.
    void take_survey(io::ByteSource& source, std::uint64_t begin, std::uint64_t end,
                     codec::Encoding encoding, codec::Form form);

    // The held text, up to its end; std::logic_error when the list streams.
    std::string_view held_text() const;
    std::string_view inserted_line(const Piece& piece) const;
    // The piece that holds line `index`, or the end.
    Position locate(std::size_t index) const;
    // Where line `line` of stretch `piece` starts.
    std::uint64_t line_start(std::size_t piece, std::size_t line) const;
    std::string_view line_bytes(const Position& at, std::size_t index) const;
    // The first line of piece `piece` that `match` finds, counted from the
    // piece's first; `surveyed` when the load's pass looked for that text.
    std::optional<std::size_t> first_match(std::size_t piece, text::LineMatch& match,
                                           bool surveyed) const;
    // Where the stretches' bytes are read from: `held` (over the held
    // bytes) for a held text, the list's own source or `old` for another.
    io::ByteSource& text_source(io::MemorySource& held, io::ByteSource& old) const;
    // Splits stretch `piece` before its line `line`; returns the second part's.
    std::size_t split(std::size_t piece, std::size_t line);

    codec::Encoding encoding_ = codec::Encoding::ansi;
    codec::Form form_ = codec::Form::latin1;
    bool converted_ = false;  // the text is held as UTF-16 for a converter code page
    bool streamed_ = false;
    platform::Bytes held_;
    std::uint64_t text_end_ = 0;  // where the text ends, in the held bytes or the file
    // The source of a list that streams from a source of its own.
    io::ByteSource* origin_ = nullptr;
    // The version of the file the list was loaded from, which a save must
    // find unchanged; none for bytes loaded from memory.
    bool from_file_ = false;
    save::Version version_;
    // The loaded text's index of its first line equal to the hint, as the
    // load's pass found it.
    std::optional<std::size_t> found_;
    std::string inserted_;
    std::vector<Piece> pieces_;
    std::size_t count_ = 0;
    mutable Position located_;  // the last piece a search reached
    mutable Cursor cursor_;     // the last line start a scan reached

    std::u16string hint_;
    std::size_t chunk_;
};
