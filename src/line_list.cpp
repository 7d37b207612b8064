// Loading, searching, inserting and saving of the line list.
#include "line_list.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "codec/line_breaks.h"
#include "failures.h"
#include "platform/code_page.h"
#include "text/text_stream.h"

namespace {

// A file's length is a signed 32-bit count: 2 GiB and more is refused.
constexpr std::uint64_t kFileSizeLimit = std::uint64_t{1} << 31;

// How the text without a mark is held, by the default code page's kind.
codec::Form ansi_form(platform::AnsiKind kind) {
    switch (kind) {
    case platform::AnsiKind::utf8: return codec::Form::utf8;
    case platform::AnsiKind::bytes: return codec::Form::latin1;
    case platform::AnsiKind::converter: break;
    }
    return codec::Form::utf16le;
}

// How text of an encoding is held: in the form of its mark, or without one
// by the default code page's kind.
codec::Form form_of(codec::Encoding encoding) {
    switch (encoding) {
    case codec::Encoding::utf8: return codec::Form::utf8;
    case codec::Encoding::utf16le: return codec::Form::utf16le;
    case codec::Encoding::utf16be: return codec::Form::utf16be;
    case codec::Encoding::ansi: break;
    }
    return ansi_form(platform::ansi_kind());
}

bool needs_converter(codec::Encoding encoding) {
    return encoding == codec::Encoding::ansi &&
           platform::ansi_kind() == platform::AnsiKind::converter;
}

// The mark a save writes first: the encoding's own, and EF BB BF for text
// without one when the default code page is UTF-8.
std::string_view saved_mark(codec::Encoding encoding) {
    if (encoding == codec::Encoding::ansi && platform::ansi_kind() == platform::AnsiKind::utf8)
        return codec::preamble(codec::Encoding::utf8);
    return codec::preamble(encoding);
}

// The end of the text that starts at `begin` in `size` bytes: whole units of
// `form` (a trailing odd byte after UTF-16 units is dropped). A single byte
// after a UTF-16 mark decodes to nothing.
std::uint64_t text_end(codec::Form form, std::uint64_t begin, std::uint64_t size) {
    const std::uint64_t bytes = size - begin;
    if (codec::unit_size(form) == 2 && bytes == 1) throw failure::encoding();
    return size - bytes % codec::unit_size(form);
}

// Decodes a converter code page's text into a new buffer of UTF-16LE bytes.
platform::Bytes convert_from_ansi(std::string_view text) {
    std::u16string units;
    if (!platform::ansi_decode(text, units)) throw failure::encoding();
    std::string bytes;
    codec::encode(codec::Form::utf16le, units, bytes);
    platform::Bytes converted = platform::allocate_bytes(bytes.size());
    bytes.copy(converted.data.get(), bytes.size());
    return converted;
}

// Text held as UTF-16LE for a code page that needs conversion goes out
// through that code page: the pieces written here are gathered into whole
// characters (a high surrogate waits for its pair) and encoded.
class CodePageSink final : public io::ByteSink {
public:
    explicit CodePageSink(io::ByteSink& sink) : sink_(sink) {}

    std::error_code write(const char* data, std::size_t size) override {
        pending_.append(data, size);
        std::size_t whole = pending_.size() - pending_.size() % 2;
        if (whole >= 2) {
            const std::uint32_t last = codec::breaks::unit_at<codec::Form::utf16le>(
                reinterpret_cast<const unsigned char*>(pending_.data()) + whole - 2);
            if (last >= 0xD800 && last <= 0xDBFF) whole -= 2;
        }
        return put(whole);
    }

    // Writes what waits for more: at the end of the text.
    [[nodiscard]] std::error_code flush() { return put(pending_.size()); }

private:
    std::error_code put(std::size_t size) {
        units_.clear();
        codec::decode(codec::Form::utf16le, std::string_view(pending_).substr(0, size), units_);
        pending_.erase(0, size);
        encoded_.clear();
        platform::ansi_encode(units_, encoded_);
        return sink_.write(encoded_.data(), encoded_.size());
    }

    io::ByteSink& sink_;
    std::string pending_;
    std::u16string units_;
    std::string encoded_;
};

}  // namespace

