// The scanner of the configuration file: sections, keys, values, line feeds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace config {

enum TokenType {
    TOK_SECTION = 0,
    TOK_KEY = 1,
    TOK_VALUE = 2,
    TOK_EOF = 3,
    TOK_NEWLINE = 4,
    TOK_ERROR = 5,
    TOK_WHITESPACE = 6,
};

struct Token {
    TokenType kind;
    std::string val;
};

// Turns the file's characters into tokens, one per scan. The text is read as
// UTF-8; a byte that does not decode stands for U+FFFD. The first NUL ends
// the file as if it were its end.
class scanner {
public:
    explicit scanner(std::string_view input) : r_(input) {}
    Token scan();
    // The same, written into `t`: its text keeps its storage, so a parser
    // that scans into one token again and again allocates nothing for it.
    void scan(Token& t);

private:
    // The next character, or 0 at the end of the text or at a NUL (which is
    // never passed, so the end stays the end).
    char32_t read();
    // Pushes back the character read last (a no-op after the end).
    void unread() { pos_ = last_; }
    void scanSection(Token& t);
    void scanKey(Token& t);
    void scanValue(Token& t);
    void skipWhitespace();
    void skipToEndOfLine();
    // Appends the bytes from the current position up to the first one that
    // the key (atEquals) or value scanner must look at, so that plain ASCII
    // text is copied in one piece rather than character by character.
    void takeRun(std::string& out, bool atEquals);

    std::string_view r_;
    std::size_t pos_ = 0;
    std::size_t last_ = 0;  // position before the last read, for unread
};

}  // namespace config
