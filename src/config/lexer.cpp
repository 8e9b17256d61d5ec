#include "config/lexer.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/text.h"

namespace config {

namespace {

constexpr char32_t eof = 0;
constexpr char32_t newline = '\n';
constexpr char32_t leftBrace = '[';
constexpr char32_t rightBrace = ']';
constexpr char32_t equals = '=';

bool isBlank(char32_t c) { return c == ' ' || c == '\t'; }

// A token whose text is one of the scanner's fixed messages.
void set(Token& t, TokenType kind, std::string_view text) {
    t.kind = kind;
    t.val = text;
    t.copied = false;
}

// Bytes that end a plain run: the characters the key or value scanner must
// look at, NUL (the end of the file), and every non-ASCII byte, which goes
// through the UTF-8 decoder.
constexpr std::array<bool, 256> stopTable(bool atEquals) {
    std::array<bool, 256> t{};
    t['\0'] = t['\n'] = t['['] = t[']'] = true;
    t['='] = atEquals;
    for (int b = 0x80; b < 0x100; ++b) t[b] = true;
    return t;
}

constexpr std::array<bool, 256> keyStops = stopTable(true);
constexpr std::array<bool, 256> valueStops = stopTable(false);

// The number of bytes at `p` (of `n`) before the first stop byte. Keys and
// values are mostly a few dozen bytes of plain ASCII, so sixteen bytes are
// looked at in one step where the processor allows.
// Inlined where it is called, so that the stop byte is known at compile
// time and the constants are made once per line.
[[gnu::always_inline]] inline std::size_t plainRun(const char* p, std::size_t n, bool atEquals) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i left = _mm_set1_epi8('[');
    const __m128i right = _mm_set1_epi8(']');
    const __m128i zero = _mm_setzero_si128();
    // For values, "=" is ordinary: the line feed stands in for it.
    const __m128i equal = _mm_set1_epi8(atEquals ? '=' : '\n');
    for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, lineFeed), _mm_cmpeq_epi8(block, equal)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, left), _mm_cmpeq_epi8(block, right)),
                         _mm_cmpeq_epi8(block, zero)));
        // The sign bit of a hit is set, and so is that of every non-ASCII byte.
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hits, block)));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    const bool* stop = atEquals ? keyStops.data() : valueStops.data();
    while (i < n && !stop[static_cast<unsigned char>(p[i])]) ++i;
    return i;
}

// The length of the valid UTF-8 sequence of two bytes or more at `p` (of
// `n`), or 0 where util::DecodeUtf8 would read U+FFFD for a byte that is
// not text: no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::size_t sequenceLength(const unsigned char* p, std::size_t n) {
    auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    const unsigned b0 = p[0];
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (b0 == 0xED && p[1] >= 0xA0) return 0;  // a surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// Where a plain run from `i` stopped at a byte beyond ASCII: passes over
// valid UTF-8 and the plain runs between, up to the first stop byte that is
// ASCII or the first byte that is not UTF-8 (which the scanner reads as
// U+FFFD, a copy). Kept apart from plainLine so that the ASCII lines that
// make up most files pay nothing for it.
[[gnu::noinline]] std::size_t passText(const char* p, std::size_t n, std::size_t i, bool atEquals) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    while (i < n && u[i] >= 0x80) {
        // Two-byte characters (Latin, Greek, Cyrillic, Hebrew, Arabic ...)
        // one after another, in a tight loop.
        while (i + 1 < n && u[i] >= 0xC2 && u[i] <= 0xDF && (u[i + 1] & 0xC0) == 0x80) i += 2;
        if (i < n && u[i] >= 0x80) {
            const std::size_t len = sequenceLength(u + i, n - i);
            if (len == 0) return i;
            i += len;
        } else if (i < n) {
            i += plainRun(p + i, n - i, atEquals);
        }
    }
    return i;
}

// A plain run from `i` that goes on through text in any script.
[[gnu::always_inline]] inline std::size_t textRun(const char* p, std::size_t n, std::size_t i, bool atEquals) {
    i += plainRun(p + i, n - i, atEquals);
    if (i < n && static_cast<unsigned char>(p[i]) >= 0x80) i = passText(p, n, i, atEquals);
    return i;
}

}  // namespace

bool StartsKey(char32_t c) {
    if (c < 0x80) return c >= '!' && c <= '~' && c != equals && c != leftBrace && c != rightBrace;
    return c != util::kReplacement && util::IsPrint(c) && !wideSpace(c);
}

bool wideSpace(char32_t c) {
    // None of it lies between U+00A1 and U+167F, where the letters of most
    // alphabets are (Latin, Greek, Cyrillic, Armenian, Hebrew, Arabic, the
    // Indic scripts), so these are told apart without a look at the list.
    if (c < 0x80 || (c > 0xA0 && c < 0x1680)) return false;
    return util::TrimSpace(util::EncodeUtf8(c)).empty();
}

char32_t scanner::read() {
    last_ = pos_;
    if (pos_ >= r_.size()) return eof;
    const auto b = static_cast<unsigned char>(r_[pos_]);
    if (b < 0x80) {
        if (b != 0) ++pos_;  // a NUL is read again and again, like the end
        return b;
    }
    return util::DecodeUtf8(r_, pos_);
}