TStringList::TStringList(std::u16string_view hint, std::size_t chunk)
    : hint_(hint), chunk_(std::max(chunk, stream::kMinChunk)) {}

void TStringList::reset() {
    encoding_ = codec::Encoding::ansi;
    form_ = codec::Form::latin1;
    converted_ = streamed_ = from_file_ = false;
    held_ = {};
    text_end_ = 0;
    origin_ = nullptr;
    found_.reset();
    inserted_.clear();
    pieces_.clear();
    count_ = 0;
    located_ = {};
    cursor_ = {};
}

void TStringList::LoadFromFile(const std::string& path) {
    LoadFromFile(path, platform::file_system());
}

void TStringList::LoadFromFile(const std::string& path, platform::FileSystem& fs) {
    reset();
    platform::File opened;
    platform::FileInfo info;
    const platform::ReadResult read = fs.open_to_read(path, kFileSizeLimit, opened, info);
    switch (read.stage) {
    case platform::ReadStage::ok: break;
    case platform::ReadStage::open: throw failure::open(path, read.code);
    case platform::ReadStage::too_large: throw failure::too_large(path);
    }
    const io::OpenFile file(fs, opened);
    io::FileSource opened_file(fs, file.get());
    // What the load reads is fingerprinted as it goes, so that a save can
    // tell that it reads the same bytes.
    io::FingerprintSource source(opened_file);
    // The save reads a streamed list's old content through the target it
    // holds open: where it lets go of the target first, the list holds the
    // text.
    load_from(source, info.size, info.regular && fs.keeps_target_open_while_replacing());
    // The file must still be the version the load began with: another
    // process may have changed it while it was read.
    platform::FileInfo after;
    std::uint64_t fingerprint = 0;
    if (source.finish(info.size, fingerprint) || fs.identify(file.get(), after) ||
        !platform::same_version(info, after)) {
        reset();
        throw failure::read();
    }
    from_file_ = true;
    version_ = {info, fingerprint};
}

void TStringList::Load(io::ByteSource& source, std::uint64_t size) {
    reset();
    load_from(source, size, true);
    if (streamed_) origin_ = &source;
}

void TStringList::load_from(io::ByteSource& source, std::uint64_t size, bool can_stream) {
    if (size >= kFileSizeLimit) throw failure::out_of_memory();
    if (can_stream && !hint_.empty() && size > chunk_) {
        char head[3];
        if (source.read_at(0, head, sizeof head)) throw failure::read();
        const codec::Mark mark = codec::detect_mark(std::string_view(head, sizeof head));
        if (!needs_converter(mark.encoding)) {
            const codec::Form form = form_of(mark.encoding);
            take_survey(source, mark.length, text_end(form, mark.length, size), mark.encoding,
                        form);
            streamed_ = true;
            return;
        }
    }
    platform::Bytes bytes = platform::allocate_bytes(static_cast<std::size_t>(size));
    if (size > 0 && source.read_at(0, bytes.data.get(), bytes.size)) throw failure::read();
    Load(std::move(bytes));
}

void TStringList::Load(platform::Bytes bytes) {
    reset();
    if (bytes.size >= kFileSizeLimit) throw failure::out_of_memory();
    const codec::Mark mark = codec::detect_mark(std::string_view(bytes.data.get(), bytes.size));
    const codec::Form form = form_of(mark.encoding);
    const bool converted = needs_converter(mark.encoding);
    std::uint64_t begin = mark.length;
    std::uint64_t end = 0;
    if (converted) {
        bytes = convert_from_ansi(std::string_view(bytes.data.get(), bytes.size));
        begin = 0;
        end = bytes.size;
    } else {
        end = text_end(form, begin, bytes.size);
    }
    io::MemorySource held(std::string_view(bytes.data.get(), bytes.size));
    take_survey(held, begin, end, mark.encoding, form);
    held_ = std::move(bytes);
    converted_ = converted;
}

