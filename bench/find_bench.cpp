// Find on long pages: the time from a search for a one-letter term (a match
// on nearly every row) to its first match drawn, on pages of 5 and 80 MiB,
// and of a step to the next match and back ("n", "N") with their redraws.
// The argument is the page's size in MiB; the figures of the two sizes are
// to be within 1.5x of each other.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <map>
#include <memory>
#include <string>

#include "client.h"
#include "cui/cui.h"
#include "page.h"

namespace {

client& clientOf(std::size_t mib) {
    static std::map<std::size_t, std::unique_ptr<client>> built;
    static const int fd = [] {
        int f = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (f >= 0) cui::SetOutputFd(f);
        return f;
    }();
    (void)fd;
    std::unique_ptr<client>& c = built[mib];
    if (!c) {
        c = MakeClient("  ((( Quillmarsh )))  ");
        c->Height = 40;
        c->Width = 120;
        std::string text;
        text.reserve((mib << 20) + 128);
        for (std::size_t i = 0; text.size() < (mib << 20); ++i) {
            text += "The quick marsh hen crosses the reeds at dawn, wading past line ";
            text += std::to_string(i);
            text += '\n';
        }
        Url u;
        u.Scheme = "gopher";
        u.Host = "bench.example";
        u.Port = "70";
        u.Mime = "0";
        u.Full = "gopher://bench.example:70/0/long.txt";
        Page p = MakePage(u, std::move(text), {});
        p.WrapContent(c->Width - 1, false);
        c->history().Add(std::move(p));
        c->SetHeaderUrl();
        c->SetPercentRead();
    }
    quillmarsh = c.get();
    return *c;
}

// From the top of the page: the search and the frame with its first match.
void BM_Find_FirstDrawnMatch(benchmark::State& state) {
    client& c = clientOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        c.page()->ScrollPosition = 0;
        if (!c.find("a").ok() || !c.NextSearchItem(0).ok()) state.SkipWithError("nothing found");
        benchmark::ClobberMemory();
    }
}

// "n" and "N" from a match in the middle of the page, each with its redraw.
void BM_Find_NextAndPrevious(benchmark::State& state) {
    client& c = clientOf(static_cast<std::size_t>(state.range(0)));
    c.page()->ScrollPosition = c.page()->lineCount() / 2;
    if (!c.find("a").ok() || !c.NextSearchItem(0).ok()) state.SkipWithError("nothing found");
    for (auto _ : state) {
        if (!c.NextSearchItem(1).ok() || !c.NextSearchItem(-1).ok()) state.SkipWithError("no step");
        benchmark::ClobberMemory();
    }
}

// A search and then "n" as the key does it: the step, its redraw and the
// message "Match 3 of N". The first count for a term and a layout reads the
// whole page, after the match is drawn: measured once, for a term not
// counted before. The steps after it count from a kept place.
void BM_Find_FirstCountedStep(benchmark::State& state) {
    client& c = clientOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        c.page()->ScrollPosition = 0;
        if (!c.find("w").ok() || !c.NextSearchItem(0).ok()) state.SkipWithError("nothing found");
        c.handleKey(U'n');
        benchmark::ClobberMemory();
    }
    if (!c.Message.starts_with("Match 3 of ")) state.SkipWithError(c.Message.c_str());
}

void BM_Find_CountedStep(benchmark::State& state) {
    client& c = clientOf(static_cast<std::size_t>(state.range(0)));
    c.page()->ScrollPosition = c.page()->lineCount() / 2;
    if (!c.find("a").ok() || !c.NextSearchItem(0).ok()) state.SkipWithError("nothing found");
    for (auto _ : state) {
        c.handleKey(U'n');
        c.handleKey(U'N');
        benchmark::ClobberMemory();
    }
    if (!c.Message.starts_with("Match ")) state.SkipWithError(c.Message.c_str());
}

}  // namespace

BENCHMARK(BM_Find_FirstCountedStep)->Arg(5)->Arg(80)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Find_CountedStep)->Arg(5)->Arg(80)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Find_FirstDrawnMatch)->Arg(5)->Arg(80)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Find_NextAndPrevious)->Arg(5)->Arg(80)->Unit(benchmark::kMicrosecond);
