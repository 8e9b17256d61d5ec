// The first screen of a Gopher text page of 5, 20 and 80 MiB from a
// loopback server in this process that sends it at full speed: the time
// from the request to the first frame that shows the page's text, on a
// client of 40 by 120 whose terminal only notes when that frame came. The
// figure should not follow the page's size (80 MiB within 1.5 times 5 MiB);
// read the medians of the nine repetitions.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client.h"
#include "cui/terminal.h"
#include "plain_server.h"
#include "util/net.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMarker = "Line 0 of a long text";


// A terminal that notes when a frame first showed the marker.
class FrameClock final : public cui::Terminal {
public:
    void Write(std::string_view bytes) override {
        std::scoped_lock lock(mu_);
        if (!shown_ && bytes.find(kMarker) != std::string_view::npos) shown_ = Clock::now();
    }
    std::optional<Clock::time_point> shown() {
        std::scoped_lock lock(mu_);
        return shown_;
    }
    std::optional<cui::KeyEvent> ReadKey(const std::atomic<bool>*) override { return std::nullopt; }
    void Interrupt() override {}
    void Unread(const std::vector<cui::KeyEvent>&) override {}
    util::Result<std::string> ReadLine(std::string_view, bool, const std::vector<std::string>*) override {
        return std::string();
    }
    util::Result<std::optional<cui::Size>> Measure() override { return std::optional<cui::Size>(cui::Size{40, 120}); }
    void AwaitResize() override { std::this_thread::sleep_for(std::chrono::hours(1)); }
    util::Result<std::string> Lend(const std::function<util::Result<std::string>()>& program) override {
        return program();
    }

private:
    std::mutex mu_;
    std::optional<Clock::time_point> shown_;
};

std::string text(std::size_t bytes) {
    std::string t;
    t.reserve(bytes + 128);
    for (std::size_t line = 0; t.size() < bytes; ++line)
        t += "Line " + std::to_string(line) + " of a long text, caf\u00e9 and na\u00efve, "
             "wrapped at a comfortable width.\n";
    t.resize(bytes);
    return t;
}

void BM_FirstScreen_GopherText(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
    bench::PlainServer server(text(bytes));
    if (server.port().empty()) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }
    const std::string address = "gopher://127.0.0.1:" + server.port() + "/0/big";
    for (auto _ : state) {
        FrameClock term;
        auto c = MakeClient("  ((( Quillmarsh )))  ");
        quillmarsh = c.get();
        c->UseTerminal(term);
        c->Height = 40;
        c->Width = 120;
        // As a reload, so that nothing is written to the history file.
        Step s = Step::Visit(address);
        s.request.reload = true;
        const Clock::time_point asked = Clock::now();
        c->drive(std::move(s));
        const std::optional<Clock::time_point> shown = term.shown();
        if (!shown || c->page() == nullptr || c->page()->RawContent.size() != bytes) {
            state.SkipWithError("the page did not arrive whole");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*shown - asked).count());
        std::scoped_lock lock(c->mu);
        c->UseTerminal(cui::RealTerminal());
    }
}

BENCHMARK(BM_FirstScreen_GopherText)
    ->Arg(5)
    ->Arg(20)
    ->Arg(80)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
