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

// A token's text is a view: of the scanned input while it is the input's
// own bytes (as a key or value nearly always is), otherwise of text the
// scanner keeps. `copied` says which; a copied text is good until the next
// scan.
struct Token {
    TokenType kind;
    std::string_view val;
    bool copied = false;
};

// Whether a line whose first character after its blanks and tabs is `c`
// is a key line: a printable ASCII character other than "=", "[" and "]",
// or a printable character beyond ASCII that is not white space, so that a
// bookmark title may be written in any script. Every other character there
// is an error, as it always was; U+FFFD stands for bytes that are not text.
bool StartsKey(char32_t c);

// Whether `c` is white space beyond ASCII, as util::TrimSpace knows it.
bool wideSpace(char32_t c);

// Turns the file's characters into tokens, one per scan. The text is read as
// UTF-8; a byte that does not decode stands for U+FFFD. The first NUL ends
// the file as if it were its end.
class scanner {
public:
    explicit scanner(std::string_view input) : r_(input) {}
    Token scan();
    // The same, written into `t`.
    void scan(Token& t);
    // The common case in one step: when what follows is an ordinary key
    // line (blanks, a key and a value of valid UTF-8 in any script, its line
    // feed), takes it whole and gives the key and value untrimmed, just as
    // the tokens would have them; otherwise takes nothing and returns false,
    // and the line is scanned token by token.
    bool plainLine(std::string_view& key, std::string_view& value);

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
    // Passes over the bytes from the current position up to the first one
    // that the key (atEquals) or value scanner must look at, so that plain
    // ASCII text is taken in one piece rather than character by character;
    // appends them to the copy when the text is being copied.
    void takeRun(bool copying, bool atEquals);
    // Takes the character `c` just read into the key or value that began
    // at `start`. A byte that is not UTF-8 stands for U+FFFD, which is
    // not the input's own bytes: from there on the text is copied.
    void keep(char32_t c, std::size_t start, bool& copying);
    void setText(Token& t, TokenType kind, std::size_t start, bool copying);
    void setCopied(Token& t, TokenType kind, std::string text);

    std::string_view r_;
    std::string copy_;  // the text of the last token that is not a view of r_
    std::size_t pos_ = 0;
    std::size_t last_ = 0;  // position before the last read, for unread
};

}  // namespace config
