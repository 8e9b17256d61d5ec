// The history file (append, trim, clear, two processes at once) and what
// the client records in it: new pages only, never a secret answer, never the
// history page itself.
#include "history.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/shown.h"

#include "client.h"
#include "cui/cui.h"
#include "support/client_fixture.h"
#include "support/env.h"
#include "support/scripted_server.h"
#include "support/scripted_terminal.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::readFile;
using cui::Key;
using cui::KeyEvent;

std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// XDG_STATE_HOME in a fresh directory that does not exist yet.
class HistoryFile : public ::testing::Test {
protected:
    std::string state() const { return tmp_.path().string() + "/state"; }
    std::string file() const { return state() + "/quillmarsh/history"; }

    testsupport::TempDir tmp_;
    testsupport::ScopedEnv env_{"XDG_STATE_HOME", (tmp_.path() / "state").c_str()};
};

TEST_F(HistoryFile, WhereItIs) {
    const std::string home = homePath();
    struct Case {
        const char* name;
        const char* value;  // null: unset
        std::string want;
    } const cases[] = {
        {"set", "/x/state", "/x/state/quillmarsh/history"},
        {"empty", "", home + "/.local/state/quillmarsh/history"},
        {"unset", nullptr, home + "/.local/state/quillmarsh/history"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedEnv e("XDG_STATE_HOME", c.value);
        EXPECT_EQ(HistoryPath(), c.want);
    }
}

TEST_F(HistoryFile, AppendReadAndClear) {
    // Nothing yet: an empty history, and clearing it creates nothing.
    ASSERT_TRUE(ReadHistory());
    EXPECT_TRUE(ReadHistory()->empty());
    EXPECT_TRUE(ClearHistory());
    EXPECT_FALSE(fs::exists(state()));

    for (const char* a : {"gopher://h:70/1/", "gemini://h:1965/a", "gopher://h:70/1/find\tsome words",
                          "about:history", "ABOUT:History", "gemini://h:1965/a\nb", "x\ry", "",
                          "local:///tmp/a b", "gemini://h:1965/\u0085next", "gemini://h:1965/\u009b2J",
                          "gemini://h:1965/\u0080", "gemini://h:1965/\u009f", "gemini://h:1965/caf\u00e9\u00a0"})
        ASSERT_TRUE(AppendHistory(a)) << a;
    // A tab is written as every shown address has it; the history page and
    // addresses with other control characters, C1 (U+0080 to U+009F) as
    // much as C0, are left out whole. U+00A0 is no control character.
    const std::vector<std::string> want = {"gopher://h:70/1/", "gemini://h:1965/a",
                                           "gopher://h:70/1/find%09some words", "local:///tmp/a b",
                                           "gemini://h:1965/caf\u00e9\u00a0"};
    EXPECT_EQ(fileLines(file()), want);
    EXPECT_EQ(readFile(file()).back(), '\n');
    EXPECT_EQ(*ReadHistory(), want);
    EXPECT_EQ(modeOf(state() + "/quillmarsh"), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);

    // Lines edited in by hand: blank ones, CR LF ends, control characters.
    std::ofstream(file(), std::ios::app) << "\n\ngemini://h:1965/b\r\nbad\x01line\nbad\u0090line\n";
    EXPECT_EQ(ReadHistory()->back(), "gemini://h:1965/b");
    EXPECT_EQ(ReadHistory()->size(), 6u);

    ASSERT_TRUE(ClearHistory());
    EXPECT_EQ(readFile(file()), "");
    EXPECT_TRUE(ReadHistory()->empty());
    ASSERT_TRUE(AppendHistory("gemini://h:1965/c"));
    EXPECT_EQ(fileLines(file()), std::vector<std::string>{"gemini://h:1965/c"});
    // Nothing is left beside the file but its lock.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(state() + "/quillmarsh"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"history", "history.lock"}));
}

TEST_F(HistoryFile, KeepsTheNewestThousand) {
    fs::create_directories(state() + "/quillmarsh");
    {
        std::ofstream out(file());
        for (int i = 1; i <= 1000; ++i) out << "gemini://h:1965/" << i << "\n";
    }
    ASSERT_TRUE(AppendHistory("gemini://h:1965/1001"));
    ASSERT_TRUE(AppendHistory("gemini://h:1965/1002"));
    std::vector<std::string> lines = fileLines(file());
    ASSERT_EQ(lines.size(), kHistoryKept);
    EXPECT_EQ(lines.front(), "gemini://h:1965/3");
    EXPECT_EQ(lines.back(), "gemini://h:1965/1002");
}

TEST_F(HistoryFile, LinesALockRefusedAreKeptForTheNextAppend) {
    // The lock is a directory: nothing is written without it.
    const std::string lock = file() + ".lock";
    fs::create_directories(lock);
    for (const char* a : {"gemini://h:1965/1", "gemini://h:1965/2"}) {
        util::Status appended = AppendHistory(a);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.errorText(), "cannot lock " + lock + ": Is a directory");
    }
    EXPECT_FALSE(fs::exists(file()));
    // A file again: the next append writes them ahead of its own.
    fs::remove(lock);
    ASSERT_TRUE(AppendHistory("gemini://h:1965/3"));
    EXPECT_EQ(fileLines(file()),
              (std::vector<std::string>{"gemini://h:1965/1", "gemini://h:1965/2", "gemini://h:1965/3"}));
    ASSERT_TRUE(AppendHistory("gemini://h:1965/4"));
    EXPECT_EQ(fileLines(file()).size(), 4u) << "written once";
}

