// The styled layout: text wrapped at blanks, preformatted text whole and
// moved sideways, the markers of text/gemini drawn instead of shown; and
// everything that must stay the same in both layouts.
#include <gtest/gtest.h>

#include "gemini/gemini.h"
#include "gopher/gopher.h"
#include "page.h"
#include "pages.h"

namespace {

// Fills in the fields by hand without parsing anything. For Gopher, `mime` carries the item type,
// such as "0" for text and "1" for a menu.
Url urlOf(std::string scheme, std::string mime = "") {
    Url u;
    u.Scheme = std::move(scheme);
    u.Mime = std::move(mime);
    u.Full = u.Scheme + "://h/x";
    return u;
}

// Styled is set before WrapContent because the rows are made there, according to the layout
// chosen. The address of the page matters to the links, which are resolved against it.
Page gemtext(std::string_view body, int width, bool styled = true, bool color = false) {
    Page p = MakePage(urlOf("gemini"), gemini::parseGemini(body, "gemini://h/dir/page.gmi"));
    p.Styled = styled;
    p.WrapContent(width, color);
    return p;
}

Page plainText(std::string text, Url url, int width) {
    Page p = MakePage(std::move(url), std::move(text), {});
    p.Styled = true;
    p.WrapContent(width, false);
    return p;
}

// The text of the rows as laid out, without padding or escape sequences, which is why the wrapping
// tests compare these and not the drawn form.
std::vector<std::string> rowsOf(const Page& p) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < p.rowCount(); ++i) out.push_back(p.RowText(i));
    return out;
}

// A row as it goes to the screen: with its escape sequences, filled with blanks to `cells`, and
// moved by the page's sideways shift if it is preformatted.
std::string drawn(const Page& p, std::size_t i, std::size_t cells) {
    std::string out;
    p.AppendRow(out, i, cells, false);
    return out;
}

struct Case {
    const char* name;
    std::string_view body;
    int width;
    std::vector<std::string> rows;
};

// Widths are counted in terminal cells and not in bytes or characters. A CJK character takes two,
// so a row 9 wide holds four of them and leaves one cell over. Markers count as well: "[1]   "
// takes 6 of 12 cells, which leaves pieces of 6 for the long label.
TEST(StyledLayout, EachLineKindAtSeveralWidths) {
    // In the first case "Come here to" is 12 cells and " experiment," would make it 24, over the
    // 20 allowed. In the punctuation case eight characters fill the 16 cells, but the full stop
    // would then begin the next row, so the character before it moves down too. The opening
    // bracket would just fit at the end of its row of 12 and is moved down for the opposite
    // reason.
    const Case cases[] = {
        {"prose breaks at blanks", "Come here to experiment, and socialize with us", 20,
         {"Come here to", "experiment, and", "socialize with us"}},
        {"prose at a wider column", "Come here to experiment, and socialize with us", 40,
         {"Come here to experiment, and socialize", "with us"}},
        {"a word longer than the row is broken", "a abcdefghijklmnopqrstuvwxyz", 10,
         {"a", "abcdefghij", "klmnopqrst", "uvwxyz"}},
        {"blanks at a break are dropped, leading ones kept", "   indented   text   here", 12,
         {"   indented", "text   here"}},
        {"a break steps back over a word that is not all ASCII", "xx a\u00e9bbbbbbbbbbbb", 10,
         {"xx", "a\u00e9bbbbbbbb", "bbbb"}},
        {"empty lines stay", "one\n\ntwo", 10, {"one", "", "two"}},
        {"headings lose their markers", "# Title\n## Sub title\n###   Third\n####x", 20,
         {"Title", "Sub title", "Third", "#x"}},
        {"a long heading wraps", "## A heading that wraps", 10, {"A heading", "that wraps"}},
        {"list items get a bullet and a hanging indent", "* one two three four", 10,
         {"\u2022 one two", "  three", "  four"}},
        {"quotes have a bar on every row", "> a quote that is long\n>\n>tight", 10,
         {"\u2502 a quote", "\u2502 that is", "\u2502 long", "\u2502 ", "\u2502 tight"}},
        {"a link's label wraps under its first character", "=> /x A label that wraps", 16,
         {"[1]   A label", "      that wraps"}},
        {"a link is never broken before its label", "=> /x Averyveryverylonglabel", 12,
         {"[1]   Averyv", "      eryver", "      ylongl", "      abel"}},
        {"preformatted lines are whole, toggles hidden",
         "```logo alt text\n  /\\_/\\   a wide picture line\n ( o.o )\n```\nafter", 12,
         {"  /\\_/\\   a wide picture line", " ( o.o )", "after"}},
        {"an unclosed block runs to the end", "```\n#not a heading\n* nor a list", 8,
         {"#not a heading", "* nor a list"}},
        {"CJK text breaks between characters", "日本語のテキストです", 9,
         {"日本語の", "テキスト", "です"}},
        {"no row begins with closing punctuation", "日本語の文章です。これは", 16,
         {"日本語の文章で", "す。これは"}},
        {"no row ends with an opening bracket", "あいうえお「かき」です", 12,
         {"あいうえお", "「かき」です"}},
        {"a wide character is a place to break", "abc日本 defghij", 8, {"abc日本", "defghij"}},
        {"Latin after CJK moves whole", "日本語abcdef", 10, {"日本語", "abcdef"}},
        {"emoji clusters stay whole", "family 👨‍👩‍👧 and flags 🇯🇵🇫🇷 here", 10,
         {"family 👨‍👩‍👧", "and flags", "🇯🇵🇫🇷 here"}},
        {"combining marks stay on their letter", "cafe\u0301 cafe\u0301 cafe\u0301", 10,
         {"cafe\u0301 cafe\u0301", "cafe\u0301"}},
        {"a document of toggles still has a row", "```\n```", 10, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rowsOf(gemtext(c.body, c.width)), c.rows);
    }
}

