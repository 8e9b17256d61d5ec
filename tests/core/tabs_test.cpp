// Tabs driven in-process: the keys and commands with their messages, the
// limits, closing and reopening, and loads that end in a tab not on screen.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "cmdparse/parser.h"
#include "support/client_fixture.h"
#include "support/scripted_server.h"
#include "support/shown.h"

namespace {

using namespace std::chrono_literals;

// A Gopher peer on 127.0.0.1 that holds every connection until the test
// lets it answer: it records the requests in the order they came. Stops by
// itself after twenty seconds.
class HoldingServer {
public:
    // If no port comes back, no thread is started: address() then has an empty port and
    // waitForRequests() runs into its timeout, so the test fails instead of hanging.
    HoldingServer() {
        testsupport::Listening l = testsupport::listenLoopback(16);
        listen_ = std::move(l.fd);
        port_ = l.port;
        if (!port_.empty()) thread_ = std::thread([this] { serve(); });
    }
    // The flag has to be set before the join, or the join would last until serve() reaches its own
    // deadline. serve() looks at it between polls, and readRequestLine() is handed it too.
    ~HoldingServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The type is "0" and the selector follows a slash, so address("one") makes the client ask for
    // "/one". serve() and the tests cut the name out again after the last slash.
    std::string address(const std::string& selector) const {
        return "gopher://127.0.0.1:" + port_ + "/0/" + selector;
    }
    // Returns a copy made under the lock, so a test can index it while the server thread goes on
    // appending.
    std::vector<std::string> requests() {
        std::scoped_lock lock(mu_);
        return requests_;
    }
    // Lets the connection whose request names `selector` answer.
    void release(const std::string& selector) {
        std::scoped_lock lock(mu_);
        // Names are never taken out again, so a release may come before its request: the
        // connection is then answered in the pass that accepts it. Releasing a name twice changes
        // nothing.
        released_.push_back(selector);
    }
    // Counts the requests received since the start, answered ones included, so `n` is a running
    // total. The ten seconds end well before the server's own twenty.
    bool waitForRequests(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Connections not yet answered, with their requests. They are owned here, on the server
        // thread alone, so no lock is needed for the list itself.
        std::vector<std::pair<util::Fd, std::string>> held;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{listen_.get(), POLLIN, 0};
            // The short timeout also sets how soon a release or a stop is noticed, since both are
            // looked at only between polls.
            if (poll(&p, 1, 20) > 0) {
                util::Fd conn(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (conn) {
                    std::string request = testsupport::readRequestLine(conn.get(), deadline, stop_);
                    // The line ending goes, so that the name cut from the request compares equal
                    // to a released one and ends_with() works in the tests.
                    while (!request.empty() && (request.back() == '\n' || request.back() == '\r'))
                        request.pop_back();
                    {
                        // This lock must end with its block: the same thread locks mu_ again
                        // below, and a std::mutex locked twice by one thread would deadlock.
                        std::scoped_lock lock(mu_);
                        requests_.push_back(request);
                    }
                    held.emplace_back(std::move(conn), request);
                }
            }
            std::scoped_lock lock(mu_);
            for (auto it = held.begin(); it != held.end();) {
                // "/one" gives "one". Without a slash rfind() returns npos, and npos + 1 wraps to
                // 0, which takes the whole request.
                const std::string selector = it->second.substr(it->second.rfind('/') + 1);
                if (std::find(released_.begin(), released_.end(), selector) == released_.end()) {
                    ++it;
                    continue;
                }
                testsupport::sendAll(it->first.get(), "# page " + selector + "\n");
                // erase() returns the next element, which is why the loop header does not advance
                // the iterator itself.
                it = held.erase(it);
            }
        }
    }

