// Loading, searching, inserting and saving of the line list.
#include "line_list.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <iterator>

#include "failures.h"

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

// The mark a save writes first: the encoding's own, and EF BB BF for text
// without one when the default code page is UTF-8.
std::string_view saved_mark(codec::Encoding encoding) {
    if (encoding == codec::Encoding::ansi && platform::ansi_kind() == platform::AnsiKind::utf8)
        return codec::preamble(codec::Encoding::utf8);
    return codec::preamble(encoding);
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

}  // namespace

TStringList::TStringList(std::u16string_view hint, std::size_t chunk)
    : hint_(hint), chunk_(std::max(chunk, stream::kMinChunk)) {}

void TStringList::reset() {
    pieces_.clear();
    inserted_.clear();
    inserted_lines_ = 0;
    loaded_ = {};
    text_begin_ = text_size_ = 0;
    cursor_ = {};
    from_file_ = false;
    streamed_ = false;
    path_.clear();
    origin_ = nullptr;
    origin_size_ = 0;
    survey_ = {};
    whole_.reset();
}

void TStringList::LoadFromFile(const std::string& path) {
    reset();
    platform::FileSystem& fs = platform::file_system();
    platform::File opened;
    platform::FileInfo info;
    const platform::ReadResult read = platform::open_to_read(path, kFileSizeLimit, opened, info);
    switch (read.stage) {
    case platform::ReadResult::Stage::ok: break;
    case platform::ReadResult::Stage::open: throw failure::open(path, read.code);
    case platform::ReadResult::Stage::too_large: throw failure::too_large(path);
    }
    const save::OpenFile file(fs, opened);
    save::FileSource opened_file(fs, file.get());
    // What the load reads is fingerprinted as it goes, so that a save can
    // tell that it reads the same bytes.
    save::FingerprintSource source(opened_file);
    // The save reads a streamed list's old content through the target it
    // holds open: where it lets go of the target first, the list holds the
    // text.
    load_from(source, info.size, info.regular && fs.keeps_target_open_while_replacing());
    // The file must still be the version the load began with: another
    // process may have changed it while it was read.
    platform::FileInfo after;
    std::uint64_t fingerprint = 0;
    if (source.finish(info.size, fingerprint) || fs.identify(file.get(), after) ||
        !platform::same_version(info, after))
        throw failure::read();
    if (streamed_) path_ = path;
    from_file_ = true;
    version_ = {info, fingerprint};
}

void TStringList::Load(save::ByteSource& source, std::uint64_t size) {
    reset();
    load_from(source, size, true);
    if (streamed_) {
        origin_ = &source;
        origin_size_ = size;
    }
}

void TStringList::load_from(save::ByteSource& source, std::uint64_t size, bool can_stream) {
    if (size >= kFileSizeLimit) throw failure::out_of_memory();
    if (can_stream && !hint_.empty() && size > chunk_) {
        char head[3];
        if (source.read_at(0, head, sizeof head)) throw failure::read();
        const codec::Mark mark = codec::detect_mark(std::string_view(head, sizeof head));
        const bool converter = mark.encoding == codec::Encoding::ansi &&
                               platform::ansi_kind() == platform::AnsiKind::converter;
        if (!converter) {
            const codec::Form form = form_of(mark.encoding);
            // A trailing odd byte after whole UTF-16 units is dropped (the
            // text is longer than one chunk: never the single byte alone).
            const std::uint64_t begin = mark.length;
            const std::uint64_t text = (size - begin) - (size - begin) % codec::unit_size(form);
            const stream::Survey survey =
                stream::survey(source, begin, begin + text, form, hint_, chunk_);
            switch (survey.outcome) {
            case stream::Survey::Outcome::ok: break;
            case stream::Survey::Outcome::ill_formed: throw failure::encoding();
            case stream::Survey::Outcome::read_failed: throw failure::read();
            }
            encoding_ = mark.encoding;
            form_ = form;
            converted_ = false;
            text_begin_ = static_cast<std::size_t>(begin);
            text_size_ = static_cast<std::size_t>(text);
            survey_ = survey;
            streamed_ = true;
            return;
        }
    }
    platform::Bytes bytes = platform::allocate_bytes(static_cast<std::size_t>(size));
    if (size > 0 && source.read_at(0, bytes.data.get(), bytes.size)) throw failure::read();
    Load(std::move(bytes));
}

