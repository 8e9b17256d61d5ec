// The bars, the bookmarks panel, the message line and the whole screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "bookmarks.h"
#include "client.h"
#include "cui/cui.h"
#include "footbar.h"
#include "headbar.h"
#include "util/text.h"
#include "util/width.h"
#include "support/screen_grid.h"
#include "support/scripted_terminal.h"

namespace {

using testsupport::ScreenGrid;

// Renders the parts of the screen one by one and then together, and compares the exact bytes,
// escape sequences included. The bars and the bookmarks panel are tested as plain objects; the
// Screen fixture builds a client of 24 rows by 100 columns, adds pages to its history and takes
// apart what Compose returns. Row 1 is the head bar, rows 2 to 22 the page, row 23 the message and
// row 24 the foot bar. The last test feeds the output to a ScreenGrid instead, since with wide
// characters bytes no longer tell the column.
const std::string kTitle = "  ((( Quillmarsh )))  ";



TEST(Headbar, FillsTheWidthForEveryTheme) {
    Headbar h{kTitle, "gopher://h:70/1"};
    // The title takes 22 columns, the wedge and the blank after it 2, the address 15, which leaves
    // 61 of the 100 to fill.
    std::string pad(100 - 24 - 15, ' ');
    EXPECT_EQ(h.Render(100, Theme::Normal), kTitle + "▟\033[7m gopher://h:70/1" + pad + "\033[0m");
    EXPECT_EQ(h.Render(100, Theme::Color), h.Render(100, Theme::Normal));
    EXPECT_EQ(h.Render(100, Theme::Inverse),
              "\033[7m" + kTitle + "▟\033[27m gopher://h:70/1" + pad + "\033[0m");
    // An address from outside cannot reach the terminal as a sequence.
    Headbar evil{kTitle, "gopher://h/\033]0;pwned\a"};
    EXPECT_EQ(evil.Render(60, Theme::Normal).find("\033]"), std::string::npos);
    // Narrower than the title: nothing beyond the width.
    EXPECT_EQ(util::CharCount(Headbar{kTitle, "x"}.Render(10, Theme::Normal)), 10u + 4u);
}

TEST(Footbar, PositionAndShare) {
    Footbar f;
    // The position is counted from 0 and shown from 1, so -1, no page yet, reads 00. The text is
    // 27 characters long, and 13 blanks bring it to 40.
    EXPECT_EQ(f.Render(40, -1, Theme::Normal),
              "\033[0m" + std::string(39 - 26, ' ') + "HST: (00) - - -  --- Read  ");
    f.SetPercentRead(100);
    EXPECT_EQ(f.Render(40, 0, Theme::Inverse),
              "\033[7m" + std::string(39 - 26, ' ') + "HST: (01) - - - 100% Read  \033[0m");
    // Shares outside 0 to 100 are clamped: 140 gives 100% and -3 gives 0%.
    f.SetPercentRead(140);
    EXPECT_EQ(f.PercentRead, "100%");
    f.SetPercentRead(-3);
    EXPECT_EQ(f.PercentRead, "0%");
    EXPECT_NE(f.Render(40, 19, Theme::Normal).find("HST: (20)"), std::string::npos);
}

TEST(Bookmarks, AddDeleteListDump) {
    Bookmarks b = MakeBookmarks();
    EXPECT_EQ(b.Add({"gopher://h"}).errorText(), "Received 1 arguments, expected 2+");
    EXPECT_EQ(b.Add({}).errorText(), "Received 0 arguments, expected 2+");
    // The first argument is the address; the others are joined with blanks into the title.
    EXPECT_EQ(*b.Add({"gopher://a", "my", "home", "page"}), "Bookmark added successfully");
    ASSERT_TRUE(b.Add({"gopher://b", "B"}).ok());
    ASSERT_TRUE(b.Add({"gopher://c", "C"}).ok());
    EXPECT_EQ(b.List(), (std::vector<std::string>{"[0] my home page", "[1] B", "[2] C"}));
    // Delete takes the number List shows. The entries behind move up, so C is number 1 afterwards
    // and 3 is out of range.
    EXPECT_EQ(*b.Delete(1), "Bookmark deleted successfully");
    EXPECT_EQ(b.Links, (std::vector<std::string>{"gopher://a", "gopher://c"}));
    EXPECT_EQ(b.Length, 2);
    EXPECT_EQ(b.Delete(3).errorText(), "Bookmark 3 does not exist");
    EXPECT_EQ(b.Delete(-1).errorText(), "Bookmark -1 does not exist");
    EXPECT_EQ(b.IniDump(), "[BOOKMARKS]\nmy home page=gopher://a\nC=gopher://c\n");
    EXPECT_EQ(MakeBookmarks().IniDump(), "");
}

TEST(Bookmarks, PanelRowsAndToggles) {
    Bookmarks b = MakeBookmarks();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(b.Add({"gopher://h", "t" + std::to_string(i)}).ok());
    b.ToggleOpen();
    EXPECT_TRUE(b.IsOpen && b.IsFocused);
    std::vector<std::string> rows = b.Render(120, 30, cui::Shapes());
    // The panel is three rows shorter than the 30 of the screen and 40 columns wide: 38 for text
    // and two for the walls.
    ASSERT_EQ(rows.size(), 27u);
    for (const std::string& r : rows) EXPECT_EQ(util::CharCount(r), 40u);
    EXPECT_EQ(rows[0], "▞" + [] { std::string s; for (int i = 0; i < 38; ++i) s += "▀"; return s; }() + "▜");
    EXPECT_EQ(rows[1], "▌" + util::PadRight("[0] t0", 38) + "▐");
    // Twelve bookmarks fill rows 1 to 12, so row 13 is the first blank one.
    EXPECT_EQ(rows[13], "▌" + std::string(38, ' ') + "▐");
    b.ToggleFocused();
    EXPECT_FALSE(b.IsFocused);
    // On a screen of 30 columns the panel shrinks to 30, with 28 for text. Without the focus the
    // left wall is dashed and the right one blank.
    EXPECT_EQ(b.Render(30, 30, cui::Shapes())[1], "╎" + util::PadRight("[0] t0", 28) + " ");
    // Position is the first entry shown, so the list starts at number 5.
    b.Position = 5;
    EXPECT_EQ(b.Render(120, 30, cui::Shapes())[1], "╎" + util::PadRight("[5] t5", 38) + " ");
    b.ToggleOpen();
    EXPECT_FALSE(b.IsOpen || b.IsFocused);
    b.ToggleFocused();  // a closed panel never takes the focus
    EXPECT_FALSE(b.IsFocused);
    // Three less than 4 would be one row, but two still come back.
    EXPECT_EQ(b.Render(120, 4, cui::Shapes()).size(), 2u);
}

class Screen : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = MakeClient(kTitle);
        quillmarsh = c_.get();
        c_->Height = 24;
        c_->Width = 100;
    }
    // quillmarsh does not own the client; it is cleared before c_ is destroyed with the fixture,
    // so it is not left dangling.
    void TearDown() override { quillmarsh = nullptr; }
    void theme(const std::string& name) {
        c_->Options["theme"] = name;
        // Options is written directly here, so the client has to be told before it draws in the
        // new theme.
        c_->SettingsChanged();
    }
    void addPage(const std::string& text, int links = 0) {
        Url u;
        u.Scheme = "gopher";
        u.Mime = "0";
        u.Full = "gopher://h:70/0/x";
        std::vector<std::string> l(static_cast<std::size_t>(links), "gopher://h:70/1/");
        Page p = MakePage(u, text, l);
        // The page is wrapped to the width of this moment, less one column kept free at the right.
        // A test that wants another width must set it before calling addPage.
        p.WrapContent(c_->Width - 1, false);
        c_->history().Add(std::move(p));
        // Both calls read the current page, so they come after it has joined the history.
        c_->SetHeaderUrl();
        c_->SetPercentRead();
    }
    // The screen's rows as Compose places them, keyed by row number from 1
    // (index 0 is what precedes the first row): each row starts with its
    // absolute position and an erase of the whole row.
    std::vector<std::string> rows() {
        std::vector<std::string> out(1);
        const std::string screen = c_->Compose();
        std::size_t pos = 0;
        int expect = 1;
        while (pos < screen.size()) {
            // Rows are looked for strictly in order. If one were missing, the rest of the screen
            // would stay in the row before it and the count would fall short. The panel's own
            // cursor moves carry no erase, so they remain part of their row.
            const std::string mark = "\033[" + std::to_string(expect) + ";1H\033[2K";
            std::size_t next = screen.find(mark, pos);
            out.back() += screen.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            if (next == std::string::npos) break;
            out.emplace_back();
            pos = next + mark.size();
            ++expect;
        }
        // With the leading part dropped, index 0 of the result is screen row 1.
        out.erase(out.begin());
        return out;
    }
    std::unique_ptr<client> c_;
};

