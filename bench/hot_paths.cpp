// The hot paths of a run, in process, per encoding: the load the run makes
// of its target (from a file in the system's cache: the open, the reads,
// the survey that validates, counts and finds the anchor, the version check
// after it), the anchor search the run makes after that load, encoding a
// block into each form, and a large target's two passes in chunks from
// memory (the load's survey alone, the save's conversion of LF ends); in
// bytes per second, but for the search, which reads no bytes.
//
//   build/test/bench/quorvel_hot_paths [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "codec/text_codec.h"
#include "list/line_list.h"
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

// The line the run's list of the target is made to look for (src/Quorvel.cpp).
constexpr std::u16string_view kAnchor = u"</plist>";

// A case's bytes as a file in the temp folder, for as long as it lives.
class TempFile {
public:
    explicit TempFile(const std::string& bytes)
        : path_(std::filesystem::temp_directory_path() / "quorvel-hot-paths.plist") {
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The run's load of its target: a list told the anchor, loaded from the
// file.
void Load(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const std::string bytes = file_bytes(c);
    const TempFile file(bytes);
    for (auto _ : state) {
        TStringList list(kAnchor);
        list.LoadFromFile(file.path());
        benchmark::DoNotOptimize(list.GetCount());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The run's anchor search, on the list its load made: told the anchor, the
// load's pass found it, and the search is answered from what that pass
// kept.
void AnchorSearch(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    TStringList list(kAnchor);
    {
        const TempFile file(file_bytes(c));
        list.LoadFromFile(file.path());
    }
    for (auto _ : state) benchmark::DoNotOptimize(list.IndexOf(kAnchor));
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
        TStringList list(kAnchor);
        list.Load(source, bytes.size());
        benchmark::DoNotOptimize(list.IndexOf(kAnchor));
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
        benchmark::DoNotOptimize(text::write_lines(
            source, {begin, bytes.size(), c.form, 4 * TStringList::kChunk}, begin, sink));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Forms(benchmark::internal::Benchmark* b) {
    b->ArgName("form");
    for (int i = 0; i < 4; ++i) b->Arg(i);
}

}  // namespace

// Forms: 0 UTF-8, 1 UTF-16 LE, 2 UTF-16 BE, 3 single-byte.
BENCHMARK(Load)->Apply(Forms)->Unit(benchmark::kMillisecond);
BENCHMARK(AnchorSearch)->Apply(Forms)->Unit(benchmark::kNanosecond);
BENCHMARK(Encode)->Apply(Forms)->Unit(benchmark::kMillisecond);
BENCHMARK(Survey)->Apply(Forms)->Unit(benchmark::kMillisecond);
BENCHMARK(Convert)->Apply(Forms)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
