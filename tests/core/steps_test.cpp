// The client driven in-process through a scripted terminal: keys and lines
// in, screen bytes out, and what the outcomes of loads do to the record.
#include "client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/shown.h"

#include "cui/cui.h"
#include "support/client_fixture.h"
#include "support/env.h"
#include "support/scripted_server.h"
#include "support/scripted_terminal.h"
#include "util/net.h"

namespace {

using namespace std::chrono_literals;

// A Gopher peer on 127.0.0.1 for several connections in turn: connection i
// (from 0) gets what `answer(i, request)` returns, after `delay(i)`. Stops
// by itself after twenty seconds.
class GopherStub {
public:
    // The listener is open before the constructor returns, so a test can put port() into an
    // address at once. When listening fails, port_ stays empty and no thread is started.
    GopherStub(std::function<std::string(int, const std::string&)> answer,
               std::function<std::chrono::milliseconds(int)> delay)
        : answer_(std::move(answer)), delay_(std::move(delay)) {
        testsupport::Listening l = testsupport::listenLoopback(8);
        listen_ = std::move(l.fd);
        port_ = l.port;
        if (!port_.empty()) thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ first is what keeps this short: serve() looks at it after a poll of at most 50
    // ms and between 10 ms naps, so a stub with a delay of 5000 ms does not hold up the end of its
    // test.
    ~GopherStub() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::string& port() const { return port_; }
    // Returns a copy taken under the lock, since the serving thread may append while a test is
    // still looking at the list.
    std::vector<std::string> requests() {
        std::scoped_lock lock(mu_);
        return requests_;
    }

private:
    // Serves one connection at a time; a second client waits in the listen backlog until the first
    // has its answer. Answers therefore go out in the order of the connections.
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The index moves on after an answered connection, not after a poll that timed out, so
        // `delay` and `answer` see 0, 1, 2 without gaps.
        for (int i = 0; !stop_ && std::chrono::steady_clock::now() < deadline;) {
            pollfd p{listen_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            util::Fd conn(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) return;
            std::string request = testsupport::readRequestLine(conn.get(), deadline, stop_);
            {
                // The request is recorded before the delay begins. A test can thus see that a load
                // has reached the server while its answer is still held back.
                std::scoped_lock lock(mu_);
                requests_.push_back(request);
            }
            // The delay is slept in slices of 10 ms so that stop_ can cut it short. The connection
            // closes at the end of the round, which is how a Gopher client learns that the answer
            // is complete.
            const auto until = std::chrono::steady_clock::now() + delay_(i);
            while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            testsupport::sendAll(conn.get(), answer_(i, request));
            ++i;
        }
    }

    std::function<std::string(int, const std::string&)> answer_;
    std::function<std::chrono::milliseconds(int)> delay_;
    util::Fd listen_;
    std::string port_;
    std::mutex mu_;
    std::vector<std::string> requests_;
    // Written by the destructor and read by the serving thread without mu_, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Waits, at most ten seconds, for `ready` to hold under the client lock.
bool waitFor(client& c, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            // The lock is dropped before the nap below, so the thread that is to make `ready` true
            // gets a chance to take it. `ready` runs with the lock held and should just look at
            // state.
            std::scoped_lock lock(c.mu);
            if (ready()) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Adds one file, a.txt, to the directory of the fixture. In the listing of that directory link 1
// is the parent and link 2 is a.txt; the tests that follow link 2 depend on that numbering.
class Steps : public testsupport::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the set-up would go on with a directory that may not exist.
        if (HasFatalFailure()) return;
        std::ofstream(dir_ + "/a.txt") << "text of a\n";
    }
};

TEST_F(Steps, KeysInScreenOut) {
    // Keys and lines are scripted separately: the colon is the single key that TakeControlInput
    // reads, and the directory is the line given to the prompt which that key opens.
    term_.keys(U":");
    term_.lines({dir_});
    c_->TakeControlInput();
    ASSERT_EQ(c_->history().Length, 1);
    std::string screen = term_.take();
    EXPECT_NE(screen.find(": "), std::string::npos) << "the prompt is written";
    EXPECT_NE(screen.find("Current directory: " + dir_), std::string::npos);
    EXPECT_NE(screen.find("HST: (01)"), std::string::npos);

    // A link by number, then back.
    term_.keys(U" ");
    // Blank opens the prompt as the colon did, and a bare number there follows the link of that
    // number.
    term_.lines({"2"});
    c_->TakeControlInput();
    EXPECT_EQ(c_->page()->RawContent, "text of a\n");
    term_.keys(U"b");
    c_->TakeControlInput();
    // Going back moves the position from 1 to 0. The earlier take() emptied the captured output,
    // so the count looked for next comes from a draw made after it.
    EXPECT_EQ(c_->history().Position, 0);
    EXPECT_NE(term_.take().find("HST: (01)"), std::string::npos);
}

TEST_F(Steps, RedirectAsksForOneKey) {
    GopherStub server([](int, const std::string&) { return std::string("landed"); },
                      [](int) { return 0ms; });
    const std::string target = "gopher://127.0.0.1:" + server.port() + "/0/there";
    // The cases share one client, so `pages` is a running total: y makes it 1, Y makes it 2, and n
    // and Escape leave it at 2. Reordering the rows means recounting them.
    struct Case {
        char32_t key;
        int pages;
        std::string message;
    } const cases[] = {{U'y', 1, ""}, {U'Y', 2, ""}, {U'n', 2, "Redirect aborted"},
                       {U'\033', 2, "Redirect aborted"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.key)));
        term_.keys(std::u32string(1, c.key));
        Step next;
        {
            // apply() is called with the client lock held, and the step it returns is driven after
            // this block has released it. Driving waits for a key and may load a page, which must
            // not happen under the lock.
            std::scoped_lock lock(c_->mu);
            next = c_->apply(Outcome{outcome::Redirect{target}, false}, LoadRequest{});
        }
        (void)term_.take();
        c_->drive(std::move(next));
        // The question is on the message line before the key is read.
        EXPECT_NE(term_.take().find("Follow redirect (y/n): " + target + "?"), std::string::npos);
        // A refused redirect leaves the history as it was and says so in the message; a followed
        // one ends with the message empty.
        EXPECT_EQ(c_->history().Length, c.pages);
        EXPECT_EQ(c_->Message, c.message);
    }
}

