// Loading and saving the configuration file through the client.
#include "settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "client.h"
#include "cui/cui.h"
#include "history.h"
#include "support/env.h"

namespace {

using testsupport::readFile;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-settings-XXXXXX";
        root_ = mkdtemp(tmpl);
        dir_ = root_ + "/a/b";
        int devnull = open("/dev/null", O_WRONLY);
        cui::SetOutputFd(devnull);
        restart();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // A fresh client as at start-up, reading what is on disk now.
    void restart() {
        OptionMap settings = defaultOptions();
        settings["configlocation"] = dir_;
        ASSERT_FALSE(initClient(std::move(settings)));
    }
    std::string file() const { return dir_ + "/.quillmarsh.ini"; }

    std::string root_;
    std::string dir_;
};

TEST_F(Settings, FirstStartCreatesDirectoryAndDefaults) {
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string text = readFile(file());
    EXPECT_EQ(text.rfind("\n[SETTINGS]\n", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '='), 15);
    EXPECT_NE(text.find("feedinterval=4\n"), std::string::npos);
    EXPECT_NE(text.find("layout=plain\n"), std::string::npos);
    EXPECT_NE(text.find("maxwidth=0\n"), std::string::npos);
    EXPECT_NE(text.find("configlocation=" + dir_ + "\n"), std::string::npos);
    EXPECT_EQ(text.find("[BOOKMARKS]"), std::string::npos);
    EXPECT_EQ(text.find("[CERTS]"), std::string::npos);
}

TEST_F(Settings, LoadValidatesLowerCasesAndIgnores) {
    writeFile(file(),
              "\n[SETTINGS]\nTheme=COLOR\nshowimages=False\nwebmode=teletext\n"
              "configlocation=/elsewhere\nnosuch=1\nhomeurl=gopher://example.org/1/\n"
              "layout=Styled\nmaxwidth=-3\n"
              "[BOOKMARKS]\nzeta=gopher://z\nalpha=gopher://a\n"
              "[CERTS]\nEXAMPLE.org=AA:BB\n");
    restart();
    client& c = *quillmarsh;
    EXPECT_EQ(c.Options["theme"], "color");
    EXPECT_EQ(c.Options["showimages"], "false");
    EXPECT_EQ(c.Options["webmode"], "none");
    EXPECT_EQ(c.Options["configlocation"], dir_);
    EXPECT_EQ(c.Options["homeurl"], "gopher://example.org/1/");
    EXPECT_EQ(c.Options["layout"], "styled");
    EXPECT_EQ(c.Typed.theme, Theme::Color);  // read as the file is taken in
    EXPECT_TRUE(c.Typed.styled);
    EXPECT_FALSE(c.Typed.showImages);
    EXPECT_EQ(c.Options["maxwidth"], "0");
    EXPECT_EQ(c.Options.count("nosuch"), 0u);
    EXPECT_EQ(c.BookMarks.Titles, (std::vector<std::string>{"zeta", "alpha"}));
    EXPECT_TRUE(c.Certs.Exists("example.ORG"));

    ASSERT_TRUE(saveConfig(quillmarsh->records()).ok());
    std::string text = readFile(file());
    EXPECT_NE(text.find("configlocation=" + dir_ + "\n"), std::string::npos);
    EXPECT_EQ(text.find("nosuch"), std::string::npos);
    EXPECT_NE(text.find("[BOOKMARKS]\nzeta=gopher://z\nalpha=gopher://a\n"), std::string::npos);
    EXPECT_NE(text.find("[CERTS]\nexample.org=AA:BB\n"), std::string::npos);
}

TEST_F(Settings, AnUnreadableFileIsKeptAndMovedAsideBeforeTheFirstSave) {
    const std::string broken = "\n[SETTINGS]\ntheme=color\nbroken line\n";
    writeFile(file(), broken);
    restart();
    EXPECT_EQ(configLoadError(), "Error on row 4: No value assigned to key");
    EXPECT_EQ(quillmarsh->Options["theme"], "normal");  // the defaults are in use
    EXPECT_EQ(readFile(file()), broken);                // and the file is untouched

    auto saved = saveConfig(quillmarsh->records());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved, "The unreadable configuration file was moved to " + file() + ".unreadable");
    EXPECT_EQ(readFile(file() + ".unreadable"), broken);
    EXPECT_NE(readFile(file()).find("theme=normal"), std::string::npos);

    // A second bad file never replaces the first one kept.
    writeFile(file(), broken + "x");
    restart();
    saved = saveConfig(quillmarsh->records());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved, "The unreadable configuration file was moved to " + file() + ".unreadable.1");
    EXPECT_EQ(readFile(file() + ".unreadable"), broken);
    EXPECT_EQ(readFile(file() + ".unreadable.1"), broken + "x");
}