TEST_F(Screen, ExactlyHeightRowsWithBlankFill) {
    std::string text;
    for (int i = 0; i < 10; ++i) text += "line " + std::to_string(i) + "\n";
    // The last newline goes, so the page has ten lines and not an empty eleventh.
    text.pop_back();
    addPage(text);
    std::vector<std::string> r = rows();
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(r[1], util::PadRight("line 0", 100));
    EXPECT_EQ(r[11], std::string(100, ' '));
    EXPECT_EQ(r[21], std::string(100, ' '));
    EXPECT_NE(r[23].find("HST: (01) - - - 100% Read "), std::string::npos);
}

TEST_F(Screen, LongLinesAreCutAndMarksDoNotShortenText) {
    addPage(std::string(99, 'a') + "\n" + "find me here");
    c_->page()->SearchTerm = "me";
    c_->page()->FindText();
    std::vector<std::string> r = rows();
    EXPECT_EQ(r[1], std::string(99, 'a') + " ");
    EXPECT_EQ(r[2], "find \033[7mme\033[27m here" + std::string(88, ' '));
    // With the panel open the rows are laid out in the 60 cells beside it,
    // so nothing is hidden under it; marks or not, and the panel has its
    // own place.
    c_->BookMarks.ToggleOpen();
    r = rows();
    EXPECT_EQ(r[1].substr(0, 60), std::string(60, 'a'));
    EXPECT_EQ(r[2].substr(0, 60), std::string(39, 'a') + std::string(21, ' '));
    EXPECT_EQ(r[3].substr(0, 69), "find \033[7mme\033[27m here" + std::string(48, ' '));
    EXPECT_EQ(r[3].substr(69, 5), "\033[61G");
}

