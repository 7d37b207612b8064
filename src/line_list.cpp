// Loading, searching, inserting and saving of the line list.
#include "line_list.h"

#include <algorithm>
#include <climits>

#include "failures.h"

namespace {

// A file's length is a signed 32-bit count: 2 GiB and more is refused.
constexpr std::uint64_t kFileSizeLimit = std::uint64_t{1} << 31;

// The largest offset or line size a Line can hold.
constexpr std::uint64_t kLineOffsetLimit = UINT32_MAX;
constexpr std::uint64_t kLineSizeLimit = (std::uint64_t{1} << 31) - 1;

// Output goes to the file in pieces of about this size.
constexpr std::size_t kWriteBufferSize = 64 * 1024;

// How the text without a mark is held, by the default code page's kind.
codec::Form ansi_form(platform::AnsiKind kind) {
    switch (kind) {
    case platform::AnsiKind::utf8: return codec::Form::utf8;
    case platform::AnsiKind::bytes: return codec::Form::latin1;
    case platform::AnsiKind::converter: break;
    }
    return codec::Form::utf16le;
}

// Decodes a converter code page's text into a new buffer of UTF-16LE bytes.
platform::Bytes convert_from_ansi(std::string_view text) {
    std::u16string units;
    if (!platform::ansi_decode(text, units)) throw failure::encoding();
    std::string bytes;
    codec::encode(codec::Form::utf16le, units, bytes);
    platform::Bytes converted;
    converted.size = bytes.size();
    converted.data = std::make_unique_for_overwrite<char[]>(bytes.size());
    bytes.copy(converted.data.get(), bytes.size());
    return converted;
}

}  // namespace

void TStringList::LoadFromFile(const std::string& path) {
    lines_.clear();
    gap_begin_ = gap_end_ = gap_growth_ = 0;
    inserted_.clear();
    loaded_ = {};
    text_begin_ = 0;

    platform::Bytes bytes;
    const platform::ReadResult read = platform::read_file(path, kFileSizeLimit, bytes);
    switch (read.stage) {
    case platform::ReadResult::Stage::ok: break;
    case platform::ReadResult::Stage::open: throw failure::open(path, read.code);
    case platform::ReadResult::Stage::too_large: throw failure::too_large(path);
    case platform::ReadResult::Stage::read: throw failure::read();
    }

    const std::string_view all(bytes.data.get(), bytes.size);
    const codec::Mark mark = codec::detect_mark(all);
    std::string_view text = all.substr(mark.length);
    std::size_t text_begin = mark.length;
    codec::Form form = codec::Form::latin1;
    bool converted = false;

    switch (mark.encoding) {
    case codec::Encoding::utf8:
        form = codec::Form::utf8;
        break;
    case codec::Encoding::utf16le:
    case codec::Encoding::utf16be:
        form = mark.encoding == codec::Encoding::utf16le ? codec::Form::utf16le
                                                         : codec::Form::utf16be;
        // A single byte after the mark decodes to nothing; a trailing odd
        // byte after whole units is dropped.
        if (text.size() == 1) throw failure::encoding();
        text.remove_suffix(text.size() % 2);
        break;
    case codec::Encoding::ansi:
        form = ansi_form(platform::ansi_kind());
        if (platform::ansi_kind() == platform::AnsiKind::converter) {
            bytes = convert_from_ansi(text);
            if (bytes.size > kLineOffsetLimit) throw failure::out_of_memory();
            text = std::string_view(bytes.data.get(), bytes.size);
            text_begin = 0;
            converted = true;
        }
        break;
    }
    // Ill-formed UTF-8 fails the load, with or without a mark: decoding it
    // leniently would corrupt the file when it is written back.
    if (form == codec::Form::utf8 && !codec::is_valid_utf8(text)) throw failure::encoding();

    // Only converted text can be longer than a Line's size field holds.
    std::vector<Line> lines;
    codec::split_lines(form, text, [&lines](std::size_t offset, std::size_t size) {
        if (size > kLineSizeLimit) throw failure::out_of_memory();
        lines.push_back(Line{static_cast<std::uint32_t>(offset),
                             static_cast<std::uint32_t>(size), 0});
    });
    if (lines.size() > INT_MAX) throw failure::out_of_memory();

    encoding_ = mark.encoding;
    form_ = form;
    converted_ = converted;
    loaded_ = std::move(bytes);
    text_begin_ = text_begin;
    lines_ = std::move(lines);
}

std::string_view TStringList::text_of(Line line) const {
    const char* base = line.inserted ? inserted_.data() : loaded_.data.get() + text_begin_;
    return {base + line.offset, line.size};
}

