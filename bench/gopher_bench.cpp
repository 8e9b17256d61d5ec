// Menu parsing and whole Gopher fetches, each beside a memcpy of the same
// bytes so that the numbers read as ratios within one run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "client.h"
#include "gopher/gopher.h"
#include "peak.h"
#include "plain_server.h"
#include "url.h"

namespace {

// A menu of the usual mix: mostly links with longish selectors, some
// information lines, now and then a web link.
std::string makeMenu(std::size_t targetBytes, std::size_t maxItems = SIZE_MAX) {
    std::string menu;
    menu.reserve(targetBytes + 256);
    for (std::size_t i = 0; menu.size() < targetBytes && i < maxItems; ++i) {
        switch (i % 8) {
            case 0:
                menu += "iPlain words about the next few entries, item " + std::to_string(i) +
                        "\t\terror.host\t1\r\n";
                break;
            case 3:
                menu += "hA web page\tURL:https://example.org/page/" + std::to_string(i) +
                        "\tgopher.example.org\t70\r\n";
                break;
            case 5:
                menu += "1A directory of things\t/things/dir" + std::to_string(i) +
                        "/\tgopher.example.org\t70\r\n";
                break;
            default:
                menu += "0A document with a title " + std::to_string(i) + "\t/docs/2024/document-" +
                        std::to_string(i) + ".txt\tgopher.example.org\t70\r\n";
        }
    }
    menu += ".\r\n";
    return menu;
}

const std::string& menu10k() {
    static const std::string menu = makeMenu(SIZE_MAX, 10000);
    return menu;
}
const std::string& menu50MB() {
    static const std::string menu = makeMenu(std::size_t{50} << 20);
    return menu;
}

void runParseMap(benchmark::State& state, const std::string& menu) {
    for (auto _ : state) {
        auto doc = gopher::parseMap(menu);
        benchmark::DoNotOptimize(doc.text.data());
        benchmark::DoNotOptimize(&doc.links);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(menu.size()));
}

void runMemcpy(benchmark::State& state, const std::string& bytes) {
    std::string copy(bytes.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// The same parse with the previous menu's document still held, as the
// browser's history holds its pages. Each iteration parses a menu and then
// drops the one before. With nothing else on the heap (the case above),
// glibc hands the freed output back to the kernel after every iteration
// and the next one takes a page fault for each page of its output (~1.4 MB
// for this menu) again; whether it does that depends on its trimming
// thresholds, not on the parser.
void runParseMapKeepingPrevious(benchmark::State& state, const std::string& menu) {
    gopher::Document previous = gopher::parseMap(menu);
    for (auto _ : state) {
        gopher::Document doc = gopher::parseMap(menu);
        benchmark::DoNotOptimize(doc.text.data());
        benchmark::DoNotOptimize(&doc.links);
        std::swap(previous, doc);  // the older one is dropped here
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(menu.size()));
}

// The least a parse of the menu can cost: its result made from a ready copy
// (the display text in one piece and the links one by one into their list,
// as gopher::Document holds them), under the same conditions as the case
// above.
void runResultOnly(benchmark::State& state, const std::string& menu) {
    const gopher::Document ready = gopher::parseMap(menu);
    gopher::Document previous = ready;
    for (auto _ : state) {
        gopher::Document doc;
        doc.text.reserve(ready.text.size());
        doc.text.append(ready.text);
        doc.links.reserve(ready.links.size(), ready.links.bytes());
        for (std::string_view link : ready.links) doc.links.push_back(link);
        benchmark::DoNotOptimize(doc.text.data());
        benchmark::DoNotOptimize(&doc.links);
        std::swap(previous, doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(menu.size()));
}

void BM_ParseMap_10kItems(benchmark::State& state) { runParseMap(state, menu10k()); }
void BM_ParseMap_10kItems_PreviousKept(benchmark::State& state) {
    runParseMapKeepingPrevious(state, menu10k());
}
void BM_ParseMap_10kItems_ResultOnly(benchmark::State& state) { runResultOnly(state, menu10k()); }
void BM_Memcpy_10kItems(benchmark::State& state) { runMemcpy(state, menu10k()); }
void BM_ParseMap_50MB(benchmark::State& state) { runParseMap(state, menu50MB()); }
void BM_Memcpy_50MB(benchmark::State& state) { runMemcpy(state, menu50MB()); }

BENCHMARK(BM_ParseMap_10kItems);
BENCHMARK(BM_ParseMap_10kItems_PreviousKept);
BENCHMARK(BM_ParseMap_10kItems_ResultOnly);
BENCHMARK(BM_Memcpy_10kItems);
BENCHMARK(BM_ParseMap_50MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy_50MB)->Unit(benchmark::kMillisecond);


std::string makeText(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 128);
    for (std::size_t line = 0; text.size() < bytes; ++line) {
        text += "Line " + std::to_string(line) +
                " of a long plain text document, wrapped at a comfortable width.\r\n";
    }
    text.resize(bytes);
    return text;
}

const std::string& text5MB() {
    static const std::string text = makeText(std::size_t{5} << 20);
    return text;
}

const std::string& menu5MB() {
    static const std::string menu = makeMenu(std::size_t{5} << 20);
    return menu;
}

// gopher::Visit of `body` served by a loopback server in this process: the
// connection, the transfer and, for a menu, the parsing.
void runVisit(benchmark::State& state, const char* type, const std::string& body) {
    bench::PlainServer server(body);
    if (server.port().empty()) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }
    for (auto _ : state) {
        auto doc = gopher::Visit(type, "127.0.0.1", server.port(), "/big");
        if (!doc) {
            state.SkipWithError(doc.errorText().c_str());
            break;
        }
        benchmark::DoNotOptimize(doc->text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_VisitText_5MB(benchmark::State& state) { runVisit(state, "0", text5MB()); }
void BM_Memcpy_Text_5MB(benchmark::State& state) { runMemcpy(state, text5MB()); }
void BM_VisitMenu_5MB(benchmark::State& state) { runVisit(state, "1", menu5MB()); }
void BM_Memcpy_Menu_5MB(benchmark::State& state) { runMemcpy(state, menu5MB()); }

// The peak memory of a Gopher text page of valid UTF-8 without tabs or
// carriage returns, from the request to the first frame, as the browser
// takes it: fetched from a loopback server, made a page, laid out for a
// 120-column terminal, added to the history and drawn. The argument is the
// size in MiB; `peak_x` the peak's rise over the page's bytes (budget 1.5).
std::string utf8Text(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 128);
    for (std::size_t line = 0; text.size() < bytes; ++line)
        text += "Line " + std::to_string(line) + " of a long text, caf\u00e9 and na\u00efve, "
                "wrapped at a comfortable width.\n";
    text.resize(bytes);
    return text;
}

void BM_GopherTextPeak(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    // The server runs in this process, the measured visit in a child.
    bench::PlainServer server(utf8Text(bytes));
    double peak = -1;
    for (auto _ : state) {
        peak = bench::highWaterMiB([&](const std::function<void()>& begin) {
            auto c = MakeClient("  ((( Quillmarsh )))  ");
            quillmarsh = c.get();
            c->Height = 40;
            c->Width = 120;
            begin();  // the client is not the page's
            auto doc = gopher::Visit("0", "127.0.0.1", server.port(), "/big");
            if (!doc) _exit(1);
            Url u = *MakeUrl("gopher://127.0.0.1:" + server.port() + "/0/big");
            Page p = MakePage(u, std::move(*doc), doc::DocKind::PlainText);
            p.WrapContent(c->layoutWidth(), false);
            c->history().Add(std::move(p));
            c->SetPercentRead();
            std::string screen = c->Compose();
            benchmark::DoNotOptimize(screen.data());
        });
    }
    state.counters["peak_MiB"] = peak;
    state.counters["peak_x"] = peak / static_cast<double>(bytes >> 20);
}

BENCHMARK(BM_GopherTextPeak)->Arg(5)->Arg(20)->Arg(80)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VisitText_5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy_Text_5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VisitMenu_5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy_Menu_5MB)->Unit(benchmark::kMillisecond);

}  // namespace
