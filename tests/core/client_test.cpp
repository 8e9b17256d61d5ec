// Commands, keys and visits on a client without a terminal: what each does to
// the record and the message it leaves.
#include "client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmdparse/parser.h"
#include "cui/cui.h"
#include "settings.h"

namespace {

// Gives a test its own client over a new temporary directory holding a save directory and three
// small text files. A test types command lines through run(), presses keys through handleKey() or
// calls the client directly, then reads the message, the history and the settings back from c_.
// Since run() waits for pending saves, config() called after it sees what the command wrote.
class Client : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qm-client-XXXXXX";
        root_ = mkdtemp(tmpl);
        // Both locations are moved under root_ before the map is handed to initClient, so that the
        // configuration and the saved files of a test stay in its own directory.
        OptionMap settings = defaultOptions();
        settings["configlocation"] = root_ + "/config";
        settings["savelocation"] = root_ + "/saved";
        mkdir((root_ + "/saved").c_str(), 0755);
        mkdir((root_ + "/dir").c_str(), 0755);
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            std::ofstream(root_ + "/dir/" + name) << "text of " << name << "\n";
        // What the client draws is thrown away: these tests look at its state, not at the screen.
        cui::SetOutputFd(open("/dev/null", O_WRONLY));
        // A true result means failure here. The assertion then ends SetUp with c_ still null, and
        // GoogleTest skips the test's body but still runs TearDown.
        ASSERT_FALSE(initClient(std::move(settings)));
        c_ = quillmarsh;
        // The scroll positions expected further down follow from this size. With 24 lines, 21 rows
        // are left for the page.
        c_->Height = 24;
        c_->Width = 80;
    }
    void TearDown() override {
        // The overload taking an error code does not throw, so a failed removal cannot end the
        // test run from TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Runs one command line as the command prompt does after reading it.
    void run(const std::string& line) {
        // A line that does not parse leaves its error as the message and returns before anything
        // is routed, as nothing can have been saved.
        auto com = cmdparse::NewParser(line).Parse();
        if (!com) {
            c_->SetMessage(com.errorText(), true);
            return;
        }
        // A failed status becomes an error message here. Messages expected with error false are
        // thus set by the client itself while it carries out the command.
        util::Status s = c_->routeCommandInput(*com);
        if (!s) c_->SetMessage(s.errorText(), true);
        // A command that saves says so once the file is written.
        ASSERT_TRUE(c_->SettleSaves());
    }
    // Reads the file anew on each call. A file that does not exist yet gives an empty string, so a
    // search in the result simply fails.
    std::string config() {
        std::ifstream in(configFilePath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string root_;
    client* c_ = nullptr;
};

TEST_F(Client, MessagesOfCommands) {
    // The rows fix some rules of the command line. The name of a setting is matched by case, so
    // "Theme" does not exist, while values of theme and layout are lowered, so "Styled" is stored
    // as "styled". Arguments are joined by one blank, which turns "/tmp/my  files" into "/tmp/my
    // files". A value with brackets is refused because the configuration file could not hold it.
    struct Case {
        std::string line;
        std::string message;
        bool error;
    } cases[] = {
        {"s", "Unknown action \"S\"", true},
        {"help me", "Unknown action \"HELP\"", true},
        {"check homeurl", "homeurl is set to: \"" + Setting("homeurl") + "\"", false},
        {"check nosuch", "Invalid: \"nosuch\" does not exist", true},
        {"set Theme inverse", "Unable to set Theme, it does not exist", true},
        {"set theme purple", "Invalid setting for \"theme\"", true},
        {"set layout fancy", "Invalid setting for \"layout\"", true},
        {"set maxwidth 60 cells", "Invalid setting for \"maxwidth\"", true},
        {"set maxwidth -1", "Invalid setting for \"maxwidth\"", true},
        {"set layout Styled", "layout is now set to \"styled\"", false},
        {"set maxwidth 72", "maxwidth is now set to \"72\"", false},
        {"set layout plain", "layout is now set to \"plain\"", false},
        {"set configlocation /tmp", "Cannot set READ ONLY setting 'configlocation'", true},
        {"set theme Inverse", "theme is now set to \"inverse\"", false},
        {"set savelocation /tmp/my  files", "savelocation is now set to \"/tmp/my files\"", false},
        {"set homeurl gopher://[::1]/", "Setting not changed: the configuration file cannot hold \"[\" or \"]\"", true},
        {"b 1", "There is no bookmark with ID 1", true},
        {"d 0", "Bookmark 0 does not exist", true},
        {"r", "There is no page to reload", false},
        {"w 3 name", "Invalid link id: 3", true},
        {"set 3", "Unknown command structure", true},
        {"purge nosuch.example", "Invalid host \"nosuch.example\"", true},
        {"purge *", "All certificates have been purged", false},
        {"purge 127.0.0.1", "Invalid host \"127.0.0.1\"", true},
        {"foo://host", "\"foo\" is not a supported protocol", true},
        {"5", "", false},  // no page: nothing at all
        {"a .", "Usage: add . TITLE, add N TITLE or add ADDRESS TITLE", true},
        {"a", "Usage: add . TITLE, add N TITLE or add ADDRESS TITLE", true},
        {"add gopher://h/", "Usage: add . TITLE, add N TITLE or add ADDRESS TITLE", true},
        {"a 2", "Usage: add . TITLE, add N TITLE or add ADDRESS TITLE", true},
        {"set feedinterval 4h", "Invalid setting for \"feedinterval\"", true},
        {"set feedinterval 12", "feedinterval is now set to \"12\"", false},
        {"read 2", "Use read N and unread N on the feeds page", true},
        {"unread 1", "Use read N and unread N on the feeds page", true},
        {"read most", "Usage: read all, read N or unread N", true},
        {"unsubscribe 2", "Use unsubscribe N on the subscriptions page", true},
        {"unsubscribe gemini://nowhere.example/", "Not subscribed to gemini://nowhere.example:1965/", true},
        {"next", "No unread entries", false},
        {"feeds bogus", "Usage: feeds, feeds all or feeds refresh", true},
        {"sub", "There is no page to subscribe to", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Without this, a row that leaves no message, such as "5", would be compared with the text
        // of the row before it.
        c_->ClearMessage();
        run(c.line);
        EXPECT_EQ(c_->Message, c.message);
        EXPECT_EQ(c_->MessageIsErr, c.error);
    }
    // Two pins are added by hand, as no connection is made here. The host "10" shows that a name
    // made of digits is still purged as a host.
    c_->Certs.Add("127.0.0.1", "AA");
    c_->Certs.Add("10", "BB");
    run("purge 127.0.0.1");
    EXPECT_EQ(c_->Message, "The certificate for \"127.0.0.1\" has been purged");
    run("purge 10");
    EXPECT_EQ(c_->Message, "The certificate for \"10\" has been purged");
    EXPECT_TRUE(c_->Certs.Pins().empty());
    // The last accepted theme was "Inverse"; the refused "purple" before it left no trace. The
    // refused change of configlocation must likewise leave the path from SetUp.
    EXPECT_EQ(c_->Options["theme"], "inverse");
    // The newline in the pattern makes sure the value ends there, so a longer value beginning with
    // "inverse" would not match.
    EXPECT_NE(config().find("theme=inverse\n"), std::string::npos);
    EXPECT_EQ(c_->Options["configlocation"], root_ + "/config");
    // What the program decides by follows the settings as they are set.
    EXPECT_EQ(c_->Typed.theme, Theme::Inverse);
    EXPECT_EQ(c_->Typed.maxWidth, 72);
    EXPECT_FALSE(c_->Typed.styled);
    // The last layout set in the table was plain, so styled has to turn from false to true. This
    // shows that Typed is brought up to date on a later change too.
    run("set layout styled");
    run("set showimages false");
    EXPECT_TRUE(c_->Typed.styled);
    EXPECT_FALSE(c_->Typed.showImages);
}

// Walks through one session on a directory: its links are checked, bookmarked and opened, which
// builds a history of three pages for the reload checks at the end.
TEST_F(Client, LinksBookmarksAndReload) {
    // A path typed as a command is visited as an address, and a directory becomes a page of links.
    run(root_ + "/dir");
    ASSERT_EQ(c_->history().Length, 1);
    const Page* p = c_->page();
    ASSERT_EQ(p->Links.size(), 4u);  // ../, a.txt, b.txt, c.txt
    // Links counts from 0, while link numbers typed by the user count from 1. Index 1 is therefore
    // the link that "check 2" reports below.
    EXPECT_EQ(p->Links[1], root_ + "/dir/a.txt");

    // With four links the valid numbers are 1 to 4, so these are one past the end, zero and a
    // negative number.
    for (const char* bad : {"5", "0", "-2"}) {
        SCOPED_TRACE(bad);
        run(bad);
        EXPECT_EQ(c_->Message, std::string("Invalid link id: ") + bad);
    }
    c_->ClearMessage();
    run("-2x5");  // neither a link nor an address worth a message
    EXPECT_EQ(c_->history().Length, 1);

    run("check 2");
    EXPECT_EQ(c_->Message, "[2] " + root_ + "/dir/a.txt");
    EXPECT_FALSE(c_->MessageIsErr);

    // The dot stands for the page being shown, and a number for one of its links: "a 3" stores
    // link 3, which is index 2 of Links, b.txt.
    run("a . My dir");
    EXPECT_EQ(c_->Message, "Bookmark added successfully");
    run("a 3 Some title");
    EXPECT_EQ(c_->BookMarks.Titles, (std::vector<std::string>{"My dir", "Some title"}));
    EXPECT_EQ(c_->BookMarks.Links[1], root_ + "/dir/b.txt");
    EXPECT_NE(config().find("[BOOKMARKS]\nMy dir=local://" + root_ + "/dir\n"), std::string::npos);

    // The directory is still the current page, so 3 means its third link.
    run("3");
    EXPECT_EQ(c_->history().Length, 2);
    EXPECT_EQ(c_->page()->RawContent, "text of b.txt\n");
    // Bookmark numbers count from 0 on the command line, so this opens "My dir" again and makes
    // the directory the third page of the history.
    run("b 0");
    EXPECT_EQ(c_->history().Length, 3);
    // Deleting entry 0 moves "Some title" down to that number.
    run("d 0");
    EXPECT_EQ(c_->Message, "Bookmark deleted successfully");
    EXPECT_EQ(c_->BookMarks.Titles, (std::vector<std::string>{"Some title"}));

    // Reloading the second of three pages keeps all three.
    c_->handleKey(U'b');
    // Positions count from 0: one step back from the third page, 2, gives 1.
    ASSERT_EQ(c_->history().Position, 1);
    ASSERT_TRUE(c_->ReloadPage().ok());
    EXPECT_EQ(c_->history().Position, 1);
    EXPECT_EQ(c_->history().Length, 3);
    // A failed reload of the first page leaves a valid current page.
    c_->history().Position = 0;
    // With the directory gone the next reload has to fail. Page 0 is the one that showed it.
    std::filesystem::remove_all(root_ + "/dir");
    // The status is ok even though the load fails; the failure is told through the message alone,
    // which the last check looks at.
    ASSERT_TRUE(c_->ReloadPage().ok());
    EXPECT_EQ(c_->history().Position, 0);
    EXPECT_EQ(c_->history().Length, 3);
    EXPECT_TRUE(c_->MessageIsErr);
}

// Saves under names already taken. A number is added to the name and raised until it is free:
// a.txt and a.txt.1 exist, so the data goes to a.txt.2.
TEST_F(Client, WriteNeverOverwrites) {
    // Makes a local page the current one, which "w ." further down refuses to save.
    run(root_ + "/dir/a.txt");
    std::ofstream(root_ + "/saved/a.txt") << "old";
    std::ofstream(root_ + "/saved/a.txt.1") << "old";
    c_->saveFileFromData("new", "a.txt");
    EXPECT_EQ(c_->Message, "File saved to: " + root_ + "/saved/a.txt.2");
    struct stat st;
    ASSERT_EQ(stat((root_ + "/saved/a.txt.2").c_str(), &st), 0);
    // The mode also holds the file type, so the mask keeps just the permission bits for the
    // comparison.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // ".." stays inside the save directory.
    c_->saveFileFromData("x", "..");
    // The entry ".." exists in every directory, so it counts as taken and gets the suffix ".1".
    // The result, "...1", is an ordinary file name inside the save directory.
    EXPECT_EQ(c_->Message, "File saved to: " + root_ + "/saved/...1");
    run("w .");
    EXPECT_EQ(c_->Message, "Saving files over local is not supported");
    // Sets the option directly to a directory that was not created, so that opening the file
    // fails.
    c_->Options["savelocation"] = root_ + "/missing";
    c_->saveFileFromData("x", "b.txt");
    // rfind with position 0 tests for a prefix. The text after it, the reason, is not compared.
    EXPECT_EQ(c_->Message.rfind("Error writing file: ", 0), 0u);
    EXPECT_TRUE(c_->MessageIsErr);
}

// Scrolls a page of 100 rows to its limits, searches it from several positions, and then moves the
// bookmark panel by the same keys.
TEST_F(Client, ScrollLimitsAndFind) {
    std::string text;
    // Rows are named by their number from 0. Rows 3 and 40 begin with "word ", the text searched
    // for below.
    for (int i = 0; i < 100; ++i) text += (i == 3 || i == 40 ? "word " : "") + std::to_string(i) + "\n";
    // Without the last newline the text ends with row 99 and has no empty line after it.
    text.pop_back();
    std::ofstream(root_ + "/dir/long.txt") << text;
    run(root_ + "/dir/long.txt");
    Page* p = c_->page();
    c_->handleKey(U'G');
    // The last position is 100 rows less the 21 on screen, 79; further down there would be empty
    // space.
    EXPECT_EQ(p->ScrollPosition, 79);
    EXPECT_EQ(c_->FootBar.PercentRead, "100%");
    c_->handleKey(U'j');
    EXPECT_EQ(c_->Message, "You are already at the bottom");
    c_->handleKey(U'g');
    c_->handleKey(U'd');
    // One press of d moves 18 rows. Pressed at 70 it would reach 88, so the second try below stops
    // at the limit, 79.
    EXPECT_EQ(p->ScrollPosition, 18);
    p->ScrollPosition = 70;
    c_->handleKey(U'd');
    EXPECT_EQ(p->ScrollPosition, 79);
    c_->handleKey(U'g');
    c_->handleKey(U'k');
    EXPECT_EQ(c_->Message, "You are already at the top");

    // find() collects the matching rows and picks a current one; NextSearchItem() scrolls to it
    // with 0 and steps forward or back with 1 and -1.
    ASSERT_TRUE(c_->find("word").ok());
    EXPECT_EQ(p->MatchRows(), (std::vector<int>{3, 40}));
    ASSERT_TRUE(c_->NextSearchItem(0).ok());
    EXPECT_EQ(p->ScrollPosition, 3);
    ASSERT_TRUE(c_->NextSearchItem(1).ok());
    EXPECT_EQ(p->ScrollPosition, 40);
    // The index counts from 1, ready to be shown as "2 of 2".
    EXPECT_EQ(p->CountMatches().index, 2u);
    EXPECT_EQ(p->CountMatches().total, 2u);
    // A step past the last match returns an error and leaves both the current match and the
    // position as they were.
    EXPECT_EQ(c_->NextSearchItem(1).errorText(), "The search path goes no further");
    EXPECT_EQ(p->ScrollPosition, 40);
    ASSERT_TRUE(c_->NextSearchItem(-1).ok());
    EXPECT_EQ(p->ScrollPosition, 3);
    EXPECT_EQ(c_->NextSearchItem(-1).errorText(), "You are at the beginning of the search path");
    // A search starts at the first match at or below the top of the
    // screen, else at the page's first.
    for (auto [top, want] : {std::pair{3, 3}, {4, 40}, {20, 40}, {40, 40}, {41, 3}, {79, 3}}) {
        SCOPED_TRACE(top);
        // The position has to be set before find(), which picks its first match by it. At 4, row 3
        // is above the screen and 40 is chosen; at 41 no match is left below, so the search goes
        // back to 3.
        p->ScrollPosition = top;
        ASSERT_TRUE(c_->find("word").ok());
        ASSERT_TRUE(c_->NextSearchItem(0).ok());
        EXPECT_EQ(p->MatchRow(), want);
        EXPECT_EQ(p->ScrollPosition, want);
        EXPECT_EQ(p->CountMatches().index, want == 3 ? 1u : 2u);
    }
    // The last round started at 79 and ended on the first match, so there is no step back but
    // still one forward, to row 40.
    EXPECT_EQ(c_->NextSearchItem(-1).errorText(), "You are at the beginning of the search path");
    ASSERT_TRUE(c_->NextSearchItem(1).ok());
    EXPECT_EQ(p->ScrollPosition, 40);
    // A search that finds nothing also drops the earlier matches, so the step after it has nowhere
    // to go.
    EXPECT_EQ(c_->find("absent").errorText(), "No text matching \"absent\" was found");
    EXPECT_EQ(c_->NextSearchItem(1).errorText(), "The search is over before it has begun");

    // The focused panel scrolls the bookmarks.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(c_->BookMarks.Add({"gopher://h", "b"}).ok());
    // From here on the keys go to the bookmark panel, whose position starts at the top.
    c_->handleKey(U'B');
    c_->handleKey(U'k');
    EXPECT_EQ(c_->Message, "The bookmark ladder does not go up any further");
    c_->handleKey(U'G');
    // 30 bookmarks with 19 of them in view leave 11 as the last position.
    EXPECT_EQ(c_->BookMarks.Position, 11);
    c_->handleKey(U'j');
    EXPECT_EQ(c_->Message, "Feel the ground beneath your bookmarks");
}

// No page has been visited, so the keys that scroll, search or step through matches find no page
// to work on and must leave the history alone.
TEST_F(Client, KeysWithAnEmptyHistoryChangeNothing) {
    for (char32_t key : {U'j', U'k', U'G', U'g', U'd', U'u', U'n', U'N', U'\033', U'@'})
        c_->handleKey(key);
    // Position -1 together with Length 0 is the state of an empty history; 0 would point at a
    // first page that does not exist.
    EXPECT_EQ(c_->history().Position, -1);
    EXPECT_EQ(c_->history().Length, 0);
    c_->handleKey(U'b');
    EXPECT_EQ(c_->Message, "You are already at the beginning of history");
    c_->handleKey(U'R');
    EXPECT_EQ(c_->Message, "There is no page to reload");
}

}  // namespace
