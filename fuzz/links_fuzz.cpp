// The output of a text browser rendering a page someone else wrote: the
// page text and its reference list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http_render.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)http::parseLinks(text);
    return 0;
}