TEST_F(Settings, SaveReplacesWholeAndKeepsTheUsersMode) {
    ASSERT_EQ(chmod(file().c_str(), 0600), 0);
    quillmarsh->Options["theme"] = "inverse";
    ASSERT_TRUE(saveConfig(quillmarsh->records()).ok());
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(file()).find("theme=inverse\n"), std::string::npos);
    // No temporary file is left behind; the lock file of the saves stays.
    EXPECT_EQ(dirEntries(dir_),
              (std::vector<std::string>{".quillmarsh.ini", ".quillmarsh.ini.lock"}));
}

TEST_F(Settings, ADefaultThatCannotBeStoredIsLeftOut) {
    quillmarsh->Options["savelocation"] = "/home/[odd]";
    ASSERT_TRUE(saveConfig(quillmarsh->records()).ok());
    std::string text = readFile(file());
    EXPECT_EQ(text.find("savelocation="), std::string::npos);
    restart();  // and the file still reads back
    EXPECT_TRUE(configLoadError().empty());
}

TEST_F(Settings, LeftoversOfAKilledSaveAreRemovedAtStart) {
    const std::string stale = file() + ".tmp-Ab12Cd";
    const std::string young = file() + ".tmp-Zz99Yy";
    const std::string users = file() + ".backup";
    for (const std::string& p : {stale, young, users}) writeFile(p, "x");
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, users.c_str(), old, 0), 0);
    restart();
    EXPECT_EQ(dirEntries(dir_),
              (std::vector<std::string>{".quillmarsh.ini", ".quillmarsh.ini.backup",
                                        ".quillmarsh.ini.lock", ".quillmarsh.ini.tmp-Zz99Yy"}));
}

