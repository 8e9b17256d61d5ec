/*
 * Tests the drawing of pictures as braille text, first step by step (character of a block, grey
 * level, dithering, reading off, scaling), then for each file format, and at last through Render
 * as a whole. The pictures are made in memory by small writers driven by spec structs, or put
 * together by hand where a file must be malformed or claim a false size. Decoding is checked by
 * scaling a file to its own width, so that every source pixel comes back as one grey level. The
 * closing tests feed in cut, corrupted and oversized files and expect either the fixed refusal
 * text or a picture.
 */
#include "tdiv/tdiv.h"

#include <gif_lib.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "tdiv/decode.h"
#include "util/text.h"

namespace {

using tdiv::Picture;

// What Render gives for input it cannot draw. The tests expect a drawn picture to end in an empty
// line, and this text does not, so the last line is enough to tell them apart.
const std::vector<std::string> kUnable = {"Unable to render image.", "Please download using:", "", "   :w ."};

// ---- Writers for the test pictures -------------------------------------

struct PngSpec {
    int width = 0;
    int height = 0;
    // With these defaults a spec describes an 8-bit grey picture, and greyPng() has to set only
    // the size and the samples.
    int colorType = PNG_COLOR_TYPE_GRAY;
    int depth = 8;
    std::vector<int> samples;  // channels per pixel, row by row; palette: indices
    std::vector<png_color> palette;
    // Alphas for the first palette entries. Entries beyond the end of this list are opaque, so two
    // values are enough for a palette of four whose last two are solid.
    std::vector<png_byte> paletteAlpha;
    // The one colour that counts as transparent in a grey or RGB picture without an alpha channel.
    // Palette pictures use paletteAlpha instead.
    std::optional<png_color_16> transparentColour;
    bool interlace = false;
};

// Samples per pixel as PngSpec lists them. A palette picture falls under the default of 1, because
// its samples are indices and not colours.
int channelsOf(int colorType) {
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;
    }
}

// libpng hands over its output in pieces; the I/O pointer is the string that writePng()
// registered, and it collects them in order.
void appendToString(png_structp png, png_bytep data, std::size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// libpng's default error handling aborts the test on a writer fault.
std::string writePng(const PngSpec& spec) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendToString, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(spec.width), static_cast<png_uint_32>(spec.height), spec.depth,
                 spec.colorType, spec.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency have to be set before png_write_info(), which writes the chunks
    // that stand ahead of the image data.
    if (!spec.palette.empty())
        png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    if (!spec.paletteAlpha.empty())
        png_set_tRNS(png, info, spec.paletteAlpha.data(), static_cast<int>(spec.paletteAlpha.size()), nullptr);
    if (spec.transparentColour) png_set_tRNS(png, info, nullptr, 0, &*spec.transparentColour);

    const int perRow = spec.width * channelsOf(spec.colorType);
    // Rounded up to whole bytes: four 2-bit samples give (8 + 7) / 8 = 1 byte, and five would give
    // (10 + 7) / 8 = 2.
    const std::size_t rowBytes = (static_cast<std::size_t>(perRow) * spec.depth + 7) / 8;
    std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(spec.height), std::vector<png_byte>(rowBytes));
    for (int y = 0; y < spec.height; ++y) {
        auto& row = rows[static_cast<std::size_t>(y)];
        for (int i = 0; i < perRow; ++i) {
            const int v = spec.samples[static_cast<std::size_t>(y * perRow + i)];
            if (spec.depth == 16) {
                // PNG stores 16-bit samples with the high byte first, so 0xff00 becomes the bytes
                // ff 00.
                row[static_cast<std::size_t>(2 * i)] = static_cast<png_byte>(v >> 8);
                row[static_cast<std::size_t>(2 * i + 1)] = static_cast<png_byte>(v);
            } else if (spec.depth == 8) {
                row[static_cast<std::size_t>(i)] = static_cast<png_byte>(v);
            } else {
                // Samples below 8 bits are packed from the top of the byte down. At depth 2,
                // sample 1 starts at bit 2 and is shifted left by 8 - 2 - 2 = 4, so the samples 0,
                // 1, 2, 3 make the byte 0x1b. The |= relies on the row having been filled with
                // zeros.
                const int bit = i * spec.depth;
                row[static_cast<std::size_t>(bit / 8)] |= static_cast<png_byte>(v << (8 - spec.depth - bit % 8));
            }
        }
    }
    std::vector<png_bytep> pointers;
    // An interlaced picture is written in several passes over the same rows, so libpng is given
    // pointers to all of them. They point into rows, which must not be resized before
    // png_write_image() returns.
    for (auto& row : rows) pointers.push_back(row.data());
    png_write_info(png, info);
    if (spec.interlace) png_set_interlace_handling(png);
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A grey picture: one 8-bit sample per pixel.
std::string greyPng(int width, int height, const std::vector<int>& samples) {
    PngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.samples = samples;
    return writePng(spec);
}

std::string uniformPng(int width, int height, int value) {
    return greyPng(width, height, std::vector<int>(static_cast<std::size_t>(width * height), value));
}

struct JpegSpec {
    int width = 0;
    int height = 0;
    // Must agree with the colour space below: 3 for RGB, 1 for greyscale, 4 for CMYK. It also sets
    // the length of the row that the callback fills, width times components.
    int components = 3;
    J_COLOR_SPACE space = JCS_RGB;
    bool progressive = false;
    int quality = 100;
    std::function<void(int y, JSAMPLE* row)> row;  // fills one row of samples
};

// libjpeg's default error handling ends the test program on a writer fault.
std::string writeJpeg(const JpegSpec& spec) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error handler has to be in place before jpeg_create_compress(), which can already report
    // errors through it, and it must live as long as c does.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and may replace it as the file grows, so buffer and size are
    // final only after jpeg_finish_compress(). The memory belongs to the caller, hence the
    // std::free() once it has been copied.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(spec.width);
    c.image_height = static_cast<JDIMENSION>(spec.height);
    c.input_components = spec.components;
    c.in_color_space = spec.space;
    // The defaults depend on the input colour space, so that is set first. Quality and progression
    // change what this call fills in, so they have to follow it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, spec.quality, TRUE);
    if (spec.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(spec.width * spec.components));
    // jpeg_write_scanlines() advances next_scanline, which both ends the loop and tells the
    // callback which row to produce.
    while (c.next_scanline < c.image_height) {
        spec.row(static_cast<int>(c.next_scanline), row.data());
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return out;
}

