// The first screen of a document while the rest of it arrives: drawn in
// its tab before the server has sent the end (Gopher text and menus,
// Finger), taken away when the load fails after it, never drawn for a tab
// not on screen, and the same however the document is cut into reads (a
// character, a control sequence, a Gemini header or a character of another
// charset split between two).
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client.h"
#include "gemini/gemini.h"
#include "preview.h"
#include "support/client_fixture.h"
#include "support/scripted_server.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;

// Sends `first`, holds until the test lets it go on (ten seconds at most),
// then sends `rest` and closes, or resets the connection instead.
class PausingServer {
public:
    // The script for the connection captures this and polls go_ every 5 ms between its two parts.
    // With reset set, rest is not sent.
    PausingServer(std::string first, std::string rest, bool reset = false)
        : server_([this, first = std::move(first), rest = std::move(rest), reset](int fd) {
              testsupport::sendAll(fd, first);
              // The limit lets the script end by itself should a test stop before it calls
              // release().
              const auto deadline = std::chrono::steady_clock::now() + 10s;
              while (!go_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
              if (reset)
                  testsupport::resetConnection(fd);
              else
                  testsupport::sendAll(fd, rest);
          }) {}
    // Runs before the members are destroyed, so a script still waiting sees the flag at its next
    // poll and does not hold up the end of the test for the full ten seconds.
    ~PausingServer() { go_ = true; }
    const std::string& port() const { return server_.port(); }
    void release() { go_ = true; }

private:
    // Must stay declared before server_. Members are built in this order and destroyed in reverse,
    // so the flag exists for as long as the server whose script reads it.
    std::atomic<bool> go_{false};
    testsupport::ScriptedServer server_;
};

// Loads run in the background here, so the tests read the client's state under its mutex, either
// inside waitFor() or while they hold the lock themselves.
class FirstScreen : public testsupport::ClientFixture {
protected:
    // Checks ready with mu held and gives the lock back before sleeping, so that a load can change
    // the state between two checks. A caller must not hold mu across the wait. Returns false after
    // ten seconds.
    bool waitFor(const std::function<bool()>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::scoped_lock lock(c_->mu);
                if (ready()) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

// Replaces each capital N of the format by the number of the line, from 0: "user N logged in"
// becomes "user 0 logged in", "user 1 logged in" and so on. The other words of a format must
// therefore have no capital N.
std::string lines(const std::string& format, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += util::ReplaceAll(format, "N", std::to_string(i));
    return out;
}

// Each case stops the server after 40 lines, more than a screen, checks what is drawn at that
// point, and then lets the rest come.
TEST_F(FirstScreen, DrawnBeforeTheServerHasSentTheEnd) {
    // In the menu case the link number is one above the number in the title, since links count
    // from 1 and the lines from 0: "Document 20" is link 21.
    struct Case {
        const char* name;
        std::string path;  // after the port
        std::string first, rest;
        std::string shown, last;  // on the first screen; at the end of the page
    } const cases[] = {
        {"text", "/0/t", lines("line N of the text\n", 40), "the end\n", "line 20 of the text", "the end"},
        {"menu", "/1/m", lines("0Document N\t/d/N\th\t70\r\n", 40), "iThe end\t\t\t\r\n.\r\n",
         "(TXT) 21   Document 20", "The end"},
        {"finger", "", lines("user N logged in\r\n", 40), "the end\r\n", "user 20 logged in", "the end"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PausingServer server(k.first, k.rest);
        // Finger has no path here, so an empty one picks the scheme.
        const std::string scheme = k.path.empty() ? "finger" : "gopher";
        // Empties the terminal's record of what earlier cases drew, so that the text taken below
        // belongs to this load.
        term_.take();
        const int before = c_->history().Length;
        c_->VisitInBackground(scheme + "://127.0.0.1:" + server.port() + k.path);
        ASSERT_TRUE(waitFor([&] { return c_->tab().preview.has_value(); }));
        {
            // The server is still holding the end back, so k.last cannot have arrived; finding it
            // in the output would mean the check came too late.
            std::scoped_lock lock(c_->mu);
            const std::string drawn = term_.take();
            EXPECT_NE(drawn.find(k.shown), std::string::npos) << drawn;
            EXPECT_EQ(drawn.find(k.last), std::string::npos);
            EXPECT_TRUE(c_->Message.starts_with("Loading... ")) << c_->Message;
            // The share read is of what has arrived: about half of it.
            EXPECT_EQ(c_->history().Length, before);
            // stoi reads the digits and stops at the percent sign. Measured against the 40 lines
            // received, a first screen is neither near the start nor near the end.
            EXPECT_GT(std::stoi(c_->FootBar.PercentRead), 30);
            EXPECT_LT(std::stoi(c_->FootBar.PercentRead), 70);
            server.release();
        }
        // The page arrives whole in its first screen's place.
        ASSERT_TRUE(waitFor([&] { return !c_->tab().preview && c_->tab().loads.empty(); }));
        std::scoped_lock lock(c_->mu);
        // The first screen added nothing to the history; the finished page adds one entry, and the
        // loading message is cleared.
        ASSERT_EQ(c_->history().Length, before + 1);
        EXPECT_NE(c_->page()->Display().find(k.last), std::string::npos);
        EXPECT_EQ(c_->Message, "");
    }
}

// The connection is reset after the first screen was drawn. The tab must go back to the page it
// had, with the error as its message.
TEST_F(FirstScreen, AFailureAfterItGivesThePageBeforeBack) {
    std::ofstream(dir_ + "/a.txt") << "the page before\n";
    // Visit, unlike VisitInBackground, is done when it returns, so this page is in place before
    // the load starts.
    c_->Visit(dir_ + "/a.txt");
    PausingServer server(lines("line N of the text\n", 40), "", true);
    c_->VisitInBackground("gopher://127.0.0.1:" + server.port() + "/0/t");
    ASSERT_TRUE(waitFor([&] { return c_->tab().preview.has_value(); }));
    server.release();
    ASSERT_TRUE(waitFor([&] { return !c_->tab().preview && c_->tab().loads.empty(); }));
    std::scoped_lock lock(c_->mu);
    EXPECT_TRUE(c_->MessageIsErr);
    EXPECT_NE(c_->Message.find("connection reset"), std::string::npos) << c_->Message;
    // The failed load leaves no entry, so the local file remains the single page of the history.
    EXPECT_EQ(c_->history().Length, 1);
    EXPECT_EQ(c_->shownPage()->RawContent, "the page before\n");
    EXPECT_NE(term_.take().find("the page before"), std::string::npos) << "drawn again";
}

// The load runs in a second tab while the first stays on screen. Its first screen is kept in the
// tab, and drawn when the user changes to it.
TEST_F(FirstScreen, ATabNotOnScreenDrawsNothing) {
    PausingServer server(lines("line N of the text\n", 40), "the end\n");
    Step open;
    {
        std::scoped_lock lock(c_->mu);
        // The tab is opened under the lock, but the step it returns is driven after the lock has
        // been given back.
        open = c_->openInTab(Step::Visit("gopher://127.0.0.1:" + server.port() + "/0/t"));
    }
    c_->drive(std::move(open));
    ASSERT_TRUE(waitFor([&] { return c_->tabs().size() == 2 && c_->tabs()[1].preview.has_value(); }));
    {
        std::scoped_lock lock(c_->mu);
        // The tab has its first screen by now, so this shows that it was kept without being drawn,
        // and without putting its loading message on screen.
        EXPECT_EQ(term_.take().find("line 0 of the text"), std::string::npos);
        EXPECT_FALSE(c_->Message.starts_with("Loading"));
    }
    // Shown, the tab has its first screen at once.
    c_->handleKey(U']');
    {
        std::scoped_lock lock(c_->mu);
        EXPECT_NE(term_.take().find("line 0 of the text"), std::string::npos);
    }
    server.release();
    // The new tab has no page of its own until the load ends, so page() is null up to then.
    ASSERT_TRUE(waitFor([&] { return c_->page() != nullptr && !c_->tab().preview; }));
    std::scoped_lock lock(c_->mu);
    EXPECT_TRUE(c_->page()->RawContent.ends_with("the end\n"));
}

// UTF-16LE of UTF-8 text of the Basic Multilingual Plane.
std::string utf16le(std::string_view utf8) {
    std::string out;
    for (std::size_t pos = 0; pos < utf8.size();) {
        // DecodeUtf8 moves pos past the character it reads, which is why the loop has no step of
        // its own.
        const char32_t c = util::DecodeUtf8(utf8, pos);
        // The low byte goes first: the euro sign, U+20AC, becomes the bytes AC 20.
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Makes the expected screen from the whole document, then feeds the same bytes in two reads, cut
// at each possible place, and compares the text of the rows.
TEST(Preview, HowTheReadsCutTheDocumentNeverChangesItsFirstScreen) {
    // 20 columns by 5 rows: narrow enough that long lines wrap, and short enough that the samples
    // reach past the screen.
    const PreviewLayout layout{20, 5, true, true};
    // Has characters of two and three bytes, wide characters, colour sequences and a title
    // sequence, so that some cuts fall inside each of them.
    const std::string plain =
        "caf\u00e9 au lait, \u20acuro and \u00bd\n"
        "\033[31mred\033[0m and \033]0;a title\a plain\n"
        "\u4e2d\u6587\u5b57\u7b26 wide characters that wrap\n"
        "a tab\there and \033[1mbold\033[22m\n"
        "the fifth line of it\nand a sixth\nand a seventh\n";
    const std::string gemtext =
        "# T\u00edtulo\n=> /a \u00dcn\u00efcode link\n* item \u00bd\n> a quote \u2014 long enough to wrap\n"
        "```\npre \u00e9\n```\nthe end of it\nand more\n";
    // A Gemini response goes through its header first.
    const bool response = true;
    // An empty charset leaves out the conversion step. With response set, what is sent begins with
    // a Gemini header, and the charset is then read from that header.
    struct Case {
        const char* name;
        doc::DocKind kind;
        std::string utf8;
        std::string sent;
        std::string charset;
        bool response = false;
    } const cases[] = {
        {"plain text with sequences", doc::DocKind::PlainText, plain, plain, ""},
        {"gemtext", doc::DocKind::Gemtext, gemtext, gemtext, ""},
        {"gemtext in UTF-16LE", doc::DocKind::Gemtext, gemtext, utf16le(gemtext), "UTF-16LE"},
        {"a text/gemini response", doc::DocKind::Gemtext, gemtext, "20 text/gemini\r\n" + gemtext, "", response},
        {"a text/plain response in UTF-16LE", doc::DocKind::PlainText, plain,
         "20 text/plain; charset=utf-16le\r\n" + utf16le(plain), "", response},
    };
    const Url u = *MakeUrl("gemini://h.example/p");
    // Writes at most layout.rows rows, one per line, so two pages compare equal when their first
    // screens do, whatever follows below.
    auto screenOf = [&](const Page& p) {
        std::string out;
        for (std::size_t i = 0; i < static_cast<std::size_t>(layout.rows) && i < p.rowCount(); ++i) {
            p.AppendRow(out, i, 20, false);
            out += '\n';
        }
        return out;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The reference is made from the UTF-8 text even where the bytes sent are UTF-16LE, so a
        // wrong conversion shows up as a difference.
        doc::Document whole;
        if (k.kind == doc::DocKind::Gemtext)
            whole = gemini::parseGemini(k.utf8, u.Full);
        else
            whole.text = k.utf8;
        Page full = MakePage(u, std::move(whole), k.kind);
        full.Styled = layout.styled;
        full.WrapContent(layout.width, layout.color);
        const std::string expected = screenOf(full);
        // The previews below are fed but not told that the document has ended. They publish
        // because the screen fills up, which takes a document of more than its five rows.
        ASSERT_GE(full.rowCount(), 6u);
        // The cuts at 0 and at the full size are included, so one of the two reads is empty there.
        for (std::size_t cut = 0; cut <= k.sent.size(); ++cut) {
            SCOPED_TRACE(cut);
            std::optional<Page> shown;
            // Each call replaces the page kept before, so the comparison is with the last one
            // published.
            auto publish = [&](Page pg, std::uint64_t) { shown = std::move(pg); };
            const std::string_view a = std::string_view(k.sent).substr(0, cut);
            const std::string_view b = std::string_view(k.sent).substr(cut);
            if (k.response) {
                GeminiPreview p(u, layout, publish);
                p.Feed(a);
                p.Feed(b);
            } else {
                Preview p(u, k.kind, layout, publish);
                // The charset and the base address are set before the first bytes are fed, since
                // those bytes are already read by them.
                if (!k.charset.empty()) p.Convert(k.charset);
                p.Base(u.Full);
                p.Feed(a);
                p.Feed(b);
            }
            ASSERT_TRUE(shown.has_value());
            EXPECT_EQ(screenOf(*shown), expected);
        }
    }
}

}  // namespace
