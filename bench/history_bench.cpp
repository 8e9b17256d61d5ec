// The history file: reading it for the history page and appending a line,
// on a file of 1,000 lines and on one of 2,000,000 lines (200 MB) that has
// grown elsewhere, each with the peak memory it takes. Both read only the
// newest lines, so the figures of the two files should be alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "history.h"
#include "peak.h"

namespace {

namespace fs = std::filesystem;

// XDG_STATE_HOME in a directory of the benchmark's own, for the life of
// the case.
class StateDir {
public:
    StateDir() {
        std::string pattern = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
        setenv("XDG_STATE_HOME", dir_.c_str(), 1);
        fs::create_directories(dir_ + "/quillmarsh");
    }
    ~StateDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ok() const { return !dir_.empty(); }

private:
    std::string dir_;
};

// `lines` addresses of about 100 bytes each.
void writeHistory(std::size_t lines) {
    std::string text;
    text.reserve(lines * 100);
    for (std::size_t i = 0; i < lines; ++i) {
        text += "gemini://capsule.example:1965/notes/";
        text += std::to_string(i);
        text.append(58 - std::to_string(i).size(), 'n');
        text += ".gmi\n";
    }
    // Synced, so that an append does not pay for writing it out.
    const int fd = open(HistoryPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    fsync(fd);
    close(fd);
}

void BM_History_Read(benchmark::State& state) {
    StateDir dir;
    if (!dir.ok()) return state.SkipWithError("no temporary directory");
    writeHistory(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto lines = ReadHistory();
        if (!lines || lines->size() != kHistoryKept) return state.SkipWithError("wrong history");
        benchmark::DoNotOptimize(lines->data());
    }
    state.counters["peak_MiB"] = bench::peakMiB([] { benchmark::DoNotOptimize(ReadHistory()); });
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(HistoryPath())) / (1 << 20);
}
BENCHMARK(BM_History_Read)->Arg(1000)->Arg(2000000)->Unit(benchmark::kMillisecond);

// An append trims the file to the newest lines, so the long file is
// written again before each one.
void BM_History_Append(benchmark::State& state) {
    StateDir dir;
    if (!dir.ok()) return state.SkipWithError("no temporary directory");
    const auto lines = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        writeHistory(lines);
        state.ResumeTiming();
        if (!AppendHistory("gemini://capsule.example:1965/new")) return state.SkipWithError("append failed");
    }
    writeHistory(lines);
    state.counters["peak_MiB"] =
        bench::peakMiB([] { benchmark::DoNotOptimize(AppendHistory("gemini://capsule.example:1965/new")); });
}
BENCHMARK(BM_History_Append)->Arg(1000)->Arg(2000000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