TEST(StyledLayout, OtherTextIsWordWrappedAndMenusKeepTheirLinks) {
    // A text document (Gopher, Finger, a local file, Gemini text/plain).
    EXPECT_EQ(rowsOf(plainText("the quick brown fox\njumps", urlOf("gopher", "0"), 10)),
              (std::vector<std::string>{"the quick", "brown fox", "jumps"}));
    EXPECT_EQ(rowsOf(plainText("the quick brown fox", urlOf("finger"), 10)),
              (std::vector<std::string>{"the quick", "brown fox"}));

    // A menu: information lines wrapped at blanks under the menu's indent,
    // links cut where the row is full, as in the plain layout.
    gopher::Document menu = gopher::parseMap(
        "iWelcome to a hole with a long greeting\tfake\t(NULL)\t0\r\n"
        "0About this server and its software\t/about\th\t70\r\n");
    Page p = MakePage(urlOf("gopher", "1"), std::move(menu), doc::DocKind::Menu);
    p.Styled = true;
    p.WrapContent(30, false);
    // The indent is as wide as "(TXT)  1   ", which is 11 cells, so 30 columns leave 19 for text.
    // "Welcome to a hole" is 17 and takes no further word, while the link is cut after exactly 19
    // characters, in the middle of "and".
    const std::string indent(11, ' ');
    const std::vector<std::string> rows = rowsOf(p);
    // Fatal on purpose, since the lines below index the first five rows.
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows[0], indent + "Welcome to a hole");
    EXPECT_EQ(rows[1], indent + "with a long");
    EXPECT_EQ(rows[2], indent + "greeting");
    EXPECT_EQ(rows[3], "(TXT)  1   About this server a");
    EXPECT_EQ(rows[4], indent + "nd its software");

    // Web pages come laid out by the text browser: the same in both layouts.
    Page web = MakePage(urlOf("https"), std::string("a b c d e f g h i j k l m"), {}, doc::DocKind::Web);
    web.Styled = true;
    // Nine cells hold "a b c d e", and the blank after it stays on the row. Wrapping as styled
    // would have dropped it, so the trailing blanks show that the setting had no effect here.
    web.WrapContent(9, false);
    EXPECT_EQ(rowsOf(web), (std::vector<std::string>{"a b c d e ", "f g h i j ", "k l m"}));
}

TEST(StyledLayout, HeadingsAreBoldAndColouredByLevel) {
    Page p = gemtext("# One\n## Two\n### Three\ntext", 20);
    // Bold ends right after the text and before the padding. In the coloured form 39 brings back
    // the default foreground along with the end of bold, so nothing carries over into the cells
    // that follow.
    EXPECT_EQ(drawn(p, 0, 8), "\033[1mOne\033[22m     ");
    EXPECT_EQ(drawn(p, 3, 5), "text ");
    Page c = gemtext("# One\n## Two\n### Three", 20, true, true);
    EXPECT_EQ(drawn(c, 0, 4), "\033[1;36mOne\033[22;39m ");
    EXPECT_EQ(drawn(c, 1, 4), "\033[1;32mTwo\033[22;39m ");
    EXPECT_EQ(drawn(c, 2, 6), "\033[1;33mThree\033[22;39m ");
}