void TStringList::take_survey(io::ByteSource& source, std::uint64_t begin, std::uint64_t end,
                              codec::Encoding encoding, codec::Form form) {
    const stream::Survey survey = stream::survey(source, begin, end, form, hint_, chunk_);
    switch (survey.ended.stage) {
    case stream::SurveyStage::ok: break;
    // Ill-formed UTF-8 fails the load, with or without a mark: decoding it
    // leniently would corrupt the file when it is written back.
    case stream::SurveyStage::ill_formed: throw failure::encoding();
    case stream::SurveyStage::read_failed: throw failure::read();
    }
    encoding_ = encoding;
    form_ = form;
    text_end_ = end;
    if (survey.found) found_ = static_cast<std::size_t>(survey.found_index);
    count_ = static_cast<std::size_t>(survey.lines);
    // The lines before the split and the lines from it on: a block goes in
    // between without a scan.
    const std::size_t head = static_cast<std::size_t>(survey.found ? survey.split_index : survey.lines);
    const Piece stretches[] = {
        {begin, survey.split_offset, head, 0, survey.head_clean_to, false},
        {survey.split_offset, end, count_ - head, head, survey.tail_clean_to, false},
    };
    for (const Piece& stretch : stretches)
        if (stretch.begin < stretch.end) pieces_.push_back(stretch);
}

std::string_view TStringList::held_text() const {
    if (streamed_)
        throw std::logic_error("the line list streams its text and holds no line of it");
    return {held_.data.get(), static_cast<std::size_t>(text_end_)};
}

std::string_view TStringList::inserted_line(const Piece& piece) const {
    const std::size_t line_break = codec::line_break(form_).size();
    return std::string_view(inserted_).substr(piece.begin, piece.end - piece.begin - line_break);
}

TStringList::Position TStringList::locate(std::size_t index) const {
    Position at = located_.first <= index && located_.piece <= pieces_.size() ? located_ : Position{};
    while (at.piece < pieces_.size() && at.first + pieces_[at.piece].lines <= index) {
        at.first += pieces_[at.piece].lines;
        ++at.piece;
    }
    located_ = at;
    return at;
}

std::uint64_t TStringList::line_start(std::size_t piece, std::size_t line) const {
    const Piece& stretch = pieces_[piece];
    if (line == 0) return stretch.begin;
    const std::string_view text = held_text();
    Cursor at = cursor_.piece == piece && cursor_.line <= line ? cursor_
                                                               : Cursor{piece, 0, stretch.begin};
    for (; at.line < line; ++at.line)
        at.offset = codec::find_line_end(form_, text, static_cast<std::size_t>(at.offset)).next;
    cursor_ = at;
    return at.offset;
}

std::string_view TStringList::line_bytes(const Position& at, std::size_t index) const {
    const Piece& piece = pieces_[at.piece];
    if (piece.inserted) return inserted_line(piece);
    const std::size_t start = static_cast<std::size_t>(line_start(at.piece, index - at.first));
    const std::string_view text = held_text();
    return text.substr(start, codec::find_line_end(form_, text, start).content - start);
}

std::optional<std::size_t> TStringList::first_match(std::size_t p, text::LineMatch& match,
                                                    bool surveyed) const {
    const Piece& piece = pieces_[p];
    if (piece.inserted) return match.matches(inserted_line(piece)) ? std::optional<std::size_t>(0)
                                                                   : std::nullopt;
    // The load's pass found the first loaded line equal to the text, if any.
    if (surveyed) {
        if (found_ && *found_ >= piece.first_line && *found_ < piece.first_line + piece.lines)
            return *found_ - piece.first_line;
        return std::nullopt;
    }
    const std::string_view text = held_text();
    std::size_t offset = static_cast<std::size_t>(piece.begin);
    Cursor previous{p, 0, piece.begin};
    for (std::size_t line = 0; line < piece.lines; ++line) {
        const codec::LineEnd end = codec::find_line_end(form_, text, offset);
        if (match.matches(text.substr(offset, end.content - offset))) {
            // The block goes just before the line before this one: a scan
            // for it starts there.
            cursor_ = previous;
            return line;
        }
        previous = {p, line, offset};
        offset = end.next;
    }
    return std::nullopt;
}

int TStringList::IndexOf(std::u16string_view text) const {
    text::LineMatch match(form_, text);
    const bool surveyed = !hint_.empty() && text == hint_;
    std::size_t index = 0;
    for (std::size_t p = 0; p < pieces_.size(); ++p) {
        if (const std::optional<std::size_t> line = first_match(p, match, surveyed))
            return static_cast<int>(index + *line);
        index += pieces_[p].lines;
    }
    return -1;
}

