// A target read in chunks, where its bytes lie and through reads, against
// the same target held whole, on arbitrary inputs: the first byte sets the
// chunk size (8 to 64 bytes), the next two the insertion block's length,
// the block follows, the rest is the target. The run's steps must give the
// same failure, or the same anchor, count and written bytes (every line, in
// order). Each UTF-8 check is also held against a plain reading of the
// Unicode Standard's table of well-formed sequences.
#include <string>

#include "list/failures.h"
#include "fuzz_support.h"

namespace {

// Table 3-7 of the Unicode Standard, one byte at a time.
bool plainly_valid_utf8(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t b = p[i];
        std::size_t length = 1;
        std::uint8_t low = 0x80, high = 0xBF;
        if (b < 0x80)
            length = 1;
        else if (b >= 0xC2 && b <= 0xDF)
            length = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            length = 3, low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4)
            length = 4, low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
        else
            return false;
        if (n - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (p[i + k] < lo || p[i + k] > hi) return false;
        }
        i += length;
    }
    return true;
}

struct Outcome {
    std::string failure;
    int anchor = -1;
    int count = 0;
    std::string written;
    bool operator==(const Outcome&) const = default;
};

// The target's bytes through reads into the pass's own buffer, as a file's.
struct ReadSource final : io::ByteSource {
    explicit ReadSource(const std::string& bytes) : memory(bytes) {}
    std::error_code read_at(std::uint64_t offset, char* data, std::size_t size) override {
        return memory.read_at(offset, data, size);
    }
    io::MemorySource memory;
};

enum class Reading { held, in_place, through_reads };

Outcome run(TStringList& SLIns, const std::string& target, std::size_t chunk, Reading reading) {
    Outcome o;
    ReadSource read(target);
    io::ByteSource& source = reading == Reading::through_reads
                                 ? static_cast<io::ByteSource&>(read)
                                 : static_cast<io::ByteSource&>(read.memory);
    TStringList SL(u"</plist>", chunk);
    try {
        if (reading != Reading::held)
            SL.Load(source, target.size());
        else
            SL.Load(fuzz::bytes_of(reinterpret_cast<const std::uint8_t*>(target.data()),
                                   target.size()));
        o.anchor = SL.IndexOf(u"</plist>");
        if (o.anchor >= 0) {
            const int ps = o.anchor - 1;
            for (int I = 0; I < SLIns.GetCount(); ++I) SL.Insert(ps + I, SLIns.Get(I));
        }
        o.count = SL.GetCount();
        fuzz::StringSink sink;
        FUZZ_CHECK(!SL.WriteTo(sink, source));
        o.written = sink.out;
    } catch (const Exception& E) {
        o.failure = E.ClassName();
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t chunk = 8 + data[0] % 57;
    const std::size_t block_size = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
    const std::uint8_t* const target_data = data + 3 + block_size;
    const std::size_t target_size = size - 3 - block_size;
    // Every UTF-8 check this processor can run, whichever is picked.
    const std::string_view target_bytes(reinterpret_cast<const char*>(target_data), target_size);
    const bool valid = plainly_valid_utf8(target_data, target_size);
    FUZZ_CHECK(codec::is_valid_utf8(target_bytes) == valid);
    for (const codec::Utf8Check& check : codec::utf8_checks())
        if (check.usable) FUZZ_CHECK(check.valid(target_bytes) == valid);

    TStringList SLIns;
    if (!fuzz::load(SLIns, data + 3, block_size)) return 0;
    const std::string target(reinterpret_cast<const char*>(target_data), target_size);
    const Outcome held = run(SLIns, target, chunk, Reading::held);
    FUZZ_CHECK(run(SLIns, target, chunk, Reading::in_place) == held);
    FUZZ_CHECK(run(SLIns, target, chunk, Reading::through_reads) == held);
    return 0;
}