    util::Fd listen_;
    std::string port_;
    // Guards requests_ and released_, which the test and the server thread share. listen_ and
    // port_ are set before the thread starts and stay as they are.
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<std::string> released_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Tabs : public testsupport::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // tabs() recognises these pages by their text: the letter stands at offset 8, right after
        // "text of ".
        for (const char* name : {"a", "b", "c"})
            std::ofstream(dir_ + "/" + name + ".txt") << "text of " << name << "\n";
        // With this value "tab new" without an address opens an empty tab, which several tests use
        // as a tab without a page.
        c_->Options["homeurl"] = "unset";
        c_->Visit(dir_ + "/a.txt");
    }
    // Runs one command line: the step is worked out with c_->mu held and driven after it is
    // released. A line that does not parse fails the test but only leaves this helper, so the test
    // itself goes on.
    void command(const std::string& line) {
        auto com = cmdparse::NewParser(line).Parse();
        ASSERT_TRUE(com) << line;
        Step next;
        {
            std::scoped_lock lock(c_->mu);
            next = c_->commandStep(*com);
        }
        c_->drive(std::move(next));
    }
    void key(char32_t k) { c_->handleKey(k); }
    // The tabs' current pages, "-" for an empty tab, the shown one in [].
    std::string tabs() {
        // The lock is taken here, so this must not be called with c_->mu held. Conditions given to
        // waitFor() run under that lock and look at c_->tabs() directly.
        std::scoped_lock lock(c_->mu);
        std::string out;
        for (std::size_t i = 0; i < c_->tabs().size(); ++i) {
            const Page* p = c_->tabs()[i].PageState.Current();
            // The null check comes first because the other branches read through `p`. Pages with
            // other text, such as those of HoldingServer, come out as "?".
            std::string name = p == nullptr                             ? "-"
                               : p->Location.Full == "about:tabs"       ? "T"
                               : p->RawContent.starts_with("text of ") ? p->RawContent.substr(8, 1)
                                                                        : "?";
            if (i == c_->shownIndex()) name = "[" + name + "]";
            out += (out.empty() ? "" : " ") + name;
        }
        return out;
    }
    // Polls `ready` with c_->mu held and sleeps with it released, so that loads can finish in
    // between. Returns false after ten seconds.
    bool waitFor(const std::function<bool()>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::scoped_lock lock(c_->mu);
                if (ready()) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string file(const char* name) { return dir_ + "/" + name + ".txt"; }
};

// The rows are one continuous session: each starts from the tabs the row above left, so rows
// cannot be reordered or dropped alone. With two tabs, "[" on the first wraps round to the last.
TEST_F(Tabs, KeysAndCommandsSayWhatTheyDid) {
    struct Case {
        std::string line;  // a command, or "key:K"
        std::string tabs;
        std::string message;
    } const cases[] = {
        {"key:]", "[a]", ""},
        {"key:x", "[a]", "The only tab cannot be closed; q quits"},
        {"key:X", "[a]", "No closed tab to reopen"},
        {"tab new", "a [-]", "No home address has been set"},
        {"tab 1", "[a] -", ""},
        {"tab 3", "[a] -", "No tab 3"},
        {"tab close 2", "[a]", ""},
        {"tab new " + file("b"), "a [b]", ""},
        {"key:[", "[a] b", ""},
        {"key:[", "a [b]", ""},
        {"key:]", "[a] b", ""},
        {"tab move 2", "b [a]", ""},
        {"tab move 7", "b [a]", "No tab 7"},
        {"key:x", "[b]", ""},
        {"key:X", "b [a]", ""},
        {"tab undo", "b [a]", "No closed tab to reopen"},
        {"open 4", "b [a]", "Invalid link id: 4"},
        {"open", "b [a]", "Usage: open N or open ADDRESS"},
        {"tab frobnicate", "b [a]", "Usage: tab N, tab new [ADDRESS], tab close [N], tab move N or tab undo"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        {
            std::scoped_lock lock(c_->mu);
            // Without this, a row expecting no message would see the one left by an earlier row.
            c_->ClearMessage();
        }
        if (k.line.starts_with("key:"))
            key(static_cast<char32_t>(k.line[4]));
        else
            command(k.line);
        EXPECT_EQ(tabs(), k.tabs);
        EXPECT_EQ(c_->Message, k.message);
    }
    // The title bar counts the tabs when there is more than one.
    EXPECT_EQ(c_->TopBar.url, "[2/2] local://" + file("a"));
}

TEST_F(Tabs, OpenLoadsBesideTheTabOnScreen) {
    command("open " + file("b"));
    // The load ends on its own time, so both the new tab and its page are waited for; the tab on
    // screen must not have changed.
    EXPECT_TRUE(waitFor([&] { return c_->tabs().size() == 2 && c_->tabs()[1].PageState.Current(); }));
    EXPECT_EQ(tabs(), "[a] b");
    EXPECT_TRUE(waitFor([&] { return c_->Message == "Tab 2 is ready"; })) << c_->Message;
    // A second one goes right of the tab on screen, before the first.
    command("open " + file("c"));
    EXPECT_TRUE(waitFor([&] { return c_->Message == "Tab 2 is ready"; })) << c_->Message;
    EXPECT_EQ(tabs(), "[a] c b");
    // A failure is said with the tab's number and shown again in its tab.
    command("open " + dir_ + "/missing.txt");
    EXPECT_TRUE(waitFor([&] { return c_->Message.starts_with("Tab 2: "); })) << c_->Message;
    // Drops the seven characters of "Tab 2: ". The bare text is what the tab itself and the
    // about:tabs listing are expected to show.
    const std::string failure = c_->Message.substr(7);
    key(U']');
    EXPECT_EQ(tabs(), "a [-] c b");
    EXPECT_EQ(c_->Message, failure);
    // about:tabs lists them, and its links show their tab.
    command("tabs");
    // The list opens in the failed, empty tab on screen and adds none, so the tabs are a, T, c, b
    // and b.txt is number 4.
    EXPECT_EQ(c_->page()->Location.Full, "about:tabs");
    const std::string b = "local://" + file("b");
    EXPECT_NE(c_->page()->RawContent.find("[4]   " + b + "   " + b + "\n"), std::string::npos)
        << c_->page()->RawContent;
    EXPECT_NE(c_->page()->RawContent.find("(failed: " + failure + ")"), std::string::npos);
    command("4");
    EXPECT_EQ(tabs(), "a T c [b]");
}

TEST_F(Tabs, CloseAndReopenKeepHistoryAndPosition) {
    {
        std::ofstream long_(dir_ + "/long.txt");
        for (int i = 0; i < 200; ++i) long_ << "line " << i << "\n";
    }
    command("tab new " + file("b"));
    c_->Visit(dir_ + "/long.txt");
    // Thirty steps down in a text of 200 lines stay far from its end, so the position is exactly
    // 30 when the tab is closed.
    for (int i = 0; i < 30; ++i) key(U'j');
    key(U'x');
    EXPECT_EQ(tabs(), "[a]");
    key(U'X');
    std::scoped_lock lock(c_->mu);
    ASSERT_EQ(c_->shownIndex(), 1u);
    // The two entries are b.txt, with which the tab was opened, and long.txt, visited after it.
    EXPECT_EQ(c_->history().Length, 2);
    EXPECT_EQ(c_->page()->ScrollPosition, 30);
}

TEST_F(Tabs, ATabLeftKeepsItsReadingPositionAtAnyWidth) {
    {
        std::ofstream long_(dir_ + "/long.txt");
        for (int i = 0; i < 200; ++i) long_ << "line " << i << " of a text long enough to wrap when narrow\n";
    }
    c_->Visit(dir_ + "/long.txt");
    for (int i = 0; i < 40; ++i) key(U'j');
    command("tab new " + file("b"));
    {
        std::scoped_lock lock(c_->mu);
        EXPECT_EQ(c_->tabs()[0].PageState.Current()->rowCount(), 0u);  // let go of
        // The width changes while the tab has no rows, so they must be laid out anew on return.
        // Each line has at least 49 characters and now needs two rows or more.
        c_->Width = 30;
    }
    key(U'[');
    std::scoped_lock lock(c_->mu);
    const Page* p = c_->page();
    ASSERT_GT(p->rowCount(), 200u);
    EXPECT_EQ(p->RowText(static_cast<std::size_t>(p->ScrollPosition)).rfind("line 40 ", 0), 0u);
}

TEST_F(Tabs, OutcomesGoToTheirOwnTab) {
    HoldingServer server;
    command("open " + server.address("one"));
    ASSERT_TRUE(server.waitForRequests(1));
    // Closed meanwhile: nothing of it shows anywhere.
    command("open " + server.address("two"));
    // Waiting for the request makes sure the second load is under way when its tab is closed. The
    // tabs are a, two, one at this point, because a new tab goes right of the one on screen.
    ASSERT_TRUE(server.waitForRequests(2));
    key(U']');
    key(U'x');
    key(U'[');
    EXPECT_EQ(c_->tabs().size(), 2u);
    server.release("two");
    server.release("one");
    EXPECT_TRUE(waitFor([&] { return c_->tabs()[1].PageState.Current() != nullptr; }));
    EXPECT_TRUE(waitFor([&] { return c_->tabs()[1].loads.empty(); }));
    // That nothing arrives cannot be waited for, so a stray outcome of the closed tab gets a
    // moment to show up before the checks.
    std::this_thread::sleep_for(100ms);
    std::scoped_lock lock(c_->mu);
    EXPECT_EQ(c_->tabs().size(), 2u);
    EXPECT_EQ(c_->tabs()[1].PageState.Current()->RawContent, "# page one\n");
    // One entry means the closed tab's page did not slip into this tab's history either.
    EXPECT_EQ(c_->tabs()[1].PageState.Length, 1);
    EXPECT_EQ(c_->page()->RawContent, "text of a\n");
}

TEST_F(Tabs, AQuestionWaitsUntilItsTabIsShown) {
    command("tab new");
    key(U'[');
    Step asked;
    {
        std::scoped_lock lock(c_->mu);
        LoadRequest r;
        // The outcome is tied to the tab's id while another tab is on screen. It is applied by
        // hand, so no server is needed.
        r.tab = c_->tabs()[1].id;
        asked = c_->apply(Outcome{outcome::Redirect{"gopher://127.0.0.1:1/0/x", true}, false}, r);
    }
    c_->drive(std::move(asked));  // parked: nothing is read
    EXPECT_EQ(c_->Message, "");
    command("tabs");
    EXPECT_NE(c_->page()->RawContent.find("(waiting for an answer)"), std::string::npos);
    key(U'b');
    // The answer must be queued before the tab is shown, because showing it asks the question and
    // reads the reply within the same key.
    term_.keys(U"n");
    key(U']');
    EXPECT_EQ(c_->Message, "Redirect aborted");
}

TEST_F(Tabs, BackgroundLoadsRunFourAtOnceAndTheShownTabsNeverWaits) {
    HoldingServer server;
    for (const char* name : {"1", "2", "3", "4", "5"}) command("open " + server.address(name));
    ASSERT_TRUE(server.waitForRequests(4));
    // Time for a fifth request to arrive, should the limit not hold.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requests().size(), 4u);  // the fifth waits its turn
    // The tab on screen's load goes at once.
    c_->VisitInBackground(server.address("shown"));
    ASSERT_TRUE(server.waitForRequests(5));
    EXPECT_TRUE(server.requests().back().ends_with("shown"));
    // Loads running side by side may connect in any order, so the name to release is read from the
    // record instead of assumed to be "1".
    const std::string first = server.requests()[0];
    server.release(first.substr(first.rfind('/') + 1));
    // Four background requests, the one of the tab on screen, and now the fifth background load,
    // which got the place of the answered one.
    ASSERT_TRUE(server.waitForRequests(6));
    for (const char* name : {"2", "3", "4", "5", "shown"}) server.release(name);
    EXPECT_TRUE(waitFor([&] { return c_->page()->RawContent == "# page shown\n"; }));
}

TEST_F(Tabs, KeptKeysAreDroppedWhenAnotherTabIsShown) {
    HoldingServer server;
    command("tab new " + file("b"));
    // The key loop waits for the load of the tab on screen; "j" is kept for
    // it and "[" shows the other tab at once, which drops the kept key.
    c_->BecomeKeyLoop();
    // Queued before the visit, since Visit() reads them while it waits; it returns although the
    // server still holds the answer.
    term_.keys(U"jj[");
    c_->Visit(server.address("slow"));
    EXPECT_EQ(tabs(), "[a] b");
    server.release("slow");
    EXPECT_TRUE(waitFor([&] {
        const Page* p = c_->tabs()[1].PageState.Current();
        return p != nullptr && p->RawContent == "# page slow\n";
    }));
    EXPECT_TRUE(waitFor([&] { return c_->Message == "Tab 2 is ready"; })) << c_->Message;
    // The counter rises when a read finds the script empty. A "j" still kept would be used
    // instead, and the count would stay the same.
    const int before = term_.emptyReads();
    c_->TakeControlInput();  // nothing kept: the script is empty
    EXPECT_EQ(term_.emptyReads(), before + 1);
    std::scoped_lock lock(c_->mu);
    EXPECT_EQ(c_->page()->ScrollPosition, 0);
}

TEST_F(Tabs, TheSessionKeepsTabsWithPagesOnly) {
    command("tab new");  // empty: no home address
    command("tab new " + file("b"));
    key(U'[');           // the empty one on screen
    std::scoped_lock lock(c_->mu);
    // The tabs are a, an empty one and b, with the empty one on screen. The snapshot leaves it
    // out, so `shown` has to be an index into the two that remain.
    const Session s = c_->sessionSnapshot();
    ASSERT_EQ(s.tabs.size(), 2u);
    EXPECT_EQ(s.tabs[0].pages.at(0).address, "local://" + file("a"));
    EXPECT_EQ(s.tabs[1].pages.at(0).address, "local://" + file("b"));
    EXPECT_EQ(s.shown, 0);  // the tab before the empty one
}

TEST_F(Tabs, AtMostAHundred) {
    // With the tab from SetUp() this makes exactly 100, the last number allowed.
    for (int i = 0; i < 99; ++i) command("tab new");
    EXPECT_EQ(c_->tabs().size(), 100u);
    command("tab new");
    EXPECT_EQ(c_->tabs().size(), 100u);
    EXPECT_EQ(c_->Message, "At most 100 tabs can be open");
    command("tab 100");
    // The counter is followed by nothing but its space, because tab 100 is empty and has no
    // address.
    EXPECT_EQ(c_->TopBar.url, "[100/100] ");
}

}  // namespace
