#include "util/width.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace util {

namespace {

constexpr char32_t kEmojiSelector = 0xFE0F;

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Whether the bytes at `pos` are the UTF-8 of U+FFFD.
bool isReplacementAt(std::string_view s, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    return s.size() - pos >= 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] == 0xBD;
}

// Decodes one well-formed sequence of two to four bytes in place; anything
// else goes to DecodeUtf8, which knows every way a sequence can be broken.
char32_t decode(std::string_view s, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    const std::size_t left = s.size() - pos;
    if (p[0] >= 0xC2 && p[0] <= 0xDF && left >= 2 && (p[1] & 0xC0) == 0x80) {
        pos += 2;
        return static_cast<char32_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F));
    }
    if (p[0] >= 0xE0 && p[0] <= 0xEF && left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
        const char32_t c = static_cast<char32_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
            pos += 3;
            return c;
        }
    }
    return DecodeUtf8(s, pos);
}

// Cells and cluster class of a character, with the ranges most text is
// made of answered without the tables: Latin, Greek and Cyrillic letters,
// the box-drawing characters and U+FFFD (what every invalid byte is shown
// as) take one cell, the common CJK ideographs two, and none of them joins
// a neighbour.
struct Props {
    int cells;
    bool other;    // class "Other": never joined to the character before
    bool prepend;  // joins the character after
};

Props props(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return {1, true, false};
    if ((c >= 0xA0 && c < 0x300 && c != 0xAD) || (c >= 0x370 && c < 0x483) || (c >= 0x2500 && c < 0x2580) ||
        c == kReplacement)
        return {1, true, false};
    if (c >= 0x4E00 && c <= 0x9FFF) return {2, true, false};
    const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
    return {static_cast<int>(p->charwidth), p->boundclass == UTF8PROC_BOUNDCLASS_OTHER,
            p->boundclass == UTF8PROC_BOUNDCLASS_PREPEND || c == '\r'};
}

}  // namespace

Cluster NextCluster(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    // Printable ASCII followed by ASCII is a cluster on its own: nothing
    // but a non-ASCII character can join it.
    if (b >= 0x20 && b < 0x7F && (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80))
        return {pos + 1, 1};
    // U+FFFD, which text of invalid bytes is mostly made of, followed by
    // ASCII or by another one: a cluster on its own, one cell.
    if (b == 0xEF && isReplacementAt(s, pos)) {
        const std::size_t end = pos + 3;
        if (end == s.size() || static_cast<unsigned char>(s[end]) < 0x80 || isReplacementAt(s, end))
            return {end, 1};
    }
    const std::size_t start = pos;
    const char32_t first = b < 0x80 ? (++pos, b) : decode(s, pos);
    if (first == kReplacement && pos == start + 1 && b >= 0x80)
        return {pos, 1};  // an invalid byte, shown as the replacement character
    const Props firstProps = props(first);
    int cells = firstProps.cells;
    if (pos >= s.size()) return {pos, cells};
    // The common case: a character followed by one that always begins a
    // cluster of its own (ASCII, or any character of the class "Other").
    std::size_t next = pos;
    char32_t c = 0;
    if (!firstProps.prepend) {
        if (static_cast<unsigned char>(s[pos]) < 0x80) return {pos, cells};
        c = decode(s, next);
        if (props(c).other) return {pos, cells};
    }
    utf8proc_int32_t state = 0;
    char32_t prev = first;
    bool selector = false;
    int indicators = isRegionalIndicator(first) ? 1 : 0;
    while (pos < s.size()) {
        next = pos;
        c = decode(s, next);
        if (c == kReplacement && next == pos + 1 && static_cast<unsigned char>(s[pos]) >= 0x80) break;
        if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                             static_cast<utf8proc_int32_t>(c), &state))
            break;
        if (c == kEmojiSelector) selector = true;
        if (isRegionalIndicator(c)) ++indicators;
        prev = c;
        pos = next;
    }
    // A flag (two regional indicators) and a character asking for emoji
    // presentation are drawn two cells wide by the terminals that draw them
    // at all; counting two where a terminal draws one only leaves a blank.
    if ((indicators >= 2 || selector) && cells < 2) cells = 2;
    return {pos, cells};
}

std::size_t PrintableAsciiRun(std::string_view s, std::size_t pos) {
    const std::size_t n = s.size();
    const char* p = s.data();
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // Eight bytes at a time: none at or above 0x80, none below 0x20, no DEL.
    while (pos + 8 <= n) {
        std::uint64_t v;
        std::memcpy(&v, p + pos, 8);
        const std::uint64_t low = (v - kOnes * 0x20) & ~v & kHigh;
        const std::uint64_t x = v ^ (kOnes * 0x7F);
        const std::uint64_t del = (x - kOnes) & ~x & kHigh;
        if (((v & kHigh) | low | del) != 0) break;
        pos += 8;
    }
    while (pos < n && static_cast<unsigned char>(p[pos]) >= 0x20 &&
           static_cast<unsigned char>(p[pos]) < 0x7F)
        ++pos;
    return pos;
}

std::size_t Width(std::string_view s) {
    std::size_t cells = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        Cluster c = NextCluster(s, pos);
        cells += static_cast<std::size_t>(c.cells);
        pos = c.end;
    }
    return cells;
}

Cut CutToWidth(std::string_view s, std::size_t cells) {
    Cut cut;
    while (cut.bytes < s.size()) {
        Cluster c = NextCluster(s, cut.bytes);
        if (cut.cells + static_cast<std::size_t>(c.cells) > cells) break;
        cut.cells += static_cast<std::size_t>(c.cells);
        cut.bytes = c.end;
    }
    return cut;
}

std::string PadRight(std::string_view s, std::size_t n) {
    Cut cut = CutToWidth(s, n);
    std::string out(s.substr(0, cut.bytes));
    out.append(n - cut.cells, ' ');
    return out;
}

std::string PadLeft(std::string_view s, std::size_t n) {
    Cut cut = CutToWidth(s, n);
    std::string out(n - cut.cells, ' ');
    out.append(s.substr(0, cut.bytes));
    return out;
}

}  // namespace util
