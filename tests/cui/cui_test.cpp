// Terminal control against a real pseudo-terminal: the sequences written,
// and keys and lines handed to exactly one waiter.
#include "cui/cui.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Standard input becomes the slave side of a pty; what the browser writes
// goes to a pipe the test reads.
class Terminal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        int slave = -1;
        ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(dup2(slave, 0), 0);
        close(slave);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        outRead_ = fds[0];
        cui::SetOutputFd(fds[1]);
    }

    static std::string drain() {
        std::string out;
        char buf[4096];
        for (int i = 0; i < 20; ++i) {
            ssize_t n = read(outRead_, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (!out.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out;
    }

    static void type(std::string_view keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    template <class T>
    static T within(std::future<T>& f) {
        EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return f.get();
    }

    static int master_;
    static int outRead_;
};

int Terminal::master_ = -1;
int Terminal::outRead_ = -1;

TEST_F(Terminal, SequencesWritten) {
    drain();
    struct Case {
        const char* name;
        std::function<void()> act;
        std::string want;
    } cases[] = {
        {"left 12", [] { cui::moveCursorToward("left", 12); }, "\033[12D"},
        {"up 3", [] { cui::moveCursorToward("up", 3); }, "\033[3A"},
        {"unknown direction", [] { cui::moveCursorToward("sideways", 3); }, ""},
        {"row 23 column 0", [] { cui::MoveCursorTo(23, 0); }, "\033[23;0H"},
        {"clear line", [] { cui::Clear("line"); }, "\033[2K"},
        {"clear screen", [] { cui::Clear("screen"); }, "\033[2J"},
        {"clear down", [] { cui::Clear("down"); }, "\033[0J"},
        {"clear unknown", [] { cui::Clear("nowhere"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        EXPECT_EQ(drain(), c.want);
    }
}

TEST_F(Terminal, CharModeHidesTheCursorAndLineModeKeepsItHidden) {
    drain();
    cui::SetCharMode();
    EXPECT_EQ(drain(), "\033[?25l");
    cui::SetLineMode();
    EXPECT_EQ(drain(), "");
    cui::SetCharMode();
    drain();
}

TEST_F(Terminal, KeysAreWholeCharactersAndTheRestOfAReadIsDropped) {
    cui::SetCharMode();
    auto key = std::async(std::launch::async, [] { return cui::Getch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    type("\xc3\xa9");  // é
    EXPECT_EQ(within(key), U'\u00e9');

    key = std::async(std::launch::async, [] { return cui::Getch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    type("\033[A");  // an arrow key
    EXPECT_EQ(within(key), U'\033');

    key = std::async(std::launch::async, [] { return cui::Getch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    type("x");
    EXPECT_EQ(within(key), U'x');  // "[" and "A" were not delivered
}

TEST_F(Terminal, TheNewestWaiterGetsTheNextKey) {
    cui::SetCharMode();
    // The key loop waits first; a question asked meanwhile on another
    // thread must get the next key, and the key loop the one after.
    auto loop = std::async(std::launch::async, [] { return cui::Getch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto question = std::async(std::launch::async, [] { return cui::Getch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    type("y");
    EXPECT_EQ(within(question), U'y');
    EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    type("j");
    EXPECT_EQ(within(loop), U'j');
}

TEST_F(Terminal, LinesInLineModeAndBackToCharMode) {
    drain();
    auto line = std::async(std::launch::async, [] { return cui::GetLine(": "); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    type("go there\n");
    auto got = within(line);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "go there");
    std::string out = drain();
    EXPECT_NE(out.find(": "), std::string::npos);
    EXPECT_EQ(out.find("\033[?25h"), std::string::npos);  // the cursor stays hidden
    // Back in character mode: a key arrives without Enter.
    auto key = std::async(std::launch::async, [] { return cui::Getch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    type("k");
    EXPECT_EQ(within(key), U'k');
}

TEST_F(Terminal, ALineWaiterIsServedWhileTheKeyLoopWaits) {
    auto loop = std::async(std::launch::async, [] { return cui::Getch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto line = std::async(std::launch::async, [] { return cui::GetLine("? "); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    type("answer\n");
    auto got = within(line);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "answer");
    type("q");
    EXPECT_EQ(within(loop), U'q');
}

// Must stay the last test: input never comes back once it has ended.
TEST_F(Terminal, EndOfInputIsReportedNotSpun) {
    auto key = std::async(std::launch::async, [] { return cui::Getch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(master_);  // the terminal goes away
    EXPECT_EQ(within(key), U'@');
    EXPECT_TRUE(cui::InputEnded());
    EXPECT_EQ(cui::Getch(), U'@');
    auto line = cui::GetLine(": ");
    EXPECT_FALSE(line.ok());
}

}  // namespace