TEST(StyledLayout, PreformattedRowsMoveSidewaysAlone) {
    // Twenty digits and letters, two characters of two cells each and three more letters.
    const std::string wide = "0123456789abcdefghij漢字xyz";  // 27 cells
    Page p = gemtext("```\n" + wide + "\n```\nprose that wraps here", 12);
    ASSERT_EQ(p.PreformattedWidth(), 27);
    EXPECT_EQ(drawn(p, 0, 12), "0123456789ab");
    EXPECT_FALSE(p.ShiftPreformatted(-8));  // already at the left edge
    EXPECT_TRUE(p.ShiftPreformatted(8));
    EXPECT_EQ(drawn(p, 0, 12), "89abcdefghij");
    EXPECT_EQ(drawn(p, 1, 12), "prose that  ");  // the rest of the page stays
    // 8 + 8 would be 16, but 27 - 12 = 15 is the furthest useful shift. The call still returns
    // true, because the text did move.
    EXPECT_TRUE(p.ShiftPreformatted(8));
    // Not 16 cells in: the shift stops where the widest line's end shows.
    EXPECT_EQ(p.PreformattedShift, 15);
    EXPECT_EQ(drawn(p, 0, 12), "fghij漢字xyz");
    EXPECT_FALSE(p.ShiftPreformatted(8));  // the widest line's end is in view
    EXPECT_TRUE(p.ShiftPreformatted(-8));
    // Moving back subtracts 8 from the limited value, 15 - 8 = 7, so the shift need not be a
    // multiple of 8.
    EXPECT_EQ(p.PreformattedShift, 7);
    EXPECT_EQ(drawn(p, 0, 12), "789abcdefghi");

    // A wide character cut in two by the shift leaves a blank.
    Page cut = gemtext("```\n漢字漢字漢字漢字漢字\n```", 10);
    // The line is 20 cells wide. A shift of 8 skips four whole characters, so the row starts
    // cleanly with the fifth.
    ASSERT_TRUE(cut.ShiftPreformatted(8));
    EXPECT_EQ(drawn(cut, 0, 10), "漢字漢字漢");
    // Cell 3 is the right half of the second character, so it is drawn as a blank. Four whole
    // characters fill the next 8 cells, and the left half of the seventh would be the tenth, so a
    // blank stands there too.
    cut.PreformattedShift = 3;
    EXPECT_EQ(drawn(cut, 0, 10), " 漢字漢字 ");

    // The plain layout has nothing to move.
    Page plain = gemtext("```\n" + wide + "\n```", 12, false);
    // With a width of 0 there is no room to shift, and the call reports that nothing moved.
    EXPECT_EQ(plain.PreformattedWidth(), 0);
    EXPECT_FALSE(plain.ShiftPreformatted(8));
}

TEST(StyledLayout, FindAndLinksWorkTheSameInBothLayouts) {
    const std::string body =
        "# Heading words\n```alt words\nart\n```\n=> ../up Up there\n* listed words\n> quoted";
    for (bool styled : {false, true}) {
        SCOPED_TRACE(styled ? "styled" : "plain");
        Page p = gemtext(body, 30, styled);
        EXPECT_EQ(p.LinkCount(), 1u);
        EXPECT_EQ(p.LinkAddress(1).value_or(""), "gemini://h/up");
        p.SearchTerm = "words";
        // FindText works on the term set at that moment, so it is called again after each change
        // of SearchTerm.
        p.FindText();
        // The heading, the list item; the alt text only where it shows.
        EXPECT_EQ(p.MatchRows().size(), styled ? 2u : 3u);
        p.SearchTerm = "#";
        p.FindText();
        // The one "#" in the body is the heading's marker, which the styled layout does not show
        // and so cannot find.
        EXPECT_EQ(p.MatchRows().size(), styled ? 0u : 1u);
        p.SearchTerm = "Up there";
        p.FindText();
        ASSERT_EQ(p.MatchRows().size(), 1u);
        // The hit is drawn in reverse video, 7 to 27, around exactly the words searched for, even
        // inside a link's label.
        EXPECT_NE(drawn(p, static_cast<std::size_t>(p.MatchRow()), 30).find("\033[7mUp there\033[27m"),
                  std::string::npos);
    }
}

TEST(StyledLayout, SwitchingLayoutKeepsTheReadingPosition) {
    std::string body = "# Start\n";
    // Each item is longer than 30 cells and takes several rows, and the two layouts break it at
    // different places. The same row number thus means different text in each.
    for (int i = 0; i < 60; ++i)
        body += "* item " + std::to_string(i) + " with enough words to wrap in a column\n";
    Pages history;
    history.Add(gemtext(body, 30, false));
    history.Render(24, 30, false, false);
    Page* p = history.Current();
    p->ScrollPosition = 40;
    // Rows that continue an item do not name it, so the scroll goes on to the next row that does.
    while (p->RowText(static_cast<std::size_t>(p->ScrollPosition)).find("item") == std::string::npos)
        ++p->ScrollPosition;
    const std::string top = p->RowText(static_cast<std::size_t>(p->ScrollPosition));
    ASSERT_NE(top.find("item"), std::string::npos);
    // Eight characters reach past a two-digit number to the blank after it, as in "item 20 ",
    // which no other item has.
    const std::string item = top.substr(top.find("item"), 8);

    // The last argument picks the layout. Rendering again lays the page out anew and has to find
    // the row that holds the text which was on top, not keep the old row number.
    RowsView styled = history.Render(24, 30, false, true);
    EXPECT_NE(styled.text(0).find(item), std::string::npos) << styled.text(0);
    // The way back is checked as well, since the top row is now one chosen by the styled
    // rendering.
    RowsView back = history.Render(24, 30, false, false);
    EXPECT_NE(back.text(0).find(item), std::string::npos) << back.text(0);
}

}  // namespace
