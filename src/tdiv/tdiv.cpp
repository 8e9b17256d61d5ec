#include "tdiv/tdiv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include "tdiv/decode.h"
#include "util/text.h"

namespace tdiv {

namespace {

std::vector<std::string> unableToRender() {
    return {"Unable to render image.", "Please download using:", "", "   :w ."};
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The formats are told apart by their leading bytes alone; "GIF8?a" covers
// both GIF87a and GIF89a.
util::Status decode(std::string_view in, Sampler& sampler) {
    using namespace std::string_view_literals;
    if (hasPrefix(in, "\x89PNG\r\n\x1a\n"sv)) return decodePng(in, sampler);
    if (hasPrefix(in, "\xff\xd8"sv)) return decodeJpeg(in, sampler);
    if (in.size() >= 6 && hasPrefix(in, "GIF8") && in[5] == 'a') return decodeGif(in, sampler);
    return util::Err("image: unknown format");
}

// A column or row that falls outside the picture. It cannot come out of the
// ratios below, but a sentinel that matches no pixel keeps it harmless
// should rounding ever produce one.
constexpr uint64_t kNoPixel = std::numeric_limits<uint64_t>::max();

}  // namespace

util::Status Sampler::setSize(uint64_t width, uint64_t height) {
    // Checked one by one first so that the product cannot overflow.
    if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels)
        return util::Err("image: too many pixels");
    out_ = Scaled{};
    xs_.clear();
    ys_.clear();
    // Nothing to draw, or no width to divide by: an empty picture, but the
    // decoder still reads (and checks) the whole file.
    if (newWidth_ <= 0 || width == 0 || height == 0) return {};

    const double x = static_cast<double>(width);
    const double y = static_cast<double>(height);
    const double h = y / x * newWidth_;
    if (h * newWidth_ > static_cast<double>(kMaxDots)) return util::Err("image: scaled picture too large");
    const int newHeight = static_cast<int>(h);
    out_.width = newWidth_;
    out_.height = newHeight;
    if (newHeight == 0) return {};

    const double xRatio = x / newWidth_;
    const double yRatio = y / newHeight;
    xs_.resize(static_cast<std::size_t>(newWidth_));
    for (int j = 0; j < newWidth_; ++j) {
        const double sx = j * xRatio;
        xs_[static_cast<std::size_t>(j)] = sx < x ? static_cast<uint64_t>(sx) : kNoPixel;
    }
    ys_.resize(static_cast<std::size_t>(newHeight));
    for (int i = 0; i < newHeight; ++i) {
        const double sy = i * yRatio;
        ys_[static_cast<std::size_t>(i)] = sy < y ? static_cast<uint64_t>(sy) : kNoPixel;
    }
    out_.pixels.assign(static_cast<std::size_t>(newHeight),
                       std::vector<int>(static_cast<std::size_t>(newWidth_), 0));
    return {};
}

util::Result<Scaled> scaleImage(std::string_view file, int newWidth) {
    try {
        Sampler sampler(newWidth);
        if (auto status = decode(file, sampler); !status) return status.error();
        return sampler.take();
    } catch (const std::exception&) {
        return util::Err("image: out of memory");
    }
}

int rgbaToGray(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    // With premultiplied channels a transparent pixel is already black; the
    // test keeps it black for channels that were not premultiplied too.
    if (a == 0) return 0;
    const double red = r / 257;
    const double green = g / 257;
    const double blue = b / 257;
    return static_cast<int>((0.92126 * red + 0.97152 * green + 0.90722 * blue) / 3);
}

Picture& errorDither(int w, int h, Picture& p) {
    const std::size_t rows = std::min(static_cast<std::size_t>(std::max(h, 0)), p.size());
    const std::size_t width = static_cast<std::size_t>(std::max(w, 0));
    auto cols = [&](std::size_t y) { return std::min(width, p[y].size()); };
    auto spread = [&](std::size_t y, std::ptrdiff_t x, long long error, double weight) {
        if (y >= rows || x < 0 || static_cast<std::size_t>(x) >= cols(y)) return;
        int& n = p[y][static_cast<std::size_t>(x)];
        const double v = std::trunc(static_cast<double>(error) * weight + n);
        n = static_cast<int>(std::clamp(v, 0.0, 255.0));
    };
    for (std::size_t y = 0; y < rows; ++y) {
        const std::size_t rowCols = cols(y);
        for (std::size_t x = 0; x < rowCols; ++x) {
            const long long v = p[y][x];
            long long error = v;
            p[y][x] = 0;
            if (v > 128) {
                error = v - 255;
                p[y][x] = 1;
            }
            const auto sx = static_cast<std::ptrdiff_t>(x);
            spread(y, sx + 1, error, 0.4375);
            spread(y + 1, sx + 1, error, 0.0625);
            spread(y + 1, sx, error, 0.3125);
            spread(y + 1, sx - 1, error, 0.1875);
        }
    }
    return p;
}

std::u32string toBraille(const Picture& p) {
    const auto h = static_cast<long long>(p.size());
    const auto w = h > 0 ? static_cast<long long>(p[0].size()) : 0;
    // A short row reads as black rather than past its end.
    auto at = [&](long long y, long long x) {
        const auto& row = p[static_cast<std::size_t>(y)];
        return x < static_cast<long long>(row.size()) ? row[static_cast<std::size_t>(x)] : 0;
    };
    std::u32string out;
    if (h > 3) out.reserve(static_cast<std::size_t>((h / 4 + 1) * (w / 2 + 1)));
    char pattern[6 * 12];
    for (long long y = 0; y < h - 3; y += 4) {
        for (long long x = 0; x < w - 1; x += 2) {
            const int dots[6] = {at(y, x),     at(y, x + 1),     at(y + 1, x),
                                 at(y + 1, x + 1), at(y + 2, x), at(y + 2, x + 1)};
            char* end = pattern;
            for (int d : dots) end = std::to_chars(end, pattern + sizeof pattern, d).ptr;
            auto c = getBraille(std::string_view(pattern, static_cast<std::size_t>(end - pattern)));
            out.push_back(c ? *c : U' ');
        }
        out.push_back(U'\n');
    }
    return out;
}

util::Result<char32_t> getBraille(std::string_view pattern) {
    // Digit k of the pattern is this dot's value: dots 1, 4, 2, 5, 3, 6.
    static constexpr char32_t kDotValue[6] = {1, 8, 2, 16, 4, 32};
    if (pattern.size() != 6) return util::Err("Invalid character entry");
    char32_t sum = 0;
    for (std::size_t k = 0; k < 6; ++k) {
        if (pattern[k] == '1')
            sum += kDotValue[k];
        else if (pattern[k] != '0')
            return util::Err("Invalid character entry");
    }
    if (sum == 0) return U' ';
    return U'\u2800' + sum;
}

std::vector<std::string> Render(std::string_view in, int width) {
    try {
        auto scaled = scaleImage(in, width);
        if (!scaled) return unableToRender();
        errorDither(scaled->width, scaled->height, scaled->pixels);
        const std::u32string text = toBraille(scaled->pixels);

        std::vector<std::string> lines;
        std::string line;
        for (char32_t c : text) {
            if (c == U'\n') {
                lines.push_back(std::move(line));
                line.clear();
            } else {
                util::AppendUtf8(line, c);
            }
        }
        // The text ends in a line feed, so this last piece is empty; with no
        // band at all it is the one empty line of an empty picture.
        lines.push_back(std::move(line));
        return lines;
    } catch (const std::exception&) {
        return unableToRender();
    }
}

}  // namespace tdiv
