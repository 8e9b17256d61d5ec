/*
 * Checks the path of a web page from the fetch through a text browser to a text and its list of
 * links. The steps are first tested alone with tables: the browser's command line, the feeding of
 * a child process, the preparation of its input and the splitting of its output. The WebTest suite
 * then runs the whole path, and the plain fetches, against one loopback server that its tests
 * share. That suite changes the environment of the process before its first test, because the
 * browsers it starts inherit it.
 */
#include "http/http_render.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/closed_port.h"
#include "support/env.h"
#include "support/http_server.h"

#include "util/net.h"
#include "util/process.h"

extern char** environ;

namespace {

using testsupport::ScopedEnv;
using testsupport::HttpServer;
using testsupport::TempDir;

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A loopback address that refuses connections while the test runs.
std::string closedUrl() {
    // Made on the first call and kept until the process ends, so the tests that call this share
    // one address and the port object outlives each request.
    static const testsupport::ClosedPort closed;
    return "http://127.0.0.1:" + closed.port() + "/";
}

// The text browsers keep files under HOME, and a proxy from the environment
// must not stand between the tests and the loopback server.
class WebTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. HOME and the proxy variables are not put back
    // afterwards, so tests that run later in the same process see the changed environment.
    static void SetUpTestSuite() {
        home_ = new TempDir;
        setenv("HOME", home_->path().c_str(), 1);
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        server_ = new HttpServer;
    }
    static void TearDownTestSuite() {
        delete server_;
        delete home_;
    }
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to use a
    // server that is not running.
    void SetUp() override { ASSERT_TRUE(server_->ok()) << "the loopback HTTP server did not start"; }

    // The path has to bring its own leading slash and query; nothing is escaped or added here.
    static std::string at(const std::string& path) { return server_->base() + path; }

    // Static because SetUpTestSuite is static and the objects have to last from one test to the
    // next, while googletest makes a new WebTest for each test.
    static TempDir* home_;
    static HttpServer* server_;
};

TempDir* WebTest::home_ = nullptr;
HttpServer* WebTest::server_ = nullptr;

