#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdparse/lexer.h"
#include "cmdparse/parser.h"

namespace cmdparse {
namespace {

using namespace std::string_literals;

struct TokenCase {
    const char* name;
    std::string input;
    std::vector<std::pair<tok, std::string>> want;  // up to and including End
};

TEST(CmdScanner, Tokens) {
    const std::vector<TokenCase> cases = {
        {"digits then letters split", "12ab", {{tok::Value, "12"}, {tok::Word, "ab"}, {tok::End, ""}}},
        {"letters take digits and punctuation", "ab12 -5",
         {{tok::Word, "ab12"}, {tok::Whitespace, " "}, {tok::Word, "-5"}, {tok::End, ""}}},
        {"address is one word", "gopher://h:70/1/x", {{tok::Word, "gopher://h:70/1/x"}, {tok::End, ""}}},
        {"keyword upper-cased, word kept", "sEt Theme",
         {{tok::Action, "SET"}, {tok::Whitespace, " "}, {tok::Word, "Theme"}, {tok::End, ""}}},
        {"blank run of space tab line feed", " \t\n?",
         {{tok::Whitespace, " \t\n"}, {tok::Action, "?"}, {tok::End, ""}}},
        {"carriage return is illegal", "q\r",
         {{tok::Action, "Q"}, {tok::illegal, "\r"}, {tok::End, ""}}},
        {"non-ASCII ends a run", "caf\u00e9x",
         {{tok::Word, "caf"}, {tok::illegal, "\u00e9"}, {tok::Word, "x"}, {tok::End, ""}}},
        {"invalid byte becomes U+FFFD", "y\x80z",
         {{tok::Word, "y"}, {tok::illegal, "\uFFFD"}, {tok::Word, "z"}, {tok::End, ""}}},
        {"DEL is illegal", "\x7f", {{tok::illegal, "\x7f"}, {tok::End, ""}}},
        {"leading zeros kept", "007", {{tok::Value, "007"}, {tok::End, ""}}},
        {"NUL ends the line after a word", "ab\0cd"s, {{tok::Word, "ab"}, {tok::End, ""}}},
        {"NUL ends the line after a number", "12\0ab"s, {{tok::Value, "12"}, {tok::End, ""}}},
        {"NUL ends the line after blanks", " \0x"s, {{tok::Whitespace, " "}, {tok::End, ""}}},
        {"empty", "", {{tok::End, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scanner s = NewScanner(c.input);
        for (const auto& [kind, val] : c.want) {
            Token t = s.scan();
            EXPECT_EQ(static_cast<int>(t.kind), static_cast<int>(kind)) << t.val;
            EXPECT_EQ(t.val, val);
        }
        // The end stays the end.
        EXPECT_EQ(s.scan().kind, tok::End);
    }
}

TEST(CmdScanner, AllTwentyThreeKeywords) {
    const char* keywords[] = {"?",   "a",         "b",     "c",      "d",    "h",    "p",     "q",
                              "r",   "s",         "w",     "add",    "bookmarks", "check", "delete",
                              "help", "home",     "purge", "quit",   "reload", "search", "set", "write"};
    for (const char* k : keywords) {
        SCOPED_TRACE(k);
        Token t = NewScanner(k).scan();
        EXPECT_EQ(t.kind, tok::Action);
    }
    for (const char* w : {"e", "x", "adds", "sets", "bookmark", "??", "helphelp"}) {
        SCOPED_TRACE(w);
        EXPECT_EQ(NewScanner(w).scan().kind, tok::Word);
    }
}

struct ParseCase {
    const char* name;
    std::string input;
    Comtype type;
    std::string action;
    std::string target;
    std::vector<std::string> value;
};

TEST(CmdParser, Shapes) {
    const std::vector<ParseCase> cases = {
        {"keyword any case", "HeLp", SIMPLE, "HELP", "", {}},
        {"keyword between blanks", " \thelp  ", SIMPLE, "HELP", "", {}},
        {"link number", "12", GOLINK, "", "12", {}},
        {"leading zeros", "007", GOLINK, "", "007", {}},
        {"address", "gopher://h/1/", GOURL, "", "gopher://h/1/", {}},
        {"negative number is a word", "-3", GOURL, "", "-3", {}},
        {"keyword and number", "w 3", DOLINK, "W", "3", {}},
        {"keyword number value", "w 3 x", DOLINKAS, "W", "3", {"x"}},
        {"keyword and word", "check homeurl", DO, "CHECK", "", {"homeurl"}},
        {"keyword in value position upper-cased", "a 3 my home page", DOLINKAS, "A", "3",
         {"my", "HOME", "page"}},
        {"value splits into number and word", "s theme 2nd", DOAS, "S", "", {"theme", "2", "nd"}},
        {"illegal character among values", "set homeurl \u00e9", DOAS, "SET", "",
         {"homeurl", "\u00e9"}},
        {"NUL ends the command", "help\0garbage"s, SIMPLE, "HELP", "", {}},
        {"NUL after a number ends the command", "12\0ab"s, GOLINK, "", "12", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = NewParser(c.input).Parse();
        ASSERT_TRUE(got.ok()) << got.errorText();
        EXPECT_EQ(got->Type, c.type);
        EXPECT_EQ(got->Action, c.action);
        EXPECT_EQ(got->Target, c.target);
        EXPECT_EQ(got->Value, c.value);
    }
}

TEST(CmdParser, Errors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "Found \".0.0.1\", expected EOF"},
        {"12 13", "Found \"13\", expected EOF"},
        {"caf\u00e9", "Found \"\u00e9\", expected EOF"},
        {"gopher://h help", "Found \"HELP\", expected EOF"},
        {"add add", "Found \"ADD\" (1), expected value"},
        {"set \u00e9", "Found \"\u00e9\" (5), expected value"},
        {"q \r", "Found \"\\r\" (5), expected value"},
        {"\u00e9", "Found \"\u00e9\", expected action, url, or link number"},
        {"\x01x", "Found \"\\x01\", expected action, url, or link number"},
        {"x \"y\\", "Found \"\\\"y\\\\\", expected EOF"},
        {"", "Found \"\", expected action, url, or link number"},
        {" \t ", "Found \"\", expected action, url, or link number"},
        {"\0help"s, "Found \"\", expected action, url, or link number"},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(input);
        auto got = NewParser(input).Parse();
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.errorText(), want);
    }
}

TEST(CmdParser, LongLineOfManyValues) {
    std::string line = "search";
    for (int i = 0; i < 10000; ++i) line += " w" + std::to_string(i);
    auto got = NewParser(line).Parse();
    ASSERT_TRUE(got.ok()) << got.errorText();
    EXPECT_EQ(got->Type, DOAS);
    ASSERT_EQ(got->Value.size(), 10000u);
    EXPECT_EQ(got->Value.back(), "w9999");
}

// Every byte value in every position of a short line: the parser must come
// back with a command or one of its three messages, never hang or crash.
TEST(CmdParser, AnyBytesTerminate) {
    const std::string seeds[] = {"", "a", "12", "set x", "w 3 y"};
    for (const std::string& seed : seeds) {
        for (std::size_t at = 0; at <= seed.size(); ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string line = seed;
                line.insert(at, 1, static_cast<char>(b));
                auto got = NewParser(line).Parse();
                if (!got.ok()) {
                    const std::string& e = got.errorText();
                    EXPECT_TRUE(e.ends_with(", expected value") || e.ends_with(", expected EOF") ||
                                e.ends_with(", expected action, url, or link number"))
                        << e;
                }
            }
        }
    }
}

}  // namespace
}  // namespace cmdparse
