// Tabs: showing another tab beside a plain redraw, with 1 and with 100 tabs
// open (the cost of a switch does not follow the number of tabs); the peak
// memory of 100 tabs each holding a 1 MB gemtext page, as a ratio to the
// documents' bytes; and a start that restores a session of 100 tabs beside
// one of a single tab (the tabs not on screen are only their addresses until
// they are shown), measured on the real binary.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client.h"
#include "cui/cui.h"
#include "gemini/gemini.h"
#include "peak.h"
#include "quiet.h"
#include "session.h"

namespace {

constexpr int kHeight = 40;
constexpr int kWidth = 120;


Url pageUrl(int n) {
    Url u;
    u.Scheme = "gemini";
    u.Host = "bench.example";
    u.Port = "1965";
    u.Resource = "/page-" + std::to_string(n) + ".gmi";
    u.Full = "gemini://bench.example/page-" + std::to_string(n) + ".gmi";
    return u;
}

// A gemtext document of about `bytes` bytes: headings, prose, links.
std::string gemtext(std::size_t bytes, int n) {
    std::string text = "# Page " + std::to_string(n) + "\n";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        switch (i % 8) {
            case 0: text += "## Section " + std::to_string(i) + "\n"; break;
            case 1: text += "=> /other-" + std::to_string(i) + ".gmi Another page of the capsule\n"; break;
            default:
                text += "Plain prose of a gemlog post, wrapped on the reader's terminal, line " +
                        std::to_string(i) + ".\n";
        }
    }
    return text;
}

// Puts a page of `doc` into the tab at `index` through the same path as a
// load's outcome.
void showIn(client& c, std::size_t index, int n, const std::string& doc) {
    LoadRequest r;
    r.tab = c.tabs()[index].id;
    Url u = pageUrl(n);
    outcome::Show show{u, gemini::parseGemini(doc, u.Full), doc::DocKind::Gemtext};
    (void)c.apply(Outcome{std::move(show), false}, r);
}

std::unique_ptr<client> clientWithTabs(int tabs, std::size_t bytes) {
    bench::quietTerminal();
    auto c = MakeClient("  ((( Quillmarsh )))  ");
    quillmarsh = c.get();
    c->Height = kHeight;
    c->Width = kWidth;
    std::scoped_lock lock(c->mu);
    for (int i = 0; i < tabs; ++i) {
        if (i > 0) {
            c->newTab();
            (void)c->showTab(c->shownIndex() + 1);
        }
        showIn(*c, c->shownIndex(), i, gemtext(bytes, i));
    }
    return c;
}

// The "]" key: the next tab shown, drawn once.
void BM_Tabs_Switch(benchmark::State& state) {
    auto c = clientWithTabs(static_cast<int>(state.range(0)), 8 << 10);
    std::scoped_lock lock(c->mu);
    for (auto _ : state) {
        const std::size_t n = c->tabs().size();
        benchmark::DoNotOptimize(c->showTab((c->shownIndex() + 1) % n));
    }
}

// A redraw of the same screen, for the ratio.
void BM_Tabs_Redraw(benchmark::State& state) {
    auto c = clientWithTabs(static_cast<int>(state.range(0)), 8 << 10);
    std::scoped_lock lock(c->mu);
    for (auto _ : state) c->Draw();
}


// 100 tabs of a 1 MB gemtext page each, every one shown once (laid out,
// then left): the counter rss_ratio is the peak resident growth over the
// documents' bytes.
void BM_Tabs_HundredPagesMemory(benchmark::State& state) {
    constexpr int kTabs = 100;
    constexpr std::size_t kBytes = 1 << 20;
    double ratio = 0;
    for (auto _ : state) {
        const long grown = bench::inChild<long>(
            [] {
                malloc_trim(0);
                const long start = bench::statusKiB("VmRSS");
                auto c = clientWithTabs(kTabs, kBytes);
                const long peak = std::max(bench::statusKiB("VmHWM"), bench::statusKiB("VmRSS"));
                return start < 0 ? -1L : peak - start;
            },
            -1L);
        ratio = static_cast<double>(grown) * 1024.0 / (static_cast<double>(kTabs) * kBytes);
    }
    state.counters["rss_ratio"] = ratio;
}

// A session file of `tabs` tabs of 20 pages each, in a state directory of
// its own.
std::string sessionHome(int tabs) {
    const std::string dir = std::filesystem::temp_directory_path() / ("qm-bench-session-" + std::to_string(tabs));
    std::filesystem::create_directories(dir + "/quillmarsh");
    std::ofstream(dir + "/page.txt") << "the first page\n";
    Session s;
    for (int t = 0; t < tabs; ++t) {
        SessionTab st;
        for (int p = 0; p < 20; ++p)
            st.pages.push_back(SessionPage{pageUrl(t * 20 + p).Full, static_cast<std::uint64_t>(p)});
        // The page on screen is a local file, so the start loads it for real.
        st.pages.back().address = "local://" + dir + "/page.txt";
        st.current = 19;
        s.tabs.push_back(std::move(st));
    }
    (void)WriteSession(dir + "/quillmarsh/session", s);
    return dir;
}

// Milliseconds from starting the real binary on a terminal of its own (a
// pseudo-terminal of 40 x 120) until its first screen holds the page on
// screen, with `home` for its state and configuration; -1 when it did not
// come within ten seconds. The program is told to quit afterwards.
double startMs(const std::string& home) {
    winsize ws{};
    ws.ws_row = kHeight;
    ws.ws_col = kWidth;
    int master = -1;
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return -1;
    if (pid == 0) {
        setenv("XDG_STATE_HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("TERM", "xterm", 1);
        execl(QM_BROWSER, QM_BROWSER, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    double ms = -1;
    const auto deadline = begin + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[65536];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("the first page") != std::string::npos) {
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
            break;
        }
    }
    (void)!write(master, "q", 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        char buf[4096];
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) (void)!read(master, buf, sizeof buf);
    }
    close(master);
    return ms;
}

// The start of the real binary restoring a session of 1 or of 100 tabs of
// 20 pages each: only the page on screen is loaded (a local file).
void BM_Tabs_StartWithSession(benchmark::State& state) {
    const std::string home = sessionHome(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const double ms = startMs(home);
        if (ms < 0) {
            state.SkipWithError("the first screen did not come");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}

}  // namespace

BENCHMARK(BM_Tabs_Switch)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tabs_Redraw)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tabs_HundredPagesMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tabs_StartWithSession)->Arg(1)->Arg(100)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