TEST_F(Screen, ACutClosesTheMarkItOpened) {
    c_->Width = 50;  // with the panel open, ten cells of text
    addPage("abcdefgh me");
    c_->page()->SearchTerm = "me";
    c_->page()->FindText();
    c_->BookMarks.ToggleOpen();
    std::vector<std::string> r = rows();
    EXPECT_EQ(r[1].substr(0, 24), "abcdefgh \033[7mm\033[27m\033[11G");
}

TEST_F(Screen, MessageLineThemesAndInertText) {
    c_->SetMessage("a\tb", false);
    // The tab is rewritten when the message is stored, not when it is drawn.
    EXPECT_EQ(c_->Message, "a%09b");
    EXPECT_EQ(c_->RenderMessage(), "\033[7m" + util::PadRight("a%09b", 100) + "\033[0m");
    c_->SetMessage("bad", true);
    EXPECT_EQ(c_->RenderMessage(), "\033[41;1;7m" + util::PadRight("bad", 100) + "\033[0m");
    theme("inverse");
    EXPECT_EQ(c_->RenderMessage(), "\033[31;1m" + util::PadRight("bad", 100) + "\033[0m");
    c_->SetMessage("plain", false);
    EXPECT_EQ(c_->RenderMessage(), util::PadRight("plain", 100));
    c_->SetMessage(std::string(150, 'x'), false);
    EXPECT_EQ(c_->RenderMessage(), std::string(100, 'x'));
    // A server's prompt cannot retitle or recolour the terminal.
    c_->SetMessage("\033]0;owned\a\033[31m\x9b", true);
    std::string shown = c_->RenderMessage();
    EXPECT_EQ(shown.find('\a'), std::string::npos);
    EXPECT_EQ(shown.find("\033]"), std::string::npos);
    // The line's own red is \033[31;1m, so a bare \033[31m could come only from the message.
    EXPECT_EQ(shown.find("\033[31m"), std::string::npos);
}

TEST_F(Screen, PanelOpenNarrowAndWide) {
    addPage("text");
    c_->BookMarks.ToggleOpen();
    std::vector<std::string> r = rows();
    EXPECT_EQ(r[1].substr(0, 60), util::PadRight("text", 60));
    c_->Width = 40;
    r = rows();
    EXPECT_EQ(r[1].rfind("▞", 0), 0u);  // no page text: the panel from column 1
    EXPECT_NE(r[1].find("\033[40G▜"), std::string::npos);
}

