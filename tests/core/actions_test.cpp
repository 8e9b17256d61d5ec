// The action table: which action each default key reaches, and the commands
// that are the same action as a key.
#include "actions.h"

#include <gtest/gtest.h>

#include "support/shown.h"

#include "cmdparse/parser.h"
#include "gemini/gemini.h"
#include "support/client_fixture.h"

namespace {

using cui::Key;
using cui::KeyEvent;

// Checks the default bindings in both directions: each listed key must lead to its action, and the
// count at the end makes sure that no other key is bound. A new default binding therefore needs a
// row here as well.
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
        {KeyEvent::Char(U'\t'), "focus"},       {KeyEvent::Named(Key::BackTab), "previous-link"},
        {KeyEvent::Named(Key::Esc), "cancel"},   {KeyEvent::Char(U'y'), "copy"},
        {KeyEvent::Char(U'\r'), "follow"},       {KeyEvent::Char(U'\n'), "follow"},
        {KeyEvent::Char(U'B'), "bookmarks"},
        {KeyEvent::Char(U'?'), "help"},
        {KeyEvent::Char(U'q'), "quit"},          {KeyEvent::Char(U'Q'), "quit"},
        {KeyEvent::Char(U't'), "open-prompt"},
        {KeyEvent::Char(U']'), "next-tab"},      {KeyEvent::Char(U'['), "previous-tab"},
        {KeyEvent::Char(U'x'), "close-tab"},     {KeyEvent::Char(U'X'), "reopen-tab"},
        {KeyEvent::Char(U'\f'), "redraw"},
    };
    const KeyMap& keys = DefaultKeyMap();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action));
        auto it = keys.find(c.key);
        // Has to stop the test when the key is missing, since the next line dereferences the
        // iterator.
        ASSERT_NE(it, keys.end());
        EXPECT_EQ(it->second, c.action);
    }
    // Every binding names an action that exists, and nothing else is bound.
    for (const auto& [key, action] : keys) EXPECT_NE(FindAction(action), nullptr) << action;
    // Adding a char to a string appends the digit itself, so Alt with '3' must give "tab-3". at()
    // throws for an unbound key instead of inserting it.
    for (char d = '1'; d <= '9'; ++d) EXPECT_EQ(keys.at(KeyEvent::Alt(d)), std::string("tab-") + d);
    // The table lists '0' and '9' for the digits, which leaves eight to add, and the nine Alt keys
    // are checked by the loop above. A key listed twice in the table would make this sum too high.
    EXPECT_EQ(keys.size(), std::size(cases) + 8 + 9);  // the digits 1 to 8, Alt and 1 to 9
    EXPECT_EQ(keys.count(KeyEvent::Char(U'w')), 0u);
}

// Sends one command or key to the client and hands back the Step it answers with. A Load step is
// not carried out here, so tests can inspect the request without a server.
class Actions : public testsupport::ClientFixture {
protected:
    Step command(const std::string& line) {
        auto com = cmdparse::NewParser(line).Parse();
        // An EXPECT, because ASSERT cannot be used in a function that returns a value. The line
        // must be one the parser accepts, as the command is read right after.
        EXPECT_TRUE(com) << line;
        // The lock is taken in here and in key(), so tests close their own locked scope before
        // they call either.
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
    // The two addresses are compared with each other, which keeps the test independent of how an
    // address is written out.
    EXPECT_EQ(byKey.request.address, byCommand.request.address);

    (void)key(KeyEvent::Char(U'B'));
    // The key opens the panel and the command closes it again: both reach the same toggle.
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
    // This message comes from "up", run while no page is open; "bookmarks" runs after it and must
    // leave it standing.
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
    // Held for the whole test, which changes the tab and calls apply directly instead of going
    // through key() or command().
    std::scoped_lock lock(c_->mu);
    Tab& tab = c_->tab();
    // Makes 7 the newest request of this tab, so that an outcome with the id 6 counts as
    // overtaken.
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
    // Both the expected length of the history and the number in the next address. It runs 1, 1, 1,
    // 2 over the four rows, since the two dropped outcomes must add no page.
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
    // Older than the tab's 7, so a page with this id would be dropped; the save must still report
    // its file.
    save.id = 3;
    save.saveAs = "kept.txt";
    (void)c_->apply(Outcome{outcome::Save{"bytes", "kept.txt"}, false}, save);
    EXPECT_EQ(c_->Message, "File saved to: " + dir_ + "/kept.txt");
}

}  // namespace