TEST_F(Steps, RedirectsNeverOpenLocalFilesAndStopAfterFive) {
    // `followed` is the number of redirects already taken on the way to this one. It goes into the
    // load request, so the last row stands for a chain that has used up its five and meets a
    // sixth.
    struct Case {
        std::string name;
        outcome::Redirect redirect;
        int followed;
        std::string message;
    } const cases[] = {
        {"a path", {dir_ + "/a.txt", true}, 0, "Remote pages cannot open local files: " + dir_ + "/a.txt"},
        {"a local address", {"local://" + dir_, true}, 0,
         "Remote pages cannot open local files: local://" + dir_},
        {"a file address", {"file://" + dir_ + "/a.txt", true}, 0,
         "Remote pages cannot open local files: file://" + dir_ + "/a.txt"},
        {"a scheme this program does not handle", {"mailto:x@y", true}, 0,
         "\"mailto\" is not a supported protocol"},
        {"no address", {"a b", false}, 0, "Invalid url, unable to parse"},
        {"the sixth", {"gemini://127.0.0.1:1/", true}, kMaxRedirects, "Stopped after 5 redirects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a y at hand, an empty history below shows that the address itself was refused, and
        // not that the question was answered with no.
        if (c.followed < kMaxRedirects) term_.keys(U"y");  // the sixth is not asked
        Step next;
        {
            std::scoped_lock lock(c_->mu);
            LoadRequest asked;
            // The count travels with the request instead of living in the client, which lets the
            // test enter the chain at any length without loading anything.
            asked.redirects = c.followed;
            next = c_->apply(Outcome{c.redirect, false}, asked);
        }
        c_->drive(std::move(next));
        EXPECT_EQ(c_->Message, c.message);
        EXPECT_TRUE(c_->MessageIsErr);
        EXPECT_EQ(c_->history().Length, 0);
        term_.take();
    }
    // The same address typed, or linked from a local page, opens.
    c_->Visit(dir_);
    ASSERT_EQ(c_->history().Length, 1);
    // Link 2 is the same a.txt that the first case named. What differs is where the address comes
    // from: here a local listing, there a redirect.
    term_.keys(U":");
    term_.lines({"2"});
    c_->TakeControlInput();
    EXPECT_EQ(c_->page()->RawContent, "text of a\n");
}

TEST_F(Steps, LinksOfARemotePage) {
    // A Gemini page as it arrives: its links are references, resolved when
    // followed.
    gemini::Document d = gemini::parseGemini(
        "=> local://" + dir_ + "/a.txt Mine\n=> mailto:x@y Mail\n=> " + dir_ + "/a.txt Path\n=> x\x7fy Bad\n" +
            "=> file://" + dir_ + "/a.txt File\n=> gemini:x Word\n=> local:x Word\n",
        "gemini://127.0.0.1:1/dir/page");
    {
        // The page is handed to apply() as a finished outcome, so nothing has to listen at port 1
        // and no connection is made to show it.
        std::scoped_lock lock(c_->mu);
        c_->apply(Outcome{testsupport::showOf(*MakeUrl("gemini://127.0.0.1:1/dir/page"), std::move(d)),
                          false},
                  LoadRequest{});
    }
    // Every link line gets a number, even one whose address cannot be parsed. The numbers used in
    // the cases below rest on that.
    ASSERT_EQ(c_->page()->LinkCount(), 7u);
    // Taken just before the commands and compared after them, so earlier dials do not count.
    const std::uint64_t dialled = util::DialAttempts();
    struct Case {
        const char* line;
        std::string message;
    } const cases[] = {
        {"1", "Remote pages cannot open local files: local://" + dir_ + "/a.txt"},
        {"2", "\"mailto\" is not a supported protocol"},
        {"4", "Invalid url, unable to parse"},
        {"5", "Remote pages cannot open local files: file://" + dir_ + "/a.txt"},
        // A scheme without "//" names no host: nothing called "gemini" or
        // "local" is looked up.
        {"6", "Invalid url, unable to parse"},
        {"7", "Invalid url, unable to parse"},
        {"w 5", "Saving files over local is not supported"},
        {"check 3", "[3] gemini://127.0.0.1:1" + dir_ + "/a.txt"},
        {"check 4", "[4] x\x7fy"},  // shown as written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        term_.keys(U":");
        term_.lines({c.line});
        c_->TakeControlInput();
        EXPECT_EQ(c_->Message, c.message);
        // The remote page stays the one page of the history, so the next case again counts its
        // links from the same list.
        EXPECT_EQ(c_->history().Length, 1);
    }
    EXPECT_EQ(util::DialAttempts(), dialled);
}

// Addresses whose authority is not one are refused before anything is
// looked up or dialled, typed or linked.
TEST_F(Steps, RefusedAddressesAreNeverDialled) {
    const std::string cases[] = {
        "gemini://127.0.0.1@127.0.0.2:1/q", "gemini://127.0.0.1:99999/", "gopher://127.0.0.1:0/",
        "gopher://ho\x01st/", "gopher://", "gopher:///x", "-oProxyCommand=x", "gemini://[::1/",
        "finger://127.0.0.1:1:2", "file://otherhost/etc/hostname", "gemini://\xc3\xbc-/",
        "telnet://-lroot",
    };
    const std::uint64_t dialled = util::DialAttempts();
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        c_->Visit(text);
        EXPECT_EQ(c_->Message, "Invalid url, unable to parse");
        EXPECT_TRUE(c_->MessageIsErr);
        if (text.find('\x01') != std::string::npos) continue;  // not a word of a command line
        term_.keys(U":");
        // The same text goes to the save command, which must refuse it with the same message; the
        // message alone could be left over from the visit, so the unchanged dial count at the end
        // matters too.
        term_.lines({"w " + text});
        c_->TakeControlInput();
        EXPECT_EQ(c_->Message, "Invalid url, unable to parse");
    }
    EXPECT_EQ(c_->history().Length, 0);
    EXPECT_EQ(util::DialAttempts(), dialled);
}

