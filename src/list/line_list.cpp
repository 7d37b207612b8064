// Loading, searching, inserting and saving of the line list.
#include "list/line_list.h"

#include <algorithm>
#include <climits>

#include "codec/line_breaks.h"
#include "list/failures.h"
#include "platform/code_page.h"
#include "save/safe_save.h"
#include "text/line_match.h"
#include "text/text_stream.h"

namespace {

// The mark a save writes first: the encoding's own, and EF BB BF for text
// without one when the default code page is UTF-8.
std::string_view saved_mark(codec::Encoding encoding) {
    if (encoding == codec::Encoding::ansi && platform::ansi_kind() == platform::AnsiKind::utf8)
        return codec::preamble(codec::Encoding::utf8);
    return codec::preamble(encoding);
}

}  // namespace

// text_ starts as the empty text rather than null, because Encoding, Surveyed and WriteTo
// dereference it without a check, even before the first load. A chunk below text::kMinChunk is
// raised to it.
TStringList::TStringList(std::u16string_view hint, std::size_t chunk)
    : text_(list::no_text()), hint_(hint), chunk_(std::max(chunk, text::kMinChunk)) {}

void TStringList::clear() {
    take({list::no_text(), {}});
    version_.reset();
}

// Makes a loaded text the list's whole content: the old pieces, inserted bytes and search
// positions go, as they describe the previous text. version_ is left to the callers.
void TStringList::take(list::Loaded loaded) {
    survey_ = loaded.survey;
    reached_ = survey_.first;
    inserted_.clear();
    pieces_.clear();
    // An empty text gets no piece at all, so an insert at index 0 finds the end position and needs
    // no split.
    if (survey_.lines > 0)
        pieces_.push_back({loaded.text->begin(), loaded.text->end(),
                           static_cast<std::size_t>(survey_.lines), 0, survey_.first.clean_to,
                           false});
    located_ = {};
    // Moved last, because the first piece above still reads its bounds through loaded.text.
    text_ = std::move(loaded.text);
}

template <class Visit>
void TStringList::for_each_known(Visit visit) const {
    visit(survey_.first);
    if (!survey_.found) return;
    visit(survey_.before_hint);
    visit(survey_.hint);
}

void TStringList::LoadFromFile(const std::string& path) {
    LoadFromFile(path, platform::file_system());
}

void TStringList::LoadFromFile(const std::string& path, platform::FileSystem& fs) {
    // Clearing before the load is what keeps the promise of an empty list on failure: if load_file
    // throws, take never runs and version_ stays unset.
    clear();
    io::Version version;
    take(list::load_file(path, fs, load_options(), version));
    version_ = version;
}

void TStringList::Load(platform::Bytes bytes) {
    clear();
    take(list::load_bytes(std::move(bytes), load_options()));
}

void TStringList::Load(io::ByteSource& source, std::uint64_t size) {
    clear();
    take(list::load_source(source, size, load_options()));
}

std::string_view TStringList::inserted_line(const Piece& piece) const {
    // The piece's bytes include the line break, whose size depends on the text's form. The
    // returned view points into inserted_ and may dangle once Insert appends to it.
    const std::size_t line_break = codec::line_break(text_->form()).size();
    return std::string_view(inserted_).substr(piece.begin, piece.end - piece.begin - line_break);
}

// Walks forward from the last position reached, or from the start when that lies past `index`.
// With pieces of 3, 1 and 5 lines, index 4 passes the first two and gives piece 2 with first 4. An
// index at or past the count gives pieces_.size(), with first equal to the count.
TStringList::Position TStringList::locate(std::size_t index) {
    Position at =
        located_.first <= index && located_.piece <= pieces_.size() ? located_ : Position{};
    while (at.piece < pieces_.size() && at.first + pieces_[at.piece].lines <= index) {
        at.first += pieces_[at.piece].lines;
        ++at.piece;
    }
    located_ = at;
    return at;
}

