/*
 * Takes addresses apart, resolves one against another and converts their parts to forms that can
 * be sent. SplitUri cuts a reference into views of the caller's text; ResolveReference splits base
 * and reference this way, chooses components from both, and builds a new string through merge,
 * RemoveDotSegments and recompose. The views are good only while the text they were cut from
 * lives. Host names go through libidn2 and queries through percent-encoding, and input that cannot
 * be resolved, converted or decoded comes back as std::nullopt.
 */
#include "util/uri.h"

#include <idn2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace util {

namespace {

// Plain ASCII ranges, independent of the locale: PercentEncode relies on no byte of a longer UTF-8
// character passing as a letter.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The path is a parameter of its own because a merged path is a new string, not a view that
// SplitUri made. Delimiters follow presence, not content, so an empty query keeps its "?". The
// fragment is left to the caller.
void recompose(std::string& out, const UriParts& p, std::string_view path) {
    if (p.scheme) out.append(*p.scheme).push_back(':');
    if (p.authority) out.append("//").append(*p.authority);
    out.append(path);
    if (p.query) out.append("?").append(*p.query);
}

// Section 5.2.3: the reference's path merged with the base's.
std::string merge(const UriParts& base, std::string_view path) {
    if (base.authority && base.path.empty()) return "/" + std::string(path);
    std::string out;
    auto slash = base.path.rfind('/');
    if (slash != std::string_view::npos) out.append(base.path.substr(0, slash + 1));
    out.append(path);
    return out;
}

}  // namespace

bool UnusableInAddress(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
}

UriParts SplitUri(std::string_view s) {
    UriParts p;
    // The order of the cuts matters. The fragment goes first because a "?" after "#" belongs to
    // it: "a#b?c" has the fragment "b?c" and no query. With both gone, a ":" or "//" inside them
    // cannot be taken for a scheme or an authority.
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        p.fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        p.query = s.substr(q + 1);
        s = s.substr(0, q);
    }
    if (!s.empty() && isAlpha(s[0])) {
        std::size_t i = 1;
        while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' ||
                                s[i] == '.'))
            ++i;
        // The scan has to stop exactly at a ":". In "a/b:c" it stops at the "/", so the whole text
        // stays a path.
        if (i < s.size() && s[i] == ':') {
            p.scheme = s.substr(0, i);
            s = s.substr(i + 1);
        }
    }
    if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
        auto end = s.find('/', 2);
        p.authority = s.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    }
    p.path = s;
    return p;
}

std::string SchemeOf(std::string_view reference) {
    UriParts p = SplitUri(reference);
    std::string out(p.scheme.value_or(""));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Takes segments off the front of `in` and moves them to `out`; each round shortens `in`, so the
// loop ends. For "/a/b/../c", `out` grows to "/a/b", the ".." cuts it back to "/a", and "/c"
// follows, giving "/a/c".
std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            // Removes two of the three characters, so the second "/" stays to begin the next
            // segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto slash = out.rfind('/');
            // Drops the last segment with its "/". With nothing left to drop `out` stays empty, so
            // "/../x" gives "/x".
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The first segment, with its leading "/" if it has one.
            auto next = in.find('/', in[0] == '/' ? 1 : 0);
            // The search skipped a leading "/", so `n` is at least 1; a length of 0 would keep the
            // loop from moving on.
            std::size_t n = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, n));
            in.remove_prefix(n);
        }
    }
    return out;
}

std::optional<std::string> ResolveReference(std::string_view baseText, std::string_view refText) {
    if (UnusableInAddress(baseText) || UnusableInAddress(refText)) return std::nullopt;
    const UriParts base = SplitUri(baseText);
    const UriParts ref = SplitUri(refText);
    if (!base.scheme) return std::nullopt;
    UriParts target;
    std::string path;
    // The first component the reference has, in the order scheme, authority, path, query, decides:
    // what stands before it comes from the base, the rest from the reference.
    if (ref.scheme) {
        target.scheme = ref.scheme;
        target.authority = ref.authority;
        path = RemoveDotSegments(ref.path);
        target.query = ref.query;
    } else {
        if (ref.authority) {
            target.authority = ref.authority;
            path = RemoveDotSegments(ref.path);
            target.query = ref.query;
        } else {
            if (ref.path.empty()) {
                path = std::string(base.path);
                target.query = ref.query ? ref.query : base.query;
            } else {
                if (ref.path.front() == '/')
                    path = RemoveDotSegments(ref.path);
                else
                    path = RemoveDotSegments(merge(base, ref.path));
                target.query = ref.query;
            }
            target.authority = base.authority;
        }
        target.scheme = base.scheme;
    }
    std::string out;
    out.reserve(baseText.size() + refText.size());
    recompose(out, target, path);
    // Only the reference's fragment is used; one on the base is dropped.
    if (ref.fragment) out.append("#").append(*ref.fragment);
    return out;
}

std::string_view WithoutFragment(std::string_view address) {
    // Without a "#", find returns npos and substr keeps the whole address.
    return address.substr(0, address.find('#'));
}

bool IsNameLetter(char32_t c) {
    // Has to come before the cast to a signed type, where a large value could turn negative.
    if (c > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND: return true;
        default: return false;
    }
}

std::optional<std::string> AsciiHostName(std::string_view name) {
    bool ascii = true;
    for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::string(name);
    // libidn2 reads a C string; a name never holds a NUL, but one that did
    // must not be cut short to something else.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string in(name);
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // libidn2 allocates the result, and the owner frees it on each return below; free accepts the
    // null pointer left by a failure.
    std::unique_ptr<char, void (*)(void*)> owner(out, std::free);
    if (rc != IDN2_OK || out == nullptr) return std::nullopt;
    return std::string(out);
}

std::optional<std::string> PercentDecode(std::string_view text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both positions are checked against the end before they are read, so a text ending in "%"
        // or "%4" is refused.
        const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own step this passes the whole "%XX". Decoded bytes are not
        // read again: "%2541" gives "%41", not "A".
        i += 2;
    }
    return out;
}

std::string PercentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Unsigned, so that the shift below gives an index from 0 to 15. "é" is the bytes C3 A9
        // and becomes "%C3%A9". A "%" is encoded as well, so encoding a text twice changes it
        // twice.
        auto c = static_cast<unsigned char>(ch);
        if (isAlpha(ch) || isDigit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace util