TStringList& TStringList::whole() const {
    if (whole_) return *whole_;
    auto list = std::make_unique<TStringList>();
    if (!path_.empty()) {
        // The same version of the file, or the list no longer stands for it.
        list->LoadFromFile(path_);
        if (!platform::same_version(version_.file, list->version_.file) ||
            version_.fingerprint != list->version_.fingerprint)
            throw failure::read();
    } else {
        list->Load(*origin_, origin_size_);
    }
    std::u16string line;
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
        line.clear();
        codec::decode(form_, inserted_text(pieces_[k]), line);
        list->Insert(static_cast<int>(survey_.split_index + k), line);
    }
    whole_ = std::move(list);
    return *whole_;
}

void TStringList::Load(platform::Bytes bytes) {
    reset();
    if (bytes.size >= kFileSizeLimit) throw failure::out_of_memory();

    const std::string_view all(bytes.data.get(), bytes.size);
    const codec::Mark mark = codec::detect_mark(all);
    std::string_view text = all.substr(mark.length);
    std::size_t text_begin = mark.length;
    const codec::Form form = form_of(mark.encoding);
    bool converted = false;

    switch (mark.encoding) {
    case codec::Encoding::utf8:
        break;
    case codec::Encoding::utf16le:
    case codec::Encoding::utf16be:
        // A single byte after the mark decodes to nothing; a trailing odd
        // byte after whole units is dropped.
        if (text.size() == 1) throw failure::encoding();
        text.remove_suffix(text.size() % 2);
        break;
    case codec::Encoding::ansi:
        if (platform::ansi_kind() == platform::AnsiKind::converter) {
            bytes = convert_from_ansi(text);
            text = std::string_view(bytes.data.get(), bytes.size);
            text_begin = 0;
            converted = true;
        }
        break;
    }
    // Ill-formed UTF-8 fails the load, with or without a mark: decoding it
    // leniently would corrupt the file when it is written back.
    if (form == codec::Form::utf8 && !codec::is_valid_utf8(text)) throw failure::encoding();

    encoding_ = mark.encoding;
    form_ = form;
    converted_ = converted;
    loaded_ = std::move(bytes);
    text_begin_ = text_begin;
    text_size_ = text.size();
    if (text_size_ > 0) pieces_.push_back(Piece{0, text_size_, -1, false});
}

TStringList::Position TStringList::start() const {
    return Position{0, 0, pieces_.empty() ? 0 : pieces_[0].begin, 0};
}

void TStringList::enter(Position& at, std::size_t piece) const {
    at.piece = piece;
    at.first = at.index;
    at.offset = piece < pieces_.size() ? pieces_[piece].begin : 0;
}

void TStringList::advance(Position& at, std::size_t next_offset) const {
    const Piece& piece = pieces_[at.piece];
    ++at.index;
    if (!piece.inserted) {
        at.offset = next_offset;
        if (at.offset < piece.end) return;
        piece.lines = static_cast<std::int64_t>(at.index - at.first);
    }
    enter(at, at.piece + 1);
}

void TStringList::next_line(Position& at) const {
    const Piece& piece = pieces_[at.piece];
    advance(at, piece.inserted ? 0 : codec::find_line_end(form_, loaded_text(), at.offset).next);
}

std::string_view TStringList::line_text(const Position& at) const {
    const Piece& piece = pieces_[at.piece];
    if (piece.inserted) return inserted_text(piece);
    const std::string_view text = loaded_text();
    return text.substr(at.offset, codec::find_line_end(form_, text, at.offset).content - at.offset);
}

TStringList::Position TStringList::locate(std::size_t index) const {
    Position at = cursor_.index <= index ? cursor_ : start();
    while (at.piece < pieces_.size() && at.index < index) {
        const Piece& piece = pieces_[at.piece];
        // A piece whose lines are counted is passed over whole.
        if (at.index == at.first && piece.lines >= 0 &&
            at.index + static_cast<std::size_t>(piece.lines) <= index) {
            at.index += static_cast<std::size_t>(piece.lines);
            enter(at, at.piece + 1);
            continue;
        }
        next_line(at);
    }
    cursor_ = at;
    return at;
}

std::size_t TStringList::count() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (pieces_[i].lines < 0) {
            Position at{n, i, pieces_[i].begin, n};
            while (at.piece == i) next_line(at);
        }
        n += static_cast<std::size_t>(pieces_[i].lines);
    }
    return n;
}

