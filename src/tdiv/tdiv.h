// Images as braille: decode, scale, grey, dither and read off in 2x3 blocks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tdiv {

// The lines of the picture `in` (PNG, JPEG or GIF bytes) `width` dots wide;
// the four "Unable to render image." lines when it cannot be decoded.
std::vector<std::string> Render(std::string_view in, int width);

}  // namespace tdiv
