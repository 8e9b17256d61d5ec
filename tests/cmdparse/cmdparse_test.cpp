/*
 * Feeds typed command lines to the scanner and the parser and compares the results with tables of
 * expected values. The scanner tests pull tokens one at a time from a scanner made for that line,
 * so a row of the table is an ordered sequence ending in End. The parser tests make a new parser
 * for each line and compare either the four fields of the command or the whole error text. The
 * last two tests trade exact tables for size and breadth: one very long line, then short lines
 * with each byte value put in at each position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdparse/lexer.h"
#include "cmdparse/parser.h"
#include "util/text.h"

namespace cmdparse {
namespace {

using namespace std::string_literals;

// One line and the tokens it must give, in order. The text in a pair is the token's val, which for
// an Action is the upper-cased keyword and not what was typed.
struct TokenCase {
    const char* name;
    // A std::string and not a pointer, because some rows hold a NUL: with the s suffix the literal
    // keeps the bytes behind it, which the scanner must then ignore.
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
        {"letters of any script make words", "caf\u00e9x \u041f\u0440\u0438\u0432\u0435\u0442",
         {{tok::Word, "caf\u00e9x"}, {tok::Whitespace, " "},
          {tok::Word, "\u041f\u0440\u0438\u0432\u0435\u0442"}, {tok::End, ""}}},
        {"marks, joiners and signs stay inside a word",
         "\u0928\u092e\u0938\u094d\u0924\u0947 \u0645\u06cc\u200c\u062e\u0648\u0627\u0645 "
         "\u6771\u4eac\U0001f44d",
         {{tok::Word, "\u0928\u092e\u0938\u094d\u0924\u0947"}, {tok::Whitespace, " "},
          {tok::Word, "\u0645\u06cc\u200c\u062e\u0648\u0627\u0645"}, {tok::Whitespace, " "},
          {tok::Word, "\u6771\u4eac\U0001f44d"}, {tok::End, ""}}},
        {"white space beyond ASCII is a blank", "x\u00a0y\u3000\u2003z",
         {{tok::Word, "x"}, {tok::Whitespace, "\u00a0"}, {tok::Word, "y"},
          {tok::Whitespace, "\u3000\u2003"}, {tok::Word, "z"}, {tok::End, ""}}},
        {"C1 and bidi controls are illegal", "x\u009by\u202ez",
         {{tok::Word, "x"}, {tok::illegal, "\u009b"}, {tok::Word, "y"}, {tok::illegal, "\u202e"},
          {tok::Word, "z"}, {tok::End, ""}}},
        {"look-alikes of keywords are words", "\u017fet \uff33\uff25\uff34",
         {{tok::Word, "\u017fet"}, {tok::Whitespace, " "}, {tok::Word, "\uff33\uff25\uff34"},
          {tok::End, ""}}},
        {"a literal U+FFFD is illegal too", "\uFFFD", {{tok::illegal, "\uFFFD"}, {tok::End, ""}}},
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
        // One scanner serves the whole row, since each scan() goes on where the last one stopped.
        scanner s = NewScanner(c.input);
        // Gathers the text of the tokens to compare with the input up to its first NUL. For
        // "ab\0cd" that is "ab"; without a NUL, find gives npos and substr keeps the whole line.
        std::string typed;
        for (const auto& [kind, val] : c.want) {
            Token t = s.scan();
            EXPECT_EQ(static_cast<int>(t.kind), static_cast<int>(kind)) << t.val;
            EXPECT_EQ(t.val, val);
            // An Action carries two spellings: typing "sEt" gives the val "SET" while text() still
            // says "sEt". The parser needs the second one when a keyword turns out to be a value.
            // For the other kinds both are equal.
            EXPECT_EQ(t.kind == tok::Action ? util::ToUpper(t.text()) : t.text(), t.val);
            typed += t.text();
        }
        // Nothing typed is lost: the tokens' texts give the line back (an
        // invalid byte comes back as U+FFFD).
        const std::string line = c.input.substr(0, c.input.find('\0'));
        if (line.find('\x80') == std::string::npos) {
            EXPECT_EQ(typed, line);
        }
        // The end stays the end.
        EXPECT_EQ(s.scan().kind, tok::End);
    }
}

// A keyword must be matched as a whole word, so the first token alone decides: Action for the
// listed spellings, Word for near misses.
TEST(CmdScanner, AllKeywords) {
    const char* keywords[] = {"?",   "a",         "b",     "c",      "d",    "h",    "p",     "q",
                              "r",   "s",         "w",     "add",    "bookmarks", "check", "delete",
                              "help", "home",     "purge", "quit",   "reload", "search", "set", "write",
                              "hi",  "history",   "up",     "id",   "identity", "sub",  "subscribe", "fe", "feeds",
                              "next", "read",     "unread", "subscriptions", "unsubscribe"};
    for (const char* k : keywords) {
        SCOPED_TRACE(k);
        Token t = NewScanner(k).scan();
        EXPECT_EQ(t.kind, tok::Action);
    }
    for (const char* w : {"e", "x", "adds", "sets", "bookmark", "??", "helphelp", "his", "hist", "ups", "u", "ide",
                          "identities", "subscriptionsx", "unsub"}) {
        SCOPED_TRACE(w);
        EXPECT_EQ(NewScanner(w).scan().kind, tok::Word);
    }
}

// A line and the four fields of its command. Fields a shape does not use are compared too and must
// be empty, so a row also shows that nothing leaks into them.
struct ParseCase {
    const char* name;
    std::string input;
    // Follows from the shape of the line. After a keyword, one value gives DO and several give
    // DOAS; a number first gives DOLINK, or DOLINKAS once a value follows it. Without a keyword, a
    // number is GOLINK and a word GOURL.
    Comtype type;
    std::string action;
    std::string target;
    std::vector<std::string> value;
};

TEST(CmdParser, Shapes) {
    // Values are tokens, not blank-separated words: "s theme 2nd" has three, because the scanner
    // splits "2nd" into "2" and "nd". An illegal character is accepted as a later value, as in
    // "set homeurl \x01", but refused as the first one, which the error table shows.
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
        {"keywords among the values keep their case", "a 3 my home page", DOLINKAS, "A", "3",
         {"my", "home", "page"}},
        {"keyword after the current page", "a . Dimension home", DOAS, "A", "", {".", "Dimension", "home"}},
        {"a keyword as the first value is a word", "search Help", DO, "SEARCH", "", {"Help"}},
        {"the same keyword twice", "add add", DO, "ADD", "", {"add"}},
        {"set among the values", "s Set hOme", DOAS, "S", "", {"Set", "hOme"}},
        {"Cyrillic search", "search \u041f\u0440\u0438\u0432\u0435\u0442", DO, "SEARCH", "",
         {"\u041f\u0440\u0438\u0432\u0435\u0442"}},
        {"mixed scripts and a number", "a . Zametki \u043a\u0443\u0440\u0441 2020", DOAS, "A", "",
         {".", "Zametki", "\u043a\u0443\u0440\u0441", "2020"}},
        {"title beginning with a Cyrillic letter",
         "a . \u041f\u0440\u043e\u0433\u0440\u0430\u043c\u043c\u0430 \u043a\u0443\u0440\u0441\u0430",
         DOAS, "A", "", {".", "\u041f\u0440\u043e\u0433\u0440\u0430\u043c\u043c\u0430",
                        "\u043a\u0443\u0440\u0441\u0430"}},
        {"address in another script", "caf\u00e9", GOURL, "", "caf\u00e9", {}},
        {"ideographic space separates values", "search \u6771\u4eac\u3000\u5927\u962a", DOAS,
         "SEARCH", "", {"\u6771\u4eac", "\u5927\u962a"}},
        {"value splits into number and word", "s theme 2nd", DOAS, "S", "", {"theme", "2", "nd"}},
        {"illegal character among values", "set homeurl \x01", DOAS, "SET", "",
         {"homeurl", "\x01"}},
        {"NUL ends the command", "help\0garbage"s, SIMPLE, "HELP", "", {}},
        {"NUL after a number ends the command", "12\0ab"s, GOLINK, "", "12", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = NewParser(c.input).Parse();
        // Stops the test on a failed parse, as the lines below read the command through got.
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
        {"caf\u202e", "Found \"\\u202e\", expected EOF"},
        {"gopher://h help", "Found \"HELP\", expected EOF"},
        {"set \u009b", "Found \"\\u009b\" (5), expected value"},
        {"search \xff", "Found \"\uFFFD\" (5), expected value"},
        {"q \r", "Found \"\\r\" (5), expected value"},
        {"\u202ex", "Found \"\\u202e\", expected action, url, or link number"},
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

// Ten thousand values make a line of 58,896 bytes, so the parser has to cope with many values in
// one command without losing or reordering the last.
TEST(CmdParser, LongLineOfManyValues) {
    std::string line = "search";
    for (int i = 0; i < 10000; ++i) line += " w" + std::to_string(i);
    auto got = NewParser(line).Parse();
    ASSERT_TRUE(got.ok()) << got.errorText();
    EXPECT_EQ(got->Type, DOAS);
    // Must hold before back() is called, which is undefined on an empty vector.
    ASSERT_EQ(got->Value.size(), 10000u);
    EXPECT_EQ(got->Value.back(), "w9999");
}

// Every byte value in every position of a short line: the parser must come
// back with a command or one of its three messages, never hang or crash.
TEST(CmdParser, AnyBytesTerminate) {
    // The seeds cover an empty line, a keyword, a number, a keyword with a word, and a keyword
    // with a number and a word. They offer 1, 2, 3, 6 and 6 places to insert at, 18 in all, which
    // makes 4608 lines with 256 bytes each.
    const std::string seeds[] = {"", "a", "12", "set x", "w 3 y"};
    for (const std::string& seed : seeds) {
        // The bound includes size(), so the byte is also appended after the last character, and
        // the empty seed still gets one round.
        for (std::size_t at = 0; at <= seed.size(); ++at) {
            // An int, because a char could not count up to 256 and the loop would not end.
            for (int b = 0; b < 256; ++b) {
                std::string line = seed;
                line.insert(at, 1, static_cast<char>(b));
                auto got = NewParser(line).Parse();
                if (!got.ok()) {
                    const std::string& e = got.errorText();
                    // What was found differs with the byte, so just the tail of the message is
                    // compared.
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
