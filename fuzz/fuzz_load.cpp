// Arbitrary bytes loaded as a line list: mark detection, decoding and line
// splitting. Either the load fails with EEncodingError, or every line is
// free of line ends, lines read in any order agree, and the anchor search
// ends.
#include "list/failures.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TStringList list;
    if (!fuzz::load(list, data, size)) return 0;
    const std::vector<std::u16string> lines = fuzz::lines_of(list);
    for (const std::u16string& line : lines)
        FUZZ_CHECK(line.find_first_of(u"\r\n") == std::u16string::npos);
    // Backwards, as random access goes, the same lines.
    for (int i = list.GetCount() - 1; i >= 0; --i)
        FUZZ_CHECK(list.Get(i) == lines[static_cast<std::size_t>(i)]);
    const int anchor = list.IndexOf(u"</plist>");
    FUZZ_CHECK(anchor >= -1 && anchor < list.GetCount());
    return 0;
}
