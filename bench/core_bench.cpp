// The browser core: laying out a 10 MB text (ASCII, mixed UTF-8, wide
// text: CJK, emoji, combining marks, and ASCII thick with colour sequences
// and hyperlinks) beside a memcpy of the same bytes, and
// laying out the rows alone for a new width; drawing, composing, scrolling and moving through
// the history on a page of a million lines beside a page of a hundred, on
// the same 40 x 120 terminal; the memory a full history of twenty 5 MB
// pages takes, and what a one-character find adds to a 30 MB page.
//
// The cases on pages of both sizes take the line count as their argument,
// so "BM_Core_Draw/1000000" sits next to "BM_Core_Draw/100". What they show
// is that the cost of a redraw or a key does not follow the page's length:
// the screen is handed a view of the visible lines, never a copy of the page.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "cui/cui.h"
#include "page.h"
#include "peak.h"
#include "quiet.h"
#include "texts.h"

namespace {

constexpr int kHeight = 40;
constexpr int kWidth = 120;
constexpr int kWrap = kWidth - 1;
constexpr std::size_t kWrapBytes = 10u << 20;


// One line of about 70 characters, all ASCII, varied by `n` so lines differ.
void appendAsciiLine(std::string& out, std::size_t n) {
    static constexpr std::string_view kProse =
        "The quick marsh hen crosses the reeds at dawn, wading past line ";
    out.append(kProse);
    out.append(std::to_string(n % 1000000));
}

// Text of `lines` lines of about 70 characters joined by line feeds, with no
// line feed after the last, so that the layout gives exactly `lines` lines.
std::string asciiLines(std::size_t lines) {
    std::string text;
    text.reserve(lines * 72);
    for (std::size_t i = 0; i < lines; ++i) {
        if (i > 0) text.push_back('\n');
        appendAsciiLine(text, i);
    }
    return text;
}

// About `bytes` of ASCII text in lines of about 70 characters.
std::string asciiText(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 80);
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        appendAsciiLine(text, i);
        text.push_back('\n');
    }
    return text;
}

// About `bytes` of text for the wide-character paths: lines of CJK with
// ASCII words between, emoji (a ZWJ family, a skin-tone modifier, a flag),
// and letters with combining marks.
std::string wideText(std::size_t bytes) {
    static constexpr std::string_view kPieces[] = {
        "漢字のテスト", " reeds ", "日本語の文章", " at dawn ", "\U0001F986",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467", " marsh ", "\U0001F44D\U0001F3FD",
        "\U0001F1EF\U0001F1F5", " cafe\u0301 ", "한국어", " nai\u0308ve "};
    std::string text;
    text.reserve(bytes + 200);
    std::size_t piece = 0;
    while (text.size() < bytes) {
        for (int i = 0; i < 9; ++i) text.append(kPieces[piece++ % std::size(kPieces)]);
        text.push_back('\n');
    }
    return text;
}

Url pageUrl(int n) {
    Url u;
    u.Scheme = "gopher";
    u.Host = "bench.example";
    u.Port = "70";
    u.Resource = "/0/page-" + std::to_string(n) + ".txt";
    u.Mime = "0";
    u.Full = "gopher://bench.example:70/0/page-" + std::to_string(n) + ".txt";
    return u;
}

Page wrappedPage(int n, std::string text) {
    Page p = MakePage(pageUrl(n), std::move(text), {});
    p.WrapContent(kWrap, false);
    return p;
}

// A client on a 40 x 120 terminal with two pages of `lines` lines in its
// history, the second one current. Built once per line count and kept: a
// page of a million lines takes about a second to make and lay out.
client& clientWith(std::size_t lines) {
    static std::map<std::size_t, std::unique_ptr<client>> built;
    bench::quietTerminal();
    std::unique_ptr<client>& c = built[lines];
    if (!c) {
        c = MakeClient("  ((( Quillmarsh )))  ");
        c->Height = kHeight;
        c->Width = kWidth;
        c->history().Add(wrappedPage(1, asciiLines(lines)));
        c->history().Add(wrappedPage(2, asciiLines(lines)));
        c->SetHeaderUrl();
        c->SetPercentRead();
    }
    quillmarsh = c.get();
    return *c;
}