int TStringList::GetCount() const { return static_cast<int>(count_); }

std::u16string TStringList::Get(int index) const {
    if (index < 0) throw failure::index(index);
    const std::size_t i = static_cast<std::size_t>(index);
    const Position at = locate(i);
    if (at.piece == pieces_.size()) throw failure::index(index);
    std::u16string line;
    codec::decode(form_, line_bytes(at, i), line);
    return line;
}

std::size_t TStringList::split(std::size_t piece, std::size_t line) {
    const std::uint64_t offset = line_start(piece, line);
    Piece& left = pieces_[piece];
    Piece right = left;
    right.begin = offset;
    right.lines = left.lines - line;
    right.first_line = left.first_line + line;
    right.clean_to = std::max(left.clean_to, offset);
    left.end = offset;
    left.lines = line;
    left.clean_to = std::min(left.clean_to, offset);
    pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(piece + 1), right);
    cursor_ = {piece + 1, 0, offset};
    return piece + 1;
}

void TStringList::Insert(int index, std::u16string_view line) {
    if (index < 0) throw failure::index(index);
    const std::size_t i = static_cast<std::size_t>(index);
    if (i > count_) throw failure::index(index);
    // GetCount must stay within an int.
    if (count_ >= static_cast<std::size_t>(INT_MAX)) throw failure::out_of_memory();
    const Position at = locate(i);
    std::size_t piece = at.piece;
    if (piece < pieces_.size() && i > at.first) piece = split(piece, i - at.first);

    const std::size_t begin = inserted_.size();
    codec::encode(form_, line, inserted_);
    inserted_ += codec::line_break(form_);
    pieces_.insert(pieces_.begin() + static_cast<std::ptrdiff_t>(piece),
                   Piece{begin, inserted_.size(), 1, 0, 0, true});
    ++count_;
    // The next line of a block goes right after this one: a search starts
    // there.
    located_ = {piece + 1, i + 1};
    if (cursor_.piece != Cursor::kNone && cursor_.piece >= piece) ++cursor_.piece;
}

void TStringList::SaveToFile(const std::string& path) const {
    const save::SaveResult saved = save::replace_file(
        path,
        [this](io::ByteSink& sink, io::ByteSource& old) { return WriteTo(sink, old); },
        from_file_ ? &version_ : nullptr);
    switch (saved.stage) {
    case save::SaveStage::ok: return;
    case save::SaveStage::create: throw failure::create(path, saved.code);
    case save::SaveStage::write: throw failure::write();
    case save::SaveStage::changed: throw failure::read();
    }
}

io::ByteSource& TStringList::text_source(io::MemorySource& held, io::ByteSource& old) const {
    // A streamed text comes from the old content, unless it was loaded from
    // a source of its own; a held one from memory.
    if (!streamed_) return held;
    return origin_ ? *origin_ : old;
}

std::error_code TStringList::WriteTo(io::ByteSink& sink) const {
    io::NoSource none;
    return WriteTo(sink, none);
}

std::error_code TStringList::WriteTo(io::ByteSink& sink, io::ByteSource& old) const {
    io::BufferedSink out(sink);
    if (std::error_code error = out.put(saved_mark(encoding_))) return error;
    CodePageSink through_code_page(out);
    io::ByteSink& lines = converted_ ? static_cast<io::ByteSink&>(through_code_page) : out;
    io::MemorySource held(std::string_view(held_.data.get(), held_.size));
    io::ByteSource& text = text_source(held, old);
    // The save's pass reads four chunks at a time: its cost is in the
    // writes, which fewer and larger ones lower, while the load's pass
    // gains from a chunk that stays in the processor's cache.
    const std::size_t chunk = 4 * chunk_;
    for (const Piece& piece : pieces_) {
        const std::error_code error =
            piece.inserted ? lines.write(inserted_.data() + piece.begin,
                                         static_cast<std::size_t>(piece.end - piece.begin))
                           : stream::write_lines(text, piece.begin, piece.clean_to, piece.end,
                                                 form_, chunk, lines);
        if (error) return error;
    }
    if (converted_) {
        if (std::error_code error = through_code_page.flush()) return error;
    }
    return out.flush();
}
