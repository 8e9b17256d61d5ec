// The parser of one command line into one of seven command shapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmdparse/lexer.h"
#include "util/result.h"

namespace cmdparse {

enum Comtype { GOURL = 0, GOLINK = 1, SIMPLE = 2, DOLINK = 3, DOLINKAS = 4, DOAS = 5, DO = 6 };

struct Command {
    std::string Action;
    std::string Target;
    std::vector<std::string> Value;
    Comtype Type = GOURL;
};

// One parser per line: Parse is meant to be called once.
class Parser {
public:
    explicit Parser(std::string_view input) : s_(input) {}
    util::Result<Command> Parse();

private:
    // The next token that is not a run of blanks.
    const Token& scan();
    // Makes the last token come again from the next scan.
    void unscan() { bufferSize_ = 1; }
    util::Result<Command> parseAction();
    util::Result<Command> parseNonAction();

    scanner s_;
    Token buffer_{tok::End, "", {}};
    int bufferSize_ = 0;
};

Parser NewParser(std::string_view input);

}  // namespace cmdparse