// A pin of an IPv6 host is found however the address is written.
TEST_F(Steps, PurgeFindsAnIpv6PinHoweverWritten) {
    for (const char* line : {"purge [::1]", "purge ::1", "p 0:0::1"}) {
        SCOPED_TRACE(line);
        // The pin is stored under the short form "::1". Brackets are dropped and "0:0::1" is the
        // same address with two of its zero groups written out, so the three spellings lead to
        // that one entry. It is added anew in each round because the round before removed it.
        c_->Certs.Add("::1", "AA");
        term_.keys(U":");
        term_.lines({line});
        c_->TakeControlInput();
        EXPECT_FALSE(c_->MessageIsErr) << c_->Message;
        EXPECT_FALSE(c_->Certs.Exists("::1"));
    }
}

// "file:" addresses open local files wherever a local path would: typed,
// from a bookmark, percent-encoded.
TEST_F(Steps, FileAddressesAreLocalPaths) {
    std::ofstream(dir_ + "/b c.txt") << "text of b c\n";
    const std::string cases[] = {
        "file://" + dir_ + "/a.txt", "file:" + dir_ + "/a.txt", "file://localhost" + dir_ + "/a.txt",
        "FILE://LOCALHOST" + dir_ + "/./a.txt#top",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        c_->Visit(text);
        ASSERT_NE(c_->page(), nullptr) << c_->Message;
        EXPECT_EQ(c_->page()->RawContent, "text of a\n");
        EXPECT_EQ(c_->page()->Location.Full, "local://" + dir_ + "/a.txt");
    }
    term_.keys(U":");
    // The command takes an address and then a title. The %20 keeps the address one word, so
    // "spaced" is the title; opening the bookmark must turn it back into a blank to find "b
    // c.txt".
    term_.lines({"a file://" + dir_ + "/b%20c.txt spaced"});
    c_->TakeControlInput();
    ASSERT_TRUE(c_->SettleSaves());  // the message comes once the file holds it
    ASSERT_EQ(c_->Message, "Bookmark added successfully");
    term_.keys(U":");
    // Bookmarks are numbered from 0, unlike the links of a page.
    term_.lines({"b 0"});
    c_->TakeControlInput();
    EXPECT_EQ(c_->page()->RawContent, "text of b c\n");
}

