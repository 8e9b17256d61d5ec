// A text/gemini body: every line kind and every link address, relative ones
// resolved against the page's own address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gemini/gemini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view root = "gemini://example.org:1965";
    (void)gemini::parseGemini(text, root, "gemini://example.org:1965/dir/page.gmi");
    (void)gemini::parseGemini(text, root, "gemini://example.org:1965/");
    // The first line on its own as a link address.
    std::string_view first = text.substr(0, text.find('\n'));
    (void)gemini::handleRelativeUrl(first, root, "gemini://example.org:1965/a/b/c");
    return 0;
}
