// A whole Gemini response as the server sends it: the header line, then
// what Visit and Fetch make of the response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gemini/gemini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string raw(reinterpret_cast<const char*>(data), size);
    util::Result<gemini::Response> r = gemini::parseHeader(raw);
    if (r) {
        // Meta and body are views into the response.
        const char* begin = raw.data();
        const char* end = raw.data() + raw.size();
        for (std::string_view v : {r->Meta, r->Body})
            if (!v.empty() && (v.data() < begin || v.data() + v.size() > end)) std::abort();
    }
    (void)gemini::visitResponse(raw, "example.org", "1965", "/dir/page.gmi");
    (void)gemini::visitResponse(raw, "example.org", "1965", "");
    (void)gemini::fetchResponse(raw);
    return 0;
}