TStringList::Line TStringList::line_at(std::uint64_t line, const Piece& stretch) {
    // Lines up to the stretch's clean_to end with CR LF, from any start.
    Line from{stretch.first_line, stretch.begin, stretch.clean_to};
    std::optional<Line> exact;  // a start the load found knows its own clean run
    const auto nearer = [&](const Line& known) {
        if (known.index > from.index && known.index <= line) from = known;
    };
    for_each_known([&](const Line& known) {
        if (known.index == line) exact = known;
        nearer(known);
    });
    if (exact) return *exact;
    // Considered after the exact matches and for its start alone: reached_ is stored with a
    // clean_to of 0, so it can't tell how far the CR LF run goes.
    nearer(reached_);
    std::uint64_t start = from.start;
    if (line > from.index) {
        text_->read([&](io::ByteSource& text) {
            const base::ErrorOr<std::uint64_t> found =
                text::skip_lines(text, span(from.start, stretch.end), line - from.index);
            if (found.ok()) start = found.value();
            return found.error();
        });
    }
    reached_ = {line, start, 0};
    // The clean run can't end before the line's own start; where the stretch's run stopped
    // earlier, max makes it empty.
    return {line, start, std::max(stretch.clean_to, start)};
}

// Reads the text in two steps: skipping one line from the start gives the next line's start, and
// the bytes between the two are then read whole. The line end is cut off afterwards.
std::string TStringList::line_bytes(std::uint64_t line, const Piece& stretch) {
    const Line at = line_at(line, stretch);
    std::uint64_t next = at.start;
    std::string bytes;
    text_->read([&](io::ByteSource& text) {
        const base::ErrorOr<std::uint64_t> found =
            text::skip_lines(text, span(at.start, stretch.end), 1);
        if (!found.ok()) return found.error();
        next = found.value();
        bytes.resize(static_cast<std::size_t>(next - at.start));
        return bytes.empty() ? std::error_code{}
                             : text.read_at(at.start, bytes.data(), bytes.size());
    });
    // Remembers the following line's start, so reading lines in ascending order does not skip over
    // the earlier ones again.
    reached_ = {line + 1, next, 0};
    bytes.resize(codec::find_line_end(text_->form(), bytes, 0).content);
    return bytes;
}

// An inserted line is compared in its encoded form. For the hint, the load's single answer serves
// all stretches: they keep the loaded order, so the first match in the text also lies in the first
// stretch that has one, and the others report none.
std::optional<std::size_t> TStringList::first_match(const Piece& piece, std::u16string_view text) {
    if (piece.inserted) {
        text::LineMatch match(text_->form(), text);
        return match.matches(inserted_line(piece)) ? std::optional<std::size_t>(0) : std::nullopt;
    }
    // The load's pass looked for the hint; another text takes a pass.
    if (!hint_.empty() && text == hint_)
        return survey_.found ? in_piece(piece, survey_.hint.index) : std::nullopt;
    text::Survey found;
    text_->read([&](io::ByteSource& bytes) {
        found = text::survey(bytes, span(piece.begin, piece.end), text);
        return found.ended.code;
    });
    if (!found.found) return std::nullopt;
    // The survey counts lines from the piece's begin, while in_piece expects an index in the whole
    // loaded text, hence the added first_line.
    return in_piece(piece, piece.first_line + found.hint.index);
}

std::optional<std::size_t> TStringList::in_piece(const Piece& stretch, std::uint64_t line) {
    if (line >= stretch.first_line && line < stretch.first_line + stretch.lines)
        return static_cast<std::size_t>(line - stretch.first_line);
    return std::nullopt;
}

int TStringList::IndexOf(std::u16string_view text) {
    std::size_t index = 0;
    for (const Piece& piece : pieces_) {
        if (const std::optional<std::size_t> line = first_match(piece, text))
            return static_cast<int>(index + *line);
        // A match is counted from its piece's first line, so the lines of the pieces passed are
        // added up: a match at 2 after pieces of 3 and 1 lines is index 6.
        index += piece.lines;
    }
    return -1;
}

int TStringList::GetCount() const {
    std::size_t count = 0;
    for (const Piece& piece : pieces_) count += piece.lines;
    return static_cast<int>(count);
}

std::u16string TStringList::Get(int index) {
    if (index < 0) throw failure::index(index);
    const std::size_t i = static_cast<std::size_t>(index);
    const Position at = locate(i);
    // An index equal to the count also ends here: it is a valid place to insert but holds no line.
    if (at.piece == pieces_.size()) throw failure::index(index);
    const Piece& piece = pieces_[at.piece];
    std::u16string line;
    if (piece.inserted)
        codec::decode(text_->form(), inserted_line(piece), line);
    else
        codec::decode(text_->form(), line_bytes(piece.first_line + (i - at.first), piece), line);
    return line;
}