TEST_F(HistoryFile, OnlyTheNewestLinesAreRead) {
    // Gigabytes of a hole (zero bytes, which no address holds) before 1,500
    // lines of all lengths, some edited by hand, the last without its line
    // feed. Reading or appending takes the newest 1,000 lines from the end
    // and never what lies before them.
    fs::create_directories(state() + "/quillmarsh");
    constexpr int kLines = 1500;
    auto address = [](int n) {
        return "gemini://h:1965/" + std::to_string(n) + "/" + std::string(n * 37 % 400, 'x');
    };
    std::string tail = "\n";
    for (int n = 1; n <= kLines; ++n) {
        if (n == 1490) tail += "\n";  // a blank line
        else if (n == 1495) tail += address(n) + "\r\n";
        else if (n == 1497) tail += address(n) + "\u0085\n";
        else tail += address(n) + (n == kLines ? "" : "\n");
    }
    {
        std::ofstream out(file());
        out << tail;
    }
    constexpr off_t kHole = off_t{4} << 30;
    {
        // The hole goes in front: the lines move to its end.
        const std::string moved = file() + ".tail";
        fs::rename(file(), moved);
        const int fd = open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, kHole), 0);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), kHole), static_cast<ssize_t>(tail.size()));
        struct stat st {};
        fstat(fd, &st);
        close(fd);
        fs::remove(moved);
        if (st.st_blocks * 512 > (off_t{64} << 20)) GTEST_SKIP() << "no sparse files here";
    }
    std::vector<std::string> want;
    for (int n = kLines - 999; n <= kLines; ++n)
        if (n != 1490 && n != 1497) want.push_back(address(n));

    util::Result<std::vector<std::string>> read = ReadHistory();
    ASSERT_TRUE(read) << read.errorText();
    EXPECT_EQ(*read, want);

    ASSERT_TRUE(AppendHistory("gemini://h:1965/new"));
    want.push_back("gemini://h:1965/new");
    EXPECT_EQ(fileLines(file()), want);
    EXPECT_LT(fs::file_size(file()), std::uintmax_t{1} << 20);
}

