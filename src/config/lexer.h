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

class scanner {
public:
    explicit scanner(std::string_view input) : r_(input) {}
    Token scan();

private:
    char32_t read();
    void unread();
    Token scanSection();
    Token scanKey();
    Token scanValue();
    void skipWhitespace();
    void skipToEndOfLine();

    std::string_view r_;
    std::size_t pos_ = 0;
    std::size_t last_ = 0;
};

}  // namespace config
