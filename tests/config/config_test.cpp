/*
 * Checks the configuration reader, from single tokens up to the finished lists of settings,
 * bookmarks and certificates. Tables of small files give the exact lists or the exact error with
 * its row, and a text in the writer's layout must read back to the values it was made from.
 * Further tests compare two ways of reading the same text: whole lines at once against token by
 * token, on random mixtures of pieces. The rest cover how long the parsed texts stay valid, the
 * scanner's own test for white space, and arbitrary bytes in a small file.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/lexer.h"
#include "config/parser.h"
#include "util/text.h"

namespace config {
namespace {

using namespace std::string_literals;

// Used both to build the text and as the expected result, so the two cannot drift apart. The
// comparison is by order as well as content, and the entries with empty values must come back as
// entries, not vanish.
const std::vector<KeyValue> kSettings = {
    {"configlocation", "/home/u/.config"},
    {"defaultscheme", "gopher"},
    {"homeurl", "gopher://example.org:70/1/user-guide.map"},
    {"savelocation", "/home/u"},
    {"searchengine", "gopher://example.org:70/7/v2/vs"},
    {"showimages", "true"},
    {"telnetcommand", "telnet"},
    {"theme", "normal"},
    {"tlscertificate", ""},
    {"tlskey", ""},
    {"webmode", "none"},
};

// Text laid out the way the configuration writer lays it out.
std::string writerText() {
    // The text opens with an empty line, so the reader has to accept a newline before the first
    // section.
    std::string text = "\n[SETTINGS]\n";
    for (const auto& kv : kSettings) text.append(kv.Key).append("=").append(kv.Value).append("\n");
    text += "[BOOKMARKS]\n";
    text += "Home page=gopher://example.org:70/1/\n";
    // The title holds a real tab, which must stay because only the ends of a key are trimmed. The
    // %09 in the address is plain text to the reader and is not decoded.
    text += "Search\tit=gopher://example.org:70/7/v2/vs%09cats\n";
    text += "[CERTS]\n";
    text += "example.org=3a7f09c1d2e4b5a6978812bc34de56f0a1b2c3d4\n";
    return text;
}

TEST(ConfigParser, WriterOutputRoundTrips) {
    // Kept in a named string, so the text is still there when the lists of views are compared
    // below.
    const std::string text = writerText();
    auto got = NewParser(text).Parse();
    ASSERT_TRUE(got.ok()) << got.errorText();
    EXPECT_EQ(got->Settings, kSettings);
    EXPECT_EQ(got->Bookmarks.Titles, (std::vector<std::string_view>{"Home page", "Search\tit"}));
    EXPECT_EQ(got->Bookmarks.Links, (std::vector<std::string_view>{
                                        "gopher://example.org:70/1/",
                                        "gopher://example.org:70/7/v2/vs%09cats"}));
    EXPECT_EQ(got->Certs, (std::vector<KeyValue>{
                              {"example.org", "3a7f09c1d2e4b5a6978812bc34de56f0a1b2c3d4"}}));
}

struct OkCase {
    const char* name;
    std::string input;
    std::vector<KeyValue> settings;
    // Views of string literals, which last for the whole run, so the table owns nothing for them.
    // There is no field for certificates, as no row has such a section.
    std::vector<std::string_view> titles;
    std::vector<std::string_view> links;
};

// Much of what is accepted is dropped without an error: lines before the first section, lines
// under an unknown one, and a value with no key before it. The row "[=]" shows one such path: the
// first character after the brace is not checked, so a section named "=" opens, and since it is
// unknown its a=b is dropped while c=d under [SETTINGS] is kept. A key ends at the first equals
// sign, so "a=b=c" gives title "a" and address "b=c".
TEST(ConfigParser, Accepted) {
    const std::vector<OkCase> cases = {
        {"empty file", "", {}, {}, {}},
        {"blank lines and blank-only lines", "\n  \n\t \n[settings]\n\n", {}, {}, {}},
        {"blanks after the section line", "[SETTINGS]  \t\na=b\n", {{"a", "b"}}, {}, {}},
        {"key line indented by a tab", "[SETTINGS]\n\ttheme=color\n", {{"theme", "color"}}, {}, {}},
        {"key and value trimmed", "[SETTINGS]\n  a b \t= \u2003 c d \u00a0\n", {{"a b", "c d"}}, {}, {}},
        {"empty value", "[SETTINGS]\ntlskey=\n", {{"tlskey", ""}}, {}, {}},
        {"keys keep case, duplicates kept in order", "[SETTINGS]\nTheme=A\ntheme=b\nTheme=c\n",
         {{"Theme", "A"}, {"theme", "b"}, {"Theme", "c"}}, {}, {}},
        {"title cut at the first equals", "[BOOKMARKS]\na=b=c\n", {}, {"a"}, {"b=c"}},
        {"lower-case section name matches", "[bookmarks]\nt=u\n", {}, {"t"}, {"u"}},
        {"unknown section dropped", "[OTHER]\nx=y\n[SETTINGS]\na=b\n", {{"a", "b"}}, {}, {}},
        {"lines before any section dropped", "x=y\n[SETTINGS]\na=b\n", {{"a", "b"}}, {}, {}},
        {"line beginning with equals dropped", "[SETTINGS]\n=orphan\na=b\n", {{"a", "b"}}, {}, {}},
        {"non-ASCII inside key and value", "[BOOKMARKS]\ncaf\u00e9 \u2603=gemini://h/\u00e9\n", {},
         {"caf\u00e9 \u2603"}, {"gemini://h/\u00e9"}},
        {"invalid byte inside a value becomes U+FFFD", "[SETTINGS]\na=x\xff" "y\n", {{"a", "x\uFFFDy"}},
         {}, {}},
        {"invalid bytes in a title and its address, after valid ones",
         "[BOOKMARKS]\nk\u00e9\xff\u00e9 =v\xc3\n", {}, {"k\u00e9\uFFFD\u00e9"}, {"v\uFFFD"}},
        {"carriage return kept inside, trimmed at the end", "[SETTINGS]\na=b\rc\r\n",
         {{"a", "b\rc"}}, {}, {}},
        {"NUL ends the file", "[SETTINGS]\na=b\n\0c=d\n"s, {{"a", "b"}}, {}, {}},
        {"keys beginning in any script",
         "[BOOKMARKS]\n\u041f\u0440\u043e\u0433\u0440\u0430\u043c\u043c\u0430 "
         "\u043a\u0443\u0440\u0441\u0430=gopher://h/1/\n\t\u6771\u4eac = x\n"
         "\u0301mark=y\n\U0001f44d=z\n",
         {},
         {"\u041f\u0440\u043e\u0433\u0440\u0430\u043c\u043c\u0430 \u043a\u0443\u0440\u0441\u0430",
          "\u6771\u4eac", "\u0301mark", "\U0001f44d"},
         {"gopher://h/1/", "x", "y", "z"}},
        {"such keys under another section are dropped", "[OTHER]\n\u00e9t\u00e9=x\n[SETTINGS]\na=b\n",
         {{"a", "b"}}, {}, {}},
        {"first character after brace taken as is", "[=]\na=b\n[SETTINGS]\nc=d\n", {{"c", "d"}}, {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = NewParser(c.input).Parse();
        // Stops the test before the lists of a failed parse are touched.
        ASSERT_TRUE(got.ok()) << got.errorText();
        EXPECT_EQ(got->Settings, c.settings);
        EXPECT_EQ(got->Bookmarks.Titles, c.titles);
        EXPECT_EQ(got->Bookmarks.Links, c.links);
        EXPECT_TRUE(got->Certs.empty());
    }
}

// A Config from ParseText owns what its views show: they stay good when it
// is moved and when the text it was read from is gone.
TEST(ConfigParser, TextsOutliveTheInputAndMoves) {
    // Declared outside the block, so that it outlives the input text, the parse result and the
    // Config it is moved from.
    Config kept;
    {
        // The texts differ in kind on purpose. The title cannot be a plain slice of the input,
        // because its byte 0xFF becomes the three bytes of U+FFFD; the address is long and the
        // setting very short, so storage that moves short strings differently from long ones would
        // show.
        std::string text = "[SETTINGS]\nshort=v\n[BOOKMARKS]\nt\xff=" + std::string(100, 'x') + "\n";
        auto got = ParseText(text);
        ASSERT_TRUE(got.ok()) << got.errorText();
        // The first move constructs and the next one assigns, so both operations are covered.
        Config moved = std::move(*got);
        kept = std::move(moved);
        // Overwrites the input at its full length before it is freed. A view still pointing into
        // it would then read '#' characters instead of passing by luck on old bytes.
        text.assign(text.size(), '#');
    }
    EXPECT_EQ(kept.Settings, (std::vector<KeyValue>{{"short", "v"}}));
    EXPECT_EQ(kept.Bookmarks.Titles, (std::vector<std::string_view>{"t\uFFFD"}));
    const std::string link(100, 'x');
    EXPECT_EQ(kept.Bookmarks.Links, (std::vector<std::string_view>{link}));
}

// Rows count from 1 and go up with each newline, blank lines included: in
// "[SETTINGS]\n\n\n\na=]\n" four newlines come before the bad value, hence row 5. A value must be
// closed by a newline, so "a=b" at the end of the text is an error, and a NUL in that place counts
// as the end too. Braces are refused in keys and in values, with a different message for each.
TEST(ConfigParser, Errors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[SETTINGS]\na=b", "Expected NEWLINE, got \"Reached end of feed\" on row 2"},
        {"[SETTINGS]\na=b\0"s, "Expected NEWLINE, got \"Reached end of feed\" on row 2"},
        {"[SETTINGS]\n\n\n\na=]\n", "Got non-value expected VALUE on row 5"},
        {"[SETTINGS]\na=b[c\n", "Got non-value expected VALUE on row 2"},
        {"[SETTINGS]\n\na[b=c\n", "Error on row 3: Illegal brace character in key"},
        {"[SETTINGS]\na]=c\n", "Error on row 2: Illegal brace character in key"},
        {"\n=a]b\n", "Error on row 2: Illegal brace character in key"},
        {"[SETTINGS]\n\u00a0x=y\n", "Error on row 2: Error on character '\u00a0'"},
        {"[SETTINGS]\n\u3000x=y\n", "Error on row 2: Error on character '\u3000'"},
        {"\n\n\u202ex=y\n", "Error on row 3: Error on character '\\u202e'"},
        {"\u0085x=y\n", "Error on row 1: Error on character '\\u0085'"},
        {"\ue000x=y\n", "Error on row 1: Error on character '\\ue000'"},
        {"\uFFFDx=y\n", "Error on row 1: Error on character '\uFFFD'"},
        {"[BOOKMARKS]\n\u041f[=x\n", "Error on row 2: Illegal brace character in key"},
        {"[BOOKMARKS]\n\u041f\n", "Error on row 2: No value assigned to key"},
        {"[SETTINGS]\n\r\n", "Error on row 2: Error on character '\\r'"},
        {"\x01", "Error on row 1: Error on character '\\x01'"},
        {"\x7f", "Error on row 1: Error on character '\\x7f'"},
        {"\xff", "Error on row 1: Error on character '\uFFFD'"},
        {"]x=y\n", "Error on row 1: Error on character ']'"},
        {"[SETTINGS\na=b\n", "Error on row 1: No closing brace for section before newline"},
        {"[SET=TINGS]\n", "Error on row 1: Illegal character"},
        {"\n\n[SET[TINGS]\n",
         "Error on row 3: Second left brace encountered before closing right brace in section"},
        {"[SETTINGS", "Error on row 1: Reached end of feed without closing section"},
        {"[", "Error on row 1: Reached end of feed without closing section"},
        {"[SETTINGS]\nkey only\n", "Error on row 2: No value assigned to key"},
        {"[SETTINGS]\nkey only", "Error on row 2: Reached end of feed without assigning value to key"},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(input);
        auto got = NewParser(input).Parse();
        // The message is only asked for once the parse is known to have failed.
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.errorText(), want);
    }
}

TEST(ConfigScanner, TokenTexts) {
    // The section token comes without its braces and the key keeps its trailing blank, "k ", so
    // trimming is left to a later step. The equals sign makes no token of its own. Newline and end
    // carry fixed texts instead of input, and the end's text is the one quoted in the parser's
    // "Expected NEWLINE" message. The end is listed twice because scanning past it must keep
    // returning it.
    scanner s("[A] k =v\n=w");
    const std::vector<std::pair<TokenType, std::string>> want = {
        {TOK_SECTION, "A"}, {TOK_KEY, "k "},        {TOK_VALUE, "v"},
        {TOK_NEWLINE, "New line"}, {TOK_VALUE, "w"}, {TOK_EOF, "Reached end of feed"},
        {TOK_EOF, "Reached end of feed"},
    };
    for (const auto& [kind, val] : want) {
        Token t = s.scan();
        EXPECT_EQ(t.kind, kind);
        EXPECT_EQ(t.val, val);
    }
}

// Ordinary lines are taken whole in one step; files made of the characters
// that matter to the scanner must read exactly as they do token by token:
// the same lists, or the same error.
TEST(ConfigParser, WholeLinesReadAsTokensDo) {
    // Single characters break lines in odd places, while ready-made lines and section headers make
    // sure that ordinary lines occur as well. The newline is listed twice to be drawn twice as
    // often. The NUL is built by count, since a "\0" literal would give an empty string.
    const std::vector<std::string> pieces = {
        "a", "key", "Z9", " ", "\t", "=", "[", "]", "\n", "\n", "\r", "\x01", "\x7f",
        "\xff", "\xc3", "\u00e9", "\u2003", "\u00a0", std::string(1, '\0'), "[SETTINGS]\n",
        "[BOOKMARKS]\n", "[CERTS]\n", "k=v\n", " t = u \n", "x=y", "\u041f", "\u043a\u0443\u0440\u0441",
        "\u6771", "\u0301", "\u3000", "\u202e", "\u0085", "\ue000", "\uFFFD", "\U0001f44d",
        "\u041f\u0440\u0438\u0432\u0435\u0442=\u043c\u0438\u0440\n",
        // Byte sequences that look like UTF-8 but are not: overlong, a
        // surrogate, beyond U+10FFFF, cut short, a lone continuation byte.
        "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x80\x80\x80", "\xe6\x9d", "\x80"};
    // The seed is fixed, so a failing round fails again on the next run. The numbers are reduced
    // with % and not through a standard distribution, whose results may differ between libraries.
    std::mt19937 rng(20261221);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Between 0 and 23 pieces, so the empty file is drawn too.
        const int count = static_cast<int>(rng() % 24);
        for (int i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
        SCOPED_TRACE(testing::PrintToString(text));
        auto fast = NewParser(text).Parse();
        // The second argument turns off the reading of whole lines, which makes this result the
        // reference for the one above.
        auto slow = Parser(text, false).Parse();
        // Asserted, because from here on the state of one result stands for both.
        ASSERT_EQ(fast.ok(), slow.ok());
        if (!fast.ok()) {
            EXPECT_EQ(fast.errorText(), slow.errorText());
            continue;
        }
        EXPECT_EQ(fast->Settings, slow->Settings);
        EXPECT_EQ(fast->Certs, slow->Certs);
        EXPECT_EQ(fast->Bookmarks.Titles, slow->Bookmarks.Titles);
        EXPECT_EQ(fast->Bookmarks.Links, slow->Bookmarks.Links);
    }
}

// The scanner tells most letters from white space without util::TrimSpace;
// the two must agree on every character.
TEST(ConfigScanner, WideSpaceAgreesWithTrimSpace) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters and have no valid UTF-8 form to hand to TrimSpace.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // A white space character trims to nothing, while another is left as it was. Below 0x80
        // the expected answer is false even for a blank, as wideSpace speaks only for characters
        // beyond ASCII.
        const bool space = c >= 0x80 && util::TrimSpace(util::EncodeUtf8(c)).empty();
        // Stops at the first disagreement; otherwise one mistake over a range could print
        // thousands of failures.
        ASSERT_EQ(wideSpace(c), space) << std::hex << static_cast<unsigned>(c);
    }
}

// Every byte value in every position of a small file: the parser must come
// back with a result or an error, never hang or crash.
TEST(ConfigParser, AnyBytesTerminate) {
    // Eight bytes with a section, a key, a value and both newlines, so the nine insert positions
    // reach each part of the grammar, with 256 files for each.
    const std::string seed = "[S]\na=b\n";
    for (std::size_t at = 0; at <= seed.size(); ++at) {
        for (int b = 0; b < 256; ++b) {
            std::string text = seed;
            text.insert(at, 1, static_cast<char>(b));
            auto got = NewParser(text).Parse();
            if (!got.ok()) {
                // Either outcome is fine here, but an error has to say something.
                EXPECT_FALSE(got.errorText().empty());
            }
            // The inserted byte sits at index at and is therefore not part of the cut, which runs
            // from the empty text at 0 to the whole seed at 8.
            std::string cut = text.substr(0, at);  // also every prefix
            (void)NewParser(cut).Parse();
        }
    }
}

}  // namespace
}  // namespace config
