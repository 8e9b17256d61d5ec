// Pictures come from any server; the decoders, the scaling and the braille
// read-off must take any bytes. The last two bytes of an input choose the width
// in dots (what a page asks for: 2 x (columns - 5), at most 300).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tdiv/tdiv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const int width = fdp.ConsumeIntegralInRange<int>(-10, 300);
    std::string image = fdp.ConsumeRemainingBytesAsString();
    (void)tdiv::Render(image, width);
    return 0;
}
