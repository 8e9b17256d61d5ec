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

// Groups the characters of one line into tokens. The line is read as UTF-8;
// a byte that does not decode stands for U+FFFD. The first NUL ends the line
// for good: nothing after it is ever scanned.
class scanner {
public:
    explicit scanner(std::string_view input) : r_(input.substr(0, input.find('\0'))) {}
    Token scan();

private:
    // The next character, or 0 once the line is exhausted.
    char32_t read();
    // Pushes back the character read last (a no-op after the end).
    void unread() { pos_ = last_; }
    Token scanWhitespace();
    Token scanNumber();
    Token scanText();

    std::string_view r_;
    std::size_t pos_ = 0;
    std::size_t last_ = 0;  // position before the last read, for unread
};

scanner NewScanner(std::string_view input);

}  // namespace cmdparse
