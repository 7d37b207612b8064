// The whole patch in memory on a pair of arbitrary inputs: the first two
// bytes give the insertion block's length, the block follows, the rest is
// the target. Either a load fails, or the block is inserted before the line
// that precedes the anchor (or the insertion is refused at index -1), and
// the written output decodes again to exactly the patched lines.
#include "list/failures.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t block_size = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    TStringList SLIns;
    TStringList SL;
    if (!fuzz::load(SLIns, data + 2, block_size)) return 0;
    if (!fuzz::load(SL, data + 2 + block_size, size - 2 - block_size)) return 0;

    const std::vector<std::u16string> before = fuzz::lines_of(SL);
    const int InsTextPos = SL.IndexOf(u"</plist>");
    if (InsTextPos < 0) return 0;
    const int ps = InsTextPos - 1;
    const int n = SLIns.GetCount();
    try {
        for (int I = 0; I < n; ++I) SL.Insert(ps + I, SLIns.Get(I));
    } catch (const EStringListError&) {
        FUZZ_CHECK(ps == -1 && n > 0);
        return 0;
    }

    // The lines around the block are the old ones, in place.
    FUZZ_CHECK(SL.GetCount() == static_cast<int>(before.size()) + n);
    const std::vector<std::u16string> after = fuzz::lines_of(SL);
    for (int i = 0; i < ps; ++i) FUZZ_CHECK(after[i] == before[i]);
    for (std::size_t i = static_cast<std::size_t>(InsTextPos) - 1; i < before.size(); ++i)
        FUZZ_CHECK(after[i + static_cast<std::size_t>(n)] == before[i]);
    // A UTF-16 target holds every block line unit for unit.
    if (SL.Encoding() == codec::Encoding::utf16le || SL.Encoding() == codec::Encoding::utf16be)
        for (int I = 0; I < n; ++I)
            FUZZ_CHECK(after[static_cast<std::size_t>(ps + I)] == SLIns.Get(I));

    // What is written reads back as the same lines in the same encoding.
    const std::string out = fuzz::saved(SL);
    TStringList again;
    FUZZ_CHECK(fuzz::load(again, reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    FUZZ_CHECK(again.Encoding() == SL.Encoding());
    FUZZ_CHECK(fuzz::lines_of(again) == after);
    return 0;
}
