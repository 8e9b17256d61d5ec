// The session file: its text both ways, what it refuses and why, how it is
// written (modes, the rename, a failed write), the instance lock between
// processes, and the writer's delay and Flush.
#include "session.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "defaults.h"
#include "support/env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::readFile;

// The mask drops the file type bits, so directories and files compare with plain octal modes. The
// struct starts zeroed, so a path that cannot be read shows as mode 0 and matches none of the
// modes the tests expect.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// The stream is a temporary, so it is flushed and closed before the function returns and a reader
// can open the file at once. It does not create the parent directory: callers do that first.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each page its own reading position, 17, 34, 51 and so on, so that swapped or lost
// positions show in a comparison. `current` is stored unchecked, which lets a test pass an index
// out of range.
SessionTab tabOf(std::vector<std::string> addresses, int current = 0) {
    SessionTab t;
    std::uint64_t top = 0;
    for (std::string& a : addresses) t.pages.push_back(SessionPage{std::move(a), top += 17});
    t.current = current;
    return t;
}

// As many tabs and pages as the file holds, and as many closed tabs.
Session fullSession() {
    Session s;
    for (int i = 0; i < 100; ++i) {
        SessionTab t;
        for (int p = 0; p < 20; ++p)
            t.pages.push_back({"gemini://host" + std::to_string(i) + "/p" + std::to_string(p), 
                               static_cast<std::uint64_t>(p) * 1000});
        // Spreads the current page over each possible index: tab 0 has page 0, tab 27 has page 7,
        // tab 99 has page 19.
        t.current = i % 20;
        s.tabs.push_back(t);
    }
    s.shown = 99;
    // Places run 0, 11, up to 99, so the last closed tab has the highest place the file accepts,
    // written there as 100.
    for (int i = 0; i < 10; ++i) s.closed.push_back({tabOf({"gopher://c/1/" + std::to_string(i)}), i * 11});
    return s;
}

// Neither "state" nor "quillmarsh" is created here. The tests rely on that to see what reading,
// writing and locking create, and with which modes; a test that needs a directory beforehand makes
// it itself.
class SessionFile : public ::testing::Test {
protected:
    std::string dir() const { return tmp_.path().string() + "/state/quillmarsh"; }
    std::string file() const { return dir() + "/session"; }
    testsupport::TempDir tmp_;
};

TEST(SessionPath, FollowsTheStateDirectory) {
    {
        testsupport::ScopedEnv e("XDG_STATE_HOME", "/x/state");
        EXPECT_EQ(SessionPath(), "/x/state/quillmarsh/session");
    }
    // An empty variable counts as unset: the path falls back to the home directory and does not
    // become one that starts at "/quillmarsh".
    testsupport::ScopedEnv e("XDG_STATE_HOME", "");
    EXPECT_EQ(SessionPath(), homePath() + "/.local/state/quillmarsh/session");
}

TEST(SessionText, TheFormatAsDocumented) {
    Session s;
    s.tabs.push_back(tabOf({"gemini://a.example/", "gemini://a.example/post one.gmi"}, 1));
    s.tabs.push_back({});
    s.shown = 1;
    s.closed.push_back({tabOf({"gopher://b.example/1/x%09y"}), 2});
    // Indexes count from 0 in memory, and a closed tab's place counts from 1 in the file, so place
    // 2 is written "closed 3". The current page is marked by its keyword in place of "page", and
    // an address runs to the end of its line, which is why "post one.gmi" needs no quoting. A tab
    // without pages is just its own line.
    EXPECT_EQ(FormatSession(s),
              "quillmarsh-session 1\n"
              "tab\n"
              "page 17 gemini://a.example/\n"
              "current 34 gemini://a.example/post one.gmi\n"
              "tab shown\n"
              "closed 3\n"
              "current 17 gopher://b.example/1/x%09y\n"
              "end\n");
}

