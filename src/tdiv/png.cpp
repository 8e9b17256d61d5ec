// PNG through libpng, row by row.
//
// libpng reports errors by longjmp. Every libpng call that can fail runs in
// one of the small wrappers below, each with its own setjmp and nothing but
// plain values in its frame, so the jump never skips a destructor; buffers
// and the sampler live in decodePng, outside the jump.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "tdiv/decode.h"

namespace tdiv {

namespace {

struct PngInput {
    const unsigned char* data;
    std::size_t size;
    std::size_t pos;
};

void readBytes(png_structp png, png_bytep out, std::size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (n > in->size - in->pos) png_error(png, "truncated");
    std::memcpy(out, in->data + in->pos, n);
    in->pos += n;
}

// The default handlers print to standard error, which is the user's screen.
[[noreturn]] void failSilently(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignoreWarning(png_structp, png_const_charp) {}

class PngReader {
public:
    PngReader() {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failSilently, ignoreWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~PngReader() {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    bool ok() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

bool readHeader(png_structp png, png_infop info, PngInput* in) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, in, readBytes);
    // libpng's own bound on either side; the pixel count is bounded after.
    // Ancillary chunks are bounded in number and in decompressed size.
    png_set_user_limits(png, 1'000'000, 1'000'000);
    png_set_chunk_cache_max(png, 128);
    png_set_chunk_malloc_max(png, 8 << 20);
#ifdef PNG_HANDLE_AS_UNKNOWN_SUPPORTED
    // Chunks that do not change the pixels are skipped unread: no
    // decompressing of profiles and texts that nothing here looks at.
    static const png_byte kSkipped[] =
        "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
        "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, sizeof kSkipped / 5);
#endif
    png_read_info(png, info);
    return true;
}

// Every kind of PNG comes out as RGBA of its own depth, 8 or 16 bits:
// palettes and low-depth grey expanded, transparency keys turned into alpha,
// opaque pictures given an opaque alpha. 16-bit samples are kept whole.
bool prepareRows(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_expand(png);
    png_set_gray_to_rgb(png);
    if ((png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) == 0 &&
        png_get_valid(png, info, PNG_INFO_tRNS) == 0)
        png_set_filler(png, 0xffff, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    return true;
}

bool readRow(png_structp png, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

// Reads on to IEND, so that a file cut after its image data still counts as
// damaged.
bool readEnd(png_structp png) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_end(png, nullptr);
    return true;
}

struct Pass {
    uint32_t xStart, xStep, yStart, yStep, cols, rows;
};

}  // namespace

util::Status decodePng(std::string_view in, Sampler& sampler) {
    const auto damaged = [] { return util::Err("png: damaged image"); };
    PngReader reader;
    if (!reader.ok()) return util::Err("png: out of memory");
    png_structp png = reader.png();
    png_infop info = reader.info();
    PngInput input{reinterpret_cast<const unsigned char*>(in.data()), in.size(), 0};

    if (!readHeader(png, info, &input)) return damaged();
    const uint32_t width = png_get_image_width(png, info);
    const uint32_t height = png_get_image_height(png, info);
    if (auto status = sampler.setSize(width, height); !status) return status;
    if (!prepareRows(png, info)) return damaged();
    const int depth = png_get_bit_depth(png, info);
    if (png_get_channels(png, info) != 4 || (depth != 8 && depth != 16)) return damaged();
    std::vector<unsigned char> row(png_get_rowbytes(png, info));

    // Interlaced pictures are read pass by pass without libpng's
    // de-interlacing, which would need the whole picture in memory: each
    // pass is a small picture of its own, and its pixels go straight to the
    // dots that sample them. libpng skips the passes that are empty.
    std::vector<Pass> passes;
    if (png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7) {
        for (int p = 0; p < 7; ++p) {
            const uint32_t cols = PNG_PASS_COLS(width, p);
            const uint32_t rows = PNG_PASS_ROWS(height, p);
            if (cols == 0 || rows == 0) continue;
            passes.push_back({static_cast<uint32_t>(PNG_PASS_START_COL(p)), 1u << PNG_PASS_COL_SHIFT(p),
                              static_cast<uint32_t>(PNG_PASS_START_ROW(p)), 1u << PNG_PASS_ROW_SHIFT(p), cols,
                              rows});
        }
    } else {
        passes.push_back({0, 1, 0, 1, width, height});
    }

    for (const Pass& pass : passes) {
        for (uint32_t r = 0; r < pass.rows; ++r) {
            if (!readRow(png, row.data())) return damaged();
            const uint64_t y = pass.yStart + uint64_t{r} * pass.yStep;
            if (depth == 8) {
                sampler.sampleRow(y, pass.xStart, pass.xStep, pass.cols, [&](uint64_t k) {
                    const unsigned char* p = row.data() + k * 4;
                    return nrgbaToGray(p[0] * 0x101u, p[1] * 0x101u, p[2] * 0x101u, p[3] * 0x101u);
                });
            } else {
                sampler.sampleRow(y, pass.xStart, pass.xStep, pass.cols, [&](uint64_t k) {
                    const unsigned char* p = row.data() + k * 8;
                    auto sample = [p](int i) { return uint32_t{p[2 * i]} << 8 | p[2 * i + 1]; };
                    return nrgbaToGray(sample(0), sample(1), sample(2), sample(3));
                });
            }
        }
    }
    if (!readEnd(png)) return damaged();
    return {};
}

}  // namespace tdiv
