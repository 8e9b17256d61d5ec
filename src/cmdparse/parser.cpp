#include "cmdparse/parser.h"

namespace cmdparse {

util::Result<Command> Parser::Parse() { return util::Err("Unknown command entry"); }
Parser NewParser(std::string_view input) { return Parser(input); }

}  // namespace cmdparse
