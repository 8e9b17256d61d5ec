#include "cmdparse/lexer.h"

#include <array>

#include "util/text.h"

namespace cmdparse {

namespace {

constexpr char32_t eof = 0;

bool isWhitespace(char32_t c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }
// Every printable ASCII character but the space, digits and punctuation
// included, so that an address is a single word.
bool isLetter(char32_t c) { return c >= '!' && c <= '~'; }

constexpr std::array<std::string_view, 23> keywords = {
    "?",     "A",    "B",    "C",     "D",    "H",      "P",      "Q",
    "R",     "S",    "W",    "ADD",   "BOOKMARKS", "CHECK", "DELETE", "HELP",
    "HOME",  "PURGE", "QUIT", "RELOAD", "SEARCH", "SET",  "WRITE",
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
    if (c == eof) return Token{tok::End, ""};
    return Token{tok::illegal, util::EncodeUtf8(c)};
}

Token scanner::scanWhitespace() {
    std::string run;
    for (;;) {
        char32_t c = read();
        if (!isWhitespace(c)) {
            unread();
            break;
        }
        run.push_back(static_cast<char>(c));
    }
    return Token{tok::Whitespace, std::move(run)};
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
    return Token{tok::Value, std::move(digits)};
}

Token scanner::scanText() {
    std::string run;
    for (;;) {
        char32_t c = read();
        if (!isLetter(c)) {
            unread();
            break;
        }
        run.push_back(static_cast<char>(c));
    }
    // No keyword is longer than nine characters; a long word need not be
    // upper-cased to know that.
    if (run.size() <= 9) {
        std::string upper = util::ToUpper(run);
        if (isKeyword(upper)) return Token{tok::Action, std::move(upper)};
    }
    return Token{tok::Word, std::move(run)};
}

scanner NewScanner(std::string_view input) { return scanner(input); }

}  // namespace cmdparse
