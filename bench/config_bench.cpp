// Throughput of the two hand-written parsers, each beside a memcpy of the
// same bytes so that the figures read as a ratio within one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cmdparse/parser.h"
#include "config/parser.h"

namespace {

// About 4 MB of settings and bookmark lines, laid out as the writer does.
const std::string& bigConfig() {
    static const std::string text = [] {
        std::string t = "\n[SETTINGS]\n";
        for (int i = 0; t.size() < 2'000'000; ++i)
            t += "setting" + std::to_string(i) + "=gopher://example.org:70/1/some/path/" +
                 std::to_string(i) + "\n";
        t += "[BOOKMARKS]\n";
        for (int i = 0; t.size() < 4'000'000; ++i)
            t += "A bookmark title number " + std::to_string(i) +
                 "=gemini://capsule.example/posts/" + std::to_string(i) + ".gmi\n";
        return t;
    }();
    return text;
}

// About 4 MB of bookmarks whose titles are Cyrillic and begin with a
// Cyrillic letter, as a reader in that script keeps them.
const std::string& cyrillicConfig() {
    static const std::string text = [] {
        std::string t = "\n[SETTINGS]\ntheme=normal\n[BOOKMARKS]\n";
        for (int i = 0; t.size() < 4'000'000; ++i)
            t += "\u0417\u0430\u043a\u043b\u0430\u0434\u043a\u0430 \u043d\u043e\u043c\u0435\u0440 " +
                 std::to_string(i) + "=gemini://capsule.example/posts/" + std::to_string(i) + ".gmi\n";
        return t;
    }();
    return text;
}

// One command line of about 1 MB: a keyword followed by many words.
const std::string& longCommand() {
    static const std::string text = [] {
        std::string t = "search";
        for (int i = 0; t.size() < 1'000'000; ++i) t += " word" + std::to_string(i);
        return t;
    }();
    return text;
}

void copyBench(benchmark::State& state, const std::string& src) {
    std::string dst(src.size(), '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(src.size()));
}

void parseBench(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto cfg = config::NewParser(text).Parse();
        if (!cfg.ok()) state.SkipWithError(cfg.errorText().c_str());
        benchmark::DoNotOptimize(cfg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void BM_ConfigParse(benchmark::State& state) { parseBench(state, bigConfig()); }
BENCHMARK(BM_ConfigParse)->Unit(benchmark::kMillisecond);

void BM_ConfigMemcpy(benchmark::State& state) { copyBench(state, bigConfig()); }
BENCHMARK(BM_ConfigMemcpy)->Unit(benchmark::kMillisecond);

void BM_ConfigParse_Cyrillic(benchmark::State& state) { parseBench(state, cyrillicConfig()); }
BENCHMARK(BM_ConfigParse_Cyrillic)->Unit(benchmark::kMillisecond);

void BM_ConfigMemcpy_Cyrillic(benchmark::State& state) { copyBench(state, cyrillicConfig()); }
BENCHMARK(BM_ConfigMemcpy_Cyrillic)->Unit(benchmark::kMillisecond);

// The least any parse of bigConfig() can cost: the same Config built from
// keys and values found beforehand, so that only the making (and freeing)
// of its lists is timed.
void BM_ConfigResultOnly(benchmark::State& state) {
    const std::string& text = bigConfig();
    struct Line {
        bool setting;
        std::string_view key, value;
    };
    std::vector<Line> lines;
    bool settings = false;
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.empty()) continue;
        if (line[0] == '[') {
            settings = line == "[SETTINGS]";
            continue;
        }
        const std::size_t eq = line.find('=');
        lines.push_back({settings, line.substr(0, eq), line.substr(eq + 1)});
    }
    for (auto _ : state) {
        config::Config cfg;
        for (const Line& l : lines) {
            if (l.setting) {
                cfg.Settings.push_back({l.key, l.value});
            } else {
                cfg.Bookmarks.Titles.push_back(l.key);
                cfg.Bookmarks.Links.push_back(l.value);
            }
        }
        benchmark::DoNotOptimize(cfg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ConfigResultOnly)->Unit(benchmark::kMillisecond);

void BM_CommandParseLongLine(benchmark::State& state) {
    const std::string& line = longCommand();
    for (auto _ : state) {
        auto cmd = cmdparse::NewParser(line).Parse();
        if (!cmd.ok()) state.SkipWithError(cmd.errorText().c_str());
        benchmark::DoNotOptimize(cmd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_CommandParseLongLine)->Unit(benchmark::kMillisecond);

void BM_CommandMemcpy(benchmark::State& state) { copyBench(state, longCommand()); }
BENCHMARK(BM_CommandMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace
