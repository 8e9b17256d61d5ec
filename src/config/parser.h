// The reader of the configuration file into settings, bookmarks and pins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/lexer.h"
#include "util/result.h"

namespace config {

// The texts of a parsed file are views of the text given to the parser (or
// of the Config itself, for the few that are not that text's own bytes):
// good for as long as both live, and moving the Config keeps them good.
// ParseText makes a Config that owns its text as well.
struct KeyValue {
    std::string_view Key;
    std::string_view Value;
    bool operator==(const KeyValue&) const = default;
};

struct Bookmarks {
    std::vector<std::string_view> Titles;
    std::vector<std::string_view> Links;
};

struct Config {
    config::Bookmarks Bookmarks;
    std::vector<KeyValue> Settings;
    std::vector<KeyValue> Certs;

    // The texts that are not the file's own bytes (those holding bytes that
    // are not UTF-8), and, from ParseText, the file itself.
    std::vector<std::unique_ptr<std::string>> Copies;
    std::unique_ptr<const std::string> Text;
};

// One parser per file: Parse is meant to be called once.
class Parser {
public:
    explicit Parser(std::string_view input) : s_(input) {}
    // With `plainLines` false every line is read token by token, as the
    // lines plainLine takes must read; for tests that hold the two equal.
    Parser(std::string_view input, bool plainLines) : s_(input), plainLines_(plainLines) {}
    // The whole file, or the first error and nothing of what was read.
    util::Result<Config> Parse();

private:
    Token& scan();
    void unscan() { size_ = 1; }
    // Reads one key line: the trimmed key and value are written into `key`
    // and `value`, which may be elements of the result's lists, as views
    // that last as long as the result and the input.
    util::Status parseKeyValue(std::string_view& key, std::string_view& value);
    // `t`'s text trimmed, as a view that outlives the next scan.
    std::string_view keep(const Token& t);

    Config* cfg_ = nullptr;  // the result being built
    scanner s_;
    std::int64_t row_ = 1;  // wide enough that no input can overflow it
    Token buffer_{TOK_EOF, ""};
    int size_ = 0;
    bool plainLines_ = true;
};

Parser NewParser(std::string_view input);

// Parses `text` into a Config that keeps it, so that the result stands on
// its own.
util::Result<Config> ParseText(std::string text);

}  // namespace config