TEST(SessionText, RoundTrip) {
    Session blanks;
    // Only the one blank after the position separates it from the address. A parser that trimmed
    // or split at each blank would lose the leading, trailing or doubled ones here.
    blanks.tabs.push_back(tabOf({" leading blank", "trailing blank ", "a  b", "file:///tmp/x y"}, 3));
    Session wide;
    wide.tabs.push_back(tabOf({"gemini://例え.jp/日本語/ページ", "gemini://🐟.example/🦆?q=🎉"}, 0));
    wide.tabs.push_back(tabOf({"gopher://gopher.example:70/7/search%09what"}, 0));
    // The largest position the type holds, 18446744073709551615, must be accepted; the refusal
    // test below uses the number one higher.
    wide.tabs[1].pages[0].top = std::numeric_limits<std::uint64_t>::max();
    wide.shown = 1;
    Session closedOnly;
    // Place 99 with no open tab is valid: a place is checked against the limit of 100 tabs, not
    // against the tabs in the session.
    closedOnly.closed.push_back({tabOf({"about:blank"}), 99});
    closedOnly.closed.push_back({SessionTab{}, 0});
    struct Case {
        const char* name;
        Session session;
    } const cases[] = {
        {"nothing", Session{}},
        {"an empty tab", Session{{SessionTab{}}, 0, {}}},
        {"blanks in addresses", blanks},
        {"CJK, emoji and a Gopher search", wide},
        {"closed tabs and no open one", closedOnly},
        {"every bound reached", fullSession()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::Result<Session> back = ParseSession(FormatSession(c.session));
        ASSERT_TRUE(back.ok()) << back.errorText();
        EXPECT_EQ(*back, c.session);
    }
}

// What the file cannot hold is left out, so that what is written can always
// be read back.
TEST(SessionText, FormatLeavesOutWhatCannotBeRead) {
    Session s;
    // A raw tab becomes "%09"; the current page (with a line feed) goes and
    // the one before it is current; an empty address goes.
    s.tabs.push_back(tabOf({"gopher://h/7/a\tb", "", "gemini://h/x\ny", "gemini://h/z"}, 2));
    // The current page goes and none is before it: the next one is current.
    s.tabs.push_back(tabOf({"gemini://h/\x7f", "gemini://h/\xC2\x85", "gemini://h/ok"}, 0));
    // Pages past 20, current index out of range.
    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i) many.push_back("gemini://m/" + std::to_string(i));
    s.tabs.push_back(tabOf(many, 99));
    // Makes 123 tabs in all, of which the first 100 are kept; the shown tab, index 1, is among
    // them and keeps its index.
    for (int i = 0; i < 120; ++i) s.tabs.push_back(tabOf({"gemini://t/" + std::to_string(i)}));
    s.shown = 1;
    for (int i = 0; i < 12; ++i) s.closed.push_back({tabOf({"gemini://c/" + std::to_string(i)}), 500});

    util::Result<Session> back = ParseSession(FormatSession(s));
    ASSERT_TRUE(back.ok()) << back.errorText();
    ASSERT_EQ(back->tabs.size(), 100u);
    EXPECT_EQ(back->shown, 1);
    EXPECT_EQ(back->tabs[0].pages.size(), 2u);
    EXPECT_EQ(back->tabs[0].pages[0].address, "gopher://h/7/a%09b");
    // Page 2 was current and is dropped, as is the empty page 1 before it, so the mark falls back
    // to page 0. The two pages left are the old 0 and 3.
    EXPECT_EQ(back->tabs[0].current, 0);
    EXPECT_EQ(back->tabs[1].pages.size(), 1u);
    EXPECT_EQ(back->tabs[1].pages[0].address, "gemini://h/ok");
    const SessionTab& t = back->tabs[2];
    ASSERT_EQ(t.pages.size(), 20u);
    EXPECT_EQ(t.pages[t.current].address, "gemini://m/29");
    ASSERT_EQ(back->closed.size(), 10u);
    EXPECT_EQ(back->closed.front().tab.pages[0].address, "gemini://c/2");  // the newest kept
    EXPECT_EQ(back->closed.front().place, 99);
}