void scanner::takeRun(bool copying, bool atEquals) {
    const std::size_t n = plainRun(r_.data() + pos_, r_.size() - pos_, atEquals);
    if (copying) copy_.append(r_.data() + pos_, n);
    pos_ += n;
}

void scanner::keep(char32_t c, std::size_t start, bool& copying) {
    // Only non-ASCII characters come here; a valid one is two bytes or
    // more and encodes back to exactly the bytes it was read from.
    if (!copying) {
        if (pos_ - last_ > 1) return;
        copy_.assign(r_.substr(start, last_ - start));
        copying = true;
    }
    util::AppendUtf8(copy_, c);
}

void scanner::setText(Token& t, TokenType kind, std::size_t start, bool copying) {
    t.kind = kind;
    t.copied = copying;
    t.val = copying ? std::string_view(copy_) : r_.substr(start, pos_ - start);
}

void scanner::setCopied(Token& t, TokenType kind, std::string text) {
    copy_ = std::move(text);
    t.kind = kind;
    t.copied = true;
    t.val = copy_;
}

Token scanner::scan() {
    Token t{TOK_EOF, {}};
    scan(t);
    return t;
}

void scanner::scan(Token& t) {
    char32_t c = read();
    if (isBlank(c)) {
        skipWhitespace();
        c = read();
    }
    if (c == leftBrace) return scanSection(t);
    if (StartsKey(c)) {
        unread();
        return scanKey(t);
    }
    if (c == equals) return scanValue(t);
    if (c == newline) return set(t, TOK_NEWLINE, "New line");
    if (c == eof) return set(t, TOK_EOF, "Reached end of feed");
    setCopied(t, TOK_ERROR, "Error on character " + util::QuoteRune(c));
}

bool scanner::plainLine(std::string_view& key, std::string_view& value) {
    const char* const p = r_.data();
    const std::size_t n = r_.size();
    std::size_t i = pos_;
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    // What scan() takes as the start of a key.
    if (i >= n) return false;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
        if (p[i] < '!' || p[i] > '~' || p[i] == '=' || p[i] == '[' || p[i] == ']') return false;
    } else {
        std::size_t next = i;
        if (!StartsKey(util::DecodeUtf8(r_, next))) return false;
    }
    const std::size_t keyStart = i;
    i = textRun(p, n, i, true);
    if (i >= n || p[i] != '=') return false;
    const std::size_t equalsAt = i++;
    const std::size_t valueStart = i;
    i = textRun(p, n, i, false);
    if (i >= n || p[i] != '\n') return false;
    key = r_.substr(keyStart, equalsAt - keyStart);
    value = r_.substr(valueStart, i - valueStart);
    pos_ = last_ = i + 1;
    return true;
}

void scanner::scanSection(Token& t) {
    // The first character after "[" belongs to the name whatever it is; only
    // the end of the file cannot be taken.
    char32_t c = read();
    if (c == eof) return set(t, TOK_ERROR, "Reached end of feed without closing section");
    std::string name;
    util::AppendUtf8(name, c);
    for (;;) {
        c = read();
        switch (c) {
            case rightBrace:
                return setCopied(t, TOK_SECTION, std::move(name));
            case newline:
                unread();
                return set(t, TOK_ERROR, "No closing brace for section before newline");
            case equals:
                return set(t, TOK_ERROR, "Illegal character");
            case leftBrace:
                skipToEndOfLine();
                return set(t, TOK_ERROR,
                           "Second left brace encountered before closing right brace in section");
            case eof:
                return set(t, TOK_ERROR, "Reached end of feed without closing section");
            default:
                util::AppendUtf8(name, c);
        }
    }
}

void scanner::scanKey(Token& t) {
    const std::size_t start = pos_;
    bool copying = false;
    for (;;) {
        takeRun(copying, true);
        char32_t c = read();
        switch (c) {
            case equals:
                unread();
                return setText(t, TOK_KEY, start, copying);
            case newline:
                unread();
                return set(t, TOK_ERROR, "No value assigned to key");
            case leftBrace:
            case rightBrace:
                skipToEndOfLine();
                return set(t, TOK_ERROR, "Illegal brace character in key");
            case eof:
                return set(t, TOK_ERROR, "Reached end of feed without assigning value to key");
            default:
                keep(c, start, copying);
        }
    }
}

void scanner::scanValue(Token& t) {
    const std::size_t start = pos_;
    bool copying = false;
    for (;;) {
        takeRun(copying, false);
        char32_t c = read();
        switch (c) {
            case newline:
            case eof:
                unread();
                return setText(t, TOK_VALUE, start, copying);
            case leftBrace:
            case rightBrace:
                skipToEndOfLine();
                return set(t, TOK_ERROR, "Illegal brace character in key");
            default:
                keep(c, start, copying);
        }
    }
}

void scanner::skipWhitespace() {
    for (;;) {
        char32_t c = read();
        if (!isBlank(c)) {
            unread();
            return;
        }
    }
}

void scanner::skipToEndOfLine() {
    // Stops before the line feed (or at the end, or a NUL), which the next
    // scan reads.
    while (pos_ < r_.size() && r_[pos_] != '\n' && r_[pos_] != '\0') ++pos_;
    last_ = pos_;
}

}  // namespace config
