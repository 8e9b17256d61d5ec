// Addresses come from pages, bookmarks, the configuration file and
// redirects. MakeUrl must take any of them, and its text form must parse
// back to the same record; the split of a network address must agree with
// the grammar's expression on every text whose authority the authority rule
// leaves alone, and refuse the others but for the forms it adds.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url.h"
#include "util/text.h"

namespace {

RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

// The grammar of network addresses before the authority rule, matched
// byte-wise.
const RE2& oldGrammar() {
    static const RE2* re = new RE2(
        R"(^((?P<scheme>[a-zA-Z]+):\/\/)?(?P<host>[\w\-\.\d]+)(?::(?P<port>\d+)?)?)"
        R"((?:/(?P<type>[01345679gIhisp])?)?(?P<resource>.*)?$)",
        latin1());
    return *re;
}

// The scheme and the authority as RFC 3986 cuts them.
const RE2& authorityOf() {
    static const RE2* re = new RE2("^(?:([a-zA-Z]+)://)?([^/?#]*)", latin1());
    return *re;
}

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

bool portInRange(std::string_view port) {
    if (port.empty()) return true;
    const std::size_t first = port.find_first_not_of('0');
    if (first == std::string_view::npos || port.size() - first > 5) return false;
    return std::stoul(std::string(port.substr(first))) <= 65535;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: %s\n", what, util::Quote(text).c_str());
    std::abort();
}

void checkSplit(std::string_view text) {
    re2::StringPiece g[7];
    const re2::StringPiece input(text.data(), text.size());
    const bool matched = oldGrammar().Match(input, 0, text.size(), RE2::UNANCHORED, g, 7);
    bool leftAlone = false;
    if (matched) {
        re2::StringPiece scheme, authority;
        RE2::PartialMatch(input, authorityOf(), &scheme, &authority);
        const std::string_view a = view(authority), host = view(g[3]), port = view(g[4]);
        const std::string hostPort = std::string(host) + ":" + std::string(port);
        const bool hostAbc = scheme.empty() && port.empty() && a.size() > hostPort.size() &&
                             a.substr(0, hostPort.size()) == hostPort &&
                             !(a[hostPort.size()] >= '0' && a[hostPort.size()] <= '9');
        leftAlone = (a == host || a == hostPort || hostAbc) && a.find('@') == std::string_view::npos &&
                    view(scheme) == view(g[2]) && host.front() != '-' && portInRange(port);
    }

    util::Result<UrlParts> got = SplitNetworkAddress(text);
    bool ascii = true;
    if (got)
        for (char c : got->host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    const bool plain = got && !got->hasUserinfo && !got->ipv6 && ascii;
    if (plain != leftAlone) fail(plain ? "accepted a changed authority" : "refused an authority left alone", text);
    if (plain && (got->scheme != view(g[2]) || got->host != view(g[3]) || got->port != view(g[4]) ||
                  got->type != view(g[5]) || got->resource != view(g[6])))
        fail("split differently from the expression", text);
    if (!got && got.errorText() != "Invalid url, unable to parse") fail("refused with another text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view scheme : {"gopher", "gemini", "http", "https"}) {
        util::Result<Url> u = MakeUrl(text, scheme);
        if (!u) continue;
        if (u->Full.empty() || u->Host.find('\0') != std::string::npos) std::abort();
        // A network address whose scheme merely reads "finger" or "local"
        // once lower-cased is written in the network form, which those
        // prefixes read differently.
        if ((u->Scheme == "finger" && !util::StartsWith(text, "finger://")) ||
            (u->Scheme == "local" && !u->Host.empty()))
            continue;
        util::Result<Url> again = MakeUrl(u->Full, scheme);
        if (!again || !(*again == *u)) fail("the text form parses to another record", text);
    }
    (void)parseFinger(text);
    checkSplit(text);
    return 0;
}
