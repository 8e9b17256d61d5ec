// Images as braille: decode, scale, grey, dither and read off in 2x3 blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tdiv {

// The lines of the picture `in` (PNG, JPEG or GIF bytes) `width` dots wide;
// the four "Unable to render image." lines when it cannot be decoded, and one
// empty line when nothing is left to draw (a width of zero or less, a picture
// without pixels, or one so wide and low that it scales to no rows).
std::vector<std::string> Render(std::string_view in, int width);

// The steps of Render, open for tests.

// Rows of grey levels (0..238) before dithering, 0 or 1 after it.
using Picture = std::vector<std::vector<int>>;

struct Scaled {
    int width = 0;
    int height = 0;
    Picture pixels;  // `height` rows of `width` values
};

// Decodes `file` and samples it, nearest neighbour, `newWidth` dots wide with
// the height that keeps its proportions. The whole file is decoded and checked
// even when no dot is sampled (a width of zero or less gives 0 x 0).
util::Result<Scaled> scaleImage(std::string_view file, int newWidth);

// Grey level of a colour given as 16-bit premultiplied channels.
int rgbaToGray(uint32_t r, uint32_t g, uint32_t b, uint32_t a);

// Floyd-Steinberg error diffusion to 0/1 with the threshold 128, in place on
// the first `h` rows and `w` columns of `p`; returns `p`.
Picture& errorDither(int w, int h, Picture& p);

// Reads a 0/1 picture off in bands of four rows (the fourth not shown) and
// blocks of two columns, each band ending in a line feed.
std::u32string toBraille(const Picture& p);

// The braille character for six digits read as dots 1, 4, 2, 5, 3, 6 (a space
// for "000000"); "Invalid character entry" for anything else.
util::Result<char32_t> getBraille(std::string_view pattern);

}  // namespace tdiv