TEST_F(HistoryFile, ASymbolicLinkIsSavedThrough) {
    fs::create_directories(state() + "/quillmarsh");
    const std::string real = tmp_.path().string() + "/kept-history";
    std::ofstream(real) << "gemini://h:1965/old\n";
    fs::create_symlink(real, file());
    ASSERT_TRUE(AppendHistory("gemini://h:1965/new"));
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(readFile(real), "gemini://h:1965/old\ngemini://h:1965/new\n");
}

TEST_F(HistoryFile, AFileThatCannotBeReadIsNeverReplaced) {
    // A directory where the file should be: the append fails and says so.
    fs::create_directories(file());
    util::Status s = AppendHistory("gemini://h:1965/a");
    ASSERT_FALSE(s);
    EXPECT_NE(s.errorText().find(file()), std::string::npos) << s.errorText();
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(HistoryFile, TwoProcessesAppendingAtOnceLoseNothing) {
    constexpr int kEach = 60;
    auto child = [&](char who) {
        alarm(60);  // a child never outlives a stuck test
        for (int i = 0; i < kEach; ++i) {
            if (!AppendHistory(std::string("gemini://h:1965/") + who + std::to_string(i))) _exit(1);
            // Appends of the two interleave rather than one running ahead.
            std::this_thread::sleep_for(std::chrono::microseconds(200 + (i % 7) * 100));
        }
        _exit(0);
    };
    pid_t a = fork();
    if (a == 0) child('a');
    pid_t b = fork();
    if (b == 0) child('b');
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int sa = 0, sb = 0;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);

    std::vector<std::string> lines = fileLines(file());
    ASSERT_EQ(lines.size(), 2u * kEach);
    // Each process's lines are all there, in its own order.
    for (char who : {'a', 'b'}) {
        SCOPED_TRACE(who);
        std::vector<std::string> mine;
        for (const std::string& l : lines)
            if (l[16] == who) mine.push_back(l);
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(mine[static_cast<std::size_t>(i)], std::string("gemini://h:1965/") + who + std::to_string(i));
    }
}

TEST(HistoryPage, MostRecentFirstAsNumberedLinks) {
    std::vector<std::string> visited;
    for (int i = 1; i <= 10; ++i) visited.push_back("gemini://h:1965/" + std::to_string(i));
    doc::Document d = HistoryDocument(visited);
    std::vector<std::string_view> lines = util::Split(d.text, "\n");
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[2], "[1]   gemini://h:1965/10");
    EXPECT_EQ(lines[11], "[10]  gemini://h:1965/1");
    ASSERT_EQ(d.linkCount(), 10u);
    EXPECT_EQ(d.linkAddress(1), "gemini://h:1965/10");
    EXPECT_EQ(d.linkAddress(10), "gemini://h:1965/1");
    // The link lines are typed as links, labelled by their address.
    const doc::Line& first = d.lines[2];
    EXPECT_EQ(first.kind, doc::Kind::Link);
    EXPECT_EQ(first.link, 1u);
    EXPECT_EQ(d.label(first), "gemini://h:1965/10");

    doc::Document none = HistoryDocument({});
    EXPECT_EQ(none.linkCount(), 0u);
    EXPECT_NE(none.text.find("The history is empty"), std::string::npos);
}

// The client in-process, with its history file in a temporary directory.
class Recording : public testsupport::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(dir_ + "/pages/sub");
        std::ofstream(dir_ + "/pages/sub/a.txt") << "text of a\n";
    }
    std::string file() const { return dir_ + "/state/quillmarsh/history"; }
    void command(const std::string& line) {
        term_.keys(U":");
        term_.lines({line});
        c_->TakeControlInput();
    }
    void key(char32_t k) {
        term_.keys(std::u32string(1, k));
        c_->TakeControlInput();
    }
    std::string current() const { return c_->page()->Location.Full; }

    testsupport::ScopedEnv env_{"XDG_STATE_HOME", (tmp_.path() / "state").c_str()};
};