int TStringList::IndexOf(std::u16string_view text) const {
    // Only a line that can decode to as many units as `text` is decoded and
    // compared; a UTF-8 unit takes one to three bytes.
    const std::size_t units = text.size();
    const std::size_t width = codec::unit_size(form_);
    const std::size_t min_size = units * width;
    const std::size_t max_size = form_ == codec::Form::utf8 ? 3 * units : min_size;
    std::u16string candidate;
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) {
        const Line line = line_at(i);
        if (line.size < min_size || line.size > max_size) continue;
        candidate.clear();
        codec::decode(form_, text_of(line), candidate);
        if (platform::same_text_ignoring_case(candidate, text)) return static_cast<int>(i);
    }
    return -1;
}

int TStringList::GetCount() const { return static_cast<int>(count()); }

std::u16string TStringList::Get(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= count()) throw failure::index(index);
    std::u16string line;
    codec::decode(form_, text_of(line_at(static_cast<std::size_t>(index))), line);
    return line;
}

void TStringList::Insert(int index, std::u16string_view line) {
    if (index < 0 || static_cast<std::size_t>(index) > count()) throw failure::index(index);
    if (count() >= INT_MAX) throw failure::out_of_memory();
    const std::size_t offset = inserted_.size();
    codec::encode(form_, line, inserted_);
    const std::size_t size = inserted_.size() - offset;
    if (offset > kLineOffsetLimit || size > kLineSizeLimit) {
        inserted_.resize(offset);
        throw failure::out_of_memory();
    }
    move_gap_to(static_cast<std::size_t>(index));
    if (gap_begin_ == gap_end_) {
        // Each refill of the gap is twice the last, so a block of k lines
        // costs O(log k) shifts of the lines after it.
        gap_growth_ = std::max<std::size_t>(64, 2 * gap_growth_);
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(gap_begin_), gap_growth_,
                      Line{0, 0, 0});
        gap_end_ = gap_begin_ + gap_growth_;
    }
    lines_[gap_begin_++] = Line{static_cast<std::uint32_t>(offset),
                                static_cast<std::uint32_t>(size), 1};
}

void TStringList::move_gap_to(std::size_t index) {
    const auto at = [this](std::size_t i) { return lines_.begin() + static_cast<std::ptrdiff_t>(i); };
    if (index < gap_begin_) {
        std::move_backward(at(index), at(gap_begin_), at(gap_end_));
        gap_end_ -= gap_begin_ - index;
        gap_begin_ = index;
    } else if (index > gap_begin_) {
        const std::size_t shift = index - gap_begin_;
        std::move(at(gap_end_), at(gap_end_ + shift), at(gap_begin_));
        gap_begin_ += shift;
        gap_end_ += shift;
    }
}

void TStringList::SaveToFile(const std::string& path) const {
    const platform::SaveResult saved = platform::replace_file(
        path, [this](platform::ByteSink& sink) { return write_content(sink); });
    switch (saved.stage) {
    case platform::SaveResult::Stage::ok: return;
    case platform::SaveResult::Stage::create: throw failure::create(path, saved.code);
    case platform::SaveResult::Stage::write: throw failure::write();
    }
}

std::error_code TStringList::write_content(platform::ByteSink& sink) const {
    std::string buffer;
    buffer.reserve(kWriteBufferSize);
    const auto flush = [&]() -> std::error_code {
        const std::error_code error = sink.write(buffer.data(), buffer.size());
        buffer.clear();
        return error;
    };

    if (encoding_ == codec::Encoding::ansi) {
        if (platform::ansi_kind() == platform::AnsiKind::utf8)
            buffer += codec::preamble(codec::Encoding::utf8);
    } else {
        buffer += codec::preamble(encoding_);
    }

    const std::string_view line_break = codec::line_break(form_);
    std::u16string units;
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view text = text_of(line_at(i));
        if (converted_) {
            units.clear();
            codec::decode(codec::Form::utf16le, text, units);
            units += u"\r\n";
            platform::ansi_encode(units, buffer);
        } else if (text.size() >= kWriteBufferSize) {
            // A long line goes straight to the sink, not through the buffer.
            if (std::error_code error = flush()) return error;
            if (std::error_code error = sink.write(text.data(), text.size())) return error;
            buffer += line_break;
        } else {
            buffer += text;
            buffer += line_break;
        }
        if (buffer.size() >= kWriteBufferSize)
            if (std::error_code error = flush()) return error;
    }
    return flush();
}
