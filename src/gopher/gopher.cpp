#include "gopher/gopher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gopher {

namespace {

// The label shown in front of a menu link, by item type; built at compile
// time and only read.
constexpr std::array<std::string_view, 256> makeLabels() {
    std::array<std::string_view, 256> labels{};
    for (auto& label : labels) label = "???";
    constexpr std::pair<char, std::string_view> known[] = {
        {'0', "TXT"}, {'1', "MAP"}, {'2', "CSO"}, {'3', "ERR"}, {'4', "BIN"}, {'5', "DOS"},
        {'6', "UUE"}, {'7', "FTS"}, {'8', "TEL"}, {'9', "BIN"}, {'g', "GIF"},
        {'G', "GEM"}, {'h', "HTM"}, {'I', "IMG"}, {'p', "PNG"}, {'s', "SND"},
        {'S', "SSH"}, {'T', "TEL"},
    };
    for (const auto& [type, label] : known) labels[static_cast<unsigned char>(type)] = label;
    return labels;
}
constexpr auto kLabels = makeLabels();

// As wide as "(TXT) 12   ", so that information text lines up with the
// titles of links.
constexpr std::string_view kInfoIndent = "           ";

// Menu fields are short; copying them through memcpy calls costs more than
// the copying itself, so pieces up to 64 bytes are moved with two
// fixed-size (overlapping) moves that the compiler turns into plain loads
// and stores.
inline char* put(char* out, std::string_view s) {
    const std::size_t n = s.size();
    const char* in = s.data();
    if (n > 64) {
        std::memcpy(out, in, n);
    } else if (n > 32) {
        std::memcpy(out, in, 32);
        std::memcpy(out + n - 32, in + n - 32, 32);
    } else if (n > 16) {
        std::memcpy(out, in, 16);
        std::memcpy(out + n - 16, in + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(out, in, 8);
        std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(out, in, 4);
        std::memcpy(out + n - 4, in + n - 4, 4);
    } else if (n > 0) {
        out[0] = in[0];
        out[n / 2] = in[n / 2];
        out[n - 1] = in[n - 1];
    }
    return out + n;
}

// The address of a "URL:address" selector, or a view with no data.
std::string_view webTarget(std::string_view resource) {
    // The first piece before a colon must be "URL" in any case.
    if (resource.size() < 4 || resource[3] != ':') return {};
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(resource[0]) != 'U' || upper(resource[1]) != 'R' || upper(resource[2]) != 'L') return {};
    return resource.substr(4);
}

// The parts joined as the next string of `list`, written in place. A
// template so that the literal parts are copied with sizes known at compile
// time.
template <class... Parts>
void join(util::StringList& list, const Parts&... parts) {
    const std::size_t size = (std::string_view(parts).size() + ...);
    char* w = list.extend(size);
    ((w = put(w, std::string_view(parts))), ...);
    list.finish();
}

// The address of one menu item, added to `links`.
void addLink(util::StringList& links, std::string_view host, std::string_view port, char type,
             std::string_view resource) {
    const std::string_view gtype(&type, 1);
    // A menu may name its host by an IPv6 address, which an address writes
    // between brackets so that its ":" is not read as the port's.
    const bool bare6 = host.find(':') != std::string_view::npos && host.front() != '[';
    const std::string_view open = bare6 ? "[" : "", close = bare6 ? "]" : "";
    if (type == '8' || type == 'T') return join(links, "telnet://", open, host, close, ":", port);
    if (type == 'G') return join(links, "gemini://", open, host, close, ":", port, resource);
    if (type == 'h') {
        if (const std::string_view web = webTarget(resource); web.data() != nullptr) {
            if (web.find("://", 1) != std::string::npos) return join(links, web);
            return join(links, "http://", web);
        }
    }
    join(links, "gopher://", open, host, close, ":", port, "/", gtype, resource);
}

#if defined(__SSE2__)
// Bit i of `tabs` / `lineFeeds` is set when byte i of the 64 at `p` is a
// tab / a line feed.
inline void classify64(const char* p, std::uint64_t& tabs, std::uint64_t& lineFeeds) {
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i lineFeed = _mm_set1_epi8('\n');
    tabs = 0;
    lineFeeds = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const auto t = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, tab)));
        const auto l = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lineFeed)));
        tabs |= static_cast<std::uint64_t>(t) << (16 * i);
        lineFeeds |= static_cast<std::uint64_t>(l) << (16 * i);
    }
}
#endif