TEST_F(Steps, QuestionsAreAnsweredOnTheMessageRow) {
    GopherStub server([](int, const std::string&) { return std::string("iFound\t\th\t1\r\n"); },
                      [](int) { return 0ms; });
    const std::string search = "gopher://127.0.0.1:" + server.port() + "/7/find";
    // The answer is scripted before drive() is called, because drive() shows the question and
    // reads the line within the same call.
    term_.lines({"two words"});
    Step next;
    {
        std::scoped_lock lock(c_->mu);
        next = c_->apply(Outcome{outcome::Ask{"Your query", search, false}, false}, LoadRequest{});
    }
    c_->drive(std::move(next));
    // The answer is visited on a thread of its own.
    ASSERT_TRUE(waitFor(*c_, [&] { return c_->history().Length == 1; }));
    // The 7 in the address is the item type and is not sent. The selector is "/find", and the
    // words follow it after one tab, which is how Gopher passes a search.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/find\ttwo words\n"});
    std::string screen = term_.take();
    EXPECT_NE(screen.find("Your query"), std::string::npos);
    EXPECT_NE(screen.find("? "), std::string::npos);

    // A tab or line break typed in the words cannot add a field.
    term_.lines({"a\tb%09c\rd"});
    {
        std::scoped_lock lock(c_->mu);
        next = c_->apply(Outcome{outcome::Ask{"Your query", search, false}, false}, LoadRequest{});
    }
    c_->drive(std::move(next));
    ASSERT_TRUE(waitFor(*c_, [&] { return c_->history().Length == 2; }));
    EXPECT_EQ(server.requests().at(1), "/find\ta b c d\n");

    // A blank answer goes nowhere.
    term_.lines({"   "});
    {
        std::scoped_lock lock(c_->mu);
        next = c_->apply(Outcome{outcome::Ask{"Again", search, true}, false}, LoadRequest{});
    }
    c_->drive(std::move(next));
    // Three blanks count as no answer: nothing is visited, no error is shown, and the server has
    // still seen the two earlier requests.
    EXPECT_EQ(c_->Message, "");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Steps, KeysTypedDuringALoadAreKeptForAfterIt) {
    std::string text;
    // Sixty lines are more than the 24 rows of the screen, so there is room for the page to scroll
    // by one.
    for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i) + "\n";
    GopherStub server([&](int, const std::string&) { return text; }, [](int) { return 300ms; });
    // Marks this thread as the one that reads keys while its own load runs. The 300 ms delay of
    // the server leaves time for the "j" to be read before the page is there.
    c_->BecomeKeyLoop();
    term_.keys(U"j");  // typed while the page loads
    c_->Visit("gopher://127.0.0.1:" + server.port() + "/0/text");
    ASSERT_EQ(c_->history().Length, 1);
    EXPECT_EQ(c_->page()->ScrollPosition, 0) << "no key acts before its load is done";
    c_->TakeControlInput();
    EXPECT_EQ(c_->page()->ScrollPosition, 1);
    // The script held a single key, so a second read from the terminal would have come up empty
    // and been counted here.
    EXPECT_EQ(term_.emptyReads(), 0) << "the kept key was used, not a new one";
}