namespace {

// A gemtext page: two links at the top (the second wrapped over two rows),
// one far below the screen, and the page's own link that cannot be an
// address.
std::string linkedPage() {
    // In the plain layout the first link is on row 2 and the second on rows 3 and 4, because its
    // hundred x's do not fit on one row. The forty lines after it put the third link on row 45.
    // The scroll positions expected below depend on these numbers.
    std::string text = "# Links\ntext\n=> one.gmi One\n=> /two Two " + std::string(100, 'x') + "\n";
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + "\n";
    text += "=> gemini://127.0.0.1/three Three\n";
    for (int i = 0; i < 40; ++i) text += "more " + std::to_string(i) + "\n";
    return text;
}

class Selection : public Actions {
protected:
    // Puts a page on the screen as the client would have it: links resolved against the page's
    // address, text wrapped to the client's width, then added to the history and drawn. The new
    // page becomes the current one, with no link selected.
    void show(const std::string& text) {
        std::scoped_lock lock(c_->mu);
        Page p = MakePage(*MakeUrl("gemini://127.0.0.1/dir/a.gmi"),
                          gemini::parseGemini(text, "gemini://127.0.0.1/dir/a.gmi"), doc::DocKind::Gemtext);
        p.WrapContent(c_->layoutWidth(), false);
        c_->history().Add(std::move(p));
        c_->Draw();
    }
    Page& page() { return *c_->page(); }
};

const KeyEvent kTab = KeyEvent::Char(U'\t');
const KeyEvent kBackTab = KeyEvent::Named(Key::BackTab);
const KeyEvent kEsc = KeyEvent::Named(Key::Esc);
const KeyEvent kEnter = KeyEvent::Char(U'\r');

TEST_F(Selection, KeysMoveTheSelection) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<KeyEvent> keys;
        // Links count from 1, as in the "[1]" before them; 0 means that none is selected.
        std::size_t selected;
        // The row at the top of the screen after the last key. Going down, a link is brought in 20
        // rows below the top: row 45 gives 25, and row 30 in the last case gives 10. Going back
        // up, the link's first row becomes the top, so the second link gives 3.
        int scroll;
        std::string message;
    } const cases[] = {
        {"Tab selects the first link on the screen", linkedPage(), {kTab}, 1, 0,
         "[1] gemini://127.0.0.1/dir/one.gmi"},
        {"Tab again the next one", linkedPage(), {kTab, kTab}, 2, 0, "[2] gemini://127.0.0.1/two"},
        {"past the last on the screen the page scrolls to the next", linkedPage(), {kTab, kTab, kTab}, 3, 25,
         "[3] gemini://127.0.0.1/three"},
        {"past the last link nothing changes", linkedPage(), {kTab, kTab, kTab, kTab}, 3, 25,
         "[3] gemini://127.0.0.1/three"},
        {"Shift-Tab selects the last on the screen", linkedPage(), {kBackTab}, 2, 0,
         "[2] gemini://127.0.0.1/two"},
        {"Shift-Tab at the first link stays", linkedPage(), {kTab, kBackTab}, 1, 0,
         "[1] gemini://127.0.0.1/dir/one.gmi"},
        {"Shift-Tab from below goes back up", linkedPage(), {kTab, kTab, kTab, kBackTab}, 2, 3,
         "[2] gemini://127.0.0.1/two"},
        {"Esc clears it", linkedPage(), {kTab, kEsc}, 0, 0, ""},
        {"a scroll that leaves it in view keeps it", linkedPage(), {kTab, KeyEvent::Char(U'j')}, 1, 1, ""},
        {"a scroll that moves it out of view clears it", linkedPage(), {kTab, KeyEvent::Char(U'G')}, 0, 66, ""},
        {"no link at all: nothing", "just\ntext\n", {kTab, kBackTab}, 0, 0, ""},
        {"no link on the screen: Tab scrolls to the next below",
         std::string(30, '\n') + "=> /far Far\n" + std::string(30, '\n'), {kTab}, 1, 10,
         "[1] gemini://127.0.0.1/far"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The client is shared by all rows of the table, but each gets a new page, so selection
        // and scrolling start afresh.
        show(k.text);
        // The loop variable hides the method of the same name, hence this->.
        for (const KeyEvent& key : k.keys) (void)this->key(key);
        EXPECT_EQ(page().SelectedLink, k.selected);
        EXPECT_EQ(page().ScrollPosition, k.scroll);
        EXPECT_EQ(c_->Message, k.message);
    }
}

TEST_F(Selection, EnterFollowsTheSelectedLinkOnly) {
    show(linkedPage());
    // Without a selected link Enter asks for no load.
    EXPECT_EQ(key(kEnter).kind, Step::Kind::Done);
    (void)key(kTab);
    (void)key(kTab);
    Step followed = key(kEnter);
    EXPECT_EQ(followed.kind, Step::Kind::Load);
    EXPECT_EQ(followed.request.address, "gemini://127.0.0.1/two");
    // A new page has no selection, and the page left keeps none.
    {
        std::scoped_lock lock(c_->mu);
        (void)c_->apply(Outcome{testsupport::showOf(*MakeUrl("gemini://127.0.0.1/b"), "b\n"), false}, LoadRequest{});
    }
    EXPECT_EQ(page().SelectedLink, 0u);
    // The page left behind is first in the history; going back to it must not bring the old
    // selection with it.
    EXPECT_EQ(c_->history().History[0].SelectedLink, 0u);
}