TEST_F(Screen, ThemesAndPanelVideoBytes) {
    addPage("text");
    c_->BookMarks.ToggleOpen();
    c_->BookMarks.ToggleFocused();  // open, not focused: dim
    struct Case {
        const char* theme;
        std::string before;  // what precedes the first page row
        std::string dim;     // around each panel row
        std::string undim;
    } cases[] = {
        {"normal", "", "\033[2m", "\033[0m"},
        {"inverse", "\033[7m", "\033[2;7m", "\033[7;22m"},
        {"color", "", "\033[2m\033[0m", "\033[0m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theme);
        theme(c.theme);
        const std::string screen = c_->Compose();
        const std::string row =
            "\033[2;1H\033[2K" + util::PadRight("text", 60) + "\033[61G" + c.dim;
        EXPECT_NE(screen.find(c.before + row), std::string::npos);
        EXPECT_NE(screen.find(c.undim + "\033[3;1H\033[2K"), std::string::npos);
        EXPECT_EQ(screen.rfind("\033[0m", 0), 0u);
    }
}

TEST_F(Screen, BeforeTheFirstPage) {
    c_->SetMessage("Loading...", false);
    std::vector<std::string> r = rows();
    ASSERT_EQ(r.size(), 24u);
    // 22 columns of title, the wedge, one blank and 76 more make 100, with an empty address.
    EXPECT_EQ(r[0], kTitle + "▟\033[7m " + std::string(76, ' ') + "\033[0m");
    EXPECT_NE(r[22].find("Loading..."), std::string::npos);
    EXPECT_NE(r[23].find("HST: (00) - - -  --- Read "), std::string::npos);
}

TEST_F(Screen, ShareReadTruncates) {
    std::string text;
    for (int i = 0; i < 63; ++i) text += "l\n";
    text.pop_back();
    addPage(text);  // 63 lines, 21 rows: a third
    EXPECT_EQ(c_->FootBar.PercentRead, "33%");
    c_->page()->ScrollPosition = 21;
    c_->SetPercentRead();
    EXPECT_EQ(c_->FootBar.PercentRead, "66%");
}

// Wide text of every kind, as pages, a panel title and a message: no row
// goes past the right edge, every character of the page is on the screen,
// and the bars and the panel wall stay in their places.
TEST_F(Screen, WideTextKeepsTheFrameWhole) {
    const std::vector<std::string> pages = {
        std::string(40, 'a') + "漢字かなカナ한국어" + std::string(30, 'b') + "漢字漢字漢字漢字漢字漢字漢字漢字漢字",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F44D\U0001F3FD \U0001F1EF\U0001F1F5 "
        "\u2764\uFE0F \U0001F986\U0001F986\U0001F986\U0001F986\U0001F986\U0001F986",
        "Cafe\u0301 nai\u0308ve a\u0301\u0302\u0303 Z\u0351\u0352\u0353 " + std::string(70, 'c') +
            "e\u0301e\u0301e\u0301e\u0301",
        "|名前|値|\n|漢字|かな|\n|" + std::string(95, '-') + "|漢字|",
    };
    // An odd and an even width, so that two-cell characters meet the right edge both ways.
    for (int width : {99, 100}) {
        for (const std::string& text : pages) {
            SCOPED_TRACE(std::to_string(width) + ": " + text);
            c_ = MakeClient(kTitle);
            // Assigning c_ destroyed the previous client, so the global pointer has to be moved to
            // the new one.
            quillmarsh = c_.get();
            c_->Height = 24;
            c_->Width = width;
            addPage(text);
            c_->SetMessage("未知のコマンド: " + std::string(60, 'x') + "漢字漢字漢字漢字漢字漢字漢字漢字", true);
            ASSERT_TRUE(c_->BookMarks.Add({"gopher://h", "duck \U0001F986 pond \U0001F44D\U0001F3FD"}).ok());
            for (bool panel : {false, true}) {
                // ToggleOpen flips the state, so the closed case has to run first.
                if (panel) c_->BookMarks.ToggleOpen();
                ScreenGrid t(24, width);
                t.feed(c_->Compose());
                EXPECT_EQ(t.overflows, 0);
                EXPECT_TRUE(t.line(0).starts_with(kTitle + "▟ gopher://h:70/0/x"));
                EXPECT_NE(t.line(23).find("HST: (01)"), std::string::npos);
                EXPECT_TRUE(t.line(22).starts_with("未知のコマンド: xxx"));
                // The label and the x's take 76 cells. At width 99 the other 23 hold eleven
                // two-cell characters and one blank, so the row is still full.
                EXPECT_EQ(util::Width(t.line(22)), static_cast<std::size_t>(width));
                if (panel) {
                    for (int r = 2; r < 20; ++r) EXPECT_EQ(t.cells[r][width - 1], "▐") << r;
                    EXPECT_NE(t.line(2).find("[0] duck \U0001F986 pond"), std::string::npos);
                    // An open panel takes cells from the page, so whether the text is complete is
                    // checked only with it closed.
                    continue;
                }
                // Every character of the page, in order, on the page rows.
                std::string shown;
                for (int r = 1; r < 22; ++r) {
                    std::string l = t.line(r);
                    while (!l.empty() && l.back() == ' ') l.pop_back();
                    shown += l;
                }
                std::string want = util::ReplaceAll(text, "\n", "");
                // Blanks are left out of the comparison, since wrapping may drop one at a break or
                // leave a cell empty where a wide character did not fit.
                EXPECT_EQ(util::ReplaceAll(shown, " ", ""), util::ReplaceAll(want, " ", ""));
            }
        }
    }
}


// After every key the screen, as the terminal shows it from the bytes
// written since start, is the frame a whole redraw of the same state
// shows: text and attributes, cell by cell. The page has colours that
// run across rows, matches and a panel, so rows written on their own must
// begin with the attributes the rows before them leave.
TEST_F(Screen, AFrameAfterAKeyEqualsTheWholeRedraw) {
    testsupport::ScriptedTerminal term;
    c_->UseTerminal(term);
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += "line " + std::to_string(i);
        if (i % 7 == 0) text += " \033[31mred starts";
        if (i % 7 == 3) text += " \033[1;44mbold on blue\033[0m ends";
        if (i % 11 == 0) text += " find here";
        text += "\n";
    }
    ScreenGrid shown(24, 100);
    auto check = [&](const std::string& what) {
        SCOPED_TRACE(what);
        shown.feed(term.take());
        ScreenGrid whole(24, 100);
        whole.feed(c_->Compose());
        for (int r = 0; r < 24; ++r) ASSERT_EQ(shown.styledLine(r), whole.styledLine(r)) << "row " << r + 1;
    };
    for (const char* themeName : {"color", "normal", "inverse"}) {
        SCOPED_TRACE(themeName);
        theme(themeName);
        c_->history() = Pages{};
        Url u;
        u.Scheme = "gopher";
        u.Mime = "0";
        u.Full = "gopher://h:70/0/x";
        c_->history().Add(MakePage(u, text, {}));
        c_->SetHeaderUrl();
        c_->SetPercentRead();
        c_->Draw();
        check("first");
        for (char32_t key : std::u32string(U"jjjkdduGggjd")) {
            c_->handleKey(key);
            check(std::string("key ") + static_cast<char>(key));
        }
        // A find and its steps: marks on the rows drawn.
        term.lines({"find"});
        c_->handleKey(U'/');
        check("find");
        for (char32_t key : std::u32string(U"nnnNjBjjBn")) {
            c_->handleKey(key);
            check(std::string("key ") + static_cast<char>(key));
        }
        // A message drawn alone, then a key.
        c_->report("said", false);
        c_->handleKey(U'j');
        check("after a message");
        // A screen that was lost is drawn whole.
        term.take();
        shown = ScreenGrid(24, 100);
        c_->ForgetFrame();
        c_->Draw();
        check("forgotten");
    }
}