TEST_F(Steps, CursorAndKeypadKeysActAsTheirLetters) {
    {
        std::ofstream f(dir_ + "/long.txt");
        // Two hundred lines leave room on both sides of the starting row 30, so up, down, paging
        // and both ends move the page.
        for (int i = 0; i < 200; ++i) f << "line " << i << "\n";
    }
    c_->Visit(dir_ + "/long.txt");
    ASSERT_EQ(c_->history().Length, 1);
    for (int i = 0; i < 60; ++i) {
        // Titles and links are parallel lists, and Length is kept beside them by hand, so the
        // three have to agree before the panel is used.
        c_->BookMarks.Titles.push_back("title " + std::to_string(i));
        c_->BookMarks.Links.push_back("gopher://example.org/" + std::to_string(i));
    }
    c_->BookMarks.Length = 60;

    // What a key could change, gathered in one value so that two runs can be compared whole.
    struct Where {
        int page;
        int panel;
        std::string message;
        bool operator==(const Where&) const = default;
    };
    // From the middle of the page and of the panel, one key.
    auto after = [&](bool panel, cui::KeyEvent key) {
        // State is put back before the key is read, so no run depends on the one before it. The
        // message "before" makes a key that sets or clears the message show up as well.
        c_->page()->ScrollPosition = 30;
        c_->BookMarks.Position = 10;
        c_->BookMarks.IsOpen = c_->BookMarks.IsFocused = panel;
        c_->Message = "before";
        term_.events({key});
        c_->TakeControlInput();
        return Where{c_->page()->ScrollPosition, c_->BookMarks.Position, c_->Message};
    };
    struct Case {
        const char* name;
        cui::Key key;
        char32_t letter;
    } const cases[] = {
        {"up", cui::Key::Up, U'k'},           {"down", cui::Key::Down, U'j'},
        {"page up", cui::Key::PageUp, U'u'},  {"page down", cui::Key::PageDown, U'd'},
        {"home", cui::Key::Home, U'g'},       {"end", cui::Key::End, U'G'},
    };
    const Where still{30, 10, "before"};
    for (bool panel : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (panel ? " in the panel" : " in the page"));
            const Where byLetter = after(panel, cui::KeyEvent::Char(c.letter));
            // The letter must have moved something; otherwise two keys that both do nothing would
            // pass the comparison that follows.
            EXPECT_NE(byLetter, still);
            EXPECT_EQ(after(panel, cui::KeyEvent::Named(c.key)), byLetter);
        }
        for (cui::Key k : {cui::Key::Left, cui::Key::Right}) {
            SCOPED_TRACE(panel ? "left or right in the panel" : "left or right in the page");
            // Throws away what the earlier keys drew, so that the empty output expected below is
            // that of this key alone.
            term_.take();
            EXPECT_EQ(after(panel, cui::KeyEvent::Named(k)), still);
            EXPECT_EQ(term_.take(), "") << "nothing is drawn";
        }
    }
}

TEST_F(Steps, DigitsOpenTheCommandLineAndSidewaysKeysMovePreformattedText) {
    // A digit is the start of the command line: "2" Enter follows link 2.
    c_->Visit(dir_);
    // No line is scripted here. The digit opens the command line and is itself its first
    // character, and the carriage return ends it.
    term_.keys(U"2\r");
    c_->TakeControlInput();
    ASSERT_EQ(c_->history().Length, 2);
    EXPECT_EQ(c_->page()->RawContent, "text of a\n");
    EXPECT_NE(term_.take().find(": "), std::string::npos) << "the command line opened";
    // "b" then "1" with more digits after it: link 1 of the directory (its parent).
    term_.keys(U"b");
    c_->TakeControlInput();
    // The 1 opens the command line, the 3 is typed after it and deleted again by 0x7f, and Enter
    // follows link 1.
    term_.keys(U"13\x7f\r");
    c_->TakeControlInput();
    // Going back left two pages with the position on the first. A page opened from there takes the
    // place of the one ahead, so the length is still 2 and not 3.
    EXPECT_EQ(c_->history().Length, 2);
    EXPECT_EQ(c_->page()->Location.Full.rfind("local://", 0), 0u);
    EXPECT_NE(c_->page()->Location.Full, "local://" + dir_);

    // A page with a preformatted line wider than the screen.
    const std::string art(200, '=');
    Page page = MakePage(*MakeUrl("gemini://h.example/art.gmi"),
                         gemini::parseGemini("```\n" + art + "\n```\nprose", "gemini://h.example/art.gmi"));
    // Laid out as plain first, 79 cells wide, so the 200 signs are broken into rows and there is
    // nothing to move sideways.
    page.WrapContent(79, false);
    c_->history().Add(std::move(page));
    auto shiftAfter = [&](cui::KeyEvent key) {
        term_.events({key});
        c_->TakeControlInput();
        return c_->page()->PreformattedShift;
    };
    c_->Draw();
    for (cui::KeyEvent k : {cui::KeyEvent::Char(U'l'), cui::KeyEvent::Named(cui::Key::Right),
                            cui::KeyEvent::Char(U'h'), cui::KeyEvent::Named(cui::Key::Left)}) {
        SCOPED_TRACE("plain layout: nothing moves");
        EXPECT_EQ(shiftAfter(k), 0);
    }
    // Changing the option is followed by SettingsChanged and a draw, so the page is laid out as
    // styled before the first key asks it to move.
    c_->Options["layout"] = "styled";
    c_->SettingsChanged();
    c_->Draw();
    // One key moves the text by 8 cells, so two keys to the right give 8 and 16, two to the left
    // give 8 and 0, and a third to the left stays at 0.
    EXPECT_EQ(shiftAfter(cui::KeyEvent::Char(U'l')), 8);
    EXPECT_EQ(shiftAfter(cui::KeyEvent::Named(cui::Key::Right)), 16);
    EXPECT_NE(term_.take().find(std::string(79, '=')), std::string::npos);
    EXPECT_EQ(shiftAfter(cui::KeyEvent::Named(cui::Key::Left)), 8);
    EXPECT_EQ(shiftAfter(cui::KeyEvent::Char(U'h')), 0);
    EXPECT_EQ(shiftAfter(cui::KeyEvent::Char(U'h')), 0);
    // Thirty keys of 8 cells would come to 240. The shift stops at 200 - 79 = 121, where the last
    // sign stands in the last column.
    for (int i = 0; i < 30; ++i) shiftAfter(cui::KeyEvent::Char(U'l'));
    EXPECT_EQ(c_->page()->PreformattedShift, 200 - 79) << "the end of the line in view";
    c_->Options["layout"] = "plain";
    c_->SettingsChanged();
}