TEST_F(Settings, AFileThatIsNoRegularFileIsNeitherReadNorOverwritten) {
    struct Case {
        const char* name;
        std::function<int(const std::string&)> make;
        mode_t type;  // of what is moved aside
    } cases[] = {
        // Opening a FIFO would wait for a writer; /dev/zero never ends.
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }, S_IFIFO},
        {"link to /dev/zero", [](const std::string& p) { return symlink("/dev/zero", p.c_str()); },
         S_IFLNK},
        {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0755); }, S_IFDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename().string().starts_with(".quillmarsh.ini"))
                std::filesystem::remove_all(e.path());
        ASSERT_EQ(c.make(file()), 0);
        restart();
        EXPECT_EQ(configLoadError(), "Not a regular file: " + file());
        EXPECT_EQ(quillmarsh->Options["theme"], "normal");

        quillmarsh->Options["theme"] = "inverse";
        auto saved = saveConfig(quillmarsh->records());
        ASSERT_TRUE(saved.ok()) << saved.errorText();
        EXPECT_EQ(*saved, "The unreadable configuration file was moved to " + file() + ".unreadable");
        struct stat st;
        ASSERT_EQ(lstat((file() + ".unreadable").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        ASSERT_EQ(lstat(file().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(readFile(file()).find("theme=inverse\n"), std::string::npos);
    }
}

TEST_F(Settings, ALinkedFileIsSavedThroughTheLink) {
    // A dotfile kept in a directory of its own, linked in twice over.
    const std::string kept = root_ + "/dotfiles";
    ASSERT_EQ(mkdir(kept.c_str(), 0755), 0);
    writeFile(kept + "/quillmarsh.ini", "\n[SETTINGS]\ntheme=color\n");
    ASSERT_EQ(chmod((kept + "/quillmarsh.ini").c_str(), 0600), 0);
    ASSERT_EQ(symlink("quillmarsh.ini", (kept + "/current").c_str()), 0);
    ASSERT_EQ(unlink(file().c_str()), 0);
    ASSERT_EQ(symlink((kept + "/current").c_str(), file().c_str()), 0);
    restart();
    EXPECT_EQ(quillmarsh->Options["theme"], "color");

    quillmarsh->Options["webmode"] = "lynx";
    ASSERT_TRUE(saveConfig(quillmarsh->records()).ok());
    struct stat st;
    ASSERT_EQ(lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((kept + "/current").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const std::string text = readFile(kept + "/quillmarsh.ini");
    EXPECT_NE(text.find("theme=color\n"), std::string::npos);
    EXPECT_NE(text.find("webmode=lynx\n"), std::string::npos);
    ASSERT_EQ(stat((kept + "/quillmarsh.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dirEntries(kept), (std::vector<std::string>{"current", "quillmarsh.ini"}));

    // A linked file that does not parse is kept beside itself, and the
    // links still lead to the new one.
    writeFile(kept + "/quillmarsh.ini", "broken\n");
    restart();
    auto saved = saveConfig(quillmarsh->records());
    ASSERT_TRUE(saved.ok()) << saved.errorText();
    EXPECT_EQ(*saved, "The unreadable configuration file was moved to " + kept +
                          "/quillmarsh.ini.unreadable");
    EXPECT_EQ(readFile(kept + "/quillmarsh.ini.unreadable"), "broken\n");
    ASSERT_EQ(lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(readFile(file()).find("theme=normal\n"), std::string::npos);
}

// Titles in any script, and words that are keywords elsewhere, are written
// and read back as they were entered.
TEST_F(Settings, TitlesInAnyScriptSurviveARestart) {
    const std::vector<std::string> titles = {
        "\u041f\u0440\u043e\u0433\u0440\u0430\u043c\u043c\u0430 \u043a\u0443\u0440\u0441\u0430",
        "Zametki \u043a\u0443\u0440\u0441 2020",
        "Dimension home",
        "\u6771\u4eac \u30ac\u30a4\u30c9",
        "\u0928\u092e\u0938\u094d\u0924\u0947 set",
    };
    for (const std::string& t : titles) ASSERT_TRUE(quillmarsh->BookMarks.Add({"gopher://h/1/" + t, t}).ok());
    ASSERT_TRUE(saveConfig(quillmarsh->records()).ok());
    EXPECT_NE(readFile(file()).find("[BOOKMARKS]\n" + titles[0] + "=gopher://h/1/" + titles[0] + "\n"),
              std::string::npos);
    restart();
    EXPECT_TRUE(configLoadError().empty()) << configLoadError();
    EXPECT_EQ(quillmarsh->BookMarks.Titles, titles);
}

// The file stores every setting, so an old default (the user database's
// home) reads like a choice; with HOME elsewhere it is taken as unset.
TEST_F(Settings, AStoredAccountHomeIsTakenAsUnset) {
    const std::string account = accountHome();
    if (account.empty()) GTEST_SKIP() << "no entry in the user database";
    const std::string fallback = defaultOptions().at("savelocation");
    struct Case {
        const char* name;
        const char* home;  // null: unset
        std::string stored;
        std::string want;
    } const cases[] = {
        {"HOME elsewhere, the account's home stored", root_.c_str(), account, fallback},
        {"HOME elsewhere, another directory stored", root_.c_str(), "/srv/saved", "/srv/saved"},
        {"HOME elsewhere, below the account's home", root_.c_str(), account + "/saved", account + "/saved"},
        {"HOME is the account's home", account.c_str(), account, account},
        {"HOME unset", nullptr, account, account},
        {"HOME empty", "", account, account},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedEnv home("HOME", c.home);
        writeFile(file(), "\n[SETTINGS]\nsavelocation=" + c.stored + "\ntheme=color\n");
        restart();
        EXPECT_EQ(quillmarsh->Options["savelocation"], c.want);
        EXPECT_EQ(quillmarsh->Options["theme"], "color");
        // Saved as it is in force, and read back so.
        ASSERT_TRUE(saveConfig(quillmarsh->records()).ok());
        EXPECT_NE(readFile(file()).find("\nsavelocation=" + c.want + "\n"), std::string::npos);
        restart();
        EXPECT_EQ(quillmarsh->Options["savelocation"], c.want);
    }
}

// HOME when it is set and not empty, else the user database: for "~" in
// addresses and every default directory.
TEST(Home, EveryDefaultPlaceComesFromIt) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    testsupport::ScopedEnv state("XDG_STATE_HOME", "");
    struct Case {
        const char* name;
        const char* value;  // null: unset
        std::string want;
    } const cases[] = {
        {"set", tmp.path().c_str(), tmp.path().string()},
        {"empty", "", accountHome()},
        {"unset", nullptr, accountHome()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedEnv home("HOME", c.value);
        EXPECT_EQ(homePath(), c.want);
        if (c.want.empty()) continue;
        EXPECT_EQ(xdgConfigPath(), c.want + "/.config");
        EXPECT_EQ(HistoryPath(), c.want + "/.local/state/quillmarsh/history");
        util::Result<Url> u = MakeUrl("~/notes.txt");
        ASSERT_TRUE(u);
        EXPECT_EQ(u->Resource, c.want + "/notes.txt");
    }
}

TEST(Storable, TitlesAndValues) {
    struct Case {
        const char* text;
        bool title;
        bool value;
    } cases[] = {
        {"My page", true, true},
        {"gopher://h:70/1/x\ty", true, true},  // a tab inside is kept
        {"a=b", false, true},
        {"[x", false, false},
        {"x]", false, false},
        {"=x", false, true},
        {" lead", false, false},
        {"trail ", false, false},
        {"line\nbreak", false, false},
        {"caf\xc3\xa9", true, true},
        {"\xc3\xa9t\xc3\xa9", true, true},
        {"\u041f\u0440\u043e\u0433\u0440\u0430\u043c\u043c\u0430 \u043a\u0443\u0440\u0441\u0430", true, true},
        {"\u6771\u4eac", true, true},
        {"\u0301accent", true, true},        // a combining mark may start a key
        {"\U0001f44d fine", true, true},
        {"\u00a0nbsp", false, false},        // white space at an end is trimmed away
        {"\u3000wide", false, false},
        {"\u202eright to left", false, true},  // an invisible control cannot start a key
        {"\u200bzero width", false, true},
        {"\xc2\x9b" "csi", false, true},
        {"\ue000private", false, true},
        {"\xef\xbf\xbdreplaced", false, true},
        {"\x01x", false, true},
        {"\xc3\xa9=x", false, true},
        {"bad\xff", false, false},
        {"", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(!unstorableTitle(c.text).has_value(), c.title);
        EXPECT_EQ(!unstorableValue(c.text).has_value(), c.value);
    }
}

}  // namespace

namespace {

// ---- Two instances on one file, as two processes.

// One line per change in a log of its own per process: "T" before the
// change is made and saved, "D" once the save has completed. A process
// killed in between leaves only the "T".
void logLine(int fd, char phase, char kind, const std::string& what) {
    const std::string line = std::string{phase, ' ', kind, ' '} + what + "\n";
    (void)!write(fd, line.data(), line.size());
}

// What the owner of `key` last set it to, as the number in its value.
long valueNumber(const std::string& value) {
    const auto slash = value.rfind('/');
    return slash == std::string::npos ? -1 : std::atol(value.c_str() + slash + 1);
}

// The body of one instance: loads the file, then makes `ops` changes of its
// own (bookmarks and pins added and removed, its own setting set), saving
// after each. Its titles, hosts and values name it, so the changes of the
// two instances are told apart and never repeat.
[[noreturn]] void instance(const std::string& dir, int id, int incarnation, int ops,
                           const std::string& logPath) {
    const int log = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // A process of its own: its settings are the ones in force.
    OptionMap options = defaultOptions();
    options["configlocation"] = dir;
    UseSettings(&options);
    Bookmarks bookmarks;
    gemini::TofuDigest certs;
    const ConfigRecords records{options, bookmarks, certs};
    if (loadConfig(records) || !configLoadError().empty()) _exit(3);
    const std::string mine = "c" + std::to_string(id) + "-";
    const std::string key = id == 0 ? "homeurl" : "searchengine";
    std::mt19937 rng(static_cast<unsigned>(incarnation * 7919 + id));
    for (int op = 0; op < ops; ++op) {
        const std::string name = mine + std::to_string(incarnation) + "-" + std::to_string(op);
        char kind = "AAAXXSSPPQ"[rng() % 10];
        std::string what;
        if (kind == 'A') {
            what = name;
            (void)bookmarks.Add({"gopher://h/1/" + name, name});
        } else if (kind == 'X' || kind == 'Q') {
            std::vector<std::string> own;
            if (kind == 'X') {
                for (const std::string& t : bookmarks.Titles)
                    if (t.starts_with(mine)) own.push_back(t);
            } else {
                for (const auto& pin : certs.Pins())
                    if (pin.first.starts_with(mine)) own.push_back(pin.first);
            }
            if (own.empty()) continue;
            what = own[rng() % own.size()];
            if (kind == 'X') {
                auto at = std::find(bookmarks.Titles.begin(), bookmarks.Titles.end(), what);
                (void)bookmarks.Delete(static_cast<int>(at - bookmarks.Titles.begin()));
            } else {
                (void)certs.Purge(what);
            }
        } else if (kind == 'S') {
            what = std::to_string(incarnation * 1000 + op);
            options[key] = "gopher://h/1/" + what;
        } else {
            what = name;
            certs.Add(name, "AA:BB:" + std::to_string(op));
        }
        logLine(log, 'T', kind, what);
        if (saveConfig(records)) logLine(log, 'D', kind, what);
    }
    _exit(0);
}

struct Logged {
    std::set<std::string> tried, done;
};

// kind -> what the logs of instance `id` say was tried and completed.
std::map<char, Logged> readLog(const std::string& path) {
    std::map<char, Logged> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 5) continue;  // cut off by a kill
        Logged& l = out[line[2]];
        (line[0] == 'T' ? l.tried : l.done).insert(line.substr(4));
    }
    return out;
}

TEST(TwoInstances, NeitherLosesTheOthersChanges) {
    char tmpl[] = "/tmp/qm-two-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    const std::string dir = root + "/config";
    const std::string file = dir + "/.quillmarsh.ini";
    const std::string logs[2] = {root + "/log0", root + "/log1"};
    std::mt19937 rng(static_cast<unsigned>(time(nullptr)));
    constexpr int kRounds = 24;
    constexpr int kOps = 30;
    int kills = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        pid_t pids[2];
        for (int id = 0; id < 2; ++id) {
            pids[id] = fork();
            ASSERT_GE(pids[id], 0);
            if (pids[id] == 0) instance(dir, id, round, kOps, logs[id]);
        }
        // Most rounds one of the two, or both, is killed at some moment of
        // its run: in a save or between two.
        const unsigned fate = rng() % 4;
        if (fate != 0) {
            usleep(static_cast<useconds_t>(rng() % 40000));
            for (int id = 0; id < 2; ++id)
                if (fate & (1u << id)) kill(pids[id], SIGKILL);
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            if (WIFSIGNALED(status)) {
                ++kills;
            } else {
                ASSERT_TRUE(WIFEXITED(status));
                ASSERT_EQ(WEXITSTATUS(status), 0);
            }
        }
        // The file is whole at every moment a process can die.
        auto parsed = config::ParseText(readFile(file));
        ASSERT_TRUE(parsed.ok()) << parsed.errorText();
        for (const std::string& name : dirEntries(dir))
            ASSERT_EQ(name.find("unreadable"), std::string::npos) << name;
    }

    auto parsed = config::ParseText(readFile(file));
    ASSERT_TRUE(parsed.ok());
    std::set<std::string> titles;
    for (const auto& t : parsed->Bookmarks.Titles)
        EXPECT_TRUE(titles.insert(std::string(t)).second) << "twice: " << t;
    std::set<std::string> hosts;
    std::map<std::string, std::string> values;
    for (const auto& kv : parsed->Certs) hosts.insert(std::string(kv.Key));
    for (const auto& kv : parsed->Settings) values[std::string(kv.Key)] = std::string(kv.Value);

    int completed = 0;
    for (int id = 0; id < 2; ++id) {
        SCOPED_TRACE(id);
        std::map<char, Logged> log = readLog(logs[id]);
        for (const auto& [kind, l] : log) completed += static_cast<int>(l.done.size());
        auto check = [&](char add, char remove, const std::set<std::string>& present) {
            for (const std::string& x : log[add].done) {
                if (log[remove].tried.count(x) == 0) {
                    EXPECT_EQ(present.count(x), 1u) << "lost: " << x;
                }
            }
            for (const std::string& x : log[remove].done)
                EXPECT_EQ(present.count(x), 0u) << "came back: " << x;
            const std::string mine = "c" + std::to_string(id) + "-";
            for (const std::string& x : present) {
                if (x.starts_with(mine)) {
                    EXPECT_EQ(log[add].tried.count(x), 1u) << "never added: " << x;
                }
            }
        };
        check('A', 'X', titles);
        check('P', 'Q', hosts);
        // The setting owned by this instance holds its latest completed
        // value, or one it tried after that.
        const std::string& value = values[id == 0 ? "homeurl" : "searchengine"];
        long latest = -1;
        for (const std::string& v : log['S'].done) latest = std::max(latest, std::atol(v.c_str()));
        if (latest >= 0) {
            EXPECT_GE(valueNumber(value), latest) << value;
            EXPECT_EQ(log['S'].tried.count(std::to_string(valueNumber(value))), 1u) << value;
        }
    }
    // The run did what it is for: many changes completed, some processes
    // killed on the way.
    EXPECT_GT(completed, kRounds * kOps / 2);
    EXPECT_GT(kills, 0);
    std::printf("  %d changes completed, %d processes killed\n", completed, kills);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