TEST(SessionText, RefusedWithTheReason) {
    const std::string head = "quillmarsh-session 1\n";
    std::string tooManyTabs = head;
    for (int i = 0; i < 101; ++i) tooManyTabs += i == 0 ? "tab shown\n" : "tab\n";
    std::string tooManyPages = head + "tab shown\n";
    for (int i = 0; i < 21; ++i) tooManyPages += (i == 0 ? "current 0 gemini://p/" : "page 0 gemini://p/") + std::to_string(i) + "\n";
    std::string tooManyClosed = head;
    for (int i = 0; i < 11; ++i) tooManyClosed += "closed 1\n";
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    } const cases[] = {
        {"empty", "", "the file is empty"},
        {"not ours", "tab\nend\n", "line 1: not a session file"},
        {"a later version", "quillmarsh-session 2\nend\n", "unknown version 2"},
        {"cut in a line", head + "tab shown\ncurrent 0 gemini://a/", "line 3: the file is cut short"},
        {"cut at a line", head + "tab shown\ncurrent 0 gemini://a/\n", "the file is cut short (no end line)"},
        {"after the end", head + "end\ntab\n", "line 3: text after the end line"},
        {"unknown entry", head + "tabs\nend\n", "line 2: unknown entry"},
        {"a page before a tab", head + "page 0 gemini://a/\nend\n", "line 2: page outside a tab"},
        {"no address", head + "tab shown\ncurrent 0\nend\n", "line 3: page without an address"},
        {"empty address", head + "tab shown\ncurrent 0 \nend\n", "line 3: empty address"},
        {"control character", head + "tab shown\ncurrent 0 gemini://a/\r\nend\n",
         "line 3: control character in the address"},
        {"negative position", head + "tab shown\ncurrent -1 gemini://a/\nend\n", "line 3: bad reading position"},
        {"position too large", head + "tab shown\ncurrent 18446744073709551616 gemini://a/\nend\n",
         "line 3: bad reading position"},
        {"no current page", head + "tab shown\npage 0 gemini://a/\ntab\nend\n", "line 2: tab without a current page"},
        {"two current pages", head + "tab shown\ncurrent 0 gemini://a/\ncurrent 0 gemini://b/\nend\n",
         "line 4: a second current page in a tab"},
        {"no tab shown", head + "tab\nend\n", "no tab is marked shown"},
        {"two tabs shown", head + "tab shown\ntab shown\nend\n", "line 3: a second tab shown"},
        {"place 0", head + "closed 0\nend\n", "line 2: tab place out of range"},
        {"place past the tabs", head + "closed 101\nend\n", "line 2: tab place out of range"},
        {"place not a number", head + "closed x\nend\n", "line 2: bad tab place"},
        {"101 tabs", tooManyTabs + "end\n", "line 102: more than 100 tabs"},
        {"21 pages", tooManyPages + "end\n", "line 23: more than 20 pages in a tab"},
        {"11 closed tabs", tooManyClosed + "end\n", "line 12: more than 10 closed tabs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::Result<Session> got = ParseSession(c.text);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.errorText(), c.want);
    }
}

TEST_F(SessionFile, ReadWhatIsThere) {
    // No file: an empty session, and nothing is created.
    util::Result<Session> none = ReadSession(file());
    ASSERT_TRUE(none.ok()) << none.errorText();
    EXPECT_EQ(*none, Session{});
    // Reading must leave no trace: the directory is still missing after a read that found no file.
    EXPECT_FALSE(fs::exists(dir()));

    // Puts a directory where the session file belongs. This also creates the parent directories
    // that the pipe and the cut file below need.
    fs::create_directories(file());
    util::Result<Session> aDir = ReadSession(file());
    ASSERT_FALSE(aDir.ok());
    EXPECT_EQ(aDir.errorText(), "Not a regular file: " + file());
    fs::remove(file());

    // No writer ever opens this pipe, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
    util::Result<Session> fifo = ReadSession(file());
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.errorText(), "Not a regular file: " + file());
    fs::remove(file());

    writeFile(file(), "quillmarsh-session 1\ntab shown\ncurrent 5 gemini://a/\n");
    util::Result<Session> cut = ReadSession(file());
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.errorText(), "the file is cut short (no end line)");
}