TEST_F(Steps, KeysTypedAheadAreTheLineOfTheirPrompt) {
    // Typed in one go, corrections and all.
    c_->Visit(dir_);
    ASSERT_EQ(c_->history().Length, 1);
    // The literal is in two pieces because a hex escape takes as many hex digits as follow:
    // "\x7f2" would be one character. The keys mean 9, delete, 2, Enter, and so link 2.
    term_.keys(U":9\x7f" U"2\r");
    c_->TakeControlInput();
    ASSERT_EQ(c_->history().Length, 2);
    EXPECT_EQ(c_->page()->RawContent, "text of a\n");

    // Typed while a page loads: the key loop keeps them, and the prompt the
    // first of them opens reads the rest.
    GopherStub server([&](int, const std::string&) { return "1Again\t/menu\t127.0.0.1\t" + server.port() + "\r\n.\r\n"; },
                      [](int) { return 300ms; });
    c_->BecomeKeyLoop();
    // The colon opens the prompt once the page is there, and "1" with Enter answers it, though the
    // three were typed before the request was sent.
    term_.keys(U":1\r");
    c_->Visit("gopher://127.0.0.1:" + server.port() + "/1/menu");
    // The listing, a.txt and the menu make three. The menu's one link leads back to the menu
    // itself, so following it gives a fourth page and a second request.
    ASSERT_EQ(c_->history().Length, 3);
    c_->TakeControlInput();
    EXPECT_EQ(c_->history().Length, 4) << "link 1 was followed";
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(term_.emptyReads(), 0);
}

// Runs `body` in a child process and returns its exit status and what it
// wrote to the terminal; -1 when it did not end within ten seconds.
std::pair<int, std::string> inChild(const std::function<void()>& body) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        // The child shares the test's memory image but must not write to its terminal, so its
        // output goes into the pipe before `body` runs.
        cui::SetOutputFd(out[1]);
        body();
        // Reached when `body` returns instead of ending the process. _exit skips destructors and
        // exit handlers, which belong to the parent's test run.
        _exit(99);
    }
    // The parent drops its copy of the writing end, so the child's is the one that counts for the
    // end of the data.
    close(out[1]);
    std::string written;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The pipe is read after the child has ended, so `body` should write no more than a pipe can
    // hold; beyond that the child would block and run into the deadline.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(out[0]);
            return {-1, written};
        }
        std::this_thread::sleep_for(10ms);
    }
    char buf[4096];
    // Makes the last read return at once, even if some other process still holds the writing end
    // open.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    // A child ended by a signal has no exit status and is reported as -1, like one that ran out of
    // time.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, written};
}

TEST_F(Steps, ATerminalThatCannotBeMeasuredEndsTheProgram) {
    term_.failMeasure();
    // While another program has the terminal the measurement is skipped.
    c_->terminalLent = true;
    // Measuring would fail and end the program, so returning from this call with the size still at
    // 24 by 80 shows that it was skipped.
    c_->GetSizeOnce();
    EXPECT_EQ(c_->Height, 24);
    EXPECT_EQ(c_->Width, 80);
    c_->terminalLent = false;
    // The failing measurement ends the whole process, which is why it runs in a child.
    auto [status, written] = inChild([&] { c_->GetSizeOnce(); });
    EXPECT_EQ(status, 5);
    // The order counts: the alternate screen is left first, so the message lands on the normal
    // screen and stays readable after the program is gone; the window title is restored last.
    EXPECT_NE(written.find("\033[?1049lFatal error: Unable to retrieve terminal size\n\033[23;0t"),
              std::string::npos)
        << written;
}

