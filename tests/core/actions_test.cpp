// The action table: which action each default key reaches, and the commands
// that are the same action as a key.
#include "actions.h"

#include <gtest/gtest.h>

#include "support/shown.h"

#include "cmdparse/parser.h"
#include "support/client_fixture.h"

namespace {

using cui::Key;
using cui::KeyEvent;

TEST(ActionTable, EveryDefaultKeyReachesItsAction) {
    struct Case {
        KeyEvent key;
        std::string_view action;
    } cases[] = {
        {KeyEvent::Char(U'j'), "scroll-down"},   {KeyEvent::Char(U'J'), "scroll-down"},
        {KeyEvent::Named(Key::Down), "scroll-down"},
        {KeyEvent::Char(U'k'), "scroll-up"},     {KeyEvent::Char(U'K'), "scroll-up"},
        {KeyEvent::Named(Key::Up), "scroll-up"},
        {KeyEvent::Char(U'd'), "page-down"},     {KeyEvent::Named(Key::PageDown), "page-down"},
        {KeyEvent::Char(U'u'), "page-up"},       {KeyEvent::Named(Key::PageUp), "page-up"},
        {KeyEvent::Char(U'g'), "top"},           {KeyEvent::Named(Key::Home), "top"},
        {KeyEvent::Char(U'G'), "bottom"},        {KeyEvent::Named(Key::End), "bottom"},
        {KeyEvent::Char(U'b'), "back"},
        {KeyEvent::Char(U'f'), "forward"},       {KeyEvent::Char(U'F'), "forward"},
        {KeyEvent::Char(U'R'), "reload"},
        {KeyEvent::Char(U'/'), "find"},
        {KeyEvent::Char(U'n'), "find-next"},     {KeyEvent::Char(U'N'), "find-previous"},
        {KeyEvent::Char(U'h'), "scroll-left"},   {KeyEvent::Named(Key::Left), "scroll-left"},
        {KeyEvent::Char(U'l'), "scroll-right"},  {KeyEvent::Named(Key::Right), "scroll-right"},
        {KeyEvent::Char(U'z'), "cancel"},        {KeyEvent::Char(7), "cancel"},
        {KeyEvent::Char(U':'), "command-line"},  {KeyEvent::Char(U' '), "command-line"},
        {KeyEvent::Char(U'0'), "command-digit"}, {KeyEvent::Char(U'9'), "command-digit"},
        {KeyEvent::Char(U'\t'), "focus"},
        {KeyEvent::Char(U'B'), "bookmarks"},
        {KeyEvent::Char(U'?'), "help"},
        {KeyEvent::Char(U'q'), "quit"},          {KeyEvent::Char(U'Q'), "quit"},
    };
    const KeyMap& keys = DefaultKeyMap();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action));
        auto it = keys.find(c.key);
        ASSERT_NE(it, keys.end());
        EXPECT_EQ(it->second, c.action);
    }
    // Every binding names an action that exists, and nothing else is bound.
    for (const auto& [key, action] : keys) EXPECT_NE(FindAction(action), nullptr) << action;
    EXPECT_EQ(keys.size(), std::size(cases) + 8);  // the digits 1 to 8
    EXPECT_EQ(keys.count(KeyEvent::Char(U'x')), 0u);
}

class Actions : public testsupport::ClientFixture {
protected:
    Step command(const std::string& line) {
        auto com = cmdparse::NewParser(line).Parse();
        EXPECT_TRUE(com) << line;
        std::scoped_lock lock(c_->mu);
        return c_->commandStep(*com);
    }
    Step key(KeyEvent k) {
        std::scoped_lock lock(c_->mu);
        return c_->keyStep(k);
    }
};

// A command and the key of the same action do the same thing.
TEST_F(Actions, ACommandAndItsKeyAreOneAction) {
    {
        std::scoped_lock lock(c_->mu);
        c_->history().Add(MakePage(*MakeUrl("gopher://127.0.0.1:7070/1/"), "menu\n", {}));
    }
    Step byKey = key(KeyEvent::Char(U'R'));
    Step byCommand = command("reload");
    EXPECT_EQ(byKey.kind, Step::Kind::Load);
    EXPECT_EQ(byCommand.kind, Step::Kind::Load);
    EXPECT_TRUE(byKey.request.reload);
    EXPECT_TRUE(byCommand.request.reload);
    EXPECT_EQ(byKey.request.address, byCommand.request.address);

    (void)key(KeyEvent::Char(U'B'));
    EXPECT_TRUE(c_->BookMarks.IsOpen);
    (void)command("bookmarks");
    EXPECT_FALSE(c_->BookMarks.IsOpen);

    EXPECT_EQ(command("history").request.address, "about:history");
    EXPECT_EQ(command("HI").request.address, "about:history");
}

TEST_F(Actions, EveryActionCommandRuns) {
    // The commands that run an action reach one (a missing row would crash).
    for (const char* line : {"help", "?", "home", "h", "search", "history", "up", "bookmarks"}) {
        SCOPED_TRACE(line);
        (void)command(line);
    }
    EXPECT_EQ(c_->Message, "There is no parent address");
}

}  // namespace

namespace {

// An outcome goes to the tab that asked for it, and only while its request
// is that tab's newest.
TEST_F(Actions, OutcomesOfOvertakenRequestsAndClosedTabsAreDropped) {
    auto shown = [](std::string address) {
        return Outcome{testsupport::showOf(*MakeUrl(address), "text\n", {}), false};
    };
    std::scoped_lock lock(c_->mu);
    Tab& tab = c_->tab();
    tab.request = 7;
    struct Case {
        const char* name;
        int tab;
        std::uint64_t id;
        bool shows;
    } const cases[] = {
        {"the newest request", tab.id, 7, true},
        {"an overtaken request", tab.id, 6, false},
        {"a closed tab", tab.id + 100, 7, false},
        {"a request that never started", 0, 0, true},
    };
    int pages = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LoadRequest r;
        r.tab = k.tab;
        r.id = k.id;
        (void)c_->apply(shown("gopher://127.0.0.1:7070/0/" + std::to_string(pages)), r);
        if (k.shows) ++pages;
        EXPECT_EQ(c_->history().Length, pages);
    }
    // A save is never overtaken: its file is written and said.
    LoadRequest save;
    save.tab = tab.id;
    save.id = 3;
    save.saveAs = "kept.txt";
    (void)c_->apply(Outcome{outcome::Save{"bytes", "kept.txt"}, false}, save);
    EXPECT_EQ(c_->Message, "File saved to: " + dir_ + "/kept.txt");
}

}  // namespace
