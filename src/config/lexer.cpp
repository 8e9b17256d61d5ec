#include "config/lexer.h"

namespace config {

Token scanner::scan() { return Token{TOK_EOF, "Reached end of feed"}; }

}  // namespace config