TEST_F(Steps, ReloadNeverLeavesTheHistoryWithoutACurrentPage) {
    // The first answer comes at once, the reload's a second later. A resize
    // or a resumed terminal redraws meanwhile.
    GopherStub server([](int i, const std::string&) { return "version " + std::to_string(i); },
                      [](int i) { return i == 0 ? 0ms : 1000ms; });
    c_->Visit("gopher://127.0.0.1:" + server.port() + "/0/page");
    ASSERT_EQ(c_->history().Length, 1);
    // ReloadPage runs on a thread of its own so that this one can keep drawing during the second
    // it takes.
    std::thread reload([&] { EXPECT_TRUE(c_->ReloadPage().ok()); });
    bool reloaded = false;
    bool alwaysCurrent = true;
    int draws = 0;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!reloaded && std::chrono::steady_clock::now() < deadline) {
        {
            std::scoped_lock lock(c_->mu);
            if (c_->page() == nullptr) {
                alwaysCurrent = false;
                break;
            }
            // Switching between 60 and 80 columns changes the layout from one draw to the next, as
            // a resize would, instead of repeating the same one.
            c_->Width = draws % 2 ? 80 : 60;
            c_->Draw();
            ++draws;
            reloaded = c_->page()->RawContent == "version 1";
        }
        std::this_thread::sleep_for(1ms);
    }
    // Joined on every way out of the loop, since the thread uses the client and the server of this
    // test.
    reload.join();
    EXPECT_TRUE(alwaysCurrent) << "a redraw found the history without a current page";
    EXPECT_TRUE(reloaded);
    // More than one draw shows that the loop did run while the reload was on its way.
    EXPECT_GT(draws, 1);
    EXPECT_EQ(c_->history().Position, 0);
    // A reload takes the place of the page it reloads and adds none.
    EXPECT_EQ(c_->history().Length, 1);
}

TEST_F(Steps, SavedBytesAndErrorsOfLoads) {
    Step next;
    {
        std::scoped_lock lock(c_->mu);
        // The bytes are in the outcome already, so apply() reports the file as saved and the step
        // it returns has nothing left to drive.
        next = c_->apply(Outcome{outcome::Save{"bytes", "file.bin"}, false}, LoadRequest{});
        EXPECT_EQ(c_->Message, "File saved to: " + dir_ + "/file.bin");
        EXPECT_EQ(next.kind, Step::Kind::Done);
        c_->apply(Said("[5] Permanent Failure. Gone", true), LoadRequest{});
        EXPECT_TRUE(c_->MessageIsErr);
        // Neither a saved file nor an error becomes a page.
        EXPECT_EQ(c_->history().Length, 0);
    }
    std::ifstream in(dir_ + "/file.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes");
    c_->Visit("nosuch://h/");
    EXPECT_EQ(c_->Message, "\"nosuch\" is not a supported protocol");
    c_->Visit("");
    EXPECT_EQ(c_->Message, "Invalid url, unable to parse");
}

}  // namespace

