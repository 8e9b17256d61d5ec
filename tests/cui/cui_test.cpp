// Terminal control against a real pseudo-terminal: the sequences written,
// the modes, keys and lines handed to exactly one waiter, and the size.
#include "cui/cui.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

    // What is written until it ends with `want` (at most five seconds).
    static std::string drainUntil(std::string_view want) {
        std::string out;
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!std::string_view(out).ends_with(want) && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = read(outRead_, buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return out;
    }

    // The row of `width` cells after `out` is written from its start, for
    // ASCII text and the moves the line editor writes ("\r", "ESC [ n C",
    // "ESC [ n D"); false if text reached the last column.
    static bool replay(std::string_view out, std::string& row, std::size_t width) {
        cui::CursorColumn col;
        row.assign(width, ' ');
        for (std::size_t i = 0; i < out.size();) {
            if (out[i] == '\033' || out[i] == '\r') {
                const std::size_t end = out[i] == '\r' ? i + 1 : out.find_first_of("CD", i) + 1;
                col.Written(out.substr(i, end - i));
                i = end;
                continue;
            }
            if (col.Column() >= static_cast<int>(width) - 1) return false;
            row[static_cast<std::size_t>(col.Column())] = out[i];
            col.Written(out.substr(i, 1));
            ++i;
        }
        return true;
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

bool sameModes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// Comes before any other test that changes the modes: the shell's modes are
// those the first change finds.
TEST_F(Terminal, BrowsingModeAndBackToTheShellsModes) {
    drain();
    // A shell setting the program never touches must come back as well.
    termios shell{};
    ASSERT_EQ(tcgetattr(0, &shell), 0);
    shell.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    shell.c_cc[VERASE] = 0x08;
    ASSERT_EQ(tcsetattr(0, TCSANOW, &shell), 0);
    ASSERT_EQ(tcgetattr(0, &shell), 0);

    cui::InitTerm();
    EXPECT_EQ(drain(), "\033[?25l\033[?7l\033[?1049h");
    termios t{};
    ASSERT_EQ(tcgetattr(0, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "keys one by one, not echoed";
    EXPECT_NE(t.c_lflag & ISIG, 0u) << "the interrupt and suspend keys still signal";

    cui::SetLineMode();
    ASSERT_EQ(tcgetattr(0, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));

    cui::CleanupTerm();
    std::string out = drain();
    EXPECT_EQ(out, "\033[500B\033[500C\n\033[?25h\033[?7h\033[?1049l");
    ASSERT_EQ(tcgetattr(0, &t), 0);
    EXPECT_TRUE(sameModes(t, shell));

    // After another program had the terminal: its reset, the shell's modes.
    cui::SetCharMode();
    drain();
    cui::ResetTerm();
    EXPECT_EQ(drain(), "\033c");
    ASSERT_EQ(tcgetattr(0, &t), 0);
    EXPECT_TRUE(sameModes(t, shell));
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

TEST_F(Terminal, EveryKeyOfAReadIsKeptInOrder) {
    cui::SetCharMode();
    // Ten keys, a character of two bytes, cursor keys, a sequence of no use
    // and a key after it, all in one write before anybody waits.
    type("jjjjjjjjjj\xc3\xa9\033[A\033OB\033[6~\033[1;5Cx");
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(cui::Getch().is(U'j')) << i;
    EXPECT_TRUE(cui::Getch().is(U'\u00e9'));
    EXPECT_EQ(cui::Getch().key, cui::Key::Up);
    EXPECT_EQ(cui::Getch().key, cui::Key::Down);
    EXPECT_EQ(cui::Getch().key, cui::Key::PageDown);
    EXPECT_TRUE(cui::Getch().is(U'x'));
}

TEST_F(Terminal, ALoneEscIsTheEscKey) {
    cui::SetCharMode();
    type("a");
    EXPECT_TRUE(cui::Getch().is(U'a'));  // the reader runs
    type("\033");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well past the wait for more
    type("[A");
    auto key = std::async(std::launch::async, [] { return cui::Getch(); });
    EXPECT_EQ(within(key).key, cui::Key::Esc);
    EXPECT_TRUE(cui::Getch().is(U'['));
    EXPECT_TRUE(cui::Getch().is(U'A'));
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
    EXPECT_TRUE(within(question).is(U'y'));
    EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    type("j");
    EXPECT_TRUE(within(loop).is(U'j'));
}

TEST_F(Terminal, LinesAreEditedInCharacterMode) {
    cui::SetCharMode();
    drain();
    auto line = std::async(std::launch::async, [] { return cui::GetLine(": "); });
    std::string out = drainUntil(": ");
    std::string row;
    type("go thx");
    out += drainUntil("go thx");
    ASSERT_TRUE(replay(out, row, 40));
    EXPECT_EQ(row.substr(0, 9), ": go thx ");
    // Backspace blanks the last character and leaves the cursor there.
    type("\x7f");
    const std::string back = drainUntil("\r\033[7C \r\033[7C");
    EXPECT_EQ(back, "\r\033[7C \r\033[7C");
    type("ere");
    out += back + drainUntil("\r\033[7Cere");
    ASSERT_TRUE(replay(out, row, 40));
    EXPECT_EQ(row.substr(0, 11), ": go there ");
    type("\r");
    auto got = within(line);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "go there");
    EXPECT_EQ(drain(), "") << "Enter itself draws nothing";
    termios t{};
    ASSERT_EQ(tcgetattr(0, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "never in line mode";

    // Ctrl-U, and a secret line that is not echoed.
    line = std::async(std::launch::async, [] { return cui::GetSecretLine("? "); });
    type("wrong\x15hunter2\r");
    got = within(line);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "hunter2");
    EXPECT_EQ(drain(), "? ");
}

TEST_F(Terminal, KeysTypedAheadBelongToTheLine) {
    cui::SetCharMode();
    type(":1\rj");
    EXPECT_TRUE(cui::Getch().is(U':'));
    auto got = cui::GetLine(": ");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "1");
    EXPECT_TRUE(cui::Getch().is(U'j')) << "the key after the line stays";
}

TEST_F(Terminal, KeysPutBackComeFirst) {
    cui::SetCharMode();
    type("c");
    EXPECT_TRUE(cui::Getch().is(U'c'));
    type("d");
    cui::Unread({cui::KeyEvent::Char(U'a'), cui::KeyEvent::Named(cui::Key::Up)});
    EXPECT_TRUE(cui::Getch().is(U'a'));
    EXPECT_EQ(cui::Getch().key, cui::Key::Up);
    EXPECT_TRUE(cui::Getch().is(U'd'));
}

TEST_F(Terminal, ALongLineStaysWithinTheRow) {
    cui::SetCharMode();
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 20;
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
    cui::Write("\033[23;0H");
    drain();
    auto line = std::async(std::launch::async, [] { return cui::GetLine(": "); });
    // Typed key by key, then a burst: a paste of a long line.
    std::string out = drainUntil(": ");
    const std::string typed = "abcdefghijklmnopqrstuvwxyz";
    for (char c : typed) {
        type(std::string(1, c));
        out += drainUntil(std::string(1, c));
    }
    std::string pasted;
    for (int i = 0; i < 300; ++i) pasted += "0123456789";
    type(pasted);
    out += drainUntil("3456789");
    type("\r");
    auto got = within(line);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, typed + pasted);
    out += drain();
    // Replayed from the start of the row, the echo never reaches the last
    // column, and what is left on the row is the end of the line.
    std::string row;
    ASSERT_TRUE(replay(out, row, 20)) << out;
    EXPECT_EQ(row, ": " + pasted.substr(pasted.size() - 17) + " ");
    // The burst was drawn once a read, not once a key: far less than a
    // byte for each of its keys.
    const std::size_t burst = out.size() - out.rfind("z") - 1;
    EXPECT_LT(burst, pasted.size() / 4) << burst << " bytes for the paste";
}

TEST_F(Terminal, ALineWaiterIsServedWhileTheKeyLoopWaits) {
    cui::SetCharMode();
    auto loop = std::async(std::launch::async, [] { return cui::Getch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto line = std::async(std::launch::async, [] { return cui::GetLine("? "); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    type("answer\n");
    auto got = within(line);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "answer");
    type("q");
    EXPECT_TRUE(within(loop).is(U'q'));
}

TEST_F(Terminal, HeldInputIsLeftForAnotherProgram) {
    cui::SetCharMode();
    type("a");
    EXPECT_TRUE(cui::Getch().is(U'a'));  // the reader runs
    cui::HoldInput(true);
    type("z");
    pollfd p{0, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char b = 0;
    ASSERT_EQ(read(0, &b, 1), 1);
    EXPECT_EQ(b, 'z') << "the other program reads it";
    cui::HoldInput(false);
    type("y");
    auto key = std::async(std::launch::async, [] { return cui::Getch(); });
    EXPECT_TRUE(within(key).is(U'y'));
}

TEST_F(Terminal, SizeFromTheTerminal) {
    winsize ws{};
    ws.ws_row = 33;
    ws.ws_col = 101;
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
    auto size = cui::MeasureTerm();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->rows, 33);
    EXPECT_EQ(size->cols, 101);

    // A resize told before the wait is not lost; the wait after it waits.
    cui::Resized();
    auto first = std::async(std::launch::async, [] { cui::AwaitResize(); return true; });
    EXPECT_TRUE(within(first));
    auto second = std::async(std::launch::async, [] { cui::AwaitResize(); return true; });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    cui::Resized();
    EXPECT_TRUE(within(second));
}

// Must stay the last test: input never comes back once it has ended.
TEST_F(Terminal, EndOfInputIsReportedNotSpun) {
    cui::SetCharMode();
    auto key = std::async(std::launch::async, [] { return cui::Getch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(master_);  // the terminal goes away
    EXPECT_EQ(within(key).key, cui::Key::Ended);
    EXPECT_TRUE(cui::InputEnded());
    EXPECT_EQ(cui::Getch().key, cui::Key::Ended);
    auto line = cui::GetLine(": ");
    EXPECT_FALSE(line.ok());
}

}  // namespace
