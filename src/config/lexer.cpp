#include "config/lexer.h"

#include <array>

#include "util/text.h"

namespace config {

namespace {

constexpr char32_t eof = 0;
constexpr char32_t newline = '\n';
constexpr char32_t leftBrace = '[';
constexpr char32_t rightBrace = ']';
constexpr char32_t equals = '=';

bool isBlank(char32_t c) { return c == ' ' || c == '\t'; }

// Bytes that end a plain run: the characters the key or value scanner must
// look at, and every non-ASCII byte, which goes through the UTF-8 decoder.
constexpr std::array<bool, 256> stopTable(bool atEquals) {
    std::array<bool, 256> t{};
    t['\n'] = t['['] = t[']'] = true;
    t['='] = atEquals;
    for (int b = 0x80; b < 0x100; ++b) t[b] = true;
    return t;
}

constexpr std::array<bool, 256> keyStops = stopTable(true);
constexpr std::array<bool, 256> valueStops = stopTable(false);

}  // namespace

char32_t scanner::read() {
    last_ = pos_;
    if (pos_ >= r_.size()) return eof;
    return util::DecodeUtf8(r_, pos_);
}

void scanner::takeRun(std::string& out, const bool* stop) {
    std::size_t start = pos_;
    while (pos_ < r_.size() && !stop[static_cast<unsigned char>(r_[pos_])]) ++pos_;
    out.append(r_.data() + start, pos_ - start);
}

Token scanner::scan() {
    char32_t c = read();
    if (isBlank(c)) {
        skipWhitespace();
        c = read();
    }
    if (c == leftBrace) return scanSection();
    if (c >= '!' && c <= '~' && c != equals && c != rightBrace) {
        unread();
        return scanKey();
    }
    if (c == equals) return scanValue();
    if (c == newline) return Token{TOK_NEWLINE, "New line"};
    if (c == eof) return Token{TOK_EOF, "Reached end of feed"};
    return Token{TOK_ERROR, "Error on character " + util::QuoteRune(c)};
}

Token scanner::scanSection() {
    std::string name;
    // The first character after "[" belongs to the name whatever it is; only
    // the end of the file cannot be taken.
    char32_t c = read();
    if (c == eof) return Token{TOK_ERROR, "Reached end of feed without closing section"};
    util::AppendUtf8(name, c);
    for (;;) {
        c = read();
        switch (c) {
            case rightBrace:
                return Token{TOK_SECTION, std::move(name)};
            case newline:
                unread();
                return Token{TOK_ERROR, "No closing brace for section before newline"};
            case equals:
                return Token{TOK_ERROR, "Illegal character"};
            case leftBrace:
                skipToEndOfLine();
                return Token{TOK_ERROR,
                             "Second left brace encountered before closing right brace in section"};
            case eof:
                return Token{TOK_ERROR, "Reached end of feed without closing section"};
            default:
                util::AppendUtf8(name, c);
        }
    }
}

Token scanner::scanKey() {
    std::string key;
    for (;;) {
        takeRun(key, keyStops.data());
        char32_t c = read();
        switch (c) {
            case equals:
                unread();
                return Token{TOK_KEY, std::move(key)};
            case newline:
                unread();
                return Token{TOK_ERROR, "No value assigned to key"};
            case leftBrace:
            case rightBrace:
                skipToEndOfLine();
                return Token{TOK_ERROR, "Illegal brace character in key"};
            case eof:
                return Token{TOK_ERROR, "Reached end of feed without assigning value to key"};
            default:
                util::AppendUtf8(key, c);
        }
    }
}

Token scanner::scanValue() {
    std::string value;
    for (;;) {
        takeRun(value, valueStops.data());
        char32_t c = read();
        switch (c) {
            case newline:
            case eof:
                unread();
                return Token{TOK_VALUE, std::move(value)};
            case leftBrace:
            case rightBrace:
                skipToEndOfLine();
                return Token{TOK_ERROR, "Illegal brace character in key"};
            default:
                util::AppendUtf8(value, c);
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
    // Stops before the line feed (or at the end), which the next scan reads.
    std::size_t at = r_.find('\n', pos_);
    pos_ = at == std::string_view::npos ? r_.size() : at;
    last_ = pos_;
}

}  // namespace config
