// Loading and saving the configuration file through the client.
#include "settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "client.h"
#include "cui/cui.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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
        saved_ = defaultOptions();
        defaultOptions()["configlocation"] = dir_;
        int devnull = open("/dev/null", O_WRONLY);
        cui::SetOutputFd(devnull);
        ASSERT_FALSE(initClient());
    }
    void TearDown() override {
        defaultOptions() = saved_;
        std::system(("rm -rf " + root_).c_str());
    }
    // A fresh client as at start-up, reading what is on disk now.
    void restart() {
        OptionMap keep = saved_;
        keep["configlocation"] = dir_;
        defaultOptions() = keep;
        ASSERT_FALSE(initClient());
    }
    std::string file() const { return dir_ + "/.quillmarsh.ini"; }

    std::string root_;
    std::string dir_;
    OptionMap saved_;
};

TEST_F(Settings, FirstStartCreatesDirectoryAndDefaults) {
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string text = readFile(file());
    EXPECT_EQ(text.rfind("\n[SETTINGS]\n", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '='), 11);
    EXPECT_NE(text.find("configlocation=" + dir_ + "\n"), std::string::npos);
    EXPECT_EQ(text.find("[BOOKMARKS]"), std::string::npos);
    EXPECT_EQ(text.find("[CERTS]"), std::string::npos);
}

TEST_F(Settings, LoadValidatesLowerCasesAndIgnores) {
    writeFile(file(),
              "\n[SETTINGS]\nTheme=COLOR\nshowimages=False\nwebmode=teletext\n"
              "configlocation=/elsewhere\nnosuch=1\nhomeurl=gopher://example.org/1/\n"
              "[BOOKMARKS]\nzeta=gopher://z\nalpha=gopher://a\n"
              "[CERTS]\nEXAMPLE.org=AA:BB\n");
    restart();
    client& c = *quillmarsh;
    EXPECT_EQ(c.Options["theme"], "color");
    EXPECT_EQ(c.Options["showimages"], "false");
    EXPECT_EQ(c.Options["webmode"], "none");
    EXPECT_EQ(c.Options["configlocation"], dir_);
    EXPECT_EQ(c.Options["homeurl"], "gopher://example.org/1/");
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
    // No temporary file is left behind.
    EXPECT_EQ(dirEntries(dir_), (std::vector<std::string>{".quillmarsh.ini"}));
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
                                        ".quillmarsh.ini.tmp-Zz99Yy"}));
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
