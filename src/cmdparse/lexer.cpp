#include "cmdparse/lexer.h"

namespace cmdparse {

Token scanner::scan() { return Token{tok::End, ""}; }
scanner NewScanner(std::string_view input) { return scanner(input); }

}  // namespace cmdparse
