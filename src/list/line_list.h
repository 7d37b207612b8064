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
// the text's form). The loaded text is held in memory or, for a large file
// the save reads again, surveyed only (see loaded_text.h); the load picks
// which, once. Every load takes one pass over the text (text/text_stream.h)
// that validates it, counts its lines, finds the first line equal to the
// hint the list was made with, and notes which lines already end with
// CR LF; every save takes one pass over each stretch, passing the lines that
// need no change along as they stand. A line the load's pass did not keep
// takes a pass of its own.
//
// A list loaded from a file remembers the version it read: the file's size,
// times and record, and the fingerprint of its bytes, which its save checks
// the file against (see docs/safe-save.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec/text_codec.h"
#include "io/byte_io.h"
#include "io/version.h"
#include "list/loaded_text.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "save/target_folder.h"
#include "text/text_stream.h"

class TStringList {
public:
    // The chunk a text is passed over in.
    static constexpr std::size_t kChunk = std::size_t{1} << 18;

    // A list that will be asked for the line `hint`, passing over texts in
    // chunks of `chunk` bytes (at least text::kMinChunk).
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
    // must outlive the list, which may read it again.
    void Load(io::ByteSource& source, std::uint64_t size);

    // Index of the first line equal to `text` under the anchor comparison
    // (whole line, letter case ignored), or -1.
    int IndexOf(std::u16string_view text);

    int GetCount() const;

    // The line at `index`, as UTF-16 code units.
    std::u16string Get(int index);

    // Places `line` at `index`, shifting later lines up by one. An index
    // below 0 or above the count fails with EStringListError.
    void Insert(int index, std::u16string_view line);

    // Rewrites the file at `path` from the lines in the remembered encoding:
    // its byte-order mark first, then every line followed by CR LF.
    void SaveToFile(const std::string& path) const;
    // The same in the target's folder that a run found for it (its
    // repair's), which the save takes over where it still holds the file.
    void SaveToFile(const std::string& path, save::TargetFolder& folder) const;

    // Writes what SaveToFile writes into `sink`, reading the loaded text,
    // where the list does not hold it, from `old` (the content the list was
    // loaded from, as a save hands it); returns the first error.
    std::error_code WriteTo(io::ByteSink& sink, io::ByteSource& old) const;

    // The same for a list that holds its text.
    std::error_code WriteTo(io::ByteSink& sink) const;

    // The encoding remembered from the last load.
    codec::Encoding Encoding() const { return text_->encoding(); }

    // True when the list stands for a text it does not hold: a file it
    // surveyed (see loaded_text.h).
    bool Surveyed() const { return text_->surveyed(); }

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

    // Where a line of the loaded text starts, as a pass found it.
    using Line = text::LineFact;

    // What a load is asked for: the list's hint and chunk.
    list::LoadOptions load_options() const { return {hint_, chunk_}; }
    // Bytes [begin, end) of the loaded text, passed over in the list's chunk.
    text::Span span(std::uint64_t begin, std::uint64_t end) const {
        return {begin, end, text_->form(), chunk_};
    }
    // Empties the list, so that a load that fails leaves it empty.
    void clear();
    void take(list::Loaded loaded);
    // Calls `visit` with each line start the load's pass found.
    template <class Visit>
    void for_each_known(Visit visit) const;
    std::string_view inserted_line(const Piece& piece) const;
    // The piece that holds line `index`, or the end.
    Position locate(std::size_t index);
    // Line `line` of the loaded text, from the nearest start known before it.
    Line line_at(std::uint64_t line, const Piece& stretch);
    // The bytes of line `line` of the loaded text, without its line end.
    std::string line_bytes(std::uint64_t line, const Piece& stretch);
    // The first line of piece `piece` equal to `text`, counted from the
    // piece's first.
    std::optional<std::size_t> first_match(const Piece& piece, std::u16string_view text);
    // Line `line` of the loaded text, counted from the first of `stretch`,
    // when it is one of its lines.
    static std::optional<std::size_t> in_piece(const Piece& stretch, std::uint64_t line);
    // Splits stretch `piece` before its line `line`; returns the second part's.
    std::size_t split(std::size_t piece, std::size_t line);

    std::unique_ptr<list::LoadedText> text_;
    // The version of the file the list was loaded from, which a save must
    // find unchanged; none for bytes loaded from memory.
    std::optional<io::Version> version_;
    // What the load's pass found: the line count, and the starts of the
    // first line, the hint's and the one before it.
    text::Survey survey_;
    Line reached_;  // the last line start a later pass reached
    std::string inserted_;
    std::vector<Piece> pieces_;
    Position located_;  // the last piece a search reached

    std::u16string hint_;
    std::size_t chunk_;
};