std::string uniformJpeg(int width, int height, JSAMPLE r, JSAMPLE g, JSAMPLE b) {
    JpegSpec spec;
    spec.width = width;
    spec.height = height;
    spec.row = [=](int, JSAMPLE* row) {
        for (int x = 0; x < width; ++x) {
            row[3 * x] = r;
            row[3 * x + 1] = g;
            row[3 * x + 2] = b;
        }
    };
    return writeJpeg(spec);
}

struct GifSpec {
    int screenWidth = 0;
    int screenHeight = 0;
    // Where the frame's top left corner lies on the screen. The frame has a size of its own and
    // may be smaller than the screen or reach past it.
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<GifColorType> colours;  // a power of two of them
    int transparent = NO_TRANSPARENT_COLOR;
    bool interlace = false;
    std::vector<int> indices;  // the frame's pixels, row by row
};

// giflib takes a count other than n for a failed write, so the full length is returned. UserData
// is the string given to EGifOpen().
int appendGif(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return n;
}

std::string writeGif(const GifSpec& spec) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, appendGif, &error);
    EXPECT_NE(gif, nullptr);
    // Selects GIF89a, the version that has the graphics control extension used below. It must come
    // before the screen descriptor, because the version is written along with that.
    EGifSetGifVersion(gif, true);
    // Written as the global table; the frame passes nullptr for its own and so uses this one.
    // giflib copies the map, which is why it is freed separately at the end.
    ColorMapObject* map = GifMakeMapObject(static_cast<int>(spec.colours.size()), spec.colours.data());
    EXPECT_EQ(EGifPutScreenDesc(gif, spec.screenWidth, spec.screenHeight, 8, 0, map), GIF_OK);
    // The transparent index travels in an extension that applies to the frame after it, so it has
    // to be written before the image descriptor. The control block starts zeroed, which leaves
    // delay and disposal at 0.
    if (spec.transparent != NO_TRANSPARENT_COLOR) {
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = spec.transparent;
        GifByteType ext[4];
        const auto n = EGifGCBToExtension(&gcb, ext);
        EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), GIF_OK);
    }
    EXPECT_EQ(EGifPutImageDesc(gif, spec.left, spec.top, spec.width, spec.height, spec.interlace, nullptr), GIF_OK);
    std::vector<int> order;
    if (spec.interlace) {
        // giflib writes lines in the order it is given them, so the four interlace passes are laid
        // out here. For 11 rows the order is 0 8, then 4, then 2 6 10, then 1 3 5 7 9. The indices
        // in the spec stay in plain top-to-bottom order.
        for (auto [first, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
            for (int r = first; r < spec.height; r += step) order.push_back(r);
    } else {
        for (int r = 0; r < spec.height; ++r) order.push_back(r);
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(spec.width));
    for (int r : order) {
        for (int x = 0; x < spec.width; ++x)
            line[static_cast<std::size_t>(x)] =
                static_cast<GifPixelType>(spec.indices[static_cast<std::size_t>(r * spec.width + x)]);
        EXPECT_EQ(EGifPutLine(gif, line.data(), spec.width), GIF_OK);
    }
    // Closing writes the trailer, so the string is a complete file only after this call.
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(map);
    return out;
}

// ---- Helpers -----------------------------------------------------------

// 8-bit channels as 16-bit ones, for computing expected grey levels.
int grey8(int r, int g, int b) {
    // Multiplying by 257 stretches 8 bits to 16 exactly: 255 x 257 = 65535. As this calls the
    // function under test, expectations built on it check the decoding but not the weights, which
    // RgbaToGray pins with literal numbers.
    return tdiv::rgbaToGray(static_cast<uint32_t>(r * 257), static_cast<uint32_t>(g * 257),
                            static_cast<uint32_t>(b * 257), 0xffff);
}

// The grey picture of `file` at its own width, where every pixel is one dot.
Picture pixelsOf(const std::string& file, int width, int height) {
    auto scaled = tdiv::scaleImage(file, width);
    EXPECT_TRUE(scaled.ok()) << (scaled.ok() ? "" : scaled.errorText());
    // The expectation above only records a failure, so an empty picture is returned rather than
    // reading a result that holds none. Callers that index into the picture must check its size
    // first.
    if (!scaled.ok()) return {};
    EXPECT_EQ(scaled->width, width);
    EXPECT_EQ(scaled->height, height);
    return scaled->pixels;
}

Picture uniform(int w, int h, int v) {
    return Picture(static_cast<std::size_t>(h), std::vector<int>(static_cast<std::size_t>(w), v));
}

// The highest resident size the process has reached so far, in KiB on Linux. It does not fall when
// memory is freed, so a difference taken later also shows a large buffer that is already gone.
long maxRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// ---- The character of a block ----------------------------------------

TEST(GetBraille, Patterns) {
    struct Case {
        const char* pattern;
        char32_t want;
    };
    // The pattern runs row by row, left before right, whereas Unicode numbers the braille dots
    // down the columns. The second character is therefore dot 4 (U+2808) and the third is dot 2
    // (U+2802). "101010" is the whole left column: 1 + 2 + 4 = 7, so U+2807. A block without dots
    // gives an ordinary space instead of U+2800.
    const Case cases[] = {
        {"100000", U'\u2801'}, {"010000", U'\u2808'}, {"001000", U'\u2802'}, {"000100", U'\u2810'},
        {"000010", U'\u2804'}, {"000001", U'\u2820'}, {"111111", U'\u283F'}, {"101010", U'\u2807'},
        {"010101", U'\u2838'}, {"000000", U' '},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto got = tdiv::getBraille(c.pattern);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, c.want);
    }
    // Exactly six characters, each 0 or 1, are accepted. The rows try lengths on both sides of six
    // and a wrong character at either end.
    for (const char* bad : {"", "10000", "1000000", "200000", "10000a", " 00000", "-10000"}) {
        SCOPED_TRACE(bad);
        auto got = tdiv::getBraille(bad);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.errorText(), "Invalid character entry");
    }
}

// ---- Grey level --------------------------------------------------------

