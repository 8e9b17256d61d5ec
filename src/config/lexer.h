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
    explicit scanner(std::string_view input) : r_(input.substr(0, input.find('\0'))) {}
    Token scan();

private:
    // The next character, or 0 once the text is exhausted.
    char32_t read();
    // Pushes back the character read last (a no-op after the end).
    void unread() { pos_ = last_; }
    Token scanSection();
    Token scanKey();
    Token scanValue();
    void skipWhitespace();
    void skipToEndOfLine();
    // Appends the bytes from the current position up to the first one for
    // which stop[] is true (or the end), so that plain ASCII text is copied
    // in one piece rather than character by character.
    void takeRun(std::string& out, const bool* stop);

    std::string_view r_;
    std::size_t pos_ = 0;
    std::size_t last_ = 0;  // position before the last read, for unread
};

}  // namespace config