int TStringList::IndexOf(std::u16string_view text) const {
    if (whole_) return whole_->IndexOf(text);
    if (streamed_) {
        // The load found the hint among the loaded lines, which are all the
        // lines until one is inserted.
        if (pieces_.empty() && text == hint_)
            return survey_.found ? static_cast<int>(survey_.found_index) : -1;
        return whole().IndexOf(text);
    }
    // Only a line that can decode to as many units as `text` is decoded and
    // compared; a UTF-8 unit takes one to three bytes.
    const std::size_t units = text.size();
    const std::size_t width = codec::unit_size(form_);
    const std::size_t min_size = units * width;
    const std::size_t max_size = form_ == codec::Form::utf8 ? 3 * units : min_size;
    const std::string_view loaded = loaded_text();
    std::u16string candidate;
    Position previous = start();
    for (Position at = previous; at.piece < pieces_.size();) {
        const Piece& piece = pieces_[at.piece];
        std::string_view line;
        std::size_t next_offset = 0;
        if (piece.inserted) {
            line = inserted_text(piece);
        } else {
            const codec::LineEnd end = codec::find_line_end(form_, loaded, at.offset);
            line = loaded.substr(at.offset, end.content - at.offset);
            next_offset = end.next;
        }
        if (line.size() >= min_size && line.size() <= max_size) {
            candidate.clear();
            codec::decode(form_, line, candidate);
            if (platform::same_text_ignoring_case(candidate, text)) {
                // The size bounds above hold only for lines that decode to
                // as many units as `text`, as the comparison promises.
                assert(candidate.size() == units);
                // The block goes just before the line before this one: the
                // scan stays there.
                cursor_ = at.index > 0 ? previous : at;
                return static_cast<int>(at.index);
            }
        }
        previous = at;
        advance(at, next_offset);
    }
    return -1;
}

int TStringList::GetCount() const {
    if (whole_) return whole_->GetCount();
    if (streamed_) return static_cast<int>(survey_.lines + pieces_.size());
    return static_cast<int>(count());
}

std::u16string TStringList::Get(int index) const {
    if (streamed_) return whole().Get(index);
    if (index < 0) throw failure::index(index);
    const Position at = locate(static_cast<std::size_t>(index));
    if (at.piece >= pieces_.size()) throw failure::index(index);
    std::u16string line;
    codec::decode(form_, line_text(at), line);
    return line;
}

void TStringList::Insert(int index, std::u16string_view line) {
    if (index < 0) throw failure::index(index);
    const std::size_t i = static_cast<std::size_t>(index);
    if (streamed_) {
        // A streamed list takes a block line after line at the split, and
        // holds the text for any other place.
        if (whole_ || !survey_.found || i != survey_.split_index + pieces_.size())
            return whole().Insert(index, line);
        if (survey_.lines + pieces_.size() >= INT_MAX) throw failure::out_of_memory();
        const std::size_t offset = inserted_.size();
        codec::encode(form_, line, inserted_);
        pieces_.push_back(Piece{offset, inserted_.size(), 1, true});
        return;
    }
    const Position at = locate(i);
    if (at.index != i) throw failure::index(index);  // fewer lines than `index`
    // GetCount must stay within an int: counted only when it could come near.
    if (text_size_ / codec::unit_size(form_) + inserted_lines_ >= INT_MAX - 1 &&
        count() >= INT_MAX)
        throw failure::out_of_memory();

    const std::size_t offset = inserted_.size();
    codec::encode(form_, line, inserted_);
    const Piece added{offset, inserted_.size(), 1, true};
    const auto where = [this](std::size_t p) {
        return pieces_.begin() + static_cast<std::ptrdiff_t>(p);
    };
    std::size_t after;  // the piece that holds the line after the new one
    if (at.piece == pieces_.size() || at.offset == pieces_[at.piece].begin) {
        pieces_.insert(where(at.piece), added);
        after = at.piece + 1;
    } else {
        // The line is inside a stretch of loaded lines: the stretch splits.
        // A copy, since the insert below moves the pieces.
        const Piece stretch = pieces_[at.piece];
        const std::int64_t before = static_cast<std::int64_t>(i - at.first);
        const Piece tail{at.offset, stretch.end, stretch.lines < 0 ? -1 : stretch.lines - before,
                         false};
        const Piece pair[] = {added, tail};
        pieces_.insert(where(at.piece + 1), std::begin(pair), std::end(pair));
        pieces_[at.piece].end = at.offset;
        pieces_[at.piece].lines = before;
        after = at.piece + 2;
    }
    ++inserted_lines_;
    // The next line of a block goes right after this one: start there.
    cursor_ = Position{i + 1, after, after < pieces_.size() ? pieces_[after].begin : 0, i + 1};
}

