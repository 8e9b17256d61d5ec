// Feeds: reading a 4 MiB Atom feed and a gemtext index of 10,000 entries
// beside a memcpy of the same bytes (with the peak memory of one read), and
// the check of 100 feeds of 1,000 entries each against a loopback Gopher
// server, three at once as the browser checks them, then the feeds page.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "feeds/browse.h"
#include "feeds/dates.h"
#include "feeds/reader.h"
#include "feeds/store.h"
#include "peak.h"
#include "util/net.h"

namespace {

// Dates are counted back from the day of the run, so an entry's age stays the same whenever the
// benchmark is run.
std::string dayBack(int n) { return feeds::DayText(feeds::Today() - n); }

// The document is built on the first call and kept, so the reading and the memcpy beside it work
// on the very same bytes.
const std::string& atom4MiB() {
    static const std::string doc = [] {
        std::string d = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>A large feed</title>\n";
        // Stopping 400 bytes short leaves room for the last entry, which is shorter than that, and
        // the closing tag, so the whole stays within 4 MiB.
        for (int n = 0; d.size() < (std::size_t{4} << 20) - 400; ++n)
            d += "<entry><title>Entry number " + std::to_string(n) +
                 " &amp; its words</title><link rel=\"alternate\" href=\"posts/" + std::to_string(n) +
                 ".gmi\"/><updated>" + dayBack(n % 300) + "T12:00:00Z</updated>"
                 "<summary>A short summary of the entry, as feeds carry them.</summary></entry>\n";
        d += "</feed>\n";
        return d;
    }();
    return doc;
}

const std::string& gemlog10k() {
    static const std::string doc = [] {
        std::string d = "# A long gemlog\n\nWords about it.\n\n";
        for (int n = 0; n < 10000; ++n)
            d += "=> posts/" + std::to_string(n) + ".gmi " + dayBack(n % 3000) + " - Post number " +
                 std::to_string(n) + "\n";
        return d;
    }();
    return doc;
}

// Times whole reads of doc, then measures peak memory outside the timed loop. A reading that fails
// or does not give exactly `want` entries marks the run as an error, so a fast but incomplete
// parse cannot pass for a good figure.
void runRead(benchmark::State& state, const std::string& doc, const char* address, feeds::Format format,
             std::size_t want) {
    for (auto _ : state) {
        auto r = feeds::ReadFeed(doc, address, format);
        if (!r || r->entries.size() != want) state.SkipWithError("wrong reading");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
    // The code is warmed on the feed's first few entries (a few KiB).
    const std::string_view head = std::string_view(doc).substr(0, doc.find('\n', 4096) + 1);
    state.counters["peak_MiB"] = bench::peakMiB(
        [&] {
            auto r = feeds::ReadFeed(doc, address, format);
            benchmark::DoNotOptimize(r);
        },
        [&] {
            // The head ends just after the first newline at or past byte 4096, so its last entry
            // line is whole.
            auto r = feeds::ReadFeed(head, address, format);
            benchmark::DoNotOptimize(r);
        });
    state.counters["feed_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
}

void runMemcpy(benchmark::State& state, const std::string& doc) {
    // Filling the target with zeros here touches its pages before the timing starts, so the loop
    // measures the copy and not the first page faults.
    std::string to(doc.size(), '\0');
    for (auto _ : state) {
        std::memcpy(to.data(), doc.data(), doc.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

// The Atom document is bounded by size and not by a number of entries, so the expected count is
// taken from the text itself. Stepping `at` on by one keeps find from returning the same tag
// again.
std::size_t atomEntries() {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = atom4MiB().find("<entry>", at)) != std::string::npos; ++at) ++n;
    return n;
}

void BM_ReadAtom_4MiB(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the number
    // of iterations.
    static const std::size_t want = atomEntries();
    runRead(state, atom4MiB(), "gemini://h.example:1965/atom.xml", feeds::Format::Other, want);
}
void BM_FeedsMemcpy_Atom4MiB(benchmark::State& state) { runMemcpy(state, atom4MiB()); }
void BM_ReadGemtext_10kEntries(benchmark::State& state) {
    // The 10000 here must match the loop bound in gemlog10k.
    runRead(state, gemlog10k(), "gemini://h.example:1965/log/", feeds::Format::Gemtext, 10000);
}
void BM_FeedsMemcpy_Gemtext10k(benchmark::State& state) { runMemcpy(state, gemlog10k()); }

BENCHMARK(BM_ReadAtom_4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedsMemcpy_Atom4MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadGemtext_10kEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedsMemcpy_Gemtext10k)->Unit(benchmark::kMicrosecond);

// Answers every selector "/feedK" with a phlog menu of 1,000 dated items of
// its own, one connection at a time on a thread each.
class PhlogServer {
public:
    PhlogServer() {
        listen_ = util::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
        // reads it back. If a call fails, port_ stays empty and no thread starts; callers test
        // port() for that.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_.get(), 64) != 0 ||
            getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = std::to_string(ntohs(addr.sin_port));
        // Started last, since the answering threads read port_ without a lock.
        thread_ = std::thread([this] { serve(); });
    }
    ~PhlogServer() {
        // serve() sees the flag after at most one 50 ms poll, then joins its answering threads.
        // Only after that may the members they use be destroyed.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::string& port() const { return port_; }

private:
    std::string menu(const std::string& selector) const {
        std::string m = "iA phlog\t\terror.host\t1\r\n";
        // For selector "/feed7", item 3 becomes a text item "Post 3", dated three days back, with
        // the selector "/feed7/3.txt". Dates repeat after 400 items.
        for (int n = 0; n < 1000; ++n)
            m += "0" + dayBack(n % 400) + " Post " + std::to_string(n) + "\t" + selector + "/" + std::to_string(n) +
                 ".txt\t127.0.0.1\t" + port_ + "\r\n";
        return m + ".\r\n";
    }
    void serve() {
        std::vector<std::thread> answers;
        while (!stop_) {
            pollfd p{listen_.get(), POLLIN, 0};
            // The timeout makes the loop look at stop_ again even when nobody connects.
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // fd is captured by value because the loop's variable is gone by the time the thread
            // runs.
            answers.emplace_back([this, fd] {
                util::Fd conn(fd);
                std::string request;
                char buf[1024];
                // A request may arrive in pieces, so reading goes on until a newline. Five seconds
                // of silence, a close or an error ends the connection without an answer.
                while (request.find('\n') == std::string::npos) {
                    pollfd q{conn.get(), POLLIN, 0};
                    if (poll(&q, 1, 5000) <= 0) return;
                    ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
                    if (n <= 0) return;
                    request.append(buf, static_cast<std::size_t>(n));
                }
                // "/feed7\r\n" becomes "/feed7". The loop above ended on a newline, so the search
                // cannot come back empty.
                request.resize(request.find_first_of("\r\n"));
                (void)util::WriteAll(conn.get(), menu(request), std::chrono::seconds(5));
            });
        }
        for (std::thread& t : answers) t.join();
    }

    util::Fd listen_;
    std::string port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_Check100Feeds(benchmark::State& state) {
    PhlogServer server;
    if (server.port().empty()) {
        state.SkipWithError("cannot listen on 127.0.0.1");
        return;
    }
    // The process id keeps two runs at the same time out of each other's files.
    const std::string dir = std::filesystem::temp_directory_path() / ("qm-feeds-bench-" + std::to_string(getpid()));
    gemini::TofuDigest certs;
    double pageSeconds = 0;
    std::size_t unread = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round starts without the files of the round before, so it does the same work.
        std::filesystem::remove_all(dir);
        feeds::Store store(dir + "/subscriptions.gmi", dir + "/feeds", dir + "/feeds.lock");
        for (int k = 0; k < 100; ++k) {
            const std::string address = "gopher://127.0.0.1:" + server.port() + "/1/feed" + std::to_string(k);
            // A result with a failure and no entries stands in for a first check, so the items are
            // fetched in the timed part.
            feeds::CheckResult none;
            none.address = address;
            none.failure = "not yet";
            int fresh = 0;
            store.Subscribe(address, "Feed " + std::to_string(k), none, fresh);
        }
        (void)store.Flush();
        state.ResumeTiming();

        auto claimed = store.Claim(std::chrono::hours(4), std::time(nullptr), true);
        if (!claimed || claimed->size() != 100) state.SkipWithError("claim failed");
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 3; ++i)
            workers.emplace_back([&] {
                // The atomic counter hands each index to just one worker, and a worker that
                // finishes early takes the next feed. With 100 feeds, the workers stop on drawing
                // 100, 101 and 102.
                for (std::size_t n = next++; n < claimed->size(); n = next++)
                    store.Record(CheckFeed((*claimed)[n].address, certs));
            });
        // All results must be recorded before the flush, and the workers hold references to locals
        // of this round.
        for (std::thread& t : workers) t.join();
        if (!store.Flush()) state.SkipWithError("flush failed");

        // The feeds page has a clock of its own but still counts towards the round's time.
        const auto start = std::chrono::steady_clock::now();
        (void)store.Reload();
        const feeds::State s = store.Snapshot();
        const std::string page = FeedsPageText(s, false, feeds::Today());
        benchmark::DoNotOptimize(page.data());
        pageSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Overwritten each round, so the counter shows the last one.
        unread = s.unread();
    }
    std::filesystem::remove_all(dir);
    state.counters["feeds_page_ms"] = pageSeconds * 1000 / static_cast<double>(state.iterations());
    state.counters["unread"] = static_cast<double>(unread);
}
// The count is fixed at three rounds, each of them a hundred fetches with an untimed setup before
// it.
BENCHMARK(BM_Check100Feeds)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
