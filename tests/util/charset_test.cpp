#include "util/charset.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <gtest/gtest.h>

// Every call into iconv, counted: the test is linked with --wrap=iconv.
namespace {
std::atomic<std::size_t> iconvCalls{0};
}  // namespace

extern "C" std::size_t __real_iconv(iconv_t, char**, std::size_t*, char**, std::size_t*);
extern "C" std::size_t __wrap_iconv(iconv_t cd, char** in, std::size_t* inLeft, char** out,
                                    std::size_t* outLeft) {
    ++iconvCalls;
    return __real_iconv(cd, in, inLeft, out, outLeft);
}

namespace {

// The conversion as it is defined, one step at a time: iconv from where it
// stopped, and for each byte it refuses one 0xFF and on from the next.
std::string byteByByte(std::string_view text, const char* charset) {
    iconv_t cd = iconv_open("UTF-8", charset);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
    std::string out;
    std::string copy(text);
    char* in = copy.data();
    std::size_t inLeft = copy.size();
    char buf[4096];
    while (inLeft > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        std::size_t rc = __real_iconv(cd, &in, &inLeft, &dst, &room);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        out.push_back('\xff');
        ++in;
        --inLeft;
    }
    char* dst = buf;
    std::size_t room = sizeof buf;
    __real_iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    iconv_close(cd);
    return out;
}

// Text in `charset`, for pieces of valid input.
std::string encoded(std::string_view utf8, const char* charset) {
    iconv_t cd = iconv_open((std::string(charset) + "//TRANSLIT").c_str(), "UTF-8");
    std::string copy(utf8);
    char* in = copy.data();
    std::size_t inLeft = copy.size();
    std::string out(copy.size() * 8 + 16, '\0');
    char* dst = out.data();
    std::size_t room = out.size();
    while (inLeft > 0 && __real_iconv(cd, &in, &inLeft, &dst, &room) == static_cast<std::size_t>(-1) &&
           errno == EILSEQ) {
        ++in;
        --inLeft;
    }
    __real_iconv(cd, nullptr, nullptr, &dst, &room);
    iconv_close(cd);
    out.resize(out.size() - room);
    return out;
}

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
        // A byte the charset has no character for, and a sequence cut short:
        // each byte stays invalid, as in a body sent in UTF-8.
        {"Shift_JIS", "a\x80z", "a\xffz"},
        {"UTF-16LE", std::string("T\0h", 3), "T\xff"},
        {"ANSI_X3.4-1968", "a\xc3\xa9z", "a\xff\xffz"},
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

// The single-byte charsets, the multi-byte ones, those with states (shifts,
// escapes, a letter held back for its marks) and UTF-16 and -32.
constexpr const char* kCharsets[] = {
    "ANSI_X3.4-1968", "ISO-8859-1", "ISO-8859-7", "WINDOWS-1252", "WINDOWS-1255", "WINDOWS-1258",
    "KOI8-R", "CP437", "IBM037", "TCVN", "SHIFT_JIS", "EUC-JP", "GBK", "GB18030", "BIG5",
    "UTF-16LE", "UTF-16", "UTF-32", "UTF-7", "ISO-2022-JP", "ISO-2022-KR", "IBM930", "IBM1390",
};

TEST(Charset, TheSameAsByteByByte) {
    // Valid text cut anywhere, stray bytes, and long runs of one byte or of
    // a short pattern, in random order.
    for (const char* charset : kCharsets) {
        SCOPED_TRACE(charset);
        const std::string valid =
            encoded("Hello, caf\u00e9 \u65e5\u672c\u8a9e \u041f\u0440\u0438\u0432\u0435\u0442 a\u0301 ", charset);
        ASSERT_FALSE(valid.empty());
        std::mt19937 random(20240611);
        for (int round = 0; round < 40; ++round) {
            std::string text;
            for (int token = 0; token < 60; ++token) {
                const unsigned pick = random() % 4;
                if (pick == 0) {
                    text += valid;
                } else if (pick == 1) {
                    text += valid.substr(random() % valid.size(), random() % valid.size());
                } else if (pick == 2) {
                    for (unsigned n = random() % 8 + 1; n > 0; --n) text.push_back(static_cast<char>(random()));
                } else {
                    std::string pattern;
                    for (unsigned n = random() % 3 + 1; n > 0; --n) pattern.push_back(static_cast<char>(random()));
                    for (unsigned n = random() % 200 + 2; n > 0; --n) text += pattern;
                }
            }
            std::string got = text;
            ASSERT_TRUE(util::ConvertToUtf8(got, charset));
            ASSERT_EQ(got, byteByByte(text, charset)) << "round " << round;
        }
    }
}

TEST(Charset, ARunOfRefusedBytesCostsAFewCalls) {
    struct Case {
        const char* name;
        const char* charset;
        std::string text;
    } const cases[] = {
        {"one byte ASCII has no character for", "ANSI_X3.4-1968", "a" + std::string(1 << 20, '\xff') + "b"},
        {"bytes ASCII has no character for, in any order", "ANSI_X3.4-1968", [] {
             std::mt19937 random(7);
             std::string t;
             for (int i = 0; i < (1 << 20); ++i) t.push_back(static_cast<char>(0x80 | random()));
             return t;
         }()},
        {"a first byte that no byte after it completes", "EUC-JP", "a" + std::string(1 << 20, '\x8e') + "b"},
        {"a pattern of first bytes that never complete", "EUC-JP", [] {
             std::string t;
             for (int i = 0; i < (1 << 19); ++i) t += "\x8f\xa1";
             return t;
         }()},
        {"the second state of a stateful page", "IBM930",
         "\x0e\x45\x41" + std::string(1 << 20, '\xff') + "\x45\x41\x0f\xc1"},
        {"UTF-16 cut short", "UTF-16LE", "a" + std::string(1, '\0') + "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = c.text;
        iconvCalls = 0;
        ASSERT_TRUE(util::ConvertToUtf8(got, c.charset));
        // The table of refused bytes is made with a call or two a byte;
        // the run itself takes a handful.
        EXPECT_LT(iconvCalls.load(), 1000u);
        EXPECT_EQ(got, byteByByte(c.text, c.charset));
    }
}

TEST(Charset, TheTextKeepsItsBufferWhenTheResultFits) {
    // ASCII and bytes without a character come out no longer than they went
    // in: no second copy.
    std::string text = std::string(100000, 'a') + std::string(100000, '\x80');
    const char* before = text.data();
    ASSERT_TRUE(util::ConvertToUtf8(text, "ANSI_X3.4-1968"));
    EXPECT_EQ(text.data(), before);
    EXPECT_EQ(text, std::string(100000, 'a') + std::string(100000, '\xff'));

    // A text that grows on the way moves out as soon as it would overtake
    // what is still to be read.
    text = std::string(40000, 'a') + "\xe9" + std::string(40000, 'z') + "\xe9";
    ASSERT_TRUE(util::ConvertToUtf8(text, "ISO-8859-1"));
    EXPECT_EQ(text, std::string(40000, 'a') + "\u00e9" + std::string(40000, 'z') + "\u00e9");

    // A charset iconv does not know leaves the text as it was.
    text = "plain \xff";
    EXPECT_FALSE(util::ConvertToUtf8(text, "no-such-charset"));
    EXPECT_EQ(text, "plain \xff");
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
