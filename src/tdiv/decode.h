// Inside the tdiv module: the decoders and the sampler they feed.
//
// The decoders stream rows and hand each one to the Sampler, which keeps only
// the dots of the scaled picture. So a 12-megapixel photo never lives in
// memory as pixels: the decoder libraries hold what they need, and the scaled
// grey picture is all that is kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tdiv/tdiv.h"
#include "util/result.h"

namespace tdiv {

// A header that claims more pixels than this is refused before any decoding:
// far beyond any photo (a 12-megapixel one is 12,000,000), and small enough
// that decoding what is claimed takes bounded time.
inline constexpr uint64_t kMaxPixels = 100'000'000;

// Bound on the scaled grey picture: a very tall, narrow image drawn 300 dots
// wide would otherwise ask for billions of dots. 4,000,000 dots are 300 x
// 13,333, some 3,300 lines of braille.
inline constexpr uint64_t kMaxDots = 4'000'000;

class Sampler {
public:
    explicit Sampler(int newWidth) : newWidth_(newWidth) {}

    // Takes the size of the decoded picture (the maximum corner of its
    // bounds) and lays out the scaled picture. Fails for pictures over
    // kMaxPixels and scaled pictures over kMaxDots.
    util::Status setSize(uint64_t width, uint64_t height);

    // Source row y holds `count` pixels at the columns xStart, xStart +
    // xStep, ...; grey(k) is the grey level of the k-th of them. Every dot
    // that samples one of them gets its level; the others are left as they
    // are (0, black, until some row sets them).
    template <class Grey>
    void sampleRow(uint64_t y, uint64_t xStart, uint64_t xStep, uint64_t count, Grey&& grey) {
        auto [lo, hi] = std::equal_range(ys_.begin(), ys_.end(), y);
        if (lo == hi || xStep == 0) return;
        const auto first = static_cast<std::size_t>(lo - ys_.begin());
        const auto last = static_cast<std::size_t>(hi - ys_.begin());
        for (std::size_t j = 0; j < xs_.size(); ++j) {
            const uint64_t x = xs_[j];
            if (x < xStart || (x - xStart) % xStep != 0) continue;
            const uint64_t k = (x - xStart) / xStep;
            if (k >= count) continue;
            const int g = grey(k);
            for (std::size_t i = first; i < last; ++i) out_.pixels[i][j] = g;
        }
    }

    Scaled take() { return std::move(out_); }

private:
    int newWidth_;
    std::vector<uint64_t> xs_;  // source column of each scaled column
    std::vector<uint64_t> ys_;  // source row of each scaled row, nondecreasing
    Scaled out_;
};

// Each decodes the whole of `in` and feeds the sampler; any damage, a
// truncation included, is an error.
util::Status decodePng(std::string_view in, Sampler& sampler);
util::Status decodeJpeg(std::string_view in, Sampler& sampler);
util::Status decodeGif(std::string_view in, Sampler& sampler);

// Grey level of a non-premultiplied 16-bit colour, premultiplied first the
// way 16-bit colour arithmetic does it (each channel times alpha / 0xffff).
inline int nrgbaToGray(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return rgbaToGray(r * a / 0xffff, g * a / 0xffff, b * a / 0xffff, a);
}

}  // namespace tdiv