// A line down on a long page scrolls the page's rows and writes the row
// that came in and the status bar, not the title bar; a new size, a new
// page and a forgotten screen write every row.
TEST_F(Screen, AKeyWritesWhatChanged) {
    testsupport::ScriptedTerminal term;
    c_->UseTerminal(term);
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
    addPage(text);
    c_->Draw();
    const std::string whole = term.take();
    EXPECT_NE(whole.find("\033[1;1H"), std::string::npos);
    c_->handleKey(U'j');
    const std::string step = term.take();
    EXPECT_EQ(step.find("\033[1;1H"), std::string::npos);
    EXPECT_NE(step.find("\033[2;22r\033[2;1H\033[1M\033[r"), std::string::npos);
    EXPECT_NE(step.find("\033[22;1H\033[2Kline 21 "), std::string::npos);
    EXPECT_LT(step.size() * 4, whole.size());
    c_->handleKey(U'j');
    c_->Draw();  // nothing changed
    term.take();
    c_->Draw();
    EXPECT_EQ(term.take(), "");
    auto everyRow = [&](const std::string& bytes) {
        for (int r = 1; r <= 24; ++r)
            if (bytes.find("\033[" + std::to_string(r) + ";1H") == std::string::npos) return false;
        return true;
    };
    c_->Width = 90;
    c_->Draw();
    EXPECT_TRUE(everyRow(term.take()));
    addPage("another");
    c_->Draw();
    EXPECT_TRUE(everyRow(term.take()));
    c_->ForgetFrame();
    c_->Draw();
    EXPECT_TRUE(everyRow(term.take()));
    // Ctrl-L puts right a screen something else wrote over.
    c_->handleKey(U'\f');
    EXPECT_TRUE(everyRow(term.take()));
}

}  // namespace
