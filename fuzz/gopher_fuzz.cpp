// A Gopher menu is whatever the server sends back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gopher/gopher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)gopher::parseMap(text);
    return 0;
}