TEST_F(Recording, NewPagesOnlyAndTheHistoryPage) {
    const std::string pages = "local://" + dir_ + "/pages";
    const std::string a = pages + "/sub/a.txt";
    command(a);
    command(pages);
    // Back, forward and reload show pages already recorded.
    key(U'b');
    key(U'f');
    key(U'R');
    EXPECT_EQ(current(), pages);
    EXPECT_EQ(fileLines(file()), (std::vector<std::string>{a, pages}));

    command("hi");
    ASSERT_EQ(current(), "about:history");
    const Page* p = c_->page();
    ASSERT_EQ(p->LinkCount(), 2u);
    EXPECT_EQ(p->LinkAddress(1), pages);
    EXPECT_EQ(p->LinkAddress(2), a);
    command("check 2");
    EXPECT_EQ(c_->Message, "[2] " + a);
    EXPECT_FALSE(c_->MessageIsErr);

    // Its links are local files, followed as from a local page.
    command("2");
    EXPECT_EQ(current(), a);
    EXPECT_EQ(fileLines(file()).size(), 3u);

    // Reloading the history page reads the file again; the page itself is
    // never written.
    command("history");
    std::ofstream(file(), std::ios::app) << "gemini://elsewhere:1965/\n";
    key(U'R');
    ASSERT_EQ(current(), "about:history");
    EXPECT_EQ(c_->page()->LinkAddress(1), "gemini://elsewhere:1965/");
    EXPECT_EQ(fileLines(file()).size(), 4u);

    command("history clear");
    EXPECT_EQ(c_->Message, "History cleared");
    EXPECT_FALSE(c_->MessageIsErr);
    EXPECT_EQ(readFile(file()), "");

    // Saving the history page is no fetch.
    command("w .");
    EXPECT_EQ(c_->Message, "Saving files over about is not supported");

    // A remote page cannot lead to it.
    {
        std::scoped_lock lock(c_->mu);
        c_->apply(Outcome{testsupport::showOf(*MakeUrl("gemini://h:1965/"),
                                                 gemini::parseGemini("=> about:history\n", "gemini://h:1965/")),
                          false},
                  LoadRequest{});
    }
    command("1");
    EXPECT_EQ(c_->Message, "\"about\" is not a supported protocol");
    EXPECT_EQ(current(), "gemini://h:1965/");
}

