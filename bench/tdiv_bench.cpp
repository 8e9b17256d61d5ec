// Pictures as braille: a 12-megapixel photo (4000 x 3000 JPEG) drawn 300 dots
// wide, beside decoding the same file alone, so the ratio shows what scaling,
// dithering and reading off add to the decoder's own work. A memcpy of the
// file's bytes is the usual yardstick.
//
// Peak memory: each case runs its work once more in a child process and
// reports, as "peak_MiB", how far that child's peak resident size rose above
// what it started with (the benchmark program itself).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "peak.h"
#include "tdiv/tdiv.h"

namespace {

// A photo-like 4000 x 3000 picture: smooth gradients with some fine detail,
// encoded like a camera would (quality 90, 4:2:0), baseline or progressive.
std::string makePhoto(bool progressive) {
    constexpr int kWidth = 4000;
    constexpr int kHeight = 3000;
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(kWidth * 3);
    while (c.next_scanline < c.image_height) {
        const int y = static_cast<int>(c.next_scanline);
        for (int x = 0; x < kWidth; ++x) {
            const int detail = ((x * 7 + y * 13) % 23) - 11;
            row[3 * x] = static_cast<JSAMPLE>((x * 255 / kWidth + detail + 256) % 256);
            row[3 * x + 1] = static_cast<JSAMPLE>((y * 255 / kHeight + detail + 256) % 256);
            row[3 * x + 2] = static_cast<JSAMPLE>(((x + y) % 512 < 256 ? 60 : 190) + detail);
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return out;
}

const std::string& photo() {
    static const std::string p = makePhoto(false);
    return p;
}

const std::string& progressivePhoto() {
    static const std::string p = makePhoto(true);
    return p;
}


void BM_Tdiv_Memcpy(benchmark::State& state) {
    const std::string& in = photo();
    std::vector<char> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

// Decoding alone: every scanline decoded and checked, no dot sampled.
void decodeCase(benchmark::State& state, const std::string& in) {
    for (auto _ : state) {
        auto scaled = tdiv::scaleImage(in, 0);
        benchmark::DoNotOptimize(scaled);
        if (!scaled.ok()) state.SkipWithError("decoding failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
    state.counters["peak_MiB"] = bench::peakMiB([&] { (void)tdiv::scaleImage(in, 0); });
}

// The whole picture: decode, scale to 300 dots, grey, dither, braille.
void renderCase(benchmark::State& state, const std::string& in) {
    for (auto _ : state) {
        auto lines = tdiv::Render(in, 300);
        benchmark::DoNotOptimize(lines);
        if (lines.size() != 57) state.SkipWithError("unexpected picture");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
    state.counters["peak_MiB"] = bench::peakMiB([&] { (void)tdiv::Render(in, 300); });
}

void BM_Tdiv_Decode4000x3000(benchmark::State& state) { decodeCase(state, photo()); }
void BM_Tdiv_Render4000x3000To300(benchmark::State& state) { renderCase(state, photo()); }
void BM_Tdiv_DecodeProgressive4000x3000(benchmark::State& state) { decodeCase(state, progressivePhoto()); }
void BM_Tdiv_RenderProgressive4000x3000To300(benchmark::State& state) { renderCase(state, progressivePhoto()); }

}  // namespace

BENCHMARK(BM_Tdiv_Memcpy);
BENCHMARK(BM_Tdiv_Decode4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tdiv_Render4000x3000To300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tdiv_DecodeProgressive4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tdiv_RenderProgressive4000x3000To300)->Unit(benchmark::kMillisecond);
