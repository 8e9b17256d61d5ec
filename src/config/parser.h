// The reader of the configuration file into settings, bookmarks and pins.
#pragma once

#include <cstdint>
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

// One parser per file: Parse is meant to be called once.
class Parser {
public:
    explicit Parser(std::string_view input) : s_(input) {}
    // The whole file, or the first error and nothing of what was read.
    util::Result<Config> Parse();

private:
    Token& scan();
    void unscan() { size_ = 1; }
    // Reads one key line: the trimmed key and value are written into `key`
    // and `value`, which may be elements of the result's lists.
    util::Status parseKeyValue(std::string& key, std::string& value);

    scanner s_;
    std::int64_t row_ = 1;  // wide enough that no input can overflow it
    Token buffer_{TOK_EOF, ""};
    int size_ = 0;
};

Parser NewParser(std::string_view input);

}  // namespace config
