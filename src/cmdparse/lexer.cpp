#include "cmdparse/lexer.h"

#include <array>

#include "util/text.h"

namespace cmdparse {

namespace {

constexpr char32_t eof = 0;

// White space beyond ASCII, as util::TrimSpace knows it.
bool isWideSpace(char32_t c) { return c >= 0x80 && util::TrimSpace(util::EncodeUtf8(c)).empty(); }

bool isWhitespace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || isWideSpace(c); }
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

constexpr char32_t zeroWidthNonJoiner = 0x200C;
constexpr char32_t zeroWidthJoiner = 0x200D;

// Every printable character but the blanks: in ASCII digits and punctuation
// included, so that an address is a single word; beyond it the letters,
// marks, digits and signs of every script, so that a title or a search is
// typed in its own language. The two joiners are invisible but belong
// inside words (Persian writes with the non-joiner, emoji sequences are
// held together by the joiner). U+FFFD stands for bytes that are not text.
bool isLetter(char32_t c) {
    if (c < 0x80) return c >= '!' && c <= '~';
    if (c == zeroWidthNonJoiner || c == zeroWidthJoiner) return true;
    return c != util::kReplacement && util::IsPrint(c) && !isWideSpace(c);
}

constexpr std::array<std::string_view, 41> keywords = {
    "?",     "A",    "B",    "C",     "D",    "H",      "O",      "P",
    "Q",     "R",    "S",    "W",     "HI",   "ID",     "UP",     "ADD",
    "BOOKMARKS", "CHECK", "DELETE", "HELP", "HISTORY", "HOME", "IDENTITY", "OPEN",
    "PURGE", "QUIT", "RELOAD", "SEARCH", "SET", "TAB", "TABS", "WRITE",
    "FE", "SUB", "NEXT", "READ", "FEEDS", "UNREAD", "SUBSCRIBE", "SUBSCRIPTIONS",
    "UNSUBSCRIBE",
};

bool isKeyword(std::string_view upper) {
    for (std::string_view k : keywords)
        if (k == upper) return true;
    return false;
}

}  // namespace

char32_t scanner::read() {
    last_ = pos_;
    if (pos_ >= r_.size()) return eof;
    return util::DecodeUtf8(r_, pos_);
}

Token scanner::scan() {
    char32_t c = read();
    if (isWhitespace(c)) {
        unread();
        return scanWhitespace();
    }
    if (isDigit(c)) {
        unread();
        return scanNumber();
    }
    if (isLetter(c)) {
        unread();
        return scanText();
    }
    if (c == eof) return Token{tok::End, "", {}};
    return Token{tok::illegal, util::EncodeUtf8(c), {}};
}

Token scanner::scanWhitespace() {
    std::string run;
    for (;;) {
        char32_t c = read();
        if (!isWhitespace(c)) {
            unread();
            break;
        }
        util::AppendUtf8(run, c);
    }
    return Token{tok::Whitespace, std::move(run), {}};
}

Token scanner::scanNumber() {
    std::string digits;
    for (;;) {
        char32_t c = read();
        if (c == eof) break;  // dropped: the line is over anyway
        if (!isDigit(c)) {
            unread();
            break;
        }
        digits.push_back(static_cast<char>(c));
    }
    return Token{tok::Value, std::move(digits), {}};
}

Token scanner::scanText() {
    const std::size_t start = pos_;
    for (;;) {
        char32_t c = read();
        if (!isLetter(c)) {
            unread();
            break;
        }
    }
    // A run of valid characters is the input's own bytes.
    std::string run(r_.substr(start, pos_ - start));
    // The keywords are ASCII and no longer than thirteen characters; ToUpper
    // changes ASCII letters only, so a word in another script is never
    // taken for one.
    if (run.size() <= 13) {
        std::string upper = util::ToUpper(run);
        if (isKeyword(upper)) return Token{tok::Action, std::move(upper), std::move(run)};
    }
    return Token{tok::Word, std::move(run), {}};
}

scanner NewScanner(std::string_view input) { return scanner(input); }

}  // namespace cmdparse
