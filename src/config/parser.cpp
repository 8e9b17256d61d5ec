#include "config/parser.h"

namespace config {

util::Result<Config> Parser::Parse() { return Config{}; }
Parser NewParser(std::string_view input) { return Parser(input); }

}  // namespace config