void TStringList::SaveToFile(const std::string& path) const {
    if (whole_) return whole_->SaveToFile(path);
    const save::SaveResult saved = save::replace_file(
        path,
        [this](save::ByteSink& sink, save::ByteSource& old) { return WriteTo(sink, old); },
        from_file_ ? &version_ : nullptr);
    switch (saved.stage) {
    case save::SaveResult::Stage::ok: return;
    case save::SaveResult::Stage::create: throw failure::create(path, saved.code);
    case save::SaveResult::Stage::write: throw failure::write();
    case save::SaveResult::Stage::changed: throw failure::read();
    }
}

std::error_code TStringList::WriteTo(save::ByteSink& sink) const {
    if (whole_) return whole_->WriteTo(sink);
    if (streamed_ && origin_) return write_streamed(sink, *origin_);
    if (streamed_) return whole().WriteTo(sink);
    return write_content(sink);
}

std::error_code TStringList::WriteTo(save::ByteSink& sink, save::ByteSource& old) const {
    if (whole_) return whole_->WriteTo(sink, old);
    if (!streamed_) return write_content(sink);
    // The text comes from the old content, unless it was loaded from a
    // source of its own.
    return write_streamed(sink, origin_ ? *origin_ : old);
}

std::error_code TStringList::write_streamed(save::ByteSink& sink, save::ByteSource& old) const {
    const std::string_view mark = saved_mark(encoding_);
    if (std::error_code error = sink.write(mark.data(), mark.size())) return error;
    const std::uint64_t end = text_begin_ + text_size_;
    const stream::Survey& at = survey_;
    // The save's pass reads four chunks at a time: its cost is in the
    // writes, which fewer and larger ones lower, while the load's pass
    // gains from a chunk that stays in the processor's cache.
    const std::size_t chunk = 4 * chunk_;
    if (std::error_code error = stream::write_lines(old, text_begin_, at.head_clean_to,
                                                    at.split_offset, form_, chunk, sink))
        return error;
    if (!pieces_.empty()) {
        save::BufferedSink out(sink);
        for (const Piece& piece : pieces_) {
            if (std::error_code error = out.put(inserted_text(piece))) return error;
            if (std::error_code error = out.put(codec::line_break(form_))) return error;
        }
        if (std::error_code error = out.flush()) return error;
    }
    return stream::write_lines(old, at.split_offset, at.tail_clean_to, end, form_, chunk, sink);
}

std::error_code TStringList::write_content(save::ByteSink& sink) const {
    save::BufferedSink out(sink);
    const auto put = [&](std::string_view bytes) { return out.put(bytes); };

    if (std::error_code error = put(saved_mark(encoding_))) return error;

    const std::string_view line_break = codec::line_break(form_);
    const std::string_view loaded = loaded_text();
    std::u16string units;
    std::string encoded;
    // A line of converted text goes out through the code page, with CR LF.
    const auto put_converted = [&](std::string_view text) -> std::error_code {
        units.clear();
        codec::decode(codec::Form::utf16le, text, units);
        units += u"\r\n";
        encoded.clear();
        platform::ansi_encode(units, encoded);
        return put(encoded);
    };
    const auto put_line = [&](std::string_view text) -> std::error_code {
        if (converted_) return put_converted(text);
        if (std::error_code error = put(text)) return error;
        return put(line_break);
    };

    for (const Piece& piece : pieces_) {
        if (piece.inserted) {
            if (std::error_code error = put_line(inserted_text(piece))) return error;
            continue;
        }
        // Lines that already end with CR LF go out as they stand, as one
        // run of the loaded text; any other line end is replaced.
        std::size_t run = piece.begin;
        for (std::size_t offset = piece.begin; offset < piece.end;) {
            const codec::LineEnd end = codec::find_line_end(form_, loaded, offset);
            if (!converted_ && loaded.substr(end.content, end.next - end.content) == line_break) {
                offset = end.next;
                continue;
            }
            if (std::error_code error = put(loaded.substr(run, offset - run))) return error;
            if (std::error_code error = put_line(loaded.substr(offset, end.content - offset)))
                return error;
            offset = run = end.next;
        }
        if (std::error_code error = put(loaded.substr(run, piece.end - run))) return error;
    }
    return out.flush();
}
