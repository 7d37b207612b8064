// The two places a line list's text lies, and the load that picks one.
#include "list/loaded_text.h"

#include "codec/line_breaks.h"
#include "list/failures.h"
#include "platform/code_page.h"

namespace list {

namespace {

// A file's length is a signed 32-bit count: 2 GiB and more is refused.
constexpr std::uint64_t kFileSizeLimit = std::uint64_t{1} << 31;

// How text without a mark is held, by the default code page's kind.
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

// The end of the text that starts at `begin` in `size` bytes: whole units of
// `form` (a trailing odd byte after UTF-16 units is dropped). A single byte
// after a UTF-16 mark decodes to nothing.
std::uint64_t text_end(codec::Form form, std::uint64_t begin, std::uint64_t size) {
    const std::uint64_t bytes = size - begin;
    if (codec::unit_size(form) == 2 && bytes == 1) throw failure::encoding();
    return size - bytes % codec::unit_size(form);
}

// The load's pass over the text; ill-formed UTF-8 fails the load, with or
// without a mark: decoding it leniently would corrupt the file when it is
// written back.
text::Survey take_survey(io::ByteSource& source, const LoadedText& text, LoadOptions options) {
    text::Survey survey =
        text::survey(source, {text.begin(), text.end(), text.form(), options.chunk}, options.hint);
    switch (survey.ended.stage) {
    case text::SurveyStage::ok: break;
    case text::SurveyStage::ill_formed: throw failure::encoding();
    case text::SurveyStage::read_failed: throw failure::read();
    }
    return survey;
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

// The text in memory, in the file's own form.
class HeldText : public LoadedText {
public:
    HeldText(codec::Encoding encoding, std::uint64_t begin, std::uint64_t end,
             platform::Bytes bytes)
        : LoadedText(encoding, begin, end), bytes_(std::move(bytes)) {}

    void read(const Pass& pass) override {
        io::MemorySource held = source();
        if (pass(held)) throw failure::read();
    }

    std::error_code write(io::ByteSink& out, io::ByteSource&, const LineWriter& lines) override {
        io::MemorySource held = source();
        return lines(held, out);
    }

    bool surveyed() const override { return false; }

protected:
    io::MemorySource source() const {
        return io::MemorySource(std::string_view(bytes_.data.get(), bytes_.size));
    }

private:
    platform::Bytes bytes_;
};

// A converter code page's text, held as UTF-16LE: its lines go out through
// the code page.
class ConvertedText final : public HeldText {
public:
    using HeldText::HeldText;

    std::error_code write(io::ByteSink& out, io::ByteSource&, const LineWriter& lines) override {
        io::MemorySource held = source();
        CodePageSink through_code_page(out);
        if (const std::error_code error = lines(held, through_code_page)) return error;
        return through_code_page.flush();
    }
};

// A file that is read again where a line it did not keep is asked for, and
// whose save hands it the file's content again.
class SurveyedFile final : public LoadedText {
public:
    // Runs a pass over the file's content, read again.
    using Reread = std::function<std::error_code(const Pass&)>;

    SurveyedFile(codec::Encoding encoding, std::uint64_t begin, std::uint64_t end, Reread reread)
        : LoadedText(encoding, begin, end), reread_(std::move(reread)) {}

    void read(const Pass& pass) override {
        if (reread_(pass)) throw failure::read();
    }

    std::error_code write(io::ByteSink& out, io::ByteSource& old,
                          const LineWriter& lines) override {
        return lines(old, out);
    }

    bool surveyed() const override { return true; }

private:
    Reread reread_;
};

// The whole `size` bytes of `source`, held.
Loaded hold(io::ByteSource& source, std::uint64_t size, LoadOptions options) {
    platform::Bytes bytes = platform::allocate_bytes(static_cast<std::size_t>(size));
    if (size > 0 && source.read_at(0, bytes.data.get(), bytes.size)) throw failure::read();
    return load_bytes(std::move(bytes), options);
}

// The `size` bytes of `source`: surveyed when `can_survey` and a hint is
// looked for in more than one chunk of a form that needs no conversion, read
// again by `reread`; held otherwise.
Loaded load(io::ByteSource& source, std::uint64_t size, bool can_survey, LoadOptions options,
            SurveyedFile::Reread reread) {
    if (size >= kFileSizeLimit) throw failure::out_of_memory();
    if (!can_survey || options.hint.empty() || size <= options.chunk)
        return hold(source, size, options);
    char head[3];
    if (source.read_at(0, head, sizeof head)) throw failure::read();
    const codec::Mark mark = codec::detect_mark(std::string_view(head, sizeof head));
    if (needs_converter(mark.encoding)) return hold(source, size, options);
    const std::uint64_t end = text_end(form_of(mark.encoding), mark.length, size);
    Loaded loaded{
        std::make_unique<SurveyedFile>(mark.encoding, mark.length, end, std::move(reread)), {}};
    loaded.survey = take_survey(source, *loaded.text, options);
    return loaded;
}

}  // namespace

codec::Form LoadedText::form() const {
    return needs_converter(encoding_) ? codec::Form::utf16le : form_of(encoding_);
}

std::unique_ptr<LoadedText> no_text() {
    return std::make_unique<HeldText>(codec::Encoding::ansi, 0, 0, platform::Bytes{});
}

Loaded load_bytes(platform::Bytes bytes, LoadOptions options) {
    if (bytes.size >= kFileSizeLimit) throw failure::out_of_memory();
    const codec::Mark mark = codec::detect_mark(std::string_view(bytes.data.get(), bytes.size));
    Loaded loaded;
    if (needs_converter(mark.encoding)) {
        bytes = convert_from_ansi(std::string_view(bytes.data.get(), bytes.size));
        const std::uint64_t size = bytes.size;
        loaded.text = std::make_unique<ConvertedText>(mark.encoding, 0, size, std::move(bytes));
    } else {
        const std::uint64_t end = text_end(form_of(mark.encoding), mark.length, bytes.size);
        loaded.text = std::make_unique<HeldText>(mark.encoding, mark.length, end, std::move(bytes));
    }
    loaded.text->read([&](io::ByteSource& held) {
        loaded.survey = take_survey(held, *loaded.text, options);
        return std::error_code{};
    });
    return loaded;
}

Loaded load_source(io::ByteSource& source, std::uint64_t size, LoadOptions options) {
    return load(source, size, true, options, [&source](const Pass& pass) { return pass(source); });
}

Loaded load_file(const std::string& path, platform::FileSystem& fs, LoadOptions options,
                 io::Version& version) {
    io::VersionRead file(fs);
    const platform::ReadResult read = file.open(path, kFileSizeLimit);
    switch (read.stage) {
    case platform::ReadStage::ok: break;
    case platform::ReadStage::open: throw failure::open(path, read.code);
    case platform::ReadStage::too_large: throw failure::too_large(path);
    }
    // A line the load did not keep is read from the file opened again, which
    // must still be the version read now.
    auto reread = [&fs, path, info = file.info()](const Pass& pass) {
        io::OpenFile again(fs, {});
        if (const std::error_code error = io::open_again(fs, path, info, again)) return error;
        io::FileSource text(fs, again.get());
        return pass(text);
    };
    // The save reads a surveyed file's old content through the target it
    // holds open: where it lets go of the target first, the text is held.
    const bool can_survey = file.info().regular && fs.keeps_target_open_while_replacing();
    Loaded loaded = load(file.source(), file.info().size, can_survey, options, std::move(reread));
    // Another process may have changed the file while it was read.
    base::ErrorOr<io::Version> finished = file.finish();
    if (!finished.ok()) throw failure::read();
    version = std::move(finished).value();
    return loaded;
}

}  // namespace list
