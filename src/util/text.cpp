/*
 * Reads text as UTF-8 one code point at a time, and builds counting, quoting, white space trimming
 * and the replacement of control characters on that. DecodeUtf8 is the shared step: it moves the
 * position on by at least one byte whatever it meets, so the loops around it end on malformed
 * input too. IsPrint decides what the quoting may show as it stands, and ControlPicture what Inert
 * puts in a character's place. The splitting, searching and case helpers work on bytes alone.
 * Functions that return views point into the caller's text, which must outlive them.
 */
#include "util/text.h"

#include <cstring>

namespace util {

// `pos` must be below s.size(), since the lead byte is read without a check.
char32_t DecodeUtf8(std::string_view s, std::size_t& pos) {
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len;
    char32_t cp;
    char32_t min;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which take one
    // byte. They end up in the last branch with stray continuation bytes and 0xF5 and above.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // A sequence cut off by the end consumes only its lead byte, so the bytes after it are decoded
    // on their own: a final E2 82 yields two replacements.
    if (pos + len > s.size()) {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Well-formed bytes can still carry a forbidden value: E0 80 80 gives 0, below the three-byte
    // minimum, ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return cp;
}

bool HasCompleteChar(std::string_view s) {
    if (s.empty()) return false;
    auto b0 = static_cast<unsigned char>(s[0]);
    // These lead byte ranges must match those in DecodeUtf8. A byte outside them is consumed alone
    // there, so it counts as complete here.
    std::size_t need = 1;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        need = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
        need = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        need = 4;
    if (s.size() >= need) return true;
    // A short sequence is complete (as an invalid byte) once a byte arrives
    // that cannot continue it.
    for (std::size_t i = 1; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return true;
    // Only continuation bytes have followed the lead so far, as in E2 82, so the next byte may
    // still finish the character.
    return false;
}

// `c` is not checked: a surrogate or a value above 0x10FFFF is written out as bytes that
// DecodeUtf8 will not accept.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string EncodeUtf8(char32_t c) {
    std::string out;
    AppendUtf8(out, c);
    return out;
}

std::size_t CharCount(std::string_view s) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        // A shortcut for ASCII; DecodeUtf8 would step over the same single byte.
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
        } else {
            DecodeUtf8(s, pos);
        }
        ++n;
    }
    return n;
}

std::size_t ByteOffsetOfChar(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    while (n > 0 && pos < s.size()) {
        if (static_cast<unsigned char>(s[pos]) < 0x80)
            ++pos;
        else
            DecodeUtf8(s, pos);
        --n;
    }
    return pos;
}

bool IsPrint(char32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80 && c < 0xA0) return false;
    if (c == 0xAD) return false;  // soft hyphen: invisible
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
    if (c >= 0x200B && c <= 0x200F) return false;
    if (c >= 0x202A && c <= 0x202E) return false;
    if (c >= 0x2060 && c <= 0x206F) return false;
    if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
    // Masking out the lowest bit and the plane catches the last two code points of every plane:
    // 0x1FFFF & 0xFFFE is 0xFFFE.
    if ((c & 0xFFFE) == 0xFFFE) return false;       // noncharacters
    if (c >= 0xFDD0 && c <= 0xFDEF) return false;
    if (c > 0x10FFFF) return false;
    return true;
}

namespace {

// Writes exactly `digits` digits, highest first, with leading zeros: 0x1B with 2 gives "1b".
// Higher bits of `value` would be dropped.
void appendHex(std::string& out, unsigned value, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(value >> (4 * i)) & 0xF]);
}