TEST_F(Recording, CommandsAndTheirMistakes) {
    struct Case {
        const char* line;
        const char* message;
        bool isError;
    } const cases[] = {
        {"up", "There is no parent address", true},  // no page yet
        {"history now", "Usage: history or history clear", true},
        {"HI clear please", "Usage: history or history clear", true},
        {"history 2", "Usage: history or history clear", true},
        {"history 2 x", "Usage: history or history clear", true},
        {"up 2", "Unknown command structure", true},
        {"Hi CLEAR", "History cleared", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        command(c.line);
        EXPECT_EQ(c_->Message, c.message);
        EXPECT_EQ(c_->MessageIsErr, c.isError);
    }
}

TEST_F(Recording, UpGoesToTheParentDirectory) {
    command(dir_ + "/pages/sub/a.txt");
    command("up");
    EXPECT_EQ(current(), "local://" + dir_ + "/pages/sub");
    command("up");
    EXPECT_EQ(current(), "local://" + dir_ + "/pages");
    command("/");
    command("up");
    EXPECT_EQ(c_->Message, "There is no parent address");
    EXPECT_TRUE(c_->MessageIsErr);
    EXPECT_EQ(current(), "local:///");
}

TEST_F(Recording, ASecretAnswerIsNeverWritten) {
    // A question whose answer is secret, answered: the visit it makes (on
    // a thread of its own) shows the page, and the file never sees it.
    testsupport::ScriptedServer server([](int fd) { testsupport::sendAll(fd, "iWelcome in\t\th\t1\r\n"); });
    const std::string search = "gopher://127.0.0.1:" + server.port() + "/7/login";
    term_.lines({"hunter2"});
    Step next;
    {
        std::scoped_lock lock(c_->mu);
        next = c_->apply(Outcome{outcome::Ask{"Password", search, true}, false}, LoadRequest{});
    }
    c_->drive(std::move(next));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::scoped_lock lock(c_->mu);
            if (c_->history().Length == 1) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::scoped_lock lock(c_->mu);
    ASSERT_EQ(c_->history().Length, 1);
    EXPECT_NE(current().find("hunter2"), std::string::npos);
    EXPECT_EQ(server.request(), "/login\thunter2\n");
    EXPECT_FALSE(fs::exists(file()));

    // The same page shown from an ordinary answer is recorded; a redirect
    // from a secret answer is not followed into the file either.
    c_->apply(Outcome{testsupport::showOf(*MakeUrl("gemini://h:1965/open"), "x", {}), false}, LoadRequest{});
    LoadRequest answered;
    answered.secretAnswer = true;
    Step redirect = c_->apply(Outcome{outcome::Redirect{"gemini://h:1965/next"}, false}, answered);
    ASSERT_EQ(redirect.kind, Step::Kind::Key);
    Step follow = redirect.onKey(*c_, cui::KeyEvent::Char(U'y'));
    EXPECT_TRUE(follow.request.secretAnswer);
    EXPECT_EQ(fileLines(file()), std::vector<std::string>{"gemini://h:1965/open"});
}

TEST_F(Recording, AFailureToWriteNeverStopsTheVisit) {
    // The state directory is a file: nothing can be written under it.
    std::ofstream(dir_ + "/state") << "";
    command(dir_ + "/pages");
    EXPECT_EQ(current(), "local://" + dir_ + "/pages");
    EXPECT_TRUE(util::StartsWith(c_->Message, "History not saved: ")) << c_->Message;
    EXPECT_FALSE(c_->MessageIsErr);
    // Said once a run.
    command(dir_ + "/pages/sub");
    EXPECT_EQ(current(), "local://" + dir_ + "/pages/sub");
    EXPECT_EQ(c_->Message, "");
}

}  // namespace

namespace {

TEST_F(Recording, CommandsAreKeptAndRecalledAcrossRuns) {
    const std::string commands = dir_ + "/state/quillmarsh/commands";
    command("set homeurl about:history");
    command("check homeurl");
    command("check homeurl");  // a repeat is kept once
    command("   ");            // a blank line is not kept
    EXPECT_EQ(fileLines(commands), (std::vector<std::string>{"set homeurl about:history", "check homeurl"}));
    EXPECT_EQ(modeOf(commands), 0600u);
    EXPECT_TRUE(fs::exists(commands + ".lock"));

    // Up brings back the newest, twice the one before; Down past the newest
    // what was typed.
    c_->ClearMessage();
    term_.keys(U":");
    term_.events({KeyEvent::Named(Key::Up), KeyEvent::Named(Key::Up), KeyEvent::Named(Key::Down),
                  KeyEvent::Char(U'\r')});
    c_->TakeControlInput();
    EXPECT_EQ(c_->Message, "homeurl is set to: \"about:history\"");

    // The file keeps the newest 200 (another instance's among them).
    std::ofstream(commands, std::ios::app) << "check savelocation\n";
    for (int i = 0; i < 210; ++i) ASSERT_TRUE(AppendCommand("check x" + std::to_string(i)));
    auto kept = ReadCommands();
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), kCommandsKept);
    EXPECT_EQ(kept->front(), "check x10");
    EXPECT_EQ(kept->back(), "check x209");
}

