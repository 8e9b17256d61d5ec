// The configuration file is read at every start; a damaged or hand-edited
// one must give an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)config::NewParser(text).Parse();
    return 0;
}