TEST_F(SessionFile, WrittenWithItsModesAndReadBack) {
    ASSERT_TRUE(WriteSession(file(), fullSession()).ok());
    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(modeOf(tmp_.path().string() + "/state"), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    util::Result<Session> back = ReadSession(file());
    ASSERT_TRUE(back.ok()) << back.errorText();
    EXPECT_EQ(*back, fullSession());
    // Replaced whole, with nothing left beside it.
    Session small{{tabOf({"gemini://small/"})}, 0, {}};
    // The second session is much shorter than the first, so bytes left over from the longer file
    // would break the exact comparison.
    ASSERT_TRUE(WriteSession(file(), small).ok());
    EXPECT_EQ(readFile(file()), FormatSession(small));
    // Counts the directory's entries: the session file alone, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

// A reader never sees a file in the middle of being written: every read
// while another thread rewrites it is one of the two sessions, whole.
TEST_F(SessionFile, NoPartialFileIsEverSeen) {
    const Session big = fullSession();
    const Session small{{tabOf({"gemini://small/"})}, 0, {}};
    ASSERT_TRUE(WriteSession(file(), small).ok());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Alternates a long and a short session, so a file rewritten in place would show a cut or
        // mixed text to a reader.
        for (int i = 0; i < 60; ++i) (void)WriteSession(file(), i % 2 ? small : big);
        done = true;
    });
    int reads = 0;
    while (!done && reads < 100000) {
        util::Result<Session> got = ReadSession(file());
        ASSERT_TRUE(got.ok()) << got.errorText();
        EXPECT_TRUE(*got == small || *got == big);
        ++reads;
    }
    writer.join();
    // If the writer finished before the first read, the loop would have proved nothing.
    EXPECT_GT(reads, 0);
}