// Every row of the selected link is reversed from the "[" of its number to
// the end of its label; the other rows are as they were.
TEST_F(Selection, TheSelectedRowsAreReversed) {
    show(linkedPage());
    (void)key(kTab);
    (void)key(kTab);
    const Page& p = page();
    // Draws row i into a string, 79 cells wide. The last argument tells whether the whole screen
    // is already in reverse video.
    auto row = [&](std::size_t i, bool inverse) {
        std::string out;
        p.AppendRow(out, i, 79, inverse);
        return out;
    };
    const std::optional<Page::RowSpan> span = p.LinkRows(2);
    ASSERT_TRUE(span);
    // The checks on the second row rely on the link taking exactly two rows here.
    ASSERT_EQ(span->last, span->first + 1);
    EXPECT_TRUE(row(span->first, false).starts_with("\033[7m[2]   Two xxx")) << row(span->first, false);
    EXPECT_NE(row(span->first + 1, false).find("\033[7mxxx"), std::string::npos);
    // Reverse video must end right after the last x, before the blanks that fill the row.
    EXPECT_NE(row(span->first + 1, false).find("x\033[27m "), std::string::npos);
    // The row above belongs to the first link, which is not selected, so it must hold no escape
    // sequence at all.
    EXPECT_EQ(row(span->first - 1, false).find("\033["), std::string::npos);
    // With the "inverse" theme, reverse video is turned off there instead.
    EXPECT_TRUE(row(span->first, true).starts_with("\033[27m[2]")) << row(span->first, true);

    // The styled layout: the label's continuation hangs under its start,
    // and only the text is reversed.
    {
        std::scoped_lock lock(c_->mu);
        c_->Options["layout"] = "styled";
        c_->SettingsChanged();
        c_->Draw();
    }
    // Asked again, because the new layout has wrapped the page afresh and the link may sit on
    // other rows.
    const std::optional<Page::RowSpan> styled = p.LinkRows(2);
    ASSERT_TRUE(styled);
    ASSERT_GT(styled->last, styled->first);
    EXPECT_EQ(p.SelectedLink, 2u);
    // The run of x's moves to the next row as a whole, so the first one ends after "Two" and the
    // reverse video with it.
    EXPECT_TRUE(row(styled->first, false).starts_with("\033[7m[2]   Two\033[27m")) << row(styled->first, false);
    // The indent is six blanks, the width of "[2]" and the three blanks after it, and stays
    // outside the reversed part.
    EXPECT_TRUE(row(styled->first + 1, false).starts_with("      \033[7mxxx")) << row(styled->first + 1, false);
}

// With the panel open Tab moves the keyboard, and in the focused panel
// Enter visits the bookmark on its first row, drawn in reverse video.
TEST_F(Selection, ThePanelTakesTabAndEnter) {
    show(linkedPage());
    for (int i = 0; i < 30; ++i) {  // more than the panel shows, so that it scrolls
        // Titles and Links belong together by index, so both grow in the same round.
        c_->BookMarks.Titles.push_back(i == 0 ? "zero" : "b" + std::to_string(i));
        // The second bookmark alone has its own address. Reaching it with Enter proves that "j"
        // moved the panel's first row from 0 to 1.
        c_->BookMarks.Links.push_back(i == 1 ? "gopher://127.0.0.1:7070/1/one" : "gopher://127.0.0.1:7070/1/b");
    }
    (void)key(KeyEvent::Char(U'B'));
    ASSERT_TRUE(c_->BookMarks.IsFocused);
    EXPECT_NE(c_->Compose().find("\033[7m[0] zero"), std::string::npos);
    (void)key(KeyEvent::Char(U'j'));
    EXPECT_EQ(key(kEnter).request.address, "gopher://127.0.0.1:7070/1/one");
    (void)key(kTab);
    EXPECT_FALSE(c_->BookMarks.IsFocused);
    // Tab was spent on leaving the panel and must not select a link on the page as well.
    EXPECT_EQ(page().SelectedLink, 0u);
    EXPECT_EQ(c_->Compose().find("\033[7m[0] zero"), std::string::npos);
    // Enter now goes to the page, where no link is selected, and no longer visits a bookmark.
    EXPECT_EQ(key(kEnter).kind, Step::Kind::Done);
    (void)key(kBackTab);
    EXPECT_TRUE(c_->BookMarks.IsFocused);
}

TEST_F(Selection, CopyAndCheckSayTheWholeAddress) {
    show(linkedPage());
    (void)key(KeyEvent::Char(U'y'));
    // With no link selected the page's own address is copied, which includes the port; the link
    // copied further down is without one.
    EXPECT_EQ(c_->Message, "Copied gemini://127.0.0.1:1965/dir/a.gmi");
    // The terminal receives the text in an OSC 52 sequence, which sets the clipboard, takes its
    // data in base64 and is ended here by BEL.
    EXPECT_NE(term_.take().find("\033]52;c;Z2VtaW5pOi8vMTI3LjAuMC4xOjE5NjUvZGlyL2EuZ21p\a"), std::string::npos);
    (void)key(kTab);
    (void)key(KeyEvent::Char(U'y'));
    EXPECT_EQ(c_->Message, "Copied gemini://127.0.0.1/dir/one.gmi");
    (void)command("check .");
    // The "." stands for the page itself even while a link is selected.
    EXPECT_EQ(c_->Message, "[.] gemini://127.0.0.1:1965/dir/a.gmi");
}

}  // namespace
