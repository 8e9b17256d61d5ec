// The prompt-line editor: one key on a line of 100,000 characters beside
// the same key on a line of 100, for ASCII, CJK, emoji sequences and a mix
// with combining marks; and a whole paste, delivered the way the terminal
// reader hands it over (a read's worth of keys, then one redraw).
//
// "BM_Editor_Key/0/100000" sits next to "BM_Editor_Key/0/100": the first
// argument is the content (0 ASCII, 1 CJK, 2 emoji, 3 mixed), the second
// the line's length in characters. What they show is that a key costs the
// same whatever the length of the line: only the part in view is measured
// and drawn. "BM_Editor_KeyMidLine" does the same with the cursor in the
// middle of the line.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cui/keys.h"
#include "util/text.h"

namespace {

// Room for the line: an 80-column row less the prompt and the last column.
constexpr std::size_t kColumn = 2;
constexpr std::size_t kRoom = 77;

// The characters each kind of line is made of, taken in turn; each piece is
// one character (grapheme cluster) of the line.
const std::vector<std::u32string>& pieces(int kind) {
    static const std::vector<std::u32string> kinds[] = {
        {U"m", U"a", U"r", U"s", U"h", U" ", U"r", U"e", U"e", U"d", U"s", U" "},
        {U"\u6f22", U"\u5b57", U"\u306e", U"\u30c6", U"\u30b9", U"\u30c8", U"\ud55c", U"\uad6d"},
        {U"\U0001F986", U"\U0001F468\u200D\U0001F469\u200D\U0001F467", U"\U0001F44D\U0001F3FD",
         U"\U0001F1EF\U0001F1F5", U"\u2764\uFE0F", U"\U0001F3F3\uFE0F\u200D\U0001F308"},
        {U"c", U"a", U"f", U"e\u0301", U" ", U"\u65e5", U"\u672c", U" ", U"n", U"a", U"i\u0308",
         U"v", U"e", U" ", U"\U0001F468\u200D\U0001F469\u200D\U0001F467", U"\t", U"x"},
    };
    return kinds[kind];
}

// The keys that type `n` characters of the kind.
std::vector<cui::KeyEvent> keysOf(int kind, std::size_t n) {
    const std::vector<std::u32string>& p = pieces(kind);
    std::vector<cui::KeyEvent> keys;
    for (std::size_t i = 0; i < n; ++i)
        for (char32_t c : p[i % p.size()]) keys.push_back(cui::KeyEvent::Char(c));
    return keys;
}

// One key per iteration on a line of `range(1)` characters, drawn after
// each: a character typed at the end, then Backspace, in turn, so the line
// keeps its length.
void BM_Editor_Key(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    cui::LineEditor e;
    for (const cui::KeyEvent& k : keysOf(kind, n)) e.Feed(k);
    benchmark::DoNotOptimize(e.Show(kColumn, kRoom));
    const cui::KeyEvent typed = cui::KeyEvent::Char(pieces(kind)[0][0]);
    const cui::KeyEvent back = cui::KeyEvent::Char(0x7F);
    bool type = true;
    std::size_t written = 0;
    for (auto _ : state) {
        e.Feed(type ? typed : back);
        type = !type;
        std::string out = e.Show(kColumn, kRoom);
        written += out.size();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes_per_key"] =
        benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}

// The same with the cursor in the middle of the line: a character typed
// there, Left onto it and Delete, in turn, drawn after each key.
void BM_Editor_KeyMidLine(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    cui::LineEditor e;
    for (const cui::KeyEvent& k : keysOf(kind, n)) e.Feed(k);
    e.MoveTo(e.Length() / 2);
    benchmark::DoNotOptimize(e.Show(kColumn, kRoom));
    const cui::KeyEvent keys[] = {cui::KeyEvent::Char(pieces(kind)[0][0]), cui::KeyEvent::Named(cui::Key::Left),
                                  cui::KeyEvent::Named(cui::Key::Delete)};
    std::size_t next = 0;
    for (auto _ : state) {
        e.Feed(keys[next]);
        next = (next + 1) % 3;
        std::string out = e.Show(kColumn, kRoom);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// A paste of `range(1)` characters into an empty line, the keys handed
// over a read at a time (4096 bytes of input) with a redraw after each.
void BM_Editor_Paste(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    const std::vector<cui::KeyEvent> keys = keysOf(kind, n);
    std::size_t perRead = 0;
    {
        std::string bytes;
        for (const cui::KeyEvent& k : keys) util::AppendUtf8(bytes, k.ch);
        perRead = std::max<std::size_t>(keys.size() * 4096 / bytes.size(), 1);
    }
    for (auto _ : state) {
        cui::LineEditor e;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            e.Feed(keys[i]);
            if ((i + 1) % perRead == 0 || i + 1 == keys.size()) {
                std::string out = e.Show(kColumn, kRoom);
                benchmark::DoNotOptimize(out.data());
            }
        }
        benchmark::DoNotOptimize(e.Text().size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

}  // namespace

BENCHMARK(BM_Editor_Key)
    ->ArgsProduct({{0, 1, 2, 3}, {100, 100000}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Editor_KeyMidLine)
    ->ArgsProduct({{0, 1, 2, 3}, {100, 100000}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Editor_Paste)
    ->ArgsProduct({{0, 3}, {4000, 40000}})
    ->Unit(benchmark::kMillisecond);