TEST_F(Recording, EscCtrlGAndCtrlDCloseAPromptSaidNothing) {
    const std::string commands = dir_ + "/state/quillmarsh/commands";
    command(dir_ + "/pages/sub/a.txt");
    struct Case {
        const char* name;
        char32_t opens;
        std::vector<KeyEvent> keys;
    } const cases[] = {
        {"Esc on the command line", U':', {KeyEvent::Char(U'3'), KeyEvent::Named(Key::Esc)}},
        {"Ctrl-G on the command line", U':', {KeyEvent::Char(U'q'), KeyEvent::Char(7)}},
        {"Ctrl-D on an empty command line", U' ', {KeyEvent::Char(4)}},
        {"Esc in find", U'/', {KeyEvent::Char(U'x'), KeyEvent::Named(Key::Esc)}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c_->ClearMessage();
        term_.keys(std::u32string(1, k.opens));
        for (const KeyEvent& e : k.keys) term_.events({e});
        c_->TakeControlInput();
        EXPECT_EQ(c_->Message, "");
        EXPECT_EQ(c_->page()->SearchTerm, "");
        EXPECT_EQ(current(), "local://" + dir_ + "/pages/sub/a.txt");
    }
    EXPECT_EQ(fileLines(commands), (std::vector<std::string>{dir_ + "/pages/sub/a.txt"}));
}

TEST_F(Recording, FindRecallsWhatItWasAskedAndCountsTheMatches) {
    fs::create_directories(dir_ + "/pages");
    std::ofstream(dir_ + "/pages/m.txt") << "reed\nmarsh reed reed\n\nreed\n";
    command(dir_ + "/pages/m.txt");
    term_.keys(U"/");
    term_.lines({"reed"});
    c_->TakeControlInput();
    key(U'n');
    EXPECT_EQ(c_->Message, "Match 2 of 4");  // the row's first match
    key(U'n');
    EXPECT_EQ(c_->Message, "Match 4 of 4");
    key(U'N');
    EXPECT_EQ(c_->Message, "Match 2 of 4");
    term_.keys(U"/");
    term_.lines({""});
    c_->TakeControlInput();
    term_.keys(U"/");
    term_.events({KeyEvent::Named(Key::Up), KeyEvent::Char(U'\r')});
    c_->TakeControlInput();
    EXPECT_EQ(c_->page()->SearchTerm, "reed");
}

TEST_F(Recording, UpAfterAFailedUpGoesHigher) {
    fs::create_directories(dir_ + "/pages/gone/deeper");
    std::ofstream(dir_ + "/pages/gone/deeper/a.txt") << "a\n";
    command(dir_ + "/pages/gone/deeper/a.txt");
    fs::remove_all(dir_ + "/pages/gone");
    command("up");
    EXPECT_EQ(c_->Message, "Invalid system path: " + dir_ + "/pages/gone/deeper");
    command("up");
    EXPECT_EQ(c_->Message, "Invalid system path: " + dir_ + "/pages/gone");
    command("up");
    EXPECT_EQ(current(), "local://" + dir_ + "/pages");
    // Once a page is shown it is forgotten: up goes from that page.
    command("up");
    EXPECT_EQ(current(), "local://" + dir_);
}

}  // namespace

namespace {

// A local gemtext file is laid out as gemtext, its links relative to the
// file and followable.
TEST_F(Recording, LocalGemtextHasFollowableLinks) {
    fs::create_directories(dir_ + "/pages/g/sub");
    std::ofstream(dir_ + "/pages/g/index.gmi") << "# Home\n=> sub/next.gemini Next\n";
    std::ofstream(dir_ + "/pages/g/sub/next.gemini") << "=> ../index.gmi Back home\n";
    command(dir_ + "/pages/g/index.gmi");
    ASSERT_EQ(c_->page()->Kind, doc::DocKind::Gemtext);
    EXPECT_EQ(c_->page()->LinkCount(), 1u);
    command("check 1");
    EXPECT_EQ(c_->Message, "[1] local://" + dir_ + "/pages/g/sub/next.gemini");
    command("1");
    EXPECT_EQ(current(), "local://" + dir_ + "/pages/g/sub/next.gemini");
    EXPECT_EQ(c_->page()->Kind, doc::DocKind::Gemtext);
    command("1");
    EXPECT_EQ(current(), "local://" + dir_ + "/pages/g/index.gmi");
}

}  // namespace