TEST(RgbaToGray, Levels) {
    struct Case {
        const char* name;
        uint32_t r, g, b, a;
        int want;
    };
    // Each channel is divided by 257, weighted, and the sum divided by three with the fraction cut
    // off. Full red is 0.92126 x 255 / 3 = 78.3, giving 78, and full green is 0.97152 x 255 / 3 =
    // 82.6, giving 82. Since the weights are below 1, white stops at 238.
    const Case cases[] = {
        {"white gives 238, not 255", 65535, 65535, 65535, 65535, 238},
        {"black", 0, 0, 0, 65535, 0},
        {"red", 65535, 0, 0, 65535, 78},
        {"green", 0, 65535, 0, 65535, 82},
        {"blue", 0, 0, 65535, 65535, 77},
        // 513 / 257 is 1 and 514 / 257 is 2: integer division, then weights.
        {"below a step", 0, 513 * 100, 0, 65535, int(0.97152 * 199 / 3)},
        {"channels divided by 257", 514, 514, 514, 65535, 1},
        {"transparent is black", 0, 0, 0, 0, 0},
        {"transparent with colour is black", 65535, 65535, 65535, 0, 0},
        {"alpha itself is not used", 32896, 32896, 32896, 32896, 119},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tdiv::rgbaToGray(c.r, c.g, c.b, c.a), c.want);
    }
}

// ---- Dithering ---------------------------------------------------------

