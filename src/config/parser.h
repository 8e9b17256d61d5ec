// The reader of the configuration file into settings, bookmarks and pins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/lexer.h"
#include "util/result.h"

namespace config {

struct KeyValue {
    std::string Key;
    std::string Value;
    bool operator==(const KeyValue&) const = default;
};

struct Bookmarks {
    std::vector<std::string> Titles;
    std::vector<std::string> Links;
};

struct Config {
    config::Bookmarks Bookmarks;
    std::vector<KeyValue> Settings;
    std::vector<KeyValue> Certs;
};

class Parser {
public:
    explicit Parser(std::string_view input) : s_(input) {}
    util::Result<Config> Parse();

private:
    Token scan();
    void unscan() { size_ = 1; }
    util::Result<KeyValue> parseKeyValue();

    scanner s_;
    int row_ = 1;
    Token buffer_{TOK_EOF, ""};
    int size_ = 0;
};

Parser NewParser(std::string_view input);

}  // namespace config
