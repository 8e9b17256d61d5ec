// What a key writes to the terminal: the bytes of one "j", one "d" and one
// "n" on a long page (200,000 lines, a match every 50 lines) on a 40 x 120
// terminal, against the bytes of the whole frame. The counters are the
// ratios; the time is that of the key with its redraw.
#include <benchmark/benchmark.h>

#include <string>

#include "client.h"
#include "cui/terminal.h"
#include "page.h"

namespace {

constexpr int kHeight = 40;
constexpr int kWidth = 120;
constexpr std::size_t kLines = 200000;

// A terminal that only counts what is written to it.
class CountingTerminal final : public cui::Terminal {
public:
    std::size_t written = 0;
    void Write(std::string_view bytes) override { written += bytes.size(); }
    std::optional<cui::KeyEvent> ReadKey(const std::atomic<bool>*) override {
        return cui::KeyEvent::Char(0);
    }
    void Interrupt() override {}
    void Unread(const std::vector<cui::KeyEvent>&) override {}
    util::Result<std::string> ReadLine(std::string_view, bool, const std::vector<std::string>*) override {
        return util::Err("none");
    }
    util::Result<std::optional<cui::Size>> Measure() override {
        return std::optional<cui::Size>(cui::Size{kHeight, kWidth});
    }
    void AwaitResize() override {}
    util::Result<std::string> Lend(const std::function<util::Result<std::string>()>& program) override {
        return program();
    }
};

std::string longText() {
    std::string text;
    text.reserve(kLines * 72);
    for (std::size_t i = 0; i < kLines; ++i) {
        text += "The quick marsh hen crosses the reeds at dawn, wading past line ";
        text += std::to_string(i);
        if (i % 50 == 0) text += " (a heron)";
        text += '\n';
    }
    return text;
}

struct Setup {
    CountingTerminal term;
    std::unique_ptr<client> c;
};

Setup& setup() {
    static Setup s;
    if (!s.c) {
        s.c = MakeClient("  ((( Quillmarsh )))  ");
        s.c->UseTerminal(s.term);
        s.c->Height = kHeight;
        s.c->Width = kWidth;
        Url u;
        u.Scheme = "gopher";
        u.Host = "bench.example";
        u.Port = "70";
        u.Mime = "0";
        u.Full = "gopher://bench.example:70/0/long.txt";
        Page p = MakePage(u, longText(), {});
        p.WrapContent(kWidth - 1, false);
        s.c->history().Add(std::move(p));
        s.c->SetHeaderUrl();
        s.c->SetPercentRead();
    }
    quillmarsh = s.c.get();
    return s;
}

// The bytes one key writes, from a screen drawn whole at the top of the page
// (with the find in place for "n").
std::size_t keyBytes(char32_t key) {
    Setup& s = setup();
    client& c = *s.c;
    c.page()->ScrollPosition = 0;
    if (key == U'n') {
        (void)c.find("heron");
        (void)c.NextSearchItem(0);
    }
    c.ForgetFrame();
    c.Draw();
    s.term.written = 0;
    c.handleKey(key);
    return s.term.written;
}

std::size_t fullBytes() {
    Setup& s = setup();
    s.c->page()->ScrollPosition = 0;
    (void)s.c->find("");
    s.c->ForgetFrame();
    s.term.written = 0;
    s.c->Draw();
    return s.term.written;
}

void BM_Redraw_KeyBytes(benchmark::State& state) {
    Setup& s = setup();
    const double full = static_cast<double>(fullBytes());
    const double j = static_cast<double>(keyBytes(U'j'));
    const double d = static_cast<double>(keyBytes(U'd'));
    const double n = static_cast<double>(keyBytes(U'n'));
    (void)s.c->find("");
    s.c->page()->ScrollPosition = 0;
    for (auto _ : state) {
        s.c->handleKey(U'j');
        s.c->handleKey(U'k');
    }
    state.counters["full_bytes"] = full;
    state.counters["j_bytes"] = j;
    state.counters["d_bytes"] = d;
    state.counters["n_bytes"] = n;
    state.counters["j_ratio"] = j / full;
    state.counters["d_ratio"] = d / full;
    state.counters["n_ratio"] = n / full;
}

// The same pair of keys, each followed by a whole frame (as every redraw
// was written before only the changes were).
void BM_Redraw_KeyWholeFrame(benchmark::State& state) {
    Setup& s = setup();
    (void)s.c->find("");
    s.c->page()->ScrollPosition = 0;
    for (auto _ : state) {
        s.c->ForgetFrame();
        s.c->handleKey(U'j');
        s.c->ForgetFrame();
        s.c->handleKey(U'k');
    }
}

}  // namespace

BENCHMARK(BM_Redraw_KeyBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Redraw_KeyWholeFrame)->Unit(benchmark::kMicrosecond);