// A write that fails (here the file size limit, which holds for every user)
// leaves the old file as it was, and no temporary file.
TEST_F(SessionFile, AFailedWriteLeavesTheOldFile) {
    const Session small{{tabOf({"gemini://small/"})}, 0, {}};
    ASSERT_TRUE(WriteSession(file(), small).ok());
    const std::string before = readFile(file());
    // The size limit cannot be raised again once lowered without privilege, so it is set in a
    // child and the test process keeps its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going over the limit raises SIGXFSZ, which kills the process by default. Ignored, it
        // lets the write return an error for WriteSession to handle.
        signal(SIGXFSZ, SIG_IGN);
        // The full session has 2000 page lines of more than 20 bytes each, far over 1000 bytes.
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        util::Status written = WriteSession(file(), fullSession());
        // `_exit` skips the exit handlers and buffered output the child inherited from the test
        // program. Status 0 stands for the expected failure.
        _exit(written.ok() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
    EXPECT_EQ(readFile(file()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

// What a SessionLock taken in a child process says, as its exit status:
// 0 held, 1 held elsewhere, 2 neither.
int lockInChild(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        SessionLock lock(path);
        _exit(lock.held() ? 0 : lock.heldElsewhere() ? 1 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // -1 marks a child that did not exit normally, so a crash cannot pass for one of the three
    // answers.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SessionFile, OneInstanceHoldsTheLock) {
    {
        SessionLock first(file());
        ASSERT_TRUE(first.held()) << first.failure();
        EXPECT_EQ(modeOf(dir()), 0700u);
        EXPECT_EQ(modeOf(file() + ".lock"), 0600u);
        EXPECT_EQ(lockInChild(file()), 1);
        SessionLock second(file());  // another open of the same file conflicts too
        EXPECT_FALSE(second.held());
        EXPECT_EQ(second.failure(), "cannot lock " + file() + ".lock: held by another instance");
    }
    // The block above has ended and `first` is destroyed, so another process can now take the
    // lock.
    EXPECT_EQ(lockInChild(file()), 0);

    // A holder that dies without a word lets the lock go.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        SessionLock lock(file());
        char c = lock.held() ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        // Keeps the lock held until the kill below; the destructor of `lock` never runs in this
        // process.
        pause();
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has tried the lock. Without this wait the attempt below could come
    // first and succeed.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_FALSE(SessionLock(file()).held());
    // SIGKILL cannot be caught, so the holder has no chance to clean up and the system alone must
    // release the lock.
    kill(holder, SIGKILL);
    // The holder must be gone before the next attempt, or that attempt could still find the lock
    // taken.
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(SessionLock(file()).held());

    // A symbolic link in the lock's place is refused, and is not another
    // instance.
    fs::remove(file() + ".lock");
    // The link's target does not exist. Opening through the link with creation would make it,
    // which the last check of this test rules out.
    fs::create_symlink(tmp_.path() / "elsewhere", file() + ".lock");
    SessionLock linked(file());
    EXPECT_FALSE(linked.held());
    EXPECT_FALSE(linked.heldElsewhere());
    EXPECT_EQ(linked.failure(), "cannot lock " + file() + ".lock: Is a symbolic link");
    EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));
}

// Waits, with a bound, until `done` holds.
template <class F>
bool waitFor(F done) {
    // Waits about 10 seconds at most, in steps of 10 ms. The check after the loop catches a
    // condition that came true during the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST_F(SessionFile, WriterWritesAfterTheDelay) {
    SessionWriter writer(file(), 50ms);
    const Session one{{tabOf({"gemini://one/"})}, 0, {}};
    writer.Changed(one);
    ASSERT_TRUE(waitFor([&] { return writer.writes() == 1; }));
    EXPECT_EQ(readFile(file()), FormatSession(one));
    EXPECT_EQ(writer.lastFailure(), "");
    // Changed again and again: the newest is written.
    const Session two{{tabOf({"gemini://two/"})}, 0, {}};
    writer.Changed(one);
    writer.Changed(two);
    // Waits for the content, not for a count: if the delay ran out between the two changes, both
    // sessions are written, otherwise only the second.
    ASSERT_TRUE(waitFor([&] { return readFile(file()) == FormatSession(two); }));
}

TEST_F(SessionFile, WriterTakesAMarkedChangesSnapshotWhenItIsDue) {
    // Atomic because the writer may call the snapshot function from its own thread. These
    // variables are declared before the writer, so they are destroyed after it and its references
    // stay valid.
    std::atomic<int> taken{0};
    std::atomic<bool> available{false};
    const Session one{{tabOf({"gemini://one/"})}, 0, {}};
    SessionWriter writer(file(), 50ms, [&]() -> std::optional<Session> {
        ++taken;
        if (!available) return std::nullopt;
        return one;
    });
    // Many changes before the delay: one snapshot; one that cannot be had
    // is tried again later.
    for (int i = 0; i < 100; ++i) writer.MarkChanged();
    ASSERT_TRUE(waitFor([&] { return taken >= 1; }));
    // A snapshot was asked for but not given, and this must not count as a write.
    EXPECT_EQ(writer.writes(), 0);
    available = true;
    ASSERT_TRUE(waitFor([&] { return writer.writes() == 1; }));
    EXPECT_EQ(readFile(file()), FormatSession(one));
    const int after = taken;
    // Three times the delay: a change still taken as pending would have asked for another snapshot
    // by then.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(taken, after);  // nothing marked since: nothing taken
}

TEST_F(SessionFile, WriterFlushWritesNowAndOnlyWhatChanged) {
    const Session one{{tabOf({"gemini://one/"})}, 0, {}};
    const Session two{{tabOf({"gemini://two/"})}, 0, {}};
    {
        // With a delay of an hour, any write seen in this test comes from Flush.
        SessionWriter writer(file(), 1h);
        writer.Flush();  // nothing changed: nothing written
        EXPECT_FALSE(fs::exists(file()));
        writer.Changed(one);
        writer.Changed(two);
        EXPECT_FALSE(fs::exists(file()));  // not before the delay
        writer.Flush();
        EXPECT_EQ(readFile(file()), FormatSession(two));
        EXPECT_EQ(writer.writes(), 1);
        // Flush compares with what was last written, so an equal session leaves the count at 1.
        writer.Changed(two);  // the same again
        writer.Flush();
        EXPECT_EQ(writer.writes(), 1);
        // Left pending on purpose as the block ends. Whoever owns a writer must call Flush before
        // destroying it to keep the last change.
        writer.Changed(one);
    }
    // The destructor stops without writing.
    EXPECT_EQ(readFile(file()), FormatSession(two));
}

TEST_F(SessionFile, WriterKeepsAFailedSnapshotAndItsReason) {
    fs::create_directories(tmp_.path() / "state");
    // A regular file takes the directory's name, so the directory cannot be made and the write
    // fails for every user.
    writeFile(dir(), "a file where the directory should be");
    SessionWriter writer(file(), 1h);
    const Session one{{tabOf({"gemini://one/"})}, 0, {}};
    writer.Changed(one);
    writer.Flush();
    EXPECT_EQ(writer.lastFailure(), "mkdir " + dir() + ": Not a directory");
    EXPECT_EQ(writer.writes(), 0);
    // Clears the obstacle. Changed is not called again, so the next Flush can only succeed with
    // the snapshot the writer kept, and that success also empties the failure text.
    fs::remove(dir());
    writer.Flush();  // the snapshot that failed is written now
    EXPECT_EQ(writer.lastFailure(), "");
    EXPECT_EQ(readFile(file()), FormatSession(one));
}

}  // namespace