// The client for a case, or null (with the case marked failed) when the
// current page does not have the line count asked for.
client* caseClient(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    client& c = clientWith(lines);
    const Page* p = c.page();
    if (p == nullptr || p->rowCount() != lines) {
        state.SkipWithError("the page does not have the expected number of lines");
        return nullptr;
    }
    return &c;
}

// ---- Layout beside memcpy.

const std::string& asciiDocument() {
    static const std::string text = asciiText(kWrapBytes);
    return text;
}

const std::string& mixedDocument() {
    static const std::string text = bench::mixedText(kWrapBytes);
    return text;
}

void wrapCase(benchmark::State& state, const std::string& text) {
    Page p = MakePage(pageUrl(1), text, {});
    for (auto _ : state) {
        p.WrapContent(kWrap, false);
        benchmark::DoNotOptimize(p.rowCount());
        benchmark::ClobberMemory();
    }
    if (p.rowCount() < text.size() / 400)
        state.SkipWithError("the layout lost lines");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.counters["lines"] = static_cast<double>(p.rowCount());
}

void memcpyCase(benchmark::State& state, const std::string& text) {
    std::vector<char> out(text.size());
    for (auto _ : state) {
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void BM_Core_Wrap_Ascii(benchmark::State& state) { wrapCase(state, asciiDocument()); }
void BM_Core_Wrap_Ascii_Memcpy(benchmark::State& state) { memcpyCase(state, asciiDocument()); }
void BM_Core_Wrap_Utf8(benchmark::State& state) { wrapCase(state, mixedDocument()); }
void BM_Core_Wrap_Utf8_Memcpy(benchmark::State& state) { memcpyCase(state, mixedDocument()); }

const std::string& wideDocument() {
    static const std::string text = wideText(kWrapBytes);
    return text;
}

void BM_Core_Wrap_Wide(benchmark::State& state) { wrapCase(state, wideDocument()); }
void BM_Core_Wrap_Wide_Memcpy(benchmark::State& state) { memcpyCase(state, wideDocument()); }

// About `bytes` of ASCII lines in which every word is coloured (an SGR
// before it, a reset after it) and each line holds an OSC 8 hyperlink, as
// a page of styled terminal output is: laid out with the colours kept.
std::string colouredText(std::size_t bytes) {
    static constexpr std::string_view kWords[] = {"marsh", "reeds", "at", "dawn", "heron"};
    std::string text;
    text.reserve(bytes + 200);
    std::size_t word = 0;
    while (text.size() < bytes) {
        text.append("\033]8;;gopher://bench.example/0/note\033\\note\033]8;;\033\\ ");
        for (int i = 0; i < 8; ++i) {
            text.append("\033[3").append(std::to_string(1 + word % 6)).append("m");
            text.append(kWords[word++ % std::size(kWords)]);
            text.append("\033[0m ");
        }
        text.push_back('\n');
    }
    return text;
}

const std::string& colouredDocument() {
    static const std::string text = colouredText(kWrapBytes);
    return text;
}

void BM_Core_Wrap_Coloured(benchmark::State& state) {
    const std::string& text = colouredDocument();
    Page p = MakePage(pageUrl(1), text, {});
    for (auto _ : state) {
        p.WrapContent(kWrap, true);
        benchmark::DoNotOptimize(p.rowCount());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.counters["lines"] = static_cast<double>(p.rowCount());
}
void BM_Core_Wrap_Coloured_Memcpy(benchmark::State& state) { memcpyCase(state, colouredDocument()); }

// A new width alone: only the rows are made again, over the display text.
void BM_Core_Reflow_Ascii(benchmark::State& state) {
    Page p = MakePage(pageUrl(1), asciiDocument(), {});
    p.WrapContent(kWrap, false);
    int width = kWrap;
    for (auto _ : state) {
        width = width == kWrap ? kWrap - 40 : kWrap;
        p.Reflow(width);
        benchmark::DoNotOptimize(p.rowCount());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(asciiDocument().size()));
}

// ---- Screen, keys and history on long and short pages.

// The whole redraw: compose, cursor home, one write to /dev/null.
void BM_Core_Draw(benchmark::State& state) {
    client* c = caseClient(state);
    if (c == nullptr) return;
    for (auto _ : state) {
        c->Draw();
        benchmark::ClobberMemory();
    }
}

// Composing the screen text alone.
void BM_Core_Compose(benchmark::State& state) {
    client* c = caseClient(state);
    if (c == nullptr) return;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string screen = c->Compose();
        bytes = screen.size();
        benchmark::DoNotOptimize(screen.data());
        benchmark::ClobberMemory();
    }
    state.counters["screen_bytes"] = static_cast<double>(bytes);
}

// One line down and one back up, each a key with its redraw.
void BM_Core_ScrollLine(benchmark::State& state) {
    client* c = caseClient(state);
    if (c == nullptr) return;
    c->page()->ScrollPosition = 0;
    for (auto _ : state) {
        c->handleKey(U'j');
        c->handleKey(U'k');
        benchmark::DoNotOptimize(c->page()->ScrollPosition);
    }
    if (!c->Message.empty()) state.SkipWithError(c->Message.c_str());
}

// To the bottom and back to the top.
void BM_Core_ScrollEnds(benchmark::State& state) {
    client* c = caseClient(state);
    if (c == nullptr) return;
    c->page()->ScrollPosition = 0;
    for (auto _ : state) {
        c->handleKey(U'G');
        c->handleKey(U'g');
        benchmark::DoNotOptimize(c->page()->ScrollPosition);
    }
    if (!c->Message.empty()) state.SkipWithError(c->Message.c_str());
}

// Back one page and forward again, each a key with its redraw.
void BM_Core_HistoryMove(benchmark::State& state) {
    client* c = caseClient(state);
    if (c == nullptr) return;
    for (auto _ : state) {
        c->handleKey(U'b');
        c->handleKey(U'f');
        benchmark::DoNotOptimize(c->history().Position);
    }
    if (!c->Message.empty() || c->history().Position != 1) state.SkipWithError("history move failed");
}

// ---- Memory of a full history.

constexpr int kHistoryPages = Pages::kSlots;
constexpr std::size_t kHistoryPageBytes = 5u << 20;


// Builds the full history in a child process and returns how far its peak
// resident size rose above where it started, in KiB (-1 when the child could
// not run). A child starts from a fresh high-water mark, so the pages the
// other cases keep do not mask the rise. The documents themselves are made
// inside the measurement: they become the pages' raw content.
long historyPeakGrowthKiB() {
    return bench::inChild<long>(
        [] {
            // Free heap pages inherited from the parent would be reused
            // without showing in the count; hand them back first.
            malloc_trim(0);
            const long start = bench::statusKiB("VmRSS");
            auto c = MakeClient("  ((( Quillmarsh )))  ");
            quillmarsh = c.get();
            c->Height = kHeight;
            c->Width = kWidth;
            for (int i = 0; i < kHistoryPages; ++i)
                c->history().Add(wrappedPage(i, asciiText(kHistoryPageBytes)));
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            const long peak = std::max({usage.ru_maxrss, bench::statusKiB("VmHWM"), bench::statusKiB("VmRSS")});
            return start < 0 ? -1 : peak - start;
        },
        -1L);
}

// Filling the history with twenty 5 MB pages, each laid out at 119 columns.
// The time is that of the fill (the documents made beforehand); the counter
// rss_ratio is the peak resident growth of a fill, documents included,
// divided by the documents' bytes.
void BM_Core_HistoryMemory(benchmark::State& state) {
    bench::quietTerminal();
    std::vector<std::string> docs;
    for (int i = 0; i < kHistoryPages; ++i) docs.push_back(asciiText(kHistoryPageBytes));
    std::size_t docBytes = 0;
    for (const std::string& d : docs) docBytes += d.size();
    for (auto _ : state) {
        auto c = MakeClient("  ((( Quillmarsh )))  ");
        quillmarsh = c.get();
        c->Height = kHeight;
        c->Width = kWidth;
        for (int i = 0; i < kHistoryPages; ++i) c->history().Add(wrappedPage(i, docs[i]));
        benchmark::DoNotOptimize(c->history().Length);
        if (c->history().Length != kHistoryPages) state.SkipWithError("the history is not full");
    }
    const long grown = historyPeakGrowthKiB();
    if (grown < 0) {
        state.SkipWithError("the memory could not be measured");
        return;
    }
    state.counters["doc_MiB"] = static_cast<double>(docBytes) / (1 << 20);
    state.counters["rss_growth_MiB"] = static_cast<double>(grown) / 1024.0;
    state.counters["rss_ratio"] = static_cast<double>(grown) * 1024.0 / static_cast<double>(docBytes);
}

// ---- Memory of a find on a long page.

constexpr std::size_t kFindPageBytes = 30u << 20;

// In a child process (a fresh high-water mark): the peak resident growth of
// a 30 MB page laid out, then of the same after a find of one character
// that matches on every row and a redraw with its marks, in KiB.
std::pair<long, long> findPeakGrowthKiB() {
    struct Growth {
        long page = -1;
        long withFind = -1;
    };
    const Growth g = bench::inChild<Growth>(
        [] {
            malloc_trim(0);
            Growth result;
            const long start = bench::statusKiB("VmRSS");
            auto c = MakeClient("  ((( Quillmarsh )))  ");
            quillmarsh = c.get();
            c->Height = kHeight;
            c->Width = kWidth;
            c->history().Add(wrappedPage(1, asciiText(kFindPageBytes)));
            c->SetPercentRead();
            std::string screen = c->Compose();
            benchmark::DoNotOptimize(screen.data());
            result.page = bench::statusKiB("VmHWM") - start;
            if (!c->find("e").ok() || c->page()->MatchRow() < 0) _exit(1);
            screen = c->Compose();
            benchmark::DoNotOptimize(screen.data());
            result.withFind = bench::statusKiB("VmHWM") - start;
            return result;
        },
        Growth{});
    return {g.page, g.withFind};
}

// The time is that of the find alone on the 30 MB page; the counter
// find_ratio is the peak resident growth with the find and its redraw
// divided by that of the page without it (the document included in both).
void BM_Core_FindMemory(benchmark::State& state) {
    bench::quietTerminal();
    auto c = MakeClient("  ((( Quillmarsh )))  ");
    quillmarsh = c.get();
    c->Height = kHeight;
    c->Width = kWidth;
    c->history().Add(wrappedPage(1, asciiText(kFindPageBytes)));
    for (auto _ : state) {
        if (!c->find("e").ok()) state.SkipWithError("nothing found");
        benchmark::DoNotOptimize(c->page()->SearchAt);
    }
    state.counters["matches"] = static_cast<double>(c->page()->CountMatches().total);
    quillmarsh = nullptr;
    auto [page, withFind] = findPeakGrowthKiB();
    if (page <= 0 || withFind < 0) {
        state.SkipWithError("the memory could not be measured");
        return;
    }
    state.counters["page_MiB"] = static_cast<double>(page) / 1024.0;
    state.counters["with_find_MiB"] = static_cast<double>(withFind) / 1024.0;
    state.counters["find_ratio"] = static_cast<double>(withFind) / static_cast<double>(page);
}

}  // namespace

BENCHMARK(BM_Core_Wrap_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_Wrap_Ascii_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_Wrap_Utf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_Wrap_Utf8_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_Wrap_Wide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_Wrap_Wide_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_Wrap_Coloured)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_Wrap_Coloured_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_Reflow_Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_Draw)->Arg(1000000)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Core_Compose)->Arg(1000000)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Core_ScrollLine)->Arg(1000000)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Core_ScrollEnds)->Arg(1000000)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Core_HistoryMove)->Arg(1000000)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Core_HistoryMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Core_FindMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
