// The hot paths of a run, in process, per encoding, in bytes per second:
// mark detection with validation and line splitting (a load without the
// read), the anchor search, encoding a block into each form, and a large
// target's two passes in chunks (the load's survey, the save's conversion
// of LF ends), from memory.
//
//   build/test/bench/quorvel_hot_paths [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "list/line_list.h"
#include "save/safe_save.h"
#include "codec/text_codec.h"
#include "text/text_stream.h"

namespace {

constexpr std::size_t kSize = 8 << 20;  // bytes of UTF-8 text per case

// A property list of about kSize bytes with a little non-ASCII text, its
// anchor at the end as in a real one.
const std::u16string& plist() {
    static const std::u16string text = [] {
        std::u16string t = u"<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n";
        for (int i = 0; t.size() < kSize; ++i) {
            const std::string n = std::to_string(i);
            t += u"\t<key>CFBundleEntry" + std::u16string(n.begin(), n.end()) + u"</key>\n";
            t += u"\t<string>caf\u00e9 value for the bundle</string>\n";
        }
        t += u"</dict>\n</plist>\n";
        return t;
    }();
    return text;
}

struct Case {
    codec::Form form;
    const char* mark;
};
const Case kCases[] = {
    {codec::Form::utf8, "\xEF\xBB\xBF"},
    {codec::Form::utf16le, "\xFF\xFE"},
    {codec::Form::utf16be, "\xFE\xFF"},
    {codec::Form::latin1, ""},
};

std::string file_bytes(const Case& c) {
    std::string bytes = c.mark;
    codec::encode(c.form, plist(), bytes);
    return bytes;
}

void Load(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const std::string bytes = file_bytes(c);
    for (auto _ : state) {
        const codec::Mark mark = codec::detect_mark(bytes);
        std::string_view text = std::string_view(bytes).substr(mark.length);
        bool valid = c.form != codec::Form::utf8 || codec::is_valid_utf8(text);
        std::size_t lines = 0;
        codec::split_lines(c.form, text, [&](std::size_t, std::size_t) { ++lines; });
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void AnchorSearch(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const std::string bytes = file_bytes(c);
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / "quorvel-hot-paths.plist";
    std::ofstream(file, std::ios::binary) << bytes;
    TStringList list;
    list.LoadFromFile(file.string());
    std::filesystem::remove(file);
    for (auto _ : state) benchmark::DoNotOptimize(list.IndexOf(u"</plist>"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Encode(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    std::string bytes;
    for (auto _ : state) {
        bytes.clear();
        codec::encode(c.form, plist(), bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Survey(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const std::string bytes = file_bytes(c);
    io::MemorySource source(bytes);
    for (auto _ : state) {
        TStringList list(u"</plist>");
        list.Load(source, bytes.size());
        benchmark::DoNotOptimize(list.IndexOf(u"</plist>"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Takes what is written and keeps nothing.
class NullSink final : public io::ByteSink {
public:
    std::error_code write(const char*, std::size_t) override { return {}; }
};

void Convert(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const std::string bytes = file_bytes(c);
    io::MemorySource source(bytes);
    const std::size_t begin = std::string_view(c.mark).size();
    NullSink sink;
    for (auto _ : state)
        benchmark::DoNotOptimize(text::write_lines(source, begin, begin, bytes.size(), c.form,
                                                     4 * TStringList::kChunk, sink));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Forms(benchmark::internal::Benchmark* b) {
    b->ArgName("form");
    for (int i = 0; i < 4; ++i) b->Arg(i);
}

}  // namespace

// Forms: 0 UTF-8, 1 UTF-16 LE, 2 UTF-16 BE, 3 single-byte.
BENCHMARK(Load)->Apply(Forms)->Unit(benchmark::kMillisecond);
BENCHMARK(AnchorSearch)->Apply(Forms)->Unit(benchmark::kMillisecond);
BENCHMARK(Encode)->Apply(Forms)->Unit(benchmark::kMillisecond);
BENCHMARK(Survey)->Apply(Forms)->Unit(benchmark::kMillisecond);
BENCHMARK(Convert)->Apply(Forms)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
