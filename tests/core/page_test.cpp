#include "page.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "defaults.h"
#include "pages.h"

namespace {

Url urlWith(std::string scheme, std::string mime = "") {
    Url u;
    u.Scheme = std::move(scheme);
    u.Mime = std::move(mime);
    u.Full = u.Scheme + "://h:70/x";
    return u;
}

std::vector<std::string> rowsOf(const Page& p) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < p.rowCount(); ++i) out.push_back(p.RowText(i));
    return out;
}

// The layout decides by the document's kind and whether its text is local;
// the tests name those by the address they would come from.
std::vector<std::string> wrap(std::string text, int width, bool color = false,
                              Url url = urlWith("gopher", "0")) {
    const doc::DocKind kind = url.Mime == "1" ? doc::DocKind::Menu : doc::DocKind::PlainText;
    const bool local = url.Scheme == "local";
    Page p = MakePage(std::move(url), std::move(text), {}, kind, local);
    p.WrapContent(width, color);
    return rowsOf(p);
}

// Row i as the screen draws it, `cells` wide, search marks included.
std::string drawn(const Page& p, std::size_t i, std::size_t cells, bool inverse = false) {
    std::string out;
    p.AppendRow(out, i, cells, inverse);
    return out;
}

TEST(WrapContent, BreaksByCharacterAfterWidthPlusOne) {
    struct Case {
        const char* name;
        std::string text;
        int width;
        std::vector<std::string> want;
    } cases[] = {
        {"fifteen letters", std::string(15, 'a'), 10, {std::string(11, 'a'), std::string(4, 'a')}},
        {"thirty letters", std::string(30, 'b'), 10,
         {std::string(11, 'b'), std::string(11, 'b'), std::string(8, 'b')}},
        {"empty document", "", 10, {""}},
        {"trailing line feed", "ab\n", 10, {"ab", ""}},
        {"crlf like lf", "one\r\ntwo\r\n", 10, {"one", "two", ""}},
        {"tab at column 0", "\tx", 10, {"    x"}},
        {"tab at column 6 breaks", "abcdef\tx", 10, {"abcdef", "x"}},
        {"bell backspace vt ff dropped", "a\a\b\v\fb", 10, {"ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrap(c.text, c.width), c.want);
    }
}

TEST(WrapContent, MenuContinuationLinesAreIndented) {
    std::string indent(11, ' ');
    EXPECT_EQ(wrap(std::string(40, 'x'), 20, false, urlWith("gopher", "1")),
              (std::vector<std::string>{std::string(21, 'x'), indent + std::string(10, 'x'),
                                        indent + std::string(9, 'x')}));
    // A width below the indent leaves one character per continuation line.
    auto narrow = wrap("abcd", 5, false, urlWith("gopher", "1"));
    ASSERT_EQ(narrow.size(), 1u);
    auto tiny = wrap("abcdefghij", 3, false, urlWith("gopher", "1"));
    ASSERT_GE(tiny.size(), 3u);
    EXPECT_EQ(tiny[1], indent + "e");
}

TEST(WrapContent, CountsDisplayCellsAndKeepsClustersWhole) {
    const std::string indent(11, ' ');
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster
    const std::string thumb = "\U0001F44D\U0001F3FD";  // with a skin-tone modifier
    const std::string flag = "\U0001F1EF\U0001F1F5";
    const std::string e = "e\u0301";  // e and a combining acute
    std::string accents;
    for (int i = 0; i < 11; ++i) accents += e;
    struct Case {
        const char* name;
        std::string text;
        int width;
        bool menu;
        std::vector<std::string> want;
    } cases[] = {
        // W = 10: rows of up to 11 cells, and a wide character that would
        // take the twelfth goes to the next row.
        {"CJK", "漢字漢字漢字漢字", 10, false, {"漢字漢字漢", "字漢字"}},
        {"ASCII then CJK fill eleven cells", "a漢字漢字漢字", 10, false, {"a漢字漢字漢", "字"}},
        {"ZWJ family is not split", std::string(10, 'a') + family, 10, false,
         {std::string(10, 'a'), family}},
        {"skin tone is one cluster", "123456789" + thumb + "x", 10, false, {"123456789" + thumb, "x"}},
        {"flag is one cluster", "1234567890" + flag, 10, false, {"1234567890", flag}},
        {"combining marks take no cell", accents.substr(0, 30) + "x", 10, false,
         {accents.substr(0, 30) + "x"}},
        // ...but a marked character never takes a row's last cell.
        {"marks at the row end", accents + "x", 10, false, {accents.substr(0, 30), e + "x"}},
        {"CJK table row", "|漢字|漢字|\n|字|abcde|x", 10, false, {"|漢字|漢字|", "|字|abcde|x"}},
        {"CJK table row one too wide", "|漢字|漢字|x", 10, false, {"|漢字|漢字|", "x"}},
        {"tab after CJK", "漢字\tx", 10, false, {"漢字    x"}},
        {"tab after CJK breaks", "漢字漢\tx", 10, false, {"漢字漢", "x"}},
        {"no room for even one", "漢漢", 0, false, {"漢", "漢"}},
        {"menu indent", std::string("漢字漢字漢字漢字漢字漢字漢字漢字"), 20, true,
         {"漢字漢字漢字漢字漢字", indent + "漢字漢字漢", indent + "字"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrap(c.text, c.width, false, urlWith("gopher", c.menu ? "1" : "0")), c.want);
    }
}

TEST(WrapContent, ControlSequencesAreTakenOutWhole) {
    // The rows hold the same text in both themes: nothing of a sequence is
    // laid out or counted, and the text around it stays whole.
    struct Case {
        const char* name;
        std::string text;
        int width;
        std::vector<std::string> want;
    } const cases[] = {
        {"SGR", "\033[31mred\033[0m plain", 40, {"red plain"}},
        {"SGR takes no cells", "\033[1m" + std::string(11, 'z'), 10, {std::string(11, 'z')}},
        {"other CSI", "a\033[2Jb\033[?1049m c", 10, {"ab c"}},
        {"OSC ended by BEL", "\033]0;evil title\aText", 10, {"Text"}},
        {"OSC 8 hyperlink", "see \033]8;;http://x\033\\link\033]8;;\033\\ here", 40,
         {"see link here"}},
        {"OSC to the end of its line", "a\033]0;m b\nc", 10, {"a", "c"}},
        {"DCS, PM and APC", "1\033P+q\033\\2\033^x\a3\033_y\033\\4", 10, {"1234"}},
        {"escape with an intermediate", "\033(Bx", 10, {"x"}},
        {"lone ESC before blank and final", "esc-alone:\033 :end", 40, {"esc-alone:end"}},
        {"lone ESC at the end of a line", "a\033\n12Xb", 10, {"a", "12Xb"}},
        {"ESC before a control", "a\033\ab", 10, {"ab"}},
        {"CSI cut by a line feed", "a\033[1;\nb", 10, {"a", "b"}},
        {"CSI cut by a character beyond ASCII", "\033[1é!", 10, {"é!"}},
        {"C1 CSI", "a\xc2\x9b" "31mb", 10, {"ab"}},
        {"C1 OSC and ST", "a\xc2\x9d" "0;t\xc2\x9c" "b", 10, {"ab"}},
        {"raw 0x9B is invalid UTF-8", "a\x9b" "1m", 10, {"a\ufffd1m"}},
        {"unterminated OSC at the end", "text\033]0;never ends", 10, {"text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrap(c.text, c.width), c.want);
        EXPECT_EQ(wrap(c.text, c.width, true), c.want);
    }
}

TEST(WrapContent, ColourSequencesAreDrawnWhereTheyStood) {
    auto page = [](std::string text, int width, bool color) {
        Page p = MakePage(urlWith("gopher", "0"), std::move(text), {});
        p.WrapContent(width, color);
        return p;
    };
    // With the theme "color" only SGR passes: parameters of digits, ";"
    // and ":", final "m"; an ECMA-48 CSI of another shape never does.
    struct Case {
        const char* name;
        std::string text;
        std::string colour;  // drawn 12 cells wide with colours
    } const cases[] = {
        {"SGR in place", "\033[31mred\033[0m plain", "\033[31mred\033[0m plain   "},
        {"SGR with colons", "\033[38:2::255:0:0mx", "\033[38:2::255:0:0mx" + std::string(11, ' ')},
        {"other sequences dropped", "a\033[2Jb\033[32mc\033[?1049m\033]0;m\a",
         "ab\033[32mc" + std::string(9, ' ')},
        {"C1 CSI goes out as ESC [", "\xc2\x9b" "1mx", "\033[1mx" + std::string(11, ' ')},
        {"SGR cut by a line feed is none", "\033[31\nx", std::string(12, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page coloured = page(c.text, 40, true);
        EXPECT_EQ(drawn(coloured, 0, 12), c.colour);
        Page plain = page(c.text, 40, false);
        EXPECT_EQ(drawn(plain, 0, 12).find('\033'), std::string::npos);
    }
    // A row cut at the edge passes what its hidden end holds after the
    // padding, so the next row goes on in the colours the text has there.
    Page cut = page("\033[31mabc\033[0m", 40, true);
    EXPECT_EQ(drawn(cut, 0, 2), "\033[31mab\033[0m");
    Page wrapped = page("\033[41m" + std::string(15, 'a') + "\033[0m", 10, true);
    ASSERT_EQ(wrapped.rowCount(), 2u);
    EXPECT_EQ(drawn(wrapped, 0, 11), "\033[41m" + std::string(11, 'a'));
    EXPECT_EQ(drawn(wrapped, 1, 6), "aaaa\033[0m  ");
    // Nothing of a sequence is searched: not its bytes, and not across it.
    Page found = page("\033[31mred\033[0m\nre\033[1md", 40, true);
    found.SearchTerm = "31";
    EXPECT_FALSE(found.FindText());
    EXPECT_TRUE(found.MatchRows().empty());
    found.SearchTerm = "red";
    EXPECT_TRUE(found.FindText());
    EXPECT_EQ(found.MatchRows(), (std::vector<int>{0, 1}));
    EXPECT_EQ(drawn(found, 1, 3), "\033[7mre\033[1md\033[27m");
}

TEST(WrapContent, LocalFilesShowEscapeAsFourCharacters) {
    EXPECT_EQ(wrap("a\033b", 20, false, urlWith("local")),
              (std::vector<std::string>{"a\\033b"}));
    // Counted as four columns: a break comes first when they do not fit.
    EXPECT_EQ(wrap("abcdefg\033", 10, false, urlWith("local")),
              (std::vector<std::string>{"abcdefg", "\\033"}));
}

TEST(WrapContent, ControlCharactersAreShownInert) {
    // SO and SI would switch the terminal's character set, DEL and C1
    // controls act on some terminals: each shows as one visible character
    // (a C1 control that begins no sequence, NEL here).
    auto lines = wrap(std::string("a\x0e" "b\x0f" "c\x7f" "d") + "\xc2\x85" + "e", 40);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "a\u240eb\u240fc\u2421d\ufffde");
    // Invalid UTF-8 becomes the replacement character.
    EXPECT_EQ(wrap("x\xff" "y", 40), (std::vector<std::string>{"x\ufffdy"}));
}

TEST(WrapContent, ADocumentOfLineFeedsIsBounded) {
    std::string text(kMaxLines + 100, '\n');
    std::string out = LayOut(text, 80, false, false, false);
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), kMaxLines + 1);
    EXPECT_TRUE(out.ends_with("it has more than 10000000 lines.]"));
    // Below the bound nothing is left out.
    std::string small(1000, '\n');
    EXPECT_EQ(LayOut(small, 80, false, false, false), small);
}

TEST(WrapContent, ImagePagesAskForWidthCappedAt300) {
    Page p = MakePage(urlWith("gopher", "I"), "not an image", {});
    p.Kind = doc::DocKind::Image;
    p.WrapContent(199, false);
    EXPECT_EQ(p.WrapWidth, 199);
    EXPECT_EQ(rowsOf(p),
              (std::vector<std::string>{"Unable to render image.", "Please download using:", "",
                                        "   :w ."}));
}

TEST(FindText, MatchesAreRangesMarkedWhileDrawing) {
    Page p = MakePage(urlWith("gopher", "0"), "one word\nnone\nword and word\n", {});
    p.WrapContent(40, false);
    p.SearchTerm = "word";
    EXPECT_TRUE(p.FindText());
    EXPECT_EQ(p.MatchRows(), (std::vector<int>{0, 2}));
    EXPECT_EQ(drawn(p, 2, 13), "\033[7mword\033[27m and \033[7mword\033[27m");
    EXPECT_EQ(drawn(p, 2, 13, true), "\033[27mword\033[7m and \033[27mword\033[7m");
    EXPECT_EQ(p.RowText(2), "word and word");  // the text itself stays unmarked
    // A new layout finds the rows of the matches again and keeps the
    // current one; a match cut by a row's end is closed there and opened
    // again on the next row.
    ASSERT_TRUE(p.StepMatch(1));
    EXPECT_EQ(p.MatchRow(), 2);
    p.WrapContent(5, false);
    EXPECT_EQ(p.MatchRows(), (std::vector<int>{0, 3, 4}));
    EXPECT_EQ(p.MatchRow(), 3);
    EXPECT_EQ(drawn(p, 0, 6), "one \033[7mwo\033[27m");
    EXPECT_EQ(drawn(p, 1, 6), "\033[7mrd\033[27m    ");
    // Wide characters are marked whole; a character cut off takes its mark along.
    Page wide = MakePage(urlWith("gopher", "0"), "a漢字b", {});
    wide.WrapContent(40, false);
    wide.SearchTerm = "字b";
    wide.FindText();
    EXPECT_EQ(drawn(wide, 0, 6), "a漢\033[7m字b\033[27m");
    EXPECT_EQ(drawn(wide, 0, 4), "a漢 ");
    // No match: nothing recorded, nothing marked.
    wide.SearchTerm = "x";
    EXPECT_FALSE(wide.FindText());
    EXPECT_TRUE(wide.MatchRows().empty());
    EXPECT_EQ(wide.MatchRow(), -1);
    EXPECT_EQ(drawn(wide, 0, 6), "a漢字b");
}

Page numbered(int n) {
    Page p = MakePage(urlWith("gopher", "0"), "page " + std::to_string(n), {});
    p.Location.Full = "gopher://h:70/0/" + std::to_string(n);
    return p;
}

std::string fullAt(const Pages& h, int slot) { return h.History[slot].Location.Full; }

TEST(History, AddShiftsWhenFullAndCutsWhenBack) {
    Pages h;
    for (int i = 1; i <= 21; ++i) h.Add(numbered(i));
    EXPECT_EQ(h.Position, 19);
    EXPECT_EQ(h.Length, 20);
    EXPECT_EQ(fullAt(h, 0), "gopher://h:70/0/2");
    EXPECT_EQ(fullAt(h, 19), "gopher://h:70/0/21");

    Pages b;
    for (int i = 1; i <= 5; ++i) b.Add(numbered(i));
    ASSERT_TRUE(b.NavigateHistory(-1).ok());
    ASSERT_TRUE(b.NavigateHistory(-1).ok());
    b.Add(numbered(9));
    EXPECT_EQ(b.Position, 3);
    EXPECT_EQ(b.Length, 4);
    EXPECT_EQ(fullAt(b, 3), "gopher://h:70/0/9");
    EXPECT_EQ(fullAt(b, 4), "gopher://h:70/0/5");  // kept, out of reach
}

TEST(History, NavigationLimits) {
    Pages h;
    EXPECT_EQ(h.NavigateHistory(-1).errorText(), "You are already at the beginning of history");
    EXPECT_EQ(h.NavigateHistory(1).errorText(),
              "Your way is blocked by void, there is nothing forward");
    h.Add(numbered(1));
    EXPECT_FALSE(h.NavigateHistory(-1).ok());
    EXPECT_FALSE(h.NavigateHistory(1).ok());
    EXPECT_EQ(h.Position, 0);
}

TEST(History, ANewLayoutKeepsTheTopLineAtTheTop) {
    // A hundred logical lines of 100 characters: one row each at 120
    // columns, two at 80.
    std::string text;
    for (int i = 0; i < 100; ++i) {
        std::string l = "L" + std::to_string(1000 + i).substr(1) + " ";
        text += l + std::string(100 - l.size(), 'x') + "\n";
    }
    text.pop_back();
    struct Case {
        const char* name;
        int fromWidth;
        int fromRow;
        int toWidth;
        bool toColor;
        int wantRow;
        std::string wantStart;
    } cases[] = {
        {"narrower", 119, 50, 79, false, 100, "L050 "},
        {"wider", 79, 100, 119, false, 50, "L050 "},
        {"wider from the second half of a line", 79, 101, 119, false, 50, "L050 "},
        {"narrower keeps the text at the top", 119, 50, 39, false, 150, "L050 "},
        {"colour change", 79, 101, 119, true, 50, "L050 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pages h;
        Page p = numbered(1);
        p.RawContent = text;
        p.WrapContent(c.fromWidth, false);
        p.ScrollPosition = c.fromRow;
        h.Add(std::move(p));
        RowsView v = h.Render(40, c.toWidth, c.toColor);
        EXPECT_EQ(h.History[0].ScrollPosition, c.wantRow);
        EXPECT_TRUE(v.text(0).starts_with(c.wantStart)) << v.text(0);
    }
    // A page shorter than the area always shows from its first row.
    Pages s;
    Page p = numbered(1);
    p.RawContent = "a\nb\nc";
    p.WrapContent(80, false);
    p.ScrollPosition = 2;
    s.Add(std::move(p));
    s.Render(40, 79, false);
    EXPECT_EQ(s.History[0].ScrollPosition, 0);
}

// Text that shows as it is (printable ASCII, line feeds, valid characters
// beyond the controls) is its own display text: the page keeps one copy.
// Anything the layout changes on the way makes a display text of its own.
TEST(Page, TextThatShowsAsItIsIsKeptOnce) {
    struct Case {
        const char* name;
        std::string text;
        bool once;
    } const cases[] = {
        {"ascii", "plain text\nof two lines\n", true},
        {"utf-8", "caf\u00e9 na\u00efve \u65e5\u672c \U0001F986\n", true},
        {"empty", "", true},
        {"replacement sent as it is", "\uFFFD", true},
        {"tab", "a\tb", false},
        {"carriage return", "a\r\nb", false},
        {"escape", "\033[1mbold", false},
        {"invalid byte", "a\xffz", false},
        {"C1 control", "a\xc2\x85z", false},
        {"bell", "a\ab", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page p = MakePage(Url{}, c.text, {});
        p.WrapContent(40, false);
        const bool once = p.Display().data() == p.RawContent.data();
        EXPECT_EQ(once, c.once);
        if (once) {
            EXPECT_EQ(p.Display(), c.text);
            EXPECT_LT(p.layoutBytes(), c.text.size() + 64 + p.rowCount() * sizeof(Row));
        }
        // The rows are those of a display text of its own.
        EXPECT_EQ(LayOut(c.text, 40, false, false, false), [&] {
            std::string out;
            for (std::size_t i = 0; i < p.rowCount(); ++i) out += (i ? "\n" : "") + p.RowText(i);
            return out;
        }());
    }
    // Moved, the page still reads its text.
    Page p = MakePage(Url{}, std::string(100, 'x') + "\nend", {});
    p.WrapContent(40, false);
    Page moved = std::move(p);
    ASSERT_EQ(moved.rowCount(), 4u);
    EXPECT_EQ(moved.RowText(3), "end");
}

// Steps go from row to row with a match, either way, over rows without
// one; a term that overlaps itself matches as a scan of its line pairs it
// up, left to right.
TEST(FindText, StepsFromRowToRow) {
    Page p = MakePage(Url{}, "aaa\nnone\nxaa\n\naaaa a\nnothing", {});
    p.WrapContent(40, false);
    p.SearchTerm = "aa";
    ASSERT_TRUE(p.FindText(1));  // the first at or below row 1
    EXPECT_EQ(p.MatchRow(), 2);
    EXPECT_EQ(p.SearchAt, 10u);
    ASSERT_TRUE(p.StepMatch(1));
    EXPECT_EQ(p.MatchRow(), 4);
    EXPECT_FALSE(p.StepMatch(1));
    EXPECT_EQ(p.MatchRow(), 4);
    ASSERT_TRUE(p.StepMatch(-1));
    EXPECT_EQ(p.MatchRow(), 2);
    ASSERT_TRUE(p.StepMatch(-1));
    EXPECT_EQ(p.MatchRow(), 0);
    EXPECT_EQ(p.SearchAt, 0u);  // "aa" at 0, not the one at 1 inside it
    EXPECT_FALSE(p.StepMatch(-1));
    EXPECT_EQ(p.MatchRows(), (std::vector<int>{0, 2, 4}));
    // Counted by matches: row 4 holds two.
    EXPECT_EQ(p.CountMatches().index, 1u);
    EXPECT_EQ(p.CountMatches().total, 4u);
    ASSERT_TRUE(p.StepMatch(1));
    ASSERT_TRUE(p.StepMatch(1));
    EXPECT_EQ(p.CountMatches().index, 3u);  // the row's first
    ASSERT_TRUE(p.StepMatch(-1));
    EXPECT_EQ(p.CountMatches().index, 2u);
    EXPECT_EQ(drawn(p, 4, 6), "\033[7maa\033[27m\033[7maa\033[27m a");
    // Below the last match the search starts at the page's first.
    ASSERT_TRUE(p.FindText(5));
    EXPECT_EQ(p.MatchRow(), 0);
    // Numbers far into a page of many matches, counted once and then from
    // the nearest kept place; a new layout counts again.
    std::string many;
    for (int i = 0; i < 10000; ++i) many += "x" + std::to_string(i) + "\n";
    Page big = MakePage(Url{}, many, {});
    big.WrapContent(40, false);
    big.SearchTerm = "x";
    for (int top : {0, 4095, 4096, 9000, 9999}) {
        SCOPED_TRACE(top);
        ASSERT_TRUE(big.FindText(top));
        EXPECT_EQ(big.CountMatches().index, static_cast<std::size_t>(top) + 1);
        EXPECT_EQ(big.CountMatches().total, 10000u);
    }
    big.SearchTerm = "x1";
    ASSERT_TRUE(big.FindText(0));
    EXPECT_EQ(big.CountMatches().total, 1111u);
    big.WrapContent(2, false);  // "x1" stays whole on the rows of "x1..."
    EXPECT_EQ(big.CountMatches().total, 1111u);
}

TEST(History, RenderLaysOutOnlyWhatChanged) {
    Pages h;
    Page p = numbered(1);
    // A tab makes a display text of its own (text that shows as it is is
    // its own display text).
    p.RawContent = "a\tbc";
    p.WrapContent(80, false);
    h.Add(std::move(p));
    h.History[0].RawContent = "changed";  // would show if laid out again
    RowsView v = h.Render(24, 80, false);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v.text(0), "a    bc");
    // A new width rebuilds only the rows, over the display text kept...
    EXPECT_EQ(h.Render(24, 79, false).text(0), "a    bc");
    // ...a new colour flag makes the display text again.
    EXPECT_EQ(h.Render(24, 79, true).text(0), "changed");
}

}  // namespace
