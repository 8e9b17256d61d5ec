// Bodies of invalid bytes: a 100 MB text/plain response of 0xFF bytes made
// into a laid-out page, as sent (UTF-8) and under a declared charset that
// iconv converts, beside valid bodies of the same length (ASCII prose, and
// prose where every third character is multi-byte); then a new width for
// each page. The load starts from the raw response as the transport hands
// it over, so its peak memory counts the response too.
#include <benchmark/benchmark.h>

#include <string>

#include "gemini/gemini.h"
#include "handlers.h"
#include "page.h"
#include "peak.h"
#include "texts.h"
#include "util/charset.h"

namespace {

constexpr std::size_t kBodyBytes = 100u << 20;
constexpr int kWrap = 99;

std::string invalidBody() { return std::string(kBodyBytes, '\xff'); }

std::string asciiBody() {
    static constexpr std::string_view kLine =
        "The quick marsh hen crosses the reeds at dawn, wading past the line.\n";
    std::string text;
    text.reserve(kBodyBytes);
    while (text.size() + kLine.size() <= kBodyBytes) text.append(kLine);
    text.append(kBodyBytes - text.size(), '.');
    return text;
}

// The mixed text, cut on a character boundary within its last four bytes
// and filled up to the length with dots.
std::string mixedBody() {
    std::string text = bench::mixedText(kBodyBytes);
    std::size_t cut = kBodyBytes - 3;
    while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.resize(cut);
    text.append(kBodyBytes - text.size(), '.');
    return text;
}

struct Body {
    const char* header;
    std::string (*make)();
};

const Body kBodies[] = {
    {"20 text/plain\r\n", invalidBody},
    {"20 text/plain; charset=ANSI_X3.4-1968\r\n", invalidBody},
    {"20 text/plain\r\n", asciiBody},
    {"20 text/plain\r\n", mixedBody},
    {"20 text/gemini\r\n", invalidBody},
    {"20 text/gemini; charset=ANSI_X3.4-1968\r\n", invalidBody},
    {"20 text/gemini\r\n", mixedBody},
};

const std::string& response(int kind) {
    static std::string made[std::size(kBodies)];
    std::string& r = made[kind];
    if (r.empty()) r = kBodies[kind].header + kBodies[kind].make();
    return r;
}

Page load(std::string raw) {
    auto cap = gemini::visitResponse(std::move(raw), "h.example", "1965", "body.txt");
    Outcome o = geminiOutcome(*MakeUrl("gemini://h.example/body.txt"), std::move(*cap), LoadContext{});
    auto& shown = std::get<outcome::Show>(o.what);
    Page page = MakePage(std::move(shown.location), std::move(shown.document), shown.kind);
    page.WrapContent(kWrap, false);
    return page;
}

void loadCase(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& r = response(kind);
    for (auto _ : state) {
        state.PauseTiming();
        std::string raw = r;
        state.ResumeTiming();
        Page page = load(std::move(raw));
        benchmark::DoNotOptimize(page.rowCount());
    }
    // The response is copied inside the measured work: the load holds it
    // as the transport would.
    const double peak = bench::peakMiB([&] {
        Page page = load(std::string(r));
        benchmark::DoNotOptimize(page.rowCount());
    });
    state.counters["peak_x"] = peak * (1 << 20) / static_cast<double>(kBodyBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBodyBytes));
}

void reflowCase(benchmark::State& state) {
    Page page = load(response(static_cast<int>(state.range(0))));
    int width = kWrap;
    for (auto _ : state) {
        width = width == kWrap ? kWrap - 20 : kWrap;
        page.Reflow(width);
        benchmark::DoNotOptimize(page.rowCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBodyBytes));
}

// Arguments: text/plain of 0 invalid bytes as sent, 1 the same under a
// declared ASCII charset, 2 ASCII prose, 3 mixed UTF-8 prose; text/gemini
// of 4 invalid bytes, 5 the same under ASCII, 6 mixed UTF-8 prose.
void BM_Body_Load(benchmark::State& state) { loadCase(state); }
void BM_Body_Reflow(benchmark::State& state) { reflowCase(state); }
BENCHMARK(BM_Body_Load)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Body_Reflow)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The conversion alone: 100 MB of invalid bytes in a single-byte charset.
void BM_ToUtf8_Invalid(benchmark::State& state) {
    static const std::string body = invalidBody();
    for (auto _ : state) {
        auto out = util::ToUtf8(body, "ANSI_X3.4-1968");
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ToUtf8_Invalid)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
