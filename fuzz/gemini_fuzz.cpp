// A text/gemini body: every line kind and every link address, relative ones
// resolved against the page's own address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gemini/gemini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    gemini::Document d = gemini::parseGemini(text, "gemini://example.org:1965/dir/page.gmi");
    // Every link is resolved, as following or checking it would.
    for (std::size_t n = 1; n <= d.linkCount(); ++n) (void)d.linkAddress(n);
    (void)gemini::parseGemini(text, "gemini://example.org:1965/");
    // The first line on its own as a link address.
    std::string_view first = text.substr(0, text.find('\n'));
    (void)gemini::handleRelativeUrl(first, "gemini://example.org:1965/a/b/c");
    return 0;
}
