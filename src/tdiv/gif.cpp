// GIF through giflib: the first frame, placed on the logical screen.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "tdiv/decode.h"

namespace tdiv {

namespace {

struct GifInput {
    const unsigned char* data;
    std::size_t size;
    std::size_t pos;
};

int readBytes(GifFileType* gif, GifByteType* out, int n) {
    auto* in = static_cast<GifInput*>(gif->UserData);
    if (n <= 0) return 0;
    const std::size_t count = std::min(static_cast<std::size_t>(n), in->size - in->pos);
    std::memcpy(out, in->data + in->pos, count);
    in->pos += count;
    return static_cast<int>(count);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// Rows of an interlaced frame come in four passes: every eighth row from
// row 0, every eighth from 4, every fourth from 2, every second from 1.
constexpr std::array<std::pair<int, int>, 4> kInterlace{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};

}  // namespace

util::Status decodeGif(std::string_view in, Sampler& sampler) {
    const auto damaged = [] { return util::Err("gif: damaged image"); };
    GifInput input{reinterpret_cast<const unsigned char*>(in.data()), in.size(), 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> owner(DGifOpen(&input, readBytes, &error));
    GifFileType* gif = owner.get();
    if (gif == nullptr) return damaged();

    // Extensions before the first frame; the last graphic control block
    // among them says which colour of the frame is transparent.
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return damaged();
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type != EXTENSION_RECORD_TYPE) return damaged();  // the end, or junk, before any frame
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return damaged();
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
            GraphicsControlBlock gcb;
            if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        while (block != nullptr)
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return damaged();
    }
    if (DGifGetImageDesc(gif) == GIF_ERROR) return damaged();

    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (map == nullptr || map->ColorCount <= 0 || map->ColorCount > 256) return damaged();
    if (frame.Left < 0 || frame.Top < 0 || frame.Width < 0 || frame.Height < 0) return damaged();

    // The picture is the logical screen; a frame that reaches past it (a
    // common fault of writers) widens it rather than being cut.
    const uint64_t width = std::max<uint64_t>(gif->SWidth, uint64_t(frame.Left) + uint64_t(frame.Width));
    const uint64_t height = std::max<uint64_t>(gif->SHeight, uint64_t(frame.Top) + uint64_t(frame.Height));
    if (auto status = sampler.setSize(width, height); !status) return status;

    // Grey level of every colour index. A transparent index past the end of
    // the colour table stretches it with transparent colours; any other
    // index past the end is damage.
    std::array<int, 256> grey{};
    int colours = map->ColorCount;
    for (int i = 0; i < colours; ++i) {
        const GifColorType& c = map->Colors[i];
        grey[static_cast<std::size_t>(i)] = rgbaToGray(c.Red * 0x101u, c.Green * 0x101u, c.Blue * 0x101u, 0xffff);
    }
    if (transparent >= 0 && transparent < 256) {
        grey[static_cast<std::size_t>(transparent)] = rgbaToGray(0, 0, 0, 0);
        colours = std::max(colours, transparent + 1);
    }

    if (frame.Width == 0 || frame.Height == 0) return {};
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    auto readLine = [&](int r) -> bool {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return false;
        for (GifPixelType p : line)
            if (p >= colours) return false;
        sampler.sampleRow(uint64_t(frame.Top) + uint64_t(r), uint64_t(frame.Left), 1, line.size(),
                          [&](uint64_t k) { return grey[line[k]]; });
        return true;
    };
    if (frame.Interlace) {
        for (auto [first, step] : kInterlace)
            for (int r = first; r < frame.Height; r += step)
                if (!readLine(r)) return damaged();
    } else {
        for (int r = 0; r < frame.Height; ++r)
            if (!readLine(r)) return damaged();
    }
    return {};
}

}  // namespace tdiv
