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
    static const testsupport::ClosedPort closed;
    return "http://127.0.0.1:" + closed.port() + "/";
}

// The text browsers keep files under HOME, and a proxy from the environment
// must not stand between the tests and the loopback server.
class WebTest : public ::testing::Test {
protected:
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
    void SetUp() override { ASSERT_TRUE(server_->ok()) << "the loopback HTTP server did not start"; }

    static std::string at(const std::string& path) { return server_->base() + path; }

    static TempDir* home_;
    static HttpServer* server_;
};

TempDir* WebTest::home_ = nullptr;
HttpServer* WebTest::server_ = nullptr;

TEST(RenderArgv, ProgramsOptionsAndWidth) {
    const std::string url = "https://example.org:443/a b;c";
    struct Case {
        const char* mode;
        int width;
        Strings want;
    };
    const Case cases[] = {
        {"lynx", 119, {"lynx", "-dump", "-width", "80", url}},
        {"lynx", 59, {"lynx", "-dump", "-width", "59", url}},
        {"lynx", 80, {"lynx", "-dump", "-width", "80", url}},
        {"w3m", 100, {"w3m", "-o", "display_link_number=1", "-dump", "-cols", "80", url}},
        {"elinks", 40, {"elinks", "-dump", "-dump-width", "40", url}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.width));
        auto argv = http::renderArgv(c.mode, url, c.width);
        ASSERT_TRUE(argv.ok()) << argv.errorText();
        EXPECT_EQ(*argv, c.want);
    }
}

TEST(RenderArgv, RefusesUnknownModesAndOptionLikeAddresses) {
    for (const char* mode : {"none", "gui", "LYNX", "", "lynx "}) {
        SCOPED_TRACE(mode);
        auto page = http::Visit(mode, "http://127.0.0.1:1/", 80);
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.errorText(), "Invalid webmode setting");
    }
    auto argv = http::renderArgv("lynx", "-cfg=/tmp/x", 80);
    ASSERT_FALSE(argv.ok());
    EXPECT_EQ(argv.errorText(), "refusing address \"-cfg=/tmp/x\" that looks like an option");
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

TEST_F(WebTest, TextBrowsersSplitPageAndLinks) {
    const Strings want = {at("/first.html"), at("/sub/second.html?x=1")};
    for (const char* mode : {"lynx", "w3m", "elinks"}) {
        SCOPED_TRACE(mode);
        if (util::LookPath(mode).empty()) {
            ADD_FAILURE() << mode << " is not installed (scripts/install-deps)";
            continue;
        }
        auto page = http::Visit(mode, at("/page.html"), 120);
        ASSERT_TRUE(page.ok()) << page.errorText();
        EXPECT_EQ(page->links, want);
        EXPECT_NE(page->text.find("Hello"), std::string::npos) << page->text;
        // The word in the page's own text stays in the content; the list does not.
        EXPECT_NE(page->text.find("References in the text"), std::string::npos);
        EXPECT_EQ(page->text.find("first.html"), std::string::npos) << page->text;
    }
}

TEST_F(WebTest, TextBrowserFailures) {
    // lynx ends with a failure status when it cannot connect.
    if (!util::LookPath("lynx").empty()) {
        auto page = http::Visit("lynx", closedUrl(), 80);
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.errorText(), "exit status 1");
    }
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    auto page = http::Visit("elinks", at("/page.html"), 80);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.errorText(), "exec: \"elinks\": executable file not found in $PATH");
}

TEST_F(WebTest, IsTextFile) {
    struct Case {
        std::string url;
        bool want;
    };
    const Case cases[] = {
        {at("/page.html"), true},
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
    static const char pdfBytes[] = "%PDF-1.4\n\x00\x01\x02\xff\xfe binary \r\n\x00" "end\n";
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
    auto over = http::fetchAtMost(at("/unsized"), 65535);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.errorText(), util::TooLargeMessage());
    auto exact = http::fetchAtMost(at("/unsized"), 65536);
    ASSERT_TRUE(exact.ok()) << exact.errorText();
    EXPECT_EQ(exact->size(), 65536u);
}

}  // namespace