std::size_t countLineFeeds(std::string_view text) {
    std::size_t count = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
#if defined(__SSE2__)
    // Per-byte counters (a match is -1, so subtracting adds one), summed
    // before any of them can pass 255.
    const __m128i lineFeed = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        __m128i counters = _mm_setzero_si128();
        for (int round = 0; round < 255 && end - p >= 16; ++round, p += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(block, lineFeed));
        }
        const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    for (; p != end; ++p) count += *p == '\n';
    return count;
}

std::size_t digitCount(std::size_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

// The number of the next link in decimal, counted up as links are added
// rather than converted afresh for each.
class LinkNumber {
public:
    std::string_view text() const { return {digits_ + kWidth - length_, length_}; }
    void next() {
        std::size_t i = kWidth;
        while (i > kWidth - length_ && digits_[i - 1] == '9') digits_[--i] = '0';
        if (i == kWidth - length_) ++length_;
        ++digits_[i - 1];
    }

private:
    static constexpr std::size_t kWidth = 24;  // more digits than any count
    char digits_[kWidth] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
                            '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'};
    std::size_t length_ = 1;
};

// "(TXT)  1   ": the label, and the link number right-aligned in two
// columns ("%2d", wider when it needs to be).
char* putLinkPrefix(char* out, char type, std::string_view number) {
    *out++ = '(';
    std::memcpy(out, kLabels[static_cast<unsigned char>(type)].data(), 3);  // all have three letters
    out += 3;
    *out++ = ')';
    *out++ = ' ';
    if (number.size() < 2) *out++ = ' ';
    out = put(out, number);
    std::memcpy(out, "   ", 3);
    return out + 3;
}

// Writes the display form of the menu line [begin, end) at `out` and adds
// its address to `links` when it is a link (`number` is the next link's
// number); returns the end of what it
// wrote. `tabs` holds the positions of the line's first `tabCount` tabs (at
// most four: later fields are ignored).
char* putMenuLine(char* out, util::StringList& links, LinkNumber& number, const char* begin,
                  const char* end, const char* const* tabs, std::size_t tabCount,
                  char** label) {
    // Carriage returns (and line feeds, though the split leaves none) at
    // either end are not part of the line. Only those two are stripped, so
    // every recorded tab stays inside [begin, end].
    while (begin < end && (*begin == '\r' || *begin == '\n')) ++begin;
    while (end > begin && (end[-1] == '\r' || end[-1] == '\n')) --end;
    if (end - begin == 1 && *begin == '.') return out;
    // A line without a tab is no item at all (a server's "Error: ..."
    // message, say): it is information, shown whole.
    if (tabCount == 0) {
        return put(put(out, kInfoIndent),
                   std::string_view(begin, static_cast<std::size_t>(end - begin)));
    }

    const char* firstEnd = tabCount > 0 ? tabs[0] : end;
    const std::string_view first(begin, static_cast<std::size_t>(firstEnd - begin));
    const char type = first.empty() ? 'i' : first[0];
    const std::string_view display = first.size() >= 2 ? first.substr(1) : std::string_view{};
    if (tabCount < 3 || type == 'i') return put(put(out, kInfoIndent), display);

    auto field = [&](std::size_t n) {  // fields 2 to 4, counted from 1
        const char* from = tabs[n - 2] + 1;
        const char* to = n - 1 < tabCount ? tabs[n - 1] : end;
        return std::string_view(from, static_cast<std::size_t>(to - from));
    };
    addLink(links, field(3), field(4), type, field(2));
    out = putLinkPrefix(out, type, number.text());
    number.next();
    *label = out;
    return put(out, display);
}

}  // namespace

util::Result<std::string> Retrieve(std::string_view host, std::string_view port,
                                   std::string_view resource) {
    return Retrieve(host, port, resource, kLimits);
}

util::Result<std::string> Retrieve(std::string_view host, std::string_view port,
                                   std::string_view resource, const util::ExchangeLimits& limits) {
    if (host.empty() || port.empty()) return util::Err("Incomplete request url");
    std::string request;
    request.reserve(resource.size() + 1);
    request.append(resource).push_back('\n');
    return util::Exchange(host, port, request, limits);
}

util::Result<Document> Visit(std::string_view gophertype, std::string_view host,
                             std::string_view port, std::string_view resource) {
    return Visit(gophertype, host, port, resource, kLimits);
}

util::Result<Document> Visit(std::string_view gophertype, std::string_view host,
                             std::string_view port, std::string_view resource,
                             const util::ExchangeLimits& limits) {
    auto body = Retrieve(host, port, resource, limits);
    if (!body) return body.error();
    if (gophertype != "1") {
        Document text;
        text.text = std::move(*body);
        return text;
    }
    if (countLineFeeds(*body) >= kMaxMenuLines)
        return util::Err("The menu is too large: it has more than " +
                         std::to_string(kMaxMenuLines) + " lines");
    // A menu's display text can be several times the size of the menu (a
    // line feed alone becomes twelve bytes).
    try {
        return parseMap(*body);
    } catch (const std::bad_alloc&) {
        return util::Err("There is not enough memory to show this menu");
    }
}

