// JPEG through libjpeg-turbo, scanline by scanline.
//
// libjpeg reports errors through error_exit, which must not return; here it
// longjmps back into one of the small wrappers below. Each wrapper has its
// own setjmp and nothing but plain values in its frame, so the jump never
// skips a destructor; buffers and the sampler live in decodeJpeg.
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <csetjmp>

#include <jpeglib.h>
#include <jerror.h>

#include "tdiv/decode.h"

namespace tdiv {

namespace {

// Bound on what libjpeg itself may allocate for one picture. Only
// progressive and multi-scan files need much: they keep every coefficient,
// two bytes for each sample, until the last scan. 256 MiB holds a
// progressive photo of 40 megapixels even without chroma subsampling (6
// bytes a pixel); beyond it libjpeg gives up instead of allocating.
constexpr long kMaxJpegMemory = 256L << 20;

// A hostile progressive file can repeat scans without end, each one costing
// a pass over the whole picture; real files have about ten.
constexpr int kMaxScans = 1000;

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

struct JpegState {
    jpeg_decompress_struct info;
    JpegError error;
    jpeg_progress_mgr progress;
    bool created;
};

[[noreturn]] void fail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Warnings that mean lost picture data: a file cut short or broken entropy
// coded data, which libjpeg would paint over with grey and carry on. They
// make the picture damaged. The others (stray bytes between markers, an
// unknown JFIF version, an odd order of progressive scans) lose nothing
// that was in the file.
bool losesData(int code) {
    switch (code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_ARITH_BAD_CODE:
            return true;
        default:
            return false;
    }
}

void onMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && losesData(cinfo->err->msg_code)) fail(cinfo);
}

// The default prints to standard error, which is the user's screen.
void printNothing(j_common_ptr) {}

void onProgress(j_common_ptr cinfo) {
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) fail(cinfo);
}

bool readHeader(JpegState* s, const unsigned char* data, unsigned long size) {
    s->info.err = jpeg_std_error(&s->error.mgr);
    s->error.mgr.error_exit = fail;
    s->error.mgr.emit_message = onMessage;
    s->error.mgr.output_message = printNothing;
    if (setjmp(s->error.jump)) return false;
    jpeg_create_decompress(&s->info);
    s->created = true;
    s->info.mem->max_memory_to_use = kMaxJpegMemory;
    s->progress.progress_monitor = onProgress;
    s->info.progress = &s->progress;
    jpeg_mem_src(&s->info, data, size);
    jpeg_read_header(&s->info, TRUE);
    return true;
}

bool start(JpegState* s) {
    if (setjmp(s->error.jump)) return false;
    switch (s->info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            s->info.out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            s->info.out_color_space = JCS_CMYK;
            break;
        default:
            s->info.out_color_space = JCS_RGB;
            break;
    }
    jpeg_start_decompress(&s->info);
    return true;
}

bool readRow(JpegState* s, JSAMPROW row) {
    if (setjmp(s->error.jump)) return false;
    // Only a suspending data source returns no line, and the memory source
    // never suspends; should it, the file is taken as damaged.
    return jpeg_read_scanlines(&s->info, &row, 1) == 1;
}

bool finish(JpegState* s) {
    if (setjmp(s->error.jump)) return false;
    jpeg_finish_decompress(&s->info);
    return true;
}

class JpegOwner {
public:
    JpegOwner() : s_{} {}
    ~JpegOwner() {
        if (s_.created) jpeg_destroy_decompress(&s_.info);
    }
    JpegOwner(const JpegOwner&) = delete;
    JpegOwner& operator=(const JpegOwner&) = delete;
    JpegState* get() { return &s_; }

private:
    JpegState s_;
};

}  // namespace

util::Status decodeJpeg(std::string_view in, Sampler& sampler) {
    const auto damaged = [] { return util::Err("jpeg: damaged image"); };
    JpegOwner owner;
    JpegState* s = owner.get();
    if (!readHeader(s, reinterpret_cast<const unsigned char*>(in.data()), static_cast<unsigned long>(in.size())))
        return damaged();
    if (auto status = sampler.setSize(s->info.image_width, s->info.image_height); !status) return status;
    if (!start(s)) return damaged();

    const int components = s->info.output_components;
    if (s->info.output_width != s->info.image_width || s->info.output_height != s->info.image_height ||
        (components != 1 && components != 3 && components != 4))
        return damaged();
    std::vector<JSAMPLE> row(std::size_t{s->info.output_width} * static_cast<std::size_t>(components));
    const J_COLOR_SPACE space = s->info.out_color_space;

    while (s->info.output_scanline < s->info.output_height) {
        const uint64_t y = s->info.output_scanline;
        if (!readRow(s, row.data())) return damaged();
        const JSAMPLE* px = row.data();
        if (space == JCS_GRAYSCALE) {
            sampler.sampleRow(y, 0, 1, s->info.output_width, [px](uint64_t k) {
                const uint32_t v = px[k] * 0x101u;
                return rgbaToGray(v, v, v, 0xffff);
            });
        } else if (space == JCS_CMYK) {
            // libjpeg hands CMYK over as stored, inverted in the Adobe
            // manner: 255 is no ink. So each of red, green and blue is the
            // product of its channel and the black one.
            sampler.sampleRow(y, 0, 1, s->info.output_width, [px](uint64_t k) {
                const JSAMPLE* p = px + k * 4;
                const uint32_t w = p[3] * 0x101u;
                return rgbaToGray(p[0] * 0x101u * w / 0xffff, p[1] * 0x101u * w / 0xffff,
                                  p[2] * 0x101u * w / 0xffff, 0xffff);
            });
        } else {
            sampler.sampleRow(y, 0, 1, s->info.output_width, [px](uint64_t k) {
                const JSAMPLE* p = px + k * 3;
                return rgbaToGray(p[0] * 0x101u, p[1] * 0x101u, p[2] * 0x101u, 0xffff);
            });
        }
    }
    if (!finish(s)) return damaged();
    return {};
}

}  // namespace tdiv