void appendEscaped(std::string& out, char32_t c, char quote) {
    // Tested before IsPrint, since both characters are printable and would otherwise go out bare.
    // Only the quote in use is escaped, so an apostrophe stays as it is inside double quotes.
    if (c == static_cast<char32_t>(quote) || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        return;
    }
    if (IsPrint(c)) {
        AppendUtf8(out, c);
        return;
    }
    switch (c) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        appendHex(out, c, 2);
    } else if (c < 0x10000) {
        out += "\\u";
        appendHex(out, c, 4);
    } else {
        out += "\\U";
        appendHex(out, c, 8);
    }
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = DecodeUtf8(s, pos);
        // A genuine U+FFFD in the text takes three bytes and is shown as itself; a replacement
        // that consumed one byte marks an invalid byte. That one is written as \x, so a raw 0x85
        // stays distinct from the character U+0085.
        if (c == kReplacement && pos - start == 1 &&
            static_cast<unsigned char>(s[start]) >= 0x80) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[start]), 2);
            continue;
        }
        appendEscaped(out, c, '"');
    }
    out.push_back('"');
    return out;
}

std::string QuoteRune(char32_t c) {
    std::string out = "'";
    appendEscaped(out, c, '\'');
    out.push_back('\'');
    return out;
}

// Changes ASCII letters only. Bytes of multi-byte characters are all 0x80 or above, so they pass
// through whole and the length stays the same.
std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ToUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
    // The size is compared first because the unsigned subtraction would wrap for a suffix longer
    // than `s`.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// `chars` is matched byte by byte, so its members should be ASCII.
std::string_view Trim(std::string_view s, std::string_view chars) {
    std::size_t b = s.find_first_not_of(chars);
    // Nothing is left: the result is an empty view at the end of `s`, still pointing into it.
    if (b == std::string_view::npos) return s.substr(s.size());
    std::size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

namespace {

// Sets `len` to the bytes consumed whether or not they are white space, so the caller can step on.
// An invalid byte decodes to U+FFFD and is no space, so a raw 0xA0 is not trimmed.
bool isSpaceAt(std::string_view s, std::size_t pos, std::size_t& len) {
    std::size_t p = pos;
    char32_t c = DecodeUtf8(s, p);
    len = p - pos;
    switch (c) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
    std::size_t pos = 0;
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    // The decoder only goes forward, so the whole text is walked and `end` is moved past each
    // character that is not a space. For "  a b " begin is 2 and end finishes at 5, leaving "a b".
    while (pos < s.size()) {
        std::size_t start = pos;
        std::size_t len = 0;
        bool space = isSpaceAt(s, start, len);
        pos = start + len;
        if (!space) {
            if (begin == std::string_view::npos) begin = start;
            end = pos;
        }
    }
    if (begin == std::string_view::npos) return s.substr(s.size());
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    // An empty separator would be found at `start` each time without moving it, and the loop would
    // not end.
    if (sep.empty()) {
        out.push_back(s);
        return out;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            // The rest is added even when empty, so n separators give n + 1 pieces: "a,,b" gives
            // "a", "" and "b", and an empty text gives one empty piece.
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    while (true) {
        std::size_t at = s.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(s.substr(start, at - start));
        out.append(to);
        // The search goes on behind the match in `s`, so inserted text is not searched again:
        // replacing "a" with "aa" in "aa" gives "aaaa" and ends.
        start = at + from.size();
    }
    out.append(s.substr(start));
    return out;
}

char32_t ControlPicture(char32_t c) {
    // NUL becomes 0x2400, not 0, which leaves 0 free to mean that there is no picture.
    if (c < 0x20) return 0x2400 + c;
    if (c == 0x7F) return 0x2421;
    if (c >= 0x80 && c < 0xA0) return kReplacement;
    return 0;
}

bool HoldsControl(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // The second byte decides: C2 9B is a control, C2 A0 a no-break space. A raw 0x9B without
        // the lead byte is not reported, though Inert would replace it.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

std::string Inert(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto b = static_cast<unsigned char>(s[pos]);
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
            ++pos;
            continue;
        }
        char32_t c = DecodeUtf8(s, pos);
        char32_t pic = ControlPicture(c);
        // An invalid byte is already U+FFFD here and has no picture, so it is appended as that.
        // One byte can grow to three, which makes the reserved size only a starting point.
        AppendUtf8(out, pic ? pic : c);
    }
    return out;
}

std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // The returned string copies the text before `buf` goes out of scope.
    return text;
}

}  // namespace util