TEST(RenderArgv, ProgramsOptionsWidthAndCharset) {
    struct Case {
        const char* mode;
        int width;
        const char* charset;
        Strings want;
    };
    // The width is capped at 80, so 119 becomes 80 while 59 stays 59. An empty charset adds
    // nothing; otherwise lynx takes it in one argument, w3m in two, and elinks in two with the
    // name quoted inside a directive.
    const Case cases[] = {
        {"lynx", 119, "", {"lynx", "-dump", "-stdin", "-width", "80"}},
        {"lynx", 59, "", {"lynx", "-dump", "-stdin", "-width", "59"}},
        {"lynx", 80, "KOI8-R", {"lynx", "-dump", "-stdin", "-width", "80", "-assume_charset=KOI8-R"}},
        {"w3m", 100, "", {"w3m", "-o", "display_link_number=1", "-dump", "-T", "text/html", "-cols", "80"}},
        {"w3m", 70, "iso-8859-1",
         {"w3m", "-o", "display_link_number=1", "-dump", "-T", "text/html", "-cols", "70", "-I",
          "iso-8859-1"}},
        {"elinks", 40, "", {"elinks", "-dump", "-dump-width", "40"}},
        {"elinks", 40, "x-mac_roman.1:2",
         {"elinks", "-dump", "-dump-width", "40", "-eval",
          "set document.codepage.assume = \"x-mac_roman.1:2\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.width) + " " + c.charset);
        auto argv = http::renderArgv(c.mode, c.width, c.charset);
        ASSERT_TRUE(argv.ok()) << argv.errorText();
        EXPECT_EQ(*argv, c.want);
    }
}

TEST(RenderArgv, ServerCharsetsThatAreNoPlainNameAreLeftOut) {
    // Each could end the elinks directive and start one of its own, or
    // turn into another option.
    for (const char* charset : {"utf-8\" set document.dump.references = 0 \"", "utf-8 x", "a\nb",
                                "a;b", "-", "utf-8'", "\xd0\x9a", "a=b"}) {
        SCOPED_TRACE(charset);
        for (const char* mode : {"lynx", "w3m", "elinks"}) {
            // The command line without a charset is the yardstick: a refused name must give
            // exactly the same arguments.
            auto plain = http::renderArgv(mode, 80, "");
            auto argv = http::renderArgv(mode, 80, charset);
            ASSERT_TRUE(argv.ok());
            // "-" alone is a plain name; what matters is that it stays one argument.
            if (std::string_view(charset) == "-") {
                // lynx joins option and charset in one argument, so its list grows by 1; w3m and
                // elinks pass the option and its value apart and grow by 2.
                EXPECT_EQ(argv->size(), plain->size() + (std::string_view(mode) == "lynx" ? 1 : 2));
                continue;
            }
            EXPECT_EQ(*argv, *plain);
        }
    }
}

TEST(RenderArgv, RefusesUnknownModesAndAddressesOutsideTheWeb) {
    // Mode names match exactly: another case or a trailing space is refused, and so is the empty
    // name.
    for (const char* mode : {"none", "gui", "LYNX", "", "lynx "}) {
        SCOPED_TRACE(mode);
        auto page = http::Visit(mode, "http://127.0.0.1:1/", 80);
        ASSERT_FALSE(page.ok());
        // The text is that of the mode check and not of a failed connection, so the mode has to be
        // judged before the address is fetched.
        EXPECT_EQ(page.errorText(), "Invalid webmode setting");
    }
    // The address never reaches the text browser's command line; libcurl
    // refuses what is not an http or https address.
    for (const char* address : {"-cfg=/tmp/x", "file:///etc/passwd", "/etc/passwd"}) {
        SCOPED_TRACE(address);
        auto page = http::Visit("lynx", address, 80);
        EXPECT_FALSE(page.ok());
    }
}

// The text browsers read the page on standard input while they write.
TEST(RunFeed, InputAndOutputBothLargerThanAPipe) {
    std::string input;
    // 4u << 20 is 4 MiB, far more than a pipe holds. A feed that wrote everything before it read
    // would hang: cat would block on its full output and stop reading its input. The numbered
    // lines make lost or reordered pieces show up in the comparison.
    for (int i = 0; input.size() < (4u << 20); ++i) input += "line " + std::to_string(i) + "\n";
    auto echoed = util::RunFeed({"cat"}, input);
    ASSERT_TRUE(echoed.ok()) << echoed.errorText();
    EXPECT_TRUE(echoed->exit.success());
    EXPECT_EQ(echoed->out, input);
    // A program that reads nothing and ends is no error of the feed, and the
    // broken pipe does not end this process.
    auto ignored = util::RunFeed({"sh", "-c", "echo done; exit 4"}, input);
    ASSERT_TRUE(ignored.ok()) << ignored.errorText();
    EXPECT_EQ(ignored->out, "done\n");
    // The exit status belongs to the program's result: the call itself is ok although the program
    // failed, and the output written before the exit is kept.
    EXPECT_EQ(ignored->exit.describe(), "exit status 4");
}

TEST(BrowserInput, BaseAndType) {
    // The ampersand and the quotes are there to be escaped; left raw, the first quote would end
    // the href attribute early.
    const std::string final = "http://h.example:80/d/p.html?a=1&b=\"2\"";
    const std::string base = "<base href=\"http://h.example:80/d/p.html?a=1&amp;b=&quot;2&quot;\">";
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        std::string want;
    };
    // In the second case the href is unescaped to ../o/?q=1&r, resolved against /d/p.html to
    // /o/?q=1&r and escaped again. The first base with an href decides, so /z is ignored. The
    // document's own base tags are renamed to x-base with their case kept, which leaves the
    // inserted one alone in force; basefont is another tag and stays as it is.
    const Case cases[] = {
        {"HTML gets the final address as its base", "<p><a href=x>x</a>", "text/html; charset=utf-8",
         base + "<p><a href=x>x</a>"},
        {"a relative base of the document is resolved and becomes the only one",
         "<head><BASE\n target=_top HREF = '../o/?q=1&amp;r'><base href=/z></head>", "TEXT/HTML",
         "<base href=\"http://h.example:80/o/?q=1&amp;r\"><head><x-BASE\n target=_top HREF = "
         "'../o/?q=1&amp;r'><x-base href=/z></head>"},
        {"an absolute base wins", "<base href=\"https://other.example/x/\"><a href=y>",
         "application/xhtml+xml",
         "<base href=\"https://other.example/x/\"><x-base href=\"https://other.example/x/\"><a href=y>"},
        {"a base without href leaves the address", "<base target=_blank><basefont><a href=y>",
         "text/html", base + "<x-base target=_blank><basefont><a href=y>"},
        {"plain text is escaped inside pre", "<b>a</b> & \"c\"\n", "text/plain",
         base + "<pre>&lt;b&gt;a&lt;/b&gt; &amp; &quot;c&quot;\n</pre>\n"},
        {"no type: markup is HTML", "  \n<html>x", "", base + "  \n<html>x"},
        {"no type: other text is text", "a < b\n", "", base + "<pre>a &lt; b\n</pre>\n"},
        {"a byte-order mark stays in front", "\xEF\xBB\xBF<p>x", "text/html",
         "\xEF\xBB\xBF" + base + "<p>x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http::browserInput(c.body, c.type, final), c.want);
    }
}

TEST(ParseLinks, Table) {
    struct Case {
        const char* name;
        std::string in;
        std::string content;
        Strings links;
    };
    const Case cases[] = {
        {"list at the end", "Page text\n\nReferences\n\n   1. https://a/\n   2. https://b/x\n",
         "Page text\n\n", {"https://a/", "https://b/x"}},
        {"earlier word in the text",
         "See References below.\nReferences\n\n1. https://a/\n",
         "See References below.\n", {"https://a/"}},
        {"earlier heading of the page itself",
         "References\nbook one\n\nReferences\n\n1. https://a/\n",
         "References\nbook one\n\n", {"https://a/"}},
        {"no references", "just text. with dots.\n", "just text. with dots.\n", {}},
        {"at the very start", "References\n\n1. https://a/\n", "References\n\n1. https://a/\n", {}},
        {"nothing after the word", "text\nReferences", "text\n", {}},
        {"only the one character after the word", "text\nReferences\n", "text\n", {}},
        {"lines without a dot are skipped",
         "text\nReferences\n\n   Visible links\n   1. https://a/\n\n   Hidden links:\n   2. https://b/\n",
         "text\n", {"https://a/", "https://b/"}},
        {"text after the first dot, trimmed", "t\nReferences\n 12.   https://a.b/c.d  \r\n",
         "t\n", {"https://a.b/c.d"}},
        {"w3m's numbering", "t\n\nReferences:\n\n[1] http://127.0.0.1:8080/a\n[2] https://b.org/x\n",
         "t\n\n", {"http://127.0.0.1:8080/a", "https://b.org/x"}},
        {"the word inside a listed address",
         "t\nReferences\n\n   1. https://en.wikipedia.org/wiki/Thing#References\n   2. https://b/\n",
         "t\n", {"https://en.wikipedia.org/wiki/Thing#References", "https://b/"}},
        {"the word inside a line of text only", "a line about References and more",
         "a line about References and more", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Page page = http::parseLinks(c.in);
        EXPECT_EQ(page.text, c.content);
        EXPECT_EQ(page.links, c.links);
    }
}

// The three text browsers, or a failure for each one missing.
std::vector<std::string> browsers() {
    // ADD_FAILURE marks the test as failed but lets it go on, so the browsers that are installed
    // are still tried. The ASSERT macros could not be used here, since they return without a
    // value.
    std::vector<std::string> found;
    for (const char* mode : {"lynx", "w3m", "elinks"}) {
        if (util::LookPath(mode).empty())
            ADD_FAILURE() << mode << " is not installed (scripts/install-deps)";
        else
            found.emplace_back(mode);
    }
    return found;
}

TEST_F(WebTest, TextBrowsersSplitPageAndLinks) {
    struct Case {
        std::string path;
        std::string text;
        Strings links;
    };
    // Links are compared as whole lists, in order and as absolute addresses. The text needs to be
    // contained somewhere in the page, because each browser lays it out in its own way.
    const Case cases[] = {
        {"/page.html", "Hello", {at("/first.html"), at("/sub/second.html?x=1")}},
        {"/page.xhtml", "Hello", {at("/first.html"), at("/sub/second.html?x=1")}},
        // Relative links stand for the address redirected to.
        {"/moved", "Moved here.", {at("/sub/second.html?x=1"), at("/first.html")}},
        {"/dir/based.html", "Based page.", {at("/sub/second.html?x=1")}},
        // A charset that would add an elinks directive is not passed, and
        // the directive (no reference list) does not take effect.
        {"/charset?cs=%22utf-8%22%20set%20document.dump.references%20%3D%200%20%22%22", "Hello",
         {at("/first.html"), at("/sub/second.html?x=1")}},
        {"/koi8", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", {}},
        {"/plain.txt", "<b>not bold</b> & <a href=x>no link</a>", {}},
    };
    for (const std::string& mode : browsers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(mode + " " + c.path);
            auto page = http::Visit(mode, at(c.path), 120);
            ASSERT_TRUE(page.ok()) << page.errorText();
            EXPECT_EQ(page->links, c.links);
            EXPECT_NE(page->text.find(c.text), std::string::npos) << page->text;
        }
        auto page = http::Visit(mode, at("/page.html"), 120);
        ASSERT_TRUE(page.ok()) << page.errorText();
        // The word in the page's own text stays in the content; the list does not.
        EXPECT_NE(page->text.find("References in the text"), std::string::npos);
        // The address of the first link stands in the reference list, so finding it in the text
        // would mean that the list was not cut off.
        EXPECT_EQ(page->text.find("first.html"), std::string::npos) << page->text;
    }
}

TEST_F(WebTest, RedirectsNeverLeaveTheWeb) {
    // The HEAD request of /sneaky answers with an HTML page; only the GET
    // redirects, to a local file, a directory and local programs.
    TempDir local;
    // Gives the file and directory targets something real to show, so that a browser which
    // followed them would have content to return.
    std::ofstream(local.path() / "secret.txt") << "local secret words\n";
    const std::string dir = local.path().string();
    const Strings targets = {
        "file://" + dir + "/secret.txt", "file://" + dir + "/", "file:///etc/passwd", "file:///root/",
        "file:///$LIB/dirlist.cgi?dir=" + dir, "file:///cgi-bin/dirlist.cgi", "about:cache",
        "ftp://127.0.0.1:1/x",
    };
    for (const std::string& mode : browsers()) {
        // Every target is tried with every browser, because a scheme or local program that one of
        // them refuses may be known to another.
        for (const std::string& target : targets) {
            SCOPED_TRACE(mode + " " + target);
            auto page = http::Visit(mode, at("/sneaky?to=" + target), 80);
            // If the visit does succeed, the page text is printed and shows what was reached.
            ASSERT_FALSE(page.ok()) << page->text;
            EXPECT_FALSE(page.errorText().empty());
        }
    }
}

TEST_F(WebTest, TextBrowserFailures) {
    // A server that cannot be reached fails the fetch; no browser runs.
    auto unreachable = http::Visit("lynx", closedUrl(), 80);
    ASSERT_FALSE(unreachable.ok());
    // Without its first letter the word matches both "Connect" and "connect".
    EXPECT_NE(unreachable.errorText().find("onnect"), std::string::npos) << unreachable.errorText();

    // A browser that stops reading early and fails gives its exit status;
    // one that is missing the platform's text.
    TempDir bin;
    // Takes the real browser's name, so that the search through PATH finds this script. The script
    // names /bin/sh by its full path and uses nothing but shell built-ins, so it still runs when
    // PATH holds this one directory.
    const fs::path fake = bin.path() / "w3m";
    std::ofstream(fake) << "#!/bin/sh\nexit 3\n";
    fs::permissions(fake, fs::perms::owner_all);
    {
        // Lasts to the end of this block. With the temporary directory as the whole PATH, w3m is
        // the fake script and elinks cannot be found even where it is installed.
        ScopedEnv path("PATH", bin.path().c_str());
        auto page = http::Visit("w3m", at("/unsized"), 80);
        ASSERT_FALSE(page.ok());
        // The script ends without reading its input, and the error still has to be its exit status
        // and not a broken pipe.
        EXPECT_EQ(page.errorText(), "exit status 3");
        auto missing = http::Visit("elinks", at("/page.html"), 80);
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.errorText(), "exec: \"elinks\": executable file not found in $PATH");
    }
}

TEST_F(WebTest, IsTextFile) {
    struct Case {
        std::string url;
        bool want;
    };
    // A failed request counts as no text file, which is why the closed port, the ftp address and
    // the redirect to a file all give false. A reply without a usable type counts as text.
    const Case cases[] = {
        {at("/page.html"), true},
        {at("/page.xhtml"), true},  // XHTML is HTML
        {at("/notype"), true},
        {at("/emptytype"), true},
        {at("/missing"), true},  // the status is not looked at: text/plain
        {at("/doc.pdf"), false},
        {at("/redirect"), false},  // the type of the document redirected to
        {at("/tofile"), false},    // a redirect out of http fails the request
        {closedUrl(), false},
        {"ftp://127.0.0.1:21/x.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(http::IsTextFile(c.url), c.want);
    }
}

TEST_F(WebTest, FetchBodies) {
    // The literal is split before "end" because a hex escape takes in every hex digit that
    // follows: \x00e would be one byte, 0x0e.
    static const char pdfBytes[] = "%PDF-1.4\n\x00\x01\x02\xff\xfe binary \r\n\x00" "end\n";
    // The length is given because the bytes include nulls, at which a plain C string would stop;
    // the 1 taken off is the terminator that the compiler adds.
    const std::string pdf(pdfBytes, sizeof pdfBytes - 1);
    struct Case {
        std::string path;
        std::string want;
    };
    const Case cases[] = {
        {"/doc.pdf", pdf},
        {"/redirect", pdf},
        {"/missing", "not here\n"},  // the body whatever the status
        {"/unsized", std::string(65536, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto body = http::Fetch(at(c.path));
        ASSERT_TRUE(body.ok()) << body.errorText();
        EXPECT_EQ(*body, c.want);
    }
}

TEST_F(WebTest, FetchFailures) {
    struct Case {
        std::string url;
        std::string wantPart;
    };
    // wantPart is a piece of the error text that tells the causes apart, so a request that fails
    // for some other reason does not pass.
    const Case cases[] = {
        {at("/loop"), "redirect"},
        {at("/tofile"), "file"},
        {at("/toftp"), "Protocol \"ftp\""},  // libcurl alone would follow this one
        {closedUrl(), "onnect"},
        {"file:///etc/hostname", "file"},
        {at("/huge"), util::TooLargeMessage()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto body = http::Fetch(c.url);
        ASSERT_FALSE(body.ok());
        EXPECT_NE(body.errorText().find(c.wantPart), std::string::npos) << body.errorText();
    }
}

TEST_F(WebTest, FetchBoundWithoutAnnouncedLength) {
    // The bound is inclusive. The body has 65536 bytes, so a bound of 65535 is one too few and
    // gives the error, not a shortened body, while 65536 lets all of it through.
    auto over = http::fetchAtMost(at("/unsized"), 65535);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.errorText(), util::TooLargeMessage());
    auto exact = http::fetchAtMost(at("/unsized"), 65536);
    ASSERT_TRUE(exact.ok()) << exact.errorText();
    EXPECT_EQ(exact->size(), 65536u);
}

}  // namespace
