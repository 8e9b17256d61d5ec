// Addresses come from pages, bookmarks, the configuration file and
// redirects. MakeUrl must take any of them; the hand-written split of a
// network address must also agree with the expression it stands for.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "url.h"

namespace {

// The grammar matchNetworkAddress documents, matched byte-wise.
const RE2& networkAddress() {
    static const RE2* re = [] {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_log_errors(false);
        return new RE2(
            R"(^((?P<scheme>[a-zA-Z]+):\/\/)?(?P<host>[\w\-\.\d]+)(?::(?P<port>\d+)?)?)"
            R"((?:/(?P<type>[01345679gIhisp])?)?(?P<resource>.*)?$)",
            o);
    }();
    return *re;
}

void expectSame(std::string_view what, std::string_view got, std::string_view want) {
    if (got == want) return;
    std::fprintf(stderr, "matchNetworkAddress %.*s: got \"%.*s\", the expression gives \"%.*s\"\n",
                 static_cast<int>(what.size()), what.data(), static_cast<int>(got.size()),
                 got.data(), static_cast<int>(want.size()), want.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view scheme : {"gopher", "gemini", "http", "https"}) {
        util::Result<Url> u = MakeUrl(text, scheme);
        if (u && u->Full.empty()) std::abort();
    }
    (void)parseFinger(text);

    UrlParts parts = matchNetworkAddress(text);
    const RE2& re = networkAddress();
    re2::StringPiece groups[7];
    bool matched = re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                            RE2::UNANCHORED, groups, 7);
    if (matched != parts.matched) {
        std::fprintf(stderr, "matchNetworkAddress matched=%d, the expression %d\n", parts.matched,
                     matched);
        std::abort();
    }
    if (matched) {
        auto view = [](const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); };
        expectSame("scheme", parts.scheme, view(groups[2]));
        expectSame("host", parts.host, view(groups[3]));
        expectSame("port", parts.port, view(groups[4]));
        expectSame("type", parts.type, view(groups[5]));
        expectSame("resource", parts.resource, view(groups[6]));
    }
    return 0;
}