namespace {

// The set-up of Steps under a suite name of its own, for the tests about giving up a load.
class Cancel : public Steps {};

TEST_F(Cancel, AKeyAbandonsTheLoadItWaitsFor) {
    for (char32_t key : {U'z', char32_t{7}}) {
        SCOPED_TRACE(static_cast<int>(key));
        GopherStub server([](int, const std::string&) { return std::string("late page"); },
                          [](int) { return 5000ms; });
        c_->BecomeKeyLoop();
        // Two keys arrive during the load. The "j" is kept for later, and the z or the control
        // character 7 (Ctrl-G) ends the wait long before the server's five seconds are over.
        term_.keys(std::u32string{U'j', key});
        c_->Visit("gopher://127.0.0.1:" + server.port() + "/0/slow");
        EXPECT_EQ(c_->Message, "Loading cancelled");
        // Giving up is what the user asked for, so it is reported as a plain message and not as an
        // error.
        EXPECT_FALSE(c_->MessageIsErr);
        EXPECT_EQ(c_->history().Length, 0) << "the page on screen stays";
        c_->TakeControlInput();  // the kept "j": nothing to scroll, no new key read
        EXPECT_EQ(term_.emptyReads(), 0);
    }
}

TEST_F(Cancel, QuitDuringALoadQuitsAtOnceButNotFromATypedAheadLine) {
    std::ofstream(dir_ + "/quiet.txt") << "a quiet file\n";
    // The slow server answers long after the bound of a child's run.
    GopherStub slow([](int, const std::string&) { return std::string("late page"); },
                    [](int) { return 15000ms; });
    GopherStub quick([](int, const std::string&) { return std::string("the page"); },
                     [](int) { return 300ms; });
    // The statuses tell the outcomes apart: 0 is the program quitting by itself, 42 the quiet file
    // on screen, 43 some other page or none.
    constexpr int kTyped = 42;  // the typed-ahead line was followed
    // A q means quit when it would be read as a command, not when it is part of a line. In the
    // find case the first q is the word to look for, Enter ends that line, and the second q quits.
    struct Case {
        const char* name;
        std::u32string keys;
        const GopherStub& server;
        int status;
    } const cases[] = {
        {"q", U"q", slow, 0},
        {"Q after other keys", U"jjQ", slow, 0},
        {"q typed in an address", U":" + std::u32string(dir_.begin(), dir_.end()) + U"/quiet.txt\r", quick,
         kTyped},
        {"q typed in a find", U"/q\rq", quick, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A quitting client ends its process, hence the child. fork copies the calling thread
        // alone, so the servers go on in the parent and the child reaches them over the loopback
        // address.
        auto [status, written] = inChild([&] {
            c_->BecomeKeyLoop();
            term_.keys(k.keys);
            c_->Visit("gopher://127.0.0.1:" + k.server.port() + "/0/page");
            for (int i = 0; i < 3; ++i) c_->TakeControlInput();  // the kept keys
            const Page* p = c_->page();
            // Results go back through the exit status, because a failed expectation inside the
            // child would not be seen by the parent.
            _exit(p != nullptr && p->RawContent == "a quiet file\n" ? kTyped : 43);
        });
        EXPECT_EQ(status, k.status);
    }
}

TEST_F(Cancel, BackgroundLoadsAndNothingToCancel) {
    c_->Visit(dir_ + "/a.txt");
    c_->SetMessage("unchanged", false);
    // The same key that abandons a load, sent straight to the handler while none is running.
    c_->handleKey(U'z');  // no load: nothing happens
    EXPECT_EQ(c_->Message, "unchanged");

    GopherStub server([](int, const std::string&) { return std::string("late page"); },
                      [](int) { return 5000ms; });
    c_->VisitInBackground("gopher://127.0.0.1:" + server.port() + "/0/slow");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The key must come when the load is really under way. The stub notes a request before it
    // delays the answer, so one entry here means the client is now waiting.
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.requests().size(), 1u);
    c_->handleKey(7);
    // The load ends on its own thread, so the message may appear a little after handleKey has
    // returned.
    ASSERT_TRUE(waitFor(*c_, [&] { return c_->Message == "Loading cancelled"; }));
    EXPECT_EQ(c_->history().Length, 1);
    EXPECT_EQ(c_->page()->RawContent, "text of a\n");
}

TEST_F(Cancel, AnAbandonedSaveLeavesNoFile) {
    GopherStub server([](int, const std::string&) { return std::string("bytes"); },
                      [](int) { return 5000ms; });
    c_->BecomeKeyLoop();
    term_.keys(U"z");
    Step save;
    {
        std::scoped_lock lock(c_->mu);
        // saveFile is called under the lock and returns the step that does the loading; drive()
        // runs it after the lock is released, and it is there that the z is read.
        save = c_->saveFile(*MakeUrl("gopher://127.0.0.1:" + server.port() + "/9/f.bin"), "f.bin");
    }
    c_->drive(std::move(save));
    EXPECT_EQ(c_->Message, "Loading cancelled");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/f.bin"));
}

TEST_F(Cancel, ProgressOfALongLoad) {
    testsupport::ScriptedServer server([](int fd) {
        // 200 << 10 is 204800 bytes, exactly the 200.0 KiB looked for below.
        testsupport::sendAll(fd, std::string(200 << 10, 'x'));
        // The pause keeps the count at that number long enough for the progress to be drawn before
        // the last four bytes arrive.
        std::this_thread::sleep_for(1600ms);
        testsupport::sendAll(fd, "end\n");
    });
    c_->Visit("gopher://127.0.0.1:" + server.port() + "/0/big");
    ASSERT_EQ(c_->history().Length, 1);
    EXPECT_NE(term_.take().find("Loading... 200.0 KiB"), std::string::npos);
    // 1468006 / 1048576 is just under 1.4, and 5242880 is 5 times 1048576. In the next call the
    // total is 0, meaning not known, so the "of" part is left out; 512 bytes are half a KiB.
    EXPECT_EQ(ProgressText("Loading...", {1468006, 5242880}), "Loading... 1.4 MiB of 5.0 MiB");
    EXPECT_EQ(ProgressText("Saving a.bin ...", {512, 0}), "Saving a.bin ... 0.5 KiB");
}

}  // namespace