std::size_t TStringList::split(std::size_t piece, std::size_t line) {
    // Found before the piece is changed, since line_at searches within the stretch's old bounds.
    const Line at = line_at(pieces_[piece].first_line + line, pieces_[piece]);
    Piece& left = pieces_[piece];
    Piece right = left;
    right.begin = at.start;
    right.lines = left.lines - line;
    right.first_line = left.first_line + line;
    right.clean_to = at.clean_to;
    left.end = at.start;
    left.lines = line;
    // The left part now ends at the split, so its clean run must not reach beyond it.
    left.clean_to = std::min(left.clean_to, at.start);
    // May reallocate the vector, after which `left` no longer refers to a valid piece; it must not
    // be used below.
    pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(piece + 1), right);
    return piece + 1;
}

void TStringList::Insert(int index, std::u16string_view line) {
    if (index < 0) throw failure::index(index);
    const std::size_t i = static_cast<std::size_t>(index);
    const Position at = locate(i);
    // At the end position at.first is the count, so an index equal to it appends and a larger one
    // is refused.
    if (at.piece == pieces_.size() && i > at.first) throw failure::index(index);
    // GetCount must stay within an int: the count is at most the loaded
    // lines and one per piece.
    if (survey_.lines + pieces_.size() >= static_cast<std::uint64_t>(INT_MAX))
        throw failure::out_of_memory();
    std::size_t piece = at.piece;
    // An index past the piece's first line can only fall in a stretch, as an inserted piece holds
    // one line. The new piece then goes before the second part.
    if (piece < pieces_.size() && i > at.first) piece = split(piece, i - at.first);

    // Pieces store offsets into inserted_, not pointers, so earlier ones stay valid when the
    // buffer grows.
    const std::size_t begin = inserted_.size();
    codec::encode(text_->form(), line, inserted_);
    inserted_ += codec::line_break(text_->form());
    pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(piece),
                   Piece{begin, inserted_.size(), 1, 0, 0, true});
    // The next line of a block goes right after this one: a search starts
    // there.
    located_ = {piece + 1, i + 1};
}

void TStringList::SaveToFile(const std::string& path) const {
    save::TargetFolder folder;
    SaveToFile(path, folder);
}

void TStringList::SaveToFile(const std::string& path, save::TargetFolder& folder) const {
    // A list loaded from memory has no version and passes null. A file found changed is reported
    // below as a read failure, not a write failure.
    const save::SaveResult saved = save::replace_file(
        path, [this](io::ByteSink& sink, io::ByteSource& old) { return WriteTo(sink, old); },
        folder, version_ ? &*version_ : nullptr);
    switch (saved.stage) {
    case save::SaveStage::ok: return;
    case save::SaveStage::create: throw failure::create(path, saved.code);
    case save::SaveStage::write: throw failure::write();
    case save::SaveStage::changed: throw failure::read();
    case save::SaveStage::overwritten: throw failure::read_kept(saved.kept);
    }
}

std::error_code TStringList::WriteTo(io::ByteSink& sink) const {
    io::NoSource none;
    return WriteTo(sink, none);
}

// Puts the mark first, then the pieces in list order. Inserted lines go through the same `lines`
// sink as the stretches, because both are in the text's form. The first error stops the save and
// skips the flush.
std::error_code TStringList::WriteTo(io::ByteSink& sink, io::ByteSource& old) const {
    io::BufferedSink out(sink);
    if (std::error_code error = out.put(saved_mark(text_->encoding()))) return error;
    const codec::Form form = text_->form();
    // The save's pass reads four chunks at a time: its cost is in the
    // writes, which fewer and larger ones lower, while the load's pass
    // gains from a chunk that stays in the processor's cache.
    const std::size_t chunk = 4 * chunk_;
    const std::error_code error =
        text_->write(out, old, [&](io::ByteSource& text, io::ByteSink& lines) {
            for (const Piece& piece : pieces_) {
                const std::error_code e =
                    piece.inserted ? lines.write(inserted_.data() + piece.begin,
                                                 static_cast<std::size_t>(piece.end - piece.begin))
                                   : text::write_lines(text, {piece.begin, piece.end, form, chunk},
                                                       piece.clean_to, lines);
                if (e) return e;
            }
            return std::error_code{};
        });
    if (error) return error;
    // The flush's own error is the result, so a failure on the last buffered bytes still reaches
    // the caller.
    return out.flush();
}
