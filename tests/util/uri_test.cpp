/*
 * Checks address handling as plain string functions: resolving a reference against a base, finding
 * a scheme, dropping a fragment and percent-encoding. Resolution is driven by a table of
 * references against one base, followed by a few bases and references of other shapes. Its result
 * is optional, and a reference holding a space or a control character yields none.
 */
#include "util/uri.h"

#include <gtest/gtest.h>

namespace {

// RFC 3986 section 5.4, normal and abnormal examples, with the base
// "http://a/b/c/d;p?q" written as a Gemini address.
TEST(ResolveReference, TheExamplesOfTheStandard) {
    const std::string base = "gemini://a/b/c/d;p?q";
    struct Case {
        const char* ref;
        const char* want;
    } const cases[] = {
        {"g:h", "g:h"},
        {"g", "gemini://a/b/c/g"},
        {"./g", "gemini://a/b/c/g"},
        {"g/", "gemini://a/b/c/g/"},
        {"/g", "gemini://a/g"},
        {"//g", "gemini://g"},
        {"?y", "gemini://a/b/c/d;p?y"},
        {"g?y", "gemini://a/b/c/g?y"},
        {"#s", "gemini://a/b/c/d;p?q#s"},
        {"g#s", "gemini://a/b/c/g#s"},
        {"g?y#s", "gemini://a/b/c/g?y#s"},
        {";x", "gemini://a/b/c/;x"},
        {"g;x", "gemini://a/b/c/g;x"},
        {"g;x?y#s", "gemini://a/b/c/g;x?y#s"},
        {"", "gemini://a/b/c/d;p?q"},
        {".", "gemini://a/b/c/"},
        {"./", "gemini://a/b/c/"},
        {"..", "gemini://a/b/"},
        {"../", "gemini://a/b/"},
        {"../g", "gemini://a/b/g"},
        {"../..", "gemini://a/"},
        {"../../", "gemini://a/"},
        {"../../g", "gemini://a/g"},
        // Abnormal examples.
        {"../../../g", "gemini://a/g"},
        {"../../../../g", "gemini://a/g"},
        {"/./g", "gemini://a/g"},
        {"/../g", "gemini://a/g"},
        {"g.", "gemini://a/b/c/g."},
        {".g", "gemini://a/b/c/.g"},
        {"g..", "gemini://a/b/c/g.."},
        {"..g", "gemini://a/b/c/..g"},
        {"./../g", "gemini://a/b/g"},
        {"./g/.", "gemini://a/b/c/g/"},
        {"g/./h", "gemini://a/b/c/g/h"},
        {"g/../h", "gemini://a/b/c/h"},
        {"g;x=1/./y", "gemini://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "gemini://a/b/c/y"},
        {"g?y/./x", "gemini://a/b/c/g?y/./x"},
        {"g?y/../x", "gemini://a/b/c/g?y/../x"},
        {"g#s/./x", "gemini://a/b/c/g#s/./x"},
        {"g#s/../x", "gemini://a/b/c/g#s/../x"},
        {"gemini:g", "gemini:g"},  // strict: a scheme makes it absolute
        // Beyond the standard's table: other schemes and a host with a port.
        {"mailto:x@y", "mailto:x@y"},
        {"gopher://h:70/1/", "gopher://h:70/1/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        auto got = util::ResolveReference(base, c.ref);
        // Ends the test before the dereference below if there is no result; the empty reference is
        // no such case, since it resolves to the base itself.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
    }
    // Three steps up from /posts/2023/08/ land exactly on the root, and the port stays with the
    // host.
    EXPECT_EQ(*util::ResolveReference("gemini://h:1965/posts/2023/08/x.gmi", "../../../index.gmi"),
              "gemini://h:1965/index.gmi");
    // The base has no path at all, so the slash between host and "b" has to be supplied.
    EXPECT_EQ(*util::ResolveReference("gemini://h:1965", "b"), "gemini://h:1965/b");
    for (const char* bad : {"a b", "a\tb", "x\x1b[2J", "\x7f"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(util::ResolveReference(base, bad));
    }
}

TEST(Uri, SchemesFragmentsAndEncoding) {
    // The scheme comes back in lower case, however it was written.
    EXPECT_EQ(util::SchemeOf("MailTo:x@y"), "mailto");
    EXPECT_EQ(util::SchemeOf("news:x"), "news");
    // A scheme must begin with a letter, so the digit before the colon gives an empty result.
    EXPECT_EQ(util::SchemeOf("1:2"), "");
    // The slash comes before the colon, which makes the colon part of a path.
    EXPECT_EQ(util::SchemeOf("/a:b"), "");
    EXPECT_EQ(util::WithoutFragment("gemini://h/p?q#s"), "gemini://h/p?q");
    EXPECT_EQ(util::WithoutFragment("gemini://h/p"), "gemini://h/p");
    // Encoding goes by bytes: "é" is C3 A9 in UTF-8 and becomes %C3%A9. Slash and question mark
    // are encoded too, so the result fits inside a single component and must not be applied to a
    // whole address.
    EXPECT_EQ(util::PercentEncode("hello world & 100% #1 é/x?"),
              "hello%20world%20%26%20100%25%20%231%20%C3%A9%2Fx%3F");
    EXPECT_EQ(util::PercentEncode("a-b.c_d~e"), "a-b.c_d~e");
    // Values below 16 keep their leading zero, giving two upper-case hex digits: tab is 9 and
    // becomes %09.
    EXPECT_EQ(util::PercentEncode("\t\r\n"), "%09%0D%0A");
}

}  // namespace