Document parseMap(std::string_view text) {
    Document doc;
    // The display text is written straight into its string. No line grows
    // by more than its prefix (eleven columns, or five plus the digits of
    // the link number when that is wider, and there are never more links
    // than bytes). The string is lengthened a stretch at a time ahead of the
    // writing, so only the part that is used is ever touched. A menu's
    // display text is nearly always shorter than the menu (selectors, hosts
    // and ports are not shown), so that much is reserved; a menu of very
    // short lines makes the string grow as it goes.
    const std::size_t growth =
        std::max<std::size_t>(11, 5 + std::max<std::size_t>(2, digitCount(text.size() + 1)));
    std::string& shown = doc.text;
    shown.reserve(text.size() + 64);
    char* out = shown.data();
    auto makeRoom = [&](std::size_t lineBytes) {
        const auto used = static_cast<std::size_t>(out - shown.data());
        if (shown.size() - used < lineBytes + growth) {
            constexpr std::size_t kStretch = 64 << 10;
            shown.resize(used + std::max(lineBytes + growth, kStretch));
            out = shown.data() + used;
        }
    };
    // Room for a link on most lines, but never more than a share of the
    // input's size: a line of a few bytes is rarely a link. Their text is
    // made of the menu's fields (some two thirds of a typical menu) and a few
    // bytes of scheme and punctuation; the list grows if it needs more.
    doc.links.reserve(text.size() / 24, text.size() / 4 * 3 + 64);

    // One pass over the bytes, finding every tab and line feed; a line is
    // handed on with the positions of its first four tabs when its line
    // feed (or the end of the text) is reached. Where the processor allows,
    // 64 bytes are classified at once and only the hits are visited.
    const char* const base = text.data();
    const std::size_t size = text.size();
    std::size_t lineStart = 0;
    const char* tabs[4];
    std::size_t tabCount = 0;
    LinkNumber number;
    doc.lines.reserve(size / 48 + 1);
    // Each display line is typed as it is written: a link line carries its
    // number and where its label begins.
    auto putLine = [&](std::size_t pos) {
        char* lineOut = out;
        char* label = nullptr;
        const std::size_t before = doc.links.size();
        out = putMenuLine(out, doc.links, number, base + lineStart, base + pos, tabs, tabCount,
                          &label);
        doc::Line l;
        l.start = static_cast<std::size_t>(lineOut - shown.data());
        l.length = static_cast<std::uint32_t>(out - lineOut);
        if (doc.links.size() != before) {
            l.kind = doc::Kind::Link;
            l.link = static_cast<std::uint32_t>(doc.links.size());
            l.label = static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(label - lineOut, 255));
        }
        doc.lines.push_back(l);
    };
    auto lineEnd = [&](std::size_t pos) {
        makeRoom(pos - lineStart + 1);
        putLine(pos);
        *out++ = '\n';
        lineStart = pos + 1;
        tabCount = 0;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= size; i += 64) {
        std::uint64_t tabBits, lineFeedBits;
        classify64(base + i, tabBits, lineFeedBits);
        for (std::uint64_t hits = tabBits | lineFeedBits; hits != 0; hits &= hits - 1) {
            const auto bit = static_cast<unsigned>(__builtin_ctzll(hits));
            if ((lineFeedBits >> bit) & 1) {
                lineEnd(i + bit);
            } else if (tabCount < 4) {
                tabs[tabCount++] = base + i + bit;
            }
        }
    }
#endif
    for (; i < size; ++i) {
        if (base[i] == '\n') {
            lineEnd(i);
        } else if (base[i] == '\t' && tabCount < 4) {
            tabs[tabCount++] = base + i;
        }
    }
    makeRoom(size - lineStart);
    putLine(size);
    shown.resize(static_cast<std::size_t>(out - shown.data()));
    return doc;
}

std::string buildLink(std::string_view host, std::string_view port, std::string_view gtype,
                      std::string_view resource) {
    util::StringList one;
    if (gtype.size() == 1) {
        addLink(one, host, port, gtype[0], resource);
    } else {
        join(one, "gopher://", host, ":", port, "/", gtype, resource);
    }
    return std::string(one[0]);
}

std::pair<std::string, bool> isWebLink(std::string_view resource) {
    const std::string_view web = webTarget(resource);
    if (web.data() == nullptr) return {"", false};
    return {std::string(web), true};
}

}  // namespace gopher
