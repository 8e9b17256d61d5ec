// Address parsing against a plain copy of the same bytes: the parser is one
// pass, so its rate should stay a steady fraction of memcpy at any length.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "url.h"

namespace {

// A Gopher address of about `size` bytes, most of it selector.
std::string addressOf(std::size_t size) {
    std::string text = "gopher://gopher.example.org:70/0/";
    const std::string path = "docs/notes-2024/file_";
    while (text.size() < size) text += path;
    text.resize(size);
    return text;
}

void BM_Url_MakeUrl(benchmark::State& state) {
    const std::string text = addressOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        util::Result<Url> u = MakeUrl(text, "gopher");
        benchmark::DoNotOptimize(u);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void BM_Url_Memcpy(benchmark::State& state) {
    const std::string text = addressOf(static_cast<std::size_t>(state.range(0)));
    std::vector<char> out(text.size());
    for (auto _ : state) {
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_Url_MakeUrl)->Arg(60)->Arg(1 << 20);
BENCHMARK(BM_Url_Memcpy)->Arg(60)->Arg(1 << 20);
