// The scanner of one command line: blanks, numbers, words and keywords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cmdparse {

enum class tok { Word = 0, Action = 1, Value = 2, End = 3, Whitespace = 4, illegal = 5 };

struct Token {
    tok kind;
    std::string val;    // for an Action, the keyword in upper case
    std::string typed;  // for an Action, the keyword as it was typed; else empty

    // The characters as they stood in the input, for every kind.
    const std::string& text() const { return kind == tok::Action ? typed : val; }
};

// Groups the characters of one line into tokens. The line is read as UTF-8;
// a byte that does not decode stands for U+FFFD, which belongs to no word.
// Words are made of the printable characters of any script; blanks are the
// space, the tab, the line feed and the white space beyond ASCII (the
// no-break and the ideographic space among it). The first NUL ends the line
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
