#include "util/charset.h"

#include <gtest/gtest.h>

namespace {

TEST(Charset, ToUtf8FromWhatIconvKnows) {
    struct Case {
        const char* charset;
        std::string in;
        std::string want;
    } const cases[] = {
        {"ISO-8859-1", "caf\xe9", "café"},
        {"iso-8859-15", "\xa4uro", "€uro"},
        {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
        {"Windows-1252", "\x93quote\x94", "“quote”"},
        {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
        {"CP437", "\x82\xb3", "é│"},
        {"IBM037", "\xc8\x85\x93\x93\x96", "Hello"},
        {"UTF-16", std::string("\xff\xfeT\0h\0\xe9\0", 8), "Thé"},
        {"UTF-16LE", std::string("T\0h\0\xe9\0", 6), "Thé"},
        {"utf-16be", std::string("\0T\0h\0\xe9", 6), "Thé"},
        {"UTF-32", std::string("\xff\xfe\0\0T\0\0\0\x1e\xd1\x01\0", 12), "T𝄞"},
        {"Shift_JIS", "\x93\xfa\x96\x7b\x8c\xea", "日本語"},
        {"EUC-JP", "\xc6\xfc\xcb\xdc\xb8\xec", "日本語"},
        {"GBK", "\xd6\xd0\xce\xc4", "中文"},
        {"Big5", "\xa4\xa4\xa4\xe5", "中文"},
        // A byte the charset has no character for, and a sequence cut short.
        {"Shift_JIS", "a\x80z", "a\xef\xbf\xbdz"},
        {"UTF-16LE", std::string("T\0h", 3), "T\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        auto got = util::ToUtf8(c.in, c.charset);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
    }
    EXPECT_FALSE(util::ToUtf8("x", "no-such-charset"));
    // A large text goes through in pieces.
    std::string big(100000, '\xe9');
    auto got = util::ToUtf8(big, "latin1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 200000u);
}

TEST(Charset, TheParameterOfAMediaType) {
    struct Case {
        const char* meta;
        const char* want;
    } const cases[] = {
        {"text/gemini", ""},
        {"text/gemini; charset=ISO-8859-1", "ISO-8859-1"},
        {"text/plain;CHARSET=\"koi8-r\"", "koi8-r"},
        {"text/plain; lang=ru; Charset = 'utf-16' ", "utf-16"},
        {"text/plain; lang=ru", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(util::CharsetOf(c.meta), c.want) << c.meta;
    EXPECT_TRUE(util::IsUtf8Charset("UTF-8"));
    EXPECT_TRUE(util::IsUtf8Charset("utf8"));
    EXPECT_TRUE(util::IsUtf8Charset("US-ASCII"));
    EXPECT_FALSE(util::IsUtf8Charset("latin1"));
}

}  // namespace
