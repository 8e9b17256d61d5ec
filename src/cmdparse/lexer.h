// The scanner of one command line: blanks, numbers, words and keywords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cmdparse {

enum class tok { Word = 0, Action = 1, Value = 2, End = 3, Whitespace = 4, illegal = 5 };

struct Token {
    tok kind;
    std::string val;
};

class scanner {
public:
    explicit scanner(std::string_view input) : r_(input) {}
    Token scan();

private:
    char32_t read();
    void unread();
    Token scanWhitespace();
    Token scanNumber();
    Token scanText();

    std::string_view r_;
    std::size_t pos_ = 0;
    std::size_t last_ = 0;  // position before the last read, for unread
};

scanner NewScanner(std::string_view input);

}  // namespace cmdparse
