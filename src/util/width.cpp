#include "util/width.h"

#include <utf8proc.h>

#include "util/text.h"

namespace util {

namespace {

constexpr char32_t kEmojiSelector = 0xFE0F;

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

Cluster NextCluster(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    // Printable ASCII followed by ASCII is a cluster on its own: nothing
    // but a non-ASCII character can join it.
    if (b >= 0x20 && b < 0x7F && (pos + 1 >= s.size() || static_cast<unsigned char>(s[pos + 1]) < 0x80))
        return {pos + 1, 1};
    const std::size_t start = pos;
    const char32_t first = DecodeUtf8(s, pos);
    if (first == kReplacement && pos == start + 1 && b >= 0x80)
        return {pos, 1};  // an invalid byte, shown as the replacement character
    int cells = utf8proc_charwidth(static_cast<utf8proc_int32_t>(first));
    utf8proc_int32_t state = 0;
    char32_t prev = first;
    bool selector = false;
    int indicators = isRegionalIndicator(first) ? 1 : 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        const char32_t c = DecodeUtf8(s, next);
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
    if (cells < 0) cells = 0;
    return {pos, cells};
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