TEST(ErrorDither, Cases) {
    struct Case {
        const char* name;
        Picture in;
        Picture want;
    };
    // Inputs are grey levels, results are 0 for black and 1 for white. A pixel's error is its
    // level minus 0 or 255, and it is shared out as 7/16 to the right, 3/16 down-left, 5/16 down
    // and 1/16 down-right.
    const Case cases[] = {
        // 200 -> white, error -55; the right neighbour gets 100 - 24.06 = 75.
        {"error goes right", {{200, 100}}, {{1, 0}}},
        // 2 x 0.4375 + 128 = 128.875, cut to 128: black. 3 gives 129.3: white.
        {"truncation, not rounding", {{2, 128}}, {{0, 0}}},
        {"just over after error", {{3, 128}}, {{0, 1}}},
        // 128 spreads +56 onto 255, clamped to 255, whose own error is then
        // 0; kept at 311 it would pass +24 on and make the last 128 white.
        {"clamped above", {{128, 255, 128}}, {{0, 1, 0}}},
        // 129 spreads -55 onto 0, clamped to 0; kept at -55 it would pass
        // -24 on and make the last 150 black.
        {"clamped below", {{129, 0, 150}}, {{1, 0, 1}}},
        // (0,1) = 200 sends -55 x 3/16 down-left: 130 - 10.3 = 119, black.
        {"leftmost column receives error", {{0, 200}, {130, 0}}, {{0, 1}, {0, 0}}},
        // 130 - 55 x 5/16 = 112.8: black; without the error below it would be white.
        {"error goes down", {{200}, {130}}, {{1}, {0}}},
        // (0,0) = 250 sends -5 x 1/16 down-right: -0.3125 + 129 = 128.69 -> 128.
        {"error goes down-right", {{250, 0}, {0, 129}}, {{1, 0}, {0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dithering works in place and returns a reference to its argument, so the constant input
        // is copied, and the address check below makes sure that no other picture comes back.
        Picture p = c.in;
        const int h = static_cast<int>(p.size());
        const int w = static_cast<int>(p[0].size());
        Picture& got = tdiv::errorDither(w, h, p);
        EXPECT_EQ(&got, &p);
        EXPECT_EQ(p, c.want);
    }
    // The threshold is strictly above 128.
    Picture p128 = uniform(3, 3, 128), p129 = uniform(3, 3, 129);
    tdiv::errorDither(3, 3, p128);
    tdiv::errorDither(3, 3, p129);
    // Only the first pixel is compared, because it is the one that no error has reached yet.
    EXPECT_EQ(p128[0][0], 0);
    EXPECT_EQ(p129[0][0], 1);
}

TEST(ErrorDither, StaysInsideThePictureGiven) {
    Picture p = uniform(2, 2, 200);
    tdiv::errorDither(5, 7, p);  // sizes beyond the picture are not followed
    // The errors pull the last pixel down from 200 to about 132, still above the threshold of 128,
    // so all four come out white.
    EXPECT_EQ(p, uniform(2, 2, 1));
    Picture q = uniform(3, 3, 200);
    tdiv::errorDither(1, 1, q);  // only the first pixel; its neighbours lie outside
    EXPECT_EQ(q[0][0], 1);
    EXPECT_EQ(q[0][1], 200);
    EXPECT_EQ(q[1][0], 200);
}

// ---- Reading off -------------------------------------------------------

TEST(ToBraille, Bands) {
    struct Case {
        const char* name;
        Picture in;
        std::u32string want;
    };
    Picture seven = uniform(2, 7, 0);
    seven[3] = {1, 1};  // the hidden fourth row of the band
    seven[4] = {1, 1};  // would start a second band, which never comes
    seven[6] = {1, 1};
    // Two blocks side by side. The bottom row of ones is the fourth of its band, which is not
    // drawn, and must leave no dot.
    Picture rows = {{1, 0, 0, 1}, {0, 1, 1, 0}, {1, 1, 0, 0}, {1, 1, 1, 1}};
    // A band takes four rows and draws three of them, and a character covers two columns. A band
    // is begun only when all four rows are there, and it ends in a line feed even when it has no
    // characters: 8 rows of width 1 give two line feeds.
    const Case cases[] = {
        {"white 4 x 4", uniform(4, 4, 1), U"\u283F\u283F\n"},
        {"black 4 x 4", uniform(4, 4, 0), U"  \n"},
        {"1 row", uniform(4, 1, 1), U""},
        {"3 rows", uniform(4, 3, 1), U""},
        {"no rows", {}, U""},
        {"7 rows give one band", seven, U" \n"},
        {"8 rows give two", uniform(2, 8, 1), U"\u283F\n\u283F\n"},
        {"odd width drops the last column", uniform(5, 4, 1), U"\u283F\u283F\n"},
        {"width 1 gives empty bands", uniform(1, 8, 1), U"\n\n"},
        // Block (0,0): 1 0 / 0 1 / 1 1 -> dots 1, 5, 3, 6; block (0,2): 0 1 / 1 0 / 0 0 -> dots 4, 2.
        {"dot order", rows, U"\u2835\u280A\n"},
        {"a value that is not 0 or 1 gives a space", {{1, 2}, {1, 1}, {1, 1}, {0, 0}}, U" \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tdiv::toBraille(c.in), c.want);
    }
}

// ---- Scaling -----------------------------------------------------------

TEST(ScaleImage, NearestNeighbourAndProportions) {
    // 8 x 6, each pixel's grey sample is 10 x column + row.
    std::vector<int> samples;
    // The sample names its own source: 52 is column 5, row 2. A wrong column therefore moves it by
    // 10 and a wrong row by 1.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) samples.push_back(10 * x + y);
    const std::string file = greyPng(8, 6, samples);

    struct Case {
        int newWidth;
        int wantHeight;
        std::vector<int> cols, rows;  // source column and row of each dot
    };
    // Positions are cut, not rounded. At width 3 the ratio is 8/3, so dots 1 and 2 fall on 2.67
    // and 5.33 and take columns 2 and 5.
    const Case cases[] = {
        {8, 6, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5}},
        {4, 3, {0, 2, 4, 6}, {0, 2, 4}},
        // 6/8 x 3 = 2.25 -> 2 rows; xRatio 8/3, yRatio 3.
        {3, 2, {0, 2, 5}, {0, 3}},
        // Wider than the picture: columns repeat.
        {16, 12, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newWidth);
        const Picture got = pixelsOf(file, c.newWidth, c.wantHeight);
        // Asserted rather than expected, because the loops below index the picture by the expected
        // counts.
        ASSERT_EQ(got.size(), c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            ASSERT_EQ(got[i].size(), c.cols.size());
            for (std::size_t j = 0; j < c.cols.size(); ++j)
                EXPECT_EQ(got[i][j], grey8(10 * c.cols[j] + c.rows[i], 10 * c.cols[j] + c.rows[i],
                                           10 * c.cols[j] + c.rows[i]))
                    << i << "," << j;
        }
    }
}

TEST(ScaleImage, EmptyPictures) {
    const std::string file = uniformPng(100, 1, 255);
    struct Case {
        const char* name;
        int newWidth;
        int wantWidth, wantHeight;
    };
    // An empty picture is a success without rows, not an error. A width of zero or less comes back
    // as 0 by 0, while a height that is cut to 0 leaves the requested width as it was.
    const Case cases[] = {
        {"zero width", 0, 0, 0},
        {"negative width", -5, 0, 0},
        {"scaled height 0", 50, 50, 0},  // 1/100 x 50 = 0.5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tdiv::scaleImage(file, c.newWidth);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->width, c.wantWidth);
        EXPECT_EQ(got->height, c.wantHeight);
        EXPECT_TRUE(got->pixels.empty());
    }
}

TEST(Sampler, Bounds) {
    struct Case {
        const char* name;
        uint64_t width, height;
        int newWidth;
        bool ok;
    };
    // Two bounds are probed on both sides. The source may have 10000 x 10000 = 100 million pixels
    // but not one row more. The drawn picture passes at 300 x 13,200 = 3.96 million dots and fails
    // at 300 x 13,500 = 4.05 million. For the huge sides, 2^32 x 2^32 wraps to 0 in 64 bits, so a
    // bound tested on the plain product would let them through.
    const Case cases[] = {
        {"12 megapixels", 4000, 3000, 300, true},
        {"exactly the pixel bound", 10000, 10000, 300, true},
        {"one row over", 10000, 10001, 300, false},
        {"huge sides, product would overflow", uint64_t{1} << 32, uint64_t{1} << 32, 300, false},
        {"one huge side", 1, uint64_t{1} << 40, 300, false},
        {"tall and narrow, within the dots", 1, 44, 300, true},       // 300 x 13,200
        {"tall and narrow, past the dots", 1, 45, 300, false},        // 300 x 13,500
        {"wide and low: no rows, no dots", 1000, 1, 300, true},
        {"no pixels", 0, 0, 300, true},
        {"a width that alone is past the dots", 4, 4, 5'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdiv::Sampler sampler(c.newWidth);
        EXPECT_EQ(sampler.setSize(c.width, c.height).ok(), c.ok);
    }
}

// ---- Decoding each format ----------------------------------------------

TEST(DecodePng, ColourKinds) {
    struct Case {
        const char* name;
        PngSpec spec;
        std::vector<int> want;  // grey level of each pixel
    };
    std::vector<Case> cases;
    {
        PngSpec s;
        s.width = 3, s.height = 1, s.colorType = PNG_COLOR_TYPE_RGB;
        s.samples = {255, 0, 0, 0, 255, 0, 10, 20, 30};
        cases.push_back({"rgb", s, {78, 82, grey8(10, 20, 30)}});
    }
    {
        // White at alpha 128: 65535 x 32896 / 65535 = 32896, / 257 = 128.
        PngSpec s;
        s.width = 3, s.height = 1, s.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
        s.samples = {255, 255, 255, 128, 255, 255, 255, 0, 255, 255, 255, 255};
        cases.push_back({"rgba premultiplied", s, {119, 0, 238}});
    }
    {
        PngSpec s;
        s.width = 2, s.height = 1, s.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
        s.samples = {255, 128, 200, 255};
        cases.push_back({"grey and alpha", s, {119, grey8(200, 200, 200)}});
    }
    {
        PngSpec s;
        s.width = 3, s.height = 1;
        s.samples = {0, 100, 255};
        cases.push_back({"grey 8", s, {0, grey8(100, 100, 100), 238}});
    }
    {
        // 0xff00 / 257 = 254, where keeping only the high byte would give 255.
        PngSpec s;
        s.width = 3, s.height = 1, s.depth = 16;
        // 0x0101 x 7 is 7 x 257, which divides back to exactly 7. 0xffff gives 255 and so the full
        // 238.
        s.samples = {0xff00, 0x0101 * 7, 0xffff};
        cases.push_back({"grey 16 kept at 16 bits", s, {grey8(254, 254, 254), grey8(7, 7, 7), 238}});
    }
    {
        PngSpec s;
        s.width = 2, s.height = 1, s.colorType = PNG_COLOR_TYPE_RGB_ALPHA, s.depth = 16;
        // Red 0xff00 at alpha 0x8000: 0xff00 x 0x8000 / 0xffff = 32640, / 257 = 127.
        s.samples = {0xff00, 0, 0, 0x8000, 0xffff, 0xffff, 0xffff, 0xffff};
        cases.push_back({"rgba 16", s, {int(0.92126 * 127 / 3), 238}});
    }
    {
        PngSpec s;
        s.width = 8, s.height = 1, s.depth = 1;
        // A set bit means full white and has to come out as 238. Used without stretching, a sample
        // of 1 would be almost black.
        s.samples = {1, 0, 1, 1, 0, 0, 0, 1};
        cases.push_back({"grey 1 bit", s, {238, 0, 238, 238, 0, 0, 0, 238}});
    }
    {
        PngSpec s;
        s.width = 4, s.height = 1, s.depth = 2;
        s.samples = {0, 1, 2, 3};  // 0, 85, 170, 255
        cases.push_back({"grey 2 bits", s, {0, grey8(85, 85, 85), grey8(170, 170, 170), 238}});
    }
    {
        PngSpec s;
        s.width = 4, s.height = 1, s.colorType = PNG_COLOR_TYPE_PALETTE;
        s.palette = {{255, 255, 255}, {255, 255, 255}, {255, 0, 0}, {0, 0, 0}};
        s.paletteAlpha = {0, 128};  // entry 0 transparent, entry 1 half
        s.samples = {0, 1, 2, 3};
        cases.push_back({"palette with transparency", s, {0, 119, 78, 0}});
    }
    {
        PngSpec s;
        s.width = 3, s.height = 1, s.colorType = PNG_COLOR_TYPE_PALETTE, s.depth = 2;
        // Three entries, one fewer than 2 bits can address. Unlike grey samples of the same depth,
        // indices must not be stretched to 8 bits.
        s.palette = {{0, 0, 0}, {0, 255, 0}, {255, 255, 255}};
        s.samples = {2, 1, 0};
        cases.push_back({"palette 2 bits", s, {238, 82, 0}});
    }
    {
        PngSpec s;
        s.width = 2, s.height = 1;
        // The members of png_color_16 are index, red, green, blue and gray in that order, so a
        // grey key goes last and an RGB key fills the middle three.
        s.transparentColour = png_color_16{0, 0, 0, 0, 255};  // grey 255 is transparent
        s.samples = {255, 254};
        cases.push_back({"grey colour key", s, {0, grey8(254, 254, 254)}});
    }
    {
        PngSpec s;
        s.width = 2, s.height = 1, s.colorType = PNG_COLOR_TYPE_RGB;
        s.transparentColour = png_color_16{0, 255, 255, 255, 0};  // white is transparent
        // The second pixel differs from the key by one step of blue. It has to stay visible, as
        // only an exact match is transparent.
        s.samples = {255, 255, 255, 255, 255, 254};
        cases.push_back({"rgb colour key", s, {0, grey8(255, 255, 254)}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture got = pixelsOf(writePng(c.spec), c.spec.width, c.spec.height);
        // pixelsOf() returns no rows on failure, so this must stop the test before got[0] is read.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.want);
    }
}

TEST(DecodePng, InterlacedMatchesPlain) {
    // Sizes that leave some of the seven passes empty, and one that fills all.
    for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {5, 9}, {13, 11}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        PngSpec s;
        s.width = w, s.height = h, s.colorType = PNG_COLOR_TYPE_RGB;
        for (int i = 0; i < w * h; ++i) {
            // 7, 13 and 29 are odd, so each channel repeats only after 256 pixels. The largest
            // picture has 13 x 11 = 143, hence no two of its pixels share a colour.
            s.samples.push_back(i * 7 % 256);
            s.samples.push_back(i * 13 % 256);
            s.samples.push_back(i * 29 % 256);
        }
        const std::string plainFile = writePng(s);
        const Picture plain = pixelsOf(plainFile, w, h);
        s.interlace = true;
        const std::string interlaced = writePng(s);
        EXPECT_EQ(pixelsOf(interlaced, w, h), plain);
        // The plain picture is checked against the samples too, since comparing the two files with
        // each other would miss an error common to both.
        for (int i = 0; i < w * h; ++i)
            EXPECT_EQ(plain[static_cast<std::size_t>(i / w)][static_cast<std::size_t>(i % w)],
                      grey8(i * 7 % 256, i * 13 % 256, i * 29 % 256));
        // Sampled at half size too, so that whole passes go unsampled.
        if (w > 4) {
            EXPECT_EQ(tdiv::Render(interlaced, w / 2), tdiv::Render(plainFile, w / 2));
        }
    }
}

TEST(DecodeJpeg, Kinds) {
    // Uniform colours survive JPEG within a level or two.
    struct Case {
        const char* name;
        std::string file;
        int want;
    };
    JpegSpec grey;
    grey.width = 16, grey.height = 8, grey.components = 1, grey.space = JCS_GRAYSCALE;
    grey.row = [](int, JSAMPLE* row) { std::memset(row, 100, 16); };
    JpegSpec cmykWhite;  // stored the Adobe way: 255 is no ink
    cmykWhite.width = 8, cmykWhite.height = 8, cmykWhite.components = 4, cmykWhite.space = JCS_CMYK;
    cmykWhite.row = [](int, JSAMPLE* row) { std::memset(row, 255, 32); };
    JpegSpec cmykBlack = cmykWhite;
    cmykBlack.row = [](int, JSAMPLE* row) {
        std::memset(row, 255, 32);
        // The fourth sample of each pixel is black ink, and in this inverted storage 0 means full
        // ink. The other three stay at no ink, so black alone must bring the level down to 0.
        for (int x = 0; x < 8; ++x) row[4 * x + 3] = 0;
    };
    JpegSpec progressive;
    progressive.width = 24, progressive.height = 16, progressive.progressive = true;
    progressive.row = [](int, JSAMPLE* row) {
        for (int x = 0; x < 24; ++x) row[3 * x] = 200, row[3 * x + 1] = 150, row[3 * x + 2] = 100;
    };
    const Case cases[] = {
        {"rgb white", uniformJpeg(16, 16, 255, 255, 255), 238},
        {"rgb black", uniformJpeg(16, 16, 0, 0, 0), 0},
        {"rgb colour", uniformJpeg(16, 16, 60, 120, 180), grey8(60, 120, 180)},
        {"greyscale", writeJpeg(grey), grey8(100, 100, 100)},
        {"cmyk no ink", writeJpeg(cmykWhite), 238},
        {"cmyk full black", writeJpeg(cmykBlack), 0},
        {"progressive", writeJpeg(progressive), grey8(200, 150, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tdiv::scaleImage(c.file, 8);
        ASSERT_TRUE(got.ok()) << got.errorText();
        // Every file is drawn 8 dots wide, so the 24 x 16 one gives 16 / 24 x 8 = 5.33, cut to 5
        // rows. Without this check a picture with no rows would pass the loop below untested.
        ASSERT_GT(got->height, 0);
        for (const auto& row : got->pixels)
            for (int v : row) EXPECT_NEAR(v, c.want, 2);
    }
}

TEST(DecodeJpeg, TwelveMegapixelPhotoRenders) {
    JpegSpec s;
    s.width = 4000, s.height = 3000, s.quality = 85;
    s.row = [](int y, JSAMPLE* row) {
        for (int x = 0; x < 4000; ++x) {
            // A checkerboard of 16-pixel squares in dark and light grey, which gives the decoder
            // and the dithering real edges to work on at full size.
            const auto v = static_cast<JSAMPLE>((x / 16 + y / 16) % 2 ? 230 : 20);
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
        }
    };
    const auto lines = tdiv::Render(writeJpeg(s), 300);
    // 3000 / 4000 x 300 = 225 rows: bands at 0, 4, ..., 220, and the empty last line.
    ASSERT_EQ(lines.size(), 57u);
    // 300 dots make 150 characters of two columns each. Characters are counted rather than bytes,
    // because a braille character takes three bytes in UTF-8.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(util::CharCount(lines[i]), 150u) << i;
    EXPECT_EQ(lines.back(), "");
}

TEST(DecodeGif, FrameOnTheScreen) {
    // A 3 x 2 frame at (1, 2) on a 6 x 5 screen; index 1 (white) transparent.
    GifSpec s;
    s.screenWidth = 6, s.screenHeight = 5, s.left = 1, s.top = 2, s.width = 3, s.height = 2;
    s.colours = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}};
    s.transparent = 1;
    s.indices = {1, 2, 3, 3, 2, 0};
    // The frame's two rows land on screen rows 2 and 3, from column 1 on. Its first pixel has the
    // transparent index, so it is black here like the screen around the frame; 78 is red and 82 is
    // green.
    const Picture want = {
        {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 78, 82, 0, 0}, {0, 82, 78, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(pixelsOf(writeGif(s), 6, 5), want);

    s.transparent = NO_TRANSPARENT_COLOR;
    // Once index 1 is no longer transparent only one pixel changes: the frame's first one, at row
    // 2, column 1, shows its white.
    Picture opaque = want;
    opaque[2][1] = 238;
    EXPECT_EQ(pixelsOf(writeGif(s), 6, 5), opaque);
}

TEST(DecodeGif, FramePastTheScreenWidensIt) {
    GifSpec s;
    s.screenWidth = 2, s.screenHeight = 2, s.left = 1, s.top = 1, s.width = 2, s.height = 2;
    s.colours = {{0, 0, 0}, {255, 255, 255}};
    s.indices = {1, 1, 1, 1};
    // The frame starts at 1 and is 2 wide and high, so it ends at 3. The result is 3 x 3 although
    // the header says 2 x 2, and the part of the screen outside the frame is black.
    EXPECT_EQ(pixelsOf(writeGif(s), 3, 3), (Picture{{0, 0, 0}, {0, 238, 238}, {0, 238, 238}}));
}

TEST(DecodeGif, Interlaced) {
    GifSpec s;
    s.screenWidth = 2, s.screenHeight = 11, s.width = 2, s.height = 11, s.interlace = true;
    for (int i = 0; i < 16; ++i)
        s.colours.push_back({static_cast<GifByteType>(i * 16), static_cast<GifByteType>(i * 16),
                             static_cast<GifByteType>(i * 16)});
    Picture want;
    for (int r = 0; r < 11; ++r) {
        // Row r holds the colours r and 15 - r, a pair no other row has, so a row put back in the
        // wrong place shows. With 11 rows all four interlace passes carry data: 2, 1, 3 and 5
        // rows.
        s.indices.push_back(r);
        s.indices.push_back(15 - r);
        want.push_back({grey8(r * 16, r * 16, r * 16), grey8((15 - r) * 16, (15 - r) * 16, (15 - r) * 16)});
    }
    EXPECT_EQ(pixelsOf(writeGif(s), 2, 11), want);
}

// A 1 x 1 GIF written by hand, whose one pixel has the given colour index
// with a table of two colours: black and white.
std::string handGif(int index) {
    // Codes of 3 bits, first bits lowest: clear (4), the index, end (5).
    const int bits = 4 | index << 3 | 5 << 6;
    std::string g = "GIF89a";
    g += std::string("\x01\x00\x01\x00\x80\x00\x00", 7);  // 1 x 1, a global table of 2
    g += std::string("\x00\x00\x00\xff\xff\xff", 6);
    g += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // the frame
    g += std::string("\x02\x02", 2);                                   // code size 2, 2 bytes
    // The low byte goes first, as the codes fill each byte from its lowest bit. Index 3 gives 4 +
    // 24 + 320 = 0x15c, stored as 5c 01.
    g += static_cast<char>(bits & 0xff);
    g += static_cast<char>(bits >> 8);
    // A block of length 0 ends the image data, and 0x3b is the trailer.
    g += std::string("\x00\x3b", 2);
    return g;
}

TEST(DecodeGif, IndexPastTheColourTable) {
    // The two valid indices show that the handmade file itself is sound, so the refusal of index 3
    // below is due to the index alone.
    EXPECT_EQ(pixelsOf(handGif(1), 1, 1), (Picture{{238}}));
    EXPECT_EQ(pixelsOf(handGif(0), 1, 1), (Picture{{0}}));
    EXPECT_EQ(tdiv::Render(handGif(3), 1), kUnable);
}

// ---- Render ------------------------------------------------------------

TEST(Render, Pictures) {
    // 8 x 8, white only in column 2: drawn 4 dots wide, the even columns and
    // rows are taken, so column 1 of the dots is white. Dithering keeps it
    // white (238 - 17 x 5/16 stays above 128) and its error never makes a
    // black pixel white. Dots 4, 5, 6 make U+2838.
    std::vector<int> column2(64, 0);
    for (int y = 0; y < 8; ++y) column2[static_cast<std::size_t>(y * 8 + 2)] = 255;
    std::vector<int> column0(16, 0);
    for (int y = 0; y < 4; ++y) column0[static_cast<std::size_t>(y * 4)] = 255;

    struct Case {
        const char* name;
        std::string file;
        int width;
        std::vector<std::string> want;
    };
    // Each band is one line, and a closing empty line follows the last. A picture without a single
    // band is just that empty line. Damage comes before size: a broken file is refused even at
    // width 0, where a good one gives the empty line.
    const Case cases[] = {
        {"white 4 x 4", uniformPng(4, 4, 255), 4, {"\u283F\u283F", ""}},
        {"black 4 x 4", uniformPng(4, 4, 0), 4, {"  ", ""}},
        {"white left column", greyPng(4, 4, column0), 4, {"\u2807 ", ""}},
        {"sampled column", greyPng(8, 8, column2), 4, {"\u2838 ", ""}},
        {"two bands", uniformPng(4, 8, 255), 4, {"\u283F\u283F", "\u283F\u283F", ""}},
        {"3 rows: no band", uniformPng(4, 3, 255), 4, {""}},
        {"7 rows: one band", uniformPng(4, 7, 255), 4, {"\u283F\u283F", ""}},
        {"odd width", uniformPng(5, 4, 255), 5, {"\u283F\u283F", ""}},
        {"width 1: a single row", uniformPng(4, 4, 255), 1, {""}},
        {"width 0", uniformPng(4, 4, 255), 0, {""}},
        {"negative width", uniformPng(4, 4, 255), -3, {""}},
        {"scales to no rows", uniformPng(100, 1, 255), 50, {""}},
        {"random bytes", std::string("\x13\x37 not an image at all, just bytes \xfe\xed"), 40, kUnable},
        {"empty input", "", 40, kUnable},
        {"signature only", "\x89PNG\r\n\x1a\n", 40, kUnable},
        {"damaged, even at width 0", "\xff\xd8\xff\xe0 broken", 0, kUnable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tdiv::Render(c.file, c.width), c.want);
    }
}

TEST(Render, ZeroSizeGif) {
    GifSpec s;
    s.screenWidth = 0, s.screenHeight = 0, s.width = 0, s.height = 0;
    s.colours = {{0, 0, 0}, {255, 255, 255}};
    const std::string file = writeGif(s);
    // A picture without pixels is well formed and draws as one empty line, not as the refusal.
    // With a height of 0 writeGif() writes no lines, so the empty list of indices is not read.
    EXPECT_EQ(tdiv::Render(file, 40), std::vector<std::string>{""});
}

// ---- Hostile input -----------------------------------------------------

struct Sample {
    const char* name;
    std::string file;
    std::size_t mustFailBelow;  // every prefix shorter than this is damaged
};

std::vector<Sample> samples() {
    std::vector<Sample> out;
    PngSpec png;
    png.width = 9, png.height = 7, png.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    for (int i = 0; i < 9 * 7 * 4; ++i) png.samples.push_back(i * 37 % 256);
    out.push_back({"png", writePng(png), 0});
    png.interlace = true;
    out.push_back({"interlaced png", writePng(png), 0});
    JpegSpec jpeg;
    jpeg.width = 20, jpeg.height = 12;
    jpeg.row = [](int y, JSAMPLE* row) {
        // 60 is 20 pixels of three samples. The cast wraps values past 255, which gives the rows
        // sharp steps.
        for (int i = 0; i < 60; ++i) row[i] = static_cast<JSAMPLE>(i * 11 + y * 5);
    };
    out.push_back({"jpeg", writeJpeg(jpeg), 0});
    jpeg.progressive = true;
    out.push_back({"progressive jpeg", writeJpeg(jpeg), 0});
    GifSpec gif;
    gif.screenWidth = 9, gif.screenHeight = 7, gif.width = 9, gif.height = 7;
    gif.colours = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}};
    gif.transparent = 2;
    for (int i = 0; i < 63; ++i) gif.indices.push_back(i * 7 % 4);
    out.push_back({"gif", writeGif(gif), 0});
    gif.interlace = true;
    out.push_back({"interlaced gif", writeGif(gif), 0});
    // By default every shorter prefix has to fail. The two entries corrected below are the GIFs,
    // found by position, so a sample added ahead of them would shift these numbers.
    for (auto& s : out) s.mustFailBelow = s.file.size();
    // Nothing after the first frame's data is read: the trailer may be cut.
    out[4].mustFailBelow = out[4].file.size() - 1;
    out[5].mustFailBelow = out[5].file.size() - 1;
    return out;
}

TEST(Hostile, EveryTruncationIsDamaged) {
    for (const auto& s : samples()) {
        SCOPED_TRACE(s.name);
        // The whole file must draw first; otherwise each prefix could be refused for a reason that
        // has nothing to do with the cut.
        ASSERT_NE(tdiv::Render(s.file, 9), kUnable);
        for (std::size_t n = 0; n < s.mustFailBelow; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(tdiv::Render(std::string_view(s.file).substr(0, n), 9), kUnable);
        }
    }
}

TEST(Hostile, CorruptBytesNeverCrash) {
    // Damage inside compressed data may still decode to some picture; either
    // way the answer is the four lines or a picture of the right shape.
    std::mt19937 random(20240611);
    for (const auto& s : samples()) {
        SCOPED_TRACE(s.name);
        const auto good = tdiv::Render(s.file, 9);
        for (int round = 0; round < 400; ++round) {
            std::string bad = s.file;
            // One to four bytes are overwritten. A new value can equal the old one, so a round may
            // leave the file whole, and the checks below accept a proper picture too.
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f)
                bad[random() % bad.size()] = static_cast<char>(random() % 256);
            const auto got = tdiv::Render(bad, 9);
            if (got == kUnable) continue;
            ASSERT_FALSE(got.empty());
            // Damage to a header can change the picture's size, so the number and length of the
            // lines cannot be compared with the good file. The closing empty line holds for any
            // size.
            EXPECT_EQ(got.back(), "");
        }
    }
}

void appendBigEndian(std::string& out, uint32_t v) {
    // PNG integers have the highest byte first: 13 becomes 00 00 00 0d.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

// A PNG whose IHDR is well formed, CRC included, followed by an image data
// chunk of junk.
std::string pngHeaderOnly(uint32_t width, uint32_t height) {
    std::string ihdr = "IHDR";
    appendBigEndian(ihdr, width);
    appendBigEndian(ihdr, height);
    // Depth 8, colour type 2, and zeros for compression, filter and interlace. The explicit length
    // keeps the zero bytes, at which a plain literal would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    std::string file = "\x89PNG\r\n\x1a\n";
    // The length counts only the chunk's data, 4 + 4 + 5 = 13 bytes. The CRC also covers the four
    // letters of the type, which is why they are part of ihdr.
    appendBigEndian(file, 13);
    file += ihdr;
    appendBigEndian(file, static_cast<uint32_t>(
                              crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), static_cast<uInt>(ihdr.size()))));
    appendBigEndian(file, 64);
    // The body is no valid zlib stream and the last four bytes are no valid CRC, so a decoder that
    // gets past the header finds damage.
    file += "IDAT" + std::string(64, '\x5a') + "CRC!";
    return file;
}

// A baseline JPEG whose frame header claims the given size.
std::string jpegClaiming(uint16_t width, uint16_t height) {
    std::string file = uniformJpeg(8, 8, 128, 128, 128);
    // After the marker come two bytes of length and one of precision, so the height is at offsets
    // 5 and 6 and the width at 7 and 8, high byte first. 65000 is 0xfde8, stored as fd e8.
    const std::size_t sof = file.find("\xff\xc0");
    EXPECT_NE(sof, std::string::npos);
    file[sof + 5] = static_cast<char>(height >> 8);
    file[sof + 6] = static_cast<char>(height);
    file[sof + 7] = static_cast<char>(width >> 8);
    file[sof + 8] = static_cast<char>(width);
    return file;
}

TEST(Hostile, HugeHeadersAreRefusedBeforeDecoding) {
    GifSpec gif;
    // Only the screen is huge; the frame is a single pixel, so the file stays tiny and the claim
    // is in the header alone.
    gif.screenWidth = 65535, gif.screenHeight = 65535, gif.width = 1, gif.height = 1;
    gif.colours = {{0, 0, 0}, {255, 255, 255}};
    gif.indices = {1};
    struct Case {
        const char* name;
        std::string file;
    };
    // The first four exceed the bound on source pixels, the second of them only just: 10001 x
    // 10000 is 10,000 over. The last has a mere 20,000 pixels, but at 300 wide it would need
    // 6,000,000 rows.
    const Case cases[] = {
        {"png 100000 x 100000", pngHeaderOnly(100000, 100000)},
        {"png 10001 x 10000", pngHeaderOnly(10001, 10000)},
        {"jpeg 65000 x 65000", jpegClaiming(65000, 65000)},
        {"gif screen 65535 x 65535", writeGif(gif)},
        {"png 1 x 20000 drawn 300 wide", pngHeaderOnly(1, 20000)},
    };
    // Taken after the files have been built, so that the memory used to encode them does not
    // count.
    const long before = maxRssKiB();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = tdiv::scaleImage(c.file, 300);
        ASSERT_FALSE(got.ok());
        // Refused from the header, not found damaged while decoding.
        EXPECT_TRUE(got.errorText() == "image: too many pixels" ||
                    got.errorText() == "image: scaled picture too large")
            << got.errorText();
        EXPECT_EQ(tdiv::Render(c.file, 300), kUnable);
    }
    // 64 MiB in KiB. Even one byte per pixel of the 10001 x 10000 picture would take about 95 MiB,
    // so a buffer allocated and filled before the size check would show.
    EXPECT_LT(maxRssKiB() - before, 64 * 1024);
    // The same junk body under a modest header is found damaged.
    auto modest = tdiv::scaleImage(pngHeaderOnly(100, 100), 300);
    ASSERT_FALSE(modest.ok());
    // 100 x 100 pixels drawn as 300 x 300 dots is within both bounds, so this file gets as far as
    // its junk data.
    EXPECT_EQ(modest.errorText(), "png: damaged image");
}

// A progressive JPEG with its first scan (the DC one, which decodes the
// same whatever came before) repeated `copies` more times. libjpeg only
// warns about the odd progression and decodes every copy.
std::string jpegWithRepeatedScan(int copies) {
    JpegSpec s;
    s.width = 16, s.height = 16, s.progressive = true;
    s.row = [](int y, JSAMPLE* row) {
        for (int i = 0; i < 48; ++i) row[i] = static_cast<JSAMPLE>(i * 5 + y * 9);
    };
    const std::string file = writeJpeg(s);
    // Markers cannot occur inside entropy-coded data, so the scan runs from
    // its SOS marker to the next table (DHT) or scan (SOS) marker.
    const std::size_t first = file.find("\xff\xda");
    EXPECT_NE(first, std::string::npos);
    // find() gives npos when a marker is absent, and as npos is the largest value, min() picks
    // whichever marker is there. Only if both are missing does the check below fail.
    const std::size_t end = std::min(file.find("\xff\xc4", first + 2), file.find("\xff\xda", first + 2));
    EXPECT_NE(end, std::string::npos);
    std::string out = file.substr(0, end);
    const std::string scan = file.substr(first, end - first);
    // The copies go directly after the original scan and ahead of the remaining ones, so 5 copies
    // make the scan appear six times.
    for (int i = 0; i < copies; ++i) out += scan;
    return out + file.substr(end);
}

TEST(Hostile, EndlessScansAreCut) {
    // The picture stays 16 x 16, so the bounds on size cannot catch it; the cost lies in the
    // number of scans. A few extra must still draw, while more than a thousand must be refused.
    EXPECT_NE(tdiv::Render(jpegWithRepeatedScan(5), 16), kUnable);
    EXPECT_EQ(tdiv::Render(jpegWithRepeatedScan(1100), 16), kUnable);
}

TEST(Hostile, LibrariesPrintNothing) {
    // Warnings and errors of the decoders must never reach the terminal.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (const auto& s : samples()) {
        (void)tdiv::Render(std::string_view(s.file).substr(0, s.file.size() / 2), 9);
        std::string bad = s.file;
        // The first third is left whole so that the format is still recognised. From there on
        // every fifth byte is overwritten, to draw complaints from the decoder itself.
        for (std::size_t i = bad.size() / 3; i < bad.size(); i += 5) bad[i] = '\x55';
        (void)tdiv::Render(bad, 9);
    }
    (void)tdiv::Render(jpegWithRepeatedScan(5), 16);
    (void)tdiv::Render(pngHeaderOnly(100, 100), 16);
    // Fetching the text also ends the capture and gives the stream back.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
