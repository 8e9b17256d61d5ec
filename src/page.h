// A document as the browser keeps it: the text the protocol layer produced,
// its links and address, and the same text laid out into screen rows.
//
// The layout has two stages. The display text is RawContent made safe and
// plain once (tabs as blanks, control sequences taken out whole, control
// characters as pictures; with colours, the colour sequences are kept beside
// it); its '\n'-separated lines are the page's logical lines. The rows cut those lines to the screen's width, counting display
// cells, and only point into the display text: a new width rebuilds only the
// rows, and a search never writes into the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/doc.h"
#include "url.h"
#include "util/stringlist.h"

// What a row shows before its bytes.
enum class Lead : std::uint8_t {
    None,
    MenuIndent,  // a wrapped menu line: eleven blanks
    Bullet,      // a list item's first row: "• "
    Quote,       // every row of a quote: "│ "
    Hang,        // a continued row: Row::hang blanks
};

// How a row's bytes are drawn.
enum class RowStyle : std::uint8_t {
    Plain,
    Heading1,
    Heading2,
    Heading3,
    Preformatted,  // one whole line, cut at the edge, shifted sideways
};

// One screen row: a piece of one logical line of the display text.
struct Row {
    std::uint64_t start : 48 = 0;  // first byte in the display text
    std::uint64_t lead : 3 = 0;    // a Lead
    std::uint64_t style : 3 = 0;   // a RowStyle
    std::uint64_t hang : 8 = 0;    // Lead::Hang's blanks
    std::uint64_t note : 1 = 0;    // the note on a document cut short
    std::uint32_t length = 0;      // bytes
    std::uint32_t line = 0;        // the logical line it belongs to

    Lead leadKind() const { return static_cast<Lead>(lead); }
    RowStyle rowStyle() const { return static_cast<RowStyle>(style); }
};

// The colour sequences (SGR) that stand at one place of the display text,
// kept beside it with the theme "color": the place, and where their bytes
// begin among the page's kept sequences (they end where the next place's
// begin). The text itself holds none, so nothing of a sequence is
// measured, wrapped or searched.
struct ColourSequence {
    std::uint32_t at = 0;
    std::uint32_t from = 0;
};

class Page;

// The rows of a page from one row on: what the screen is handed to draw,
// without copying the page.
class RowsView {
public:
    RowsView() = default;
    RowsView(const Page* page, std::size_t from) : page_(page), from_(from) {}
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const Page* page() const { return page_; }
    // Row i of the view as plain text (no search marks).
    std::string text(std::size_t i) const;
    // Row i of the view cut and padded to `cells` cells, search marks in.
    void append(std::string& out, std::size_t i, std::size_t cells, bool inverse) const;

private:
    const Page* page_ = nullptr;
    std::size_t from_ = 0;
};

// A number no other page in this run has.
std::uint64_t NextPageSerial();

class Page {
public:
    // Which page this is: the screen draws a different one whole.
    std::uint64_t Serial = NextPageSerial();
    // Where it shows as it is, the rows point into it: it is not changed
    // after a layout without a new one (WrapContent).
    std::string RawContent;
    util::StringList Links;
    Url Location;
    int ScrollPosition = 0;          // the row shown at the top of the page area
    // Find: the term, and where the current match begins (a byte of the
    // display text; kNoMatch while there is none). Matches are looked for
    // where they are needed (from the current one, on the rows drawn), never
    // all at once, so a step costs the same on any page.
    static constexpr std::uint64_t kNoMatch = ~std::uint64_t{0};
    std::string SearchTerm;
    std::uint64_t SearchAt = kNoMatch;
    // The link chosen with Tab and Shift-Tab (from 1), 0 for none: its rows
    // are drawn in reverse video from the "[" of its number (or the number)
    // to the end of its label.
    std::size_t SelectedLink = 0;
    // What the document is, and whether its text is the user's own (a
    // local file shows the escape character as "\033"; any other text has
    // its escape sequences parsed).
    doc::DocKind Kind = doc::DocKind::PlainText;
    bool LocalText = false;
    // Only the address is kept (a page of a restored session not shown
    // since): it is loaded when it is shown, and put at this byte of its
    // display text.
    bool Unloaded = false;
    std::uint64_t RestoreTop = 0;
    // The address carries the answer to a sensitive question (Gemini's
    // status 11): never written to a file.
    bool SecretAnswer = false;
    // The rest of the document the text came from: its typed lines (none
    // when all are plain text), its links' references as written, and the
    // address they are relative to.
    std::vector<doc::Line> TypedLines;
    util::StringList References;
    std::string Base;
    // The identity the page was fetched with, or empty.
    std::string Identity;
    int WrapWidth = 40;
    bool Color = false;
    // The styled layout: text wrapped at blanks within a column of
    // WrapWidth cells, preformatted lines whole, markers drawn rather than
    // shown. Web pages and images are laid out the same in both layouts.
    bool Styled = false;
    // Cells the preformatted rows are shifted left by (the styled layout).
    int PreformattedShift = 0;

    // Lays RawContent out for `width` (W): in the plain layout rows of up to
    // W + 1 cells, in the styled one rows of up to W cells; tabs as four
    // blanks, control sequences dropped whole (with `color`, colour
    // sequences kept to be drawn where they stood), control characters made
    // visible. A local file's escape character shows as "\033".
    void WrapContent(int width, bool color);
    // Rebuilds only the rows, for a new width or layout; the display text
    // stays.
    void Reflow(int width);
    // Lets go of the rows (a page of a tab not on screen): the next Render
    // lays them out again with the byte at the top of the screen there.
    void ReleaseRows();
    // The cells of the widest preformatted line of the styled layout (0
    // when there is none or the layout is plain).
    int PreformattedWidth() const { return preformattedWidth_; }
    // Moves the preformatted rows sideways by `cells` (left when negative),
    // between 0 and where the widest one's end shows; false when they
    // cannot move that way.
    bool ShiftPreformatted(int cells);
    void RenderImage(int width);
    // Starts a search for SearchTerm at the first match in row `top` or
    // below, else at the page's first; false when the page has none.
    bool FindText(int top = 0);
    // The row the current match begins in (-1: none).
    int MatchRow() const;
    // Moves the current match to the first one in a later row (direction
    // +1) or the last one in an earlier row (-1); false, the match staying,
    // when there is none.
    bool StepMatch(int direction);
    // The number (from 1) of the current match among all the matches of
    // the page, and how many there are. The first time for a term and a
    // layout it reads the whole page (asked for once the match is on
    // screen); after that it counts from a place kept every few hundred
    // matches.
    struct MatchCount {
        std::size_t index = 0;
        std::size_t total = 0;
    };
    MatchCount CountMatches() const;
    // Every row where a match begins, in order (the whole page, as above).
    std::vector<int> MatchRows() const;

    int lineCount() const { return static_cast<int>(rows_.size()); }
    std::size_t rowCount() const { return rows_.size(); }
    const Row& row(std::size_t i) const { return rows_[i]; }
    // The display text the rows point into: RawContent itself where
    // nothing of it needs to change on the way to the screen.
    std::string_view Display() const { return ownDisplay_ ? std::string_view(display_) : std::string_view(RawContent); }
    // The row holding byte `offset` of the display text (the last row
    // starting at or before it; where that byte is not shown, the next
    // row), and the first row of logical line `line`.
    std::size_t rowOfByte(std::uint64_t offset) const;
    std::size_t rowOfLine(std::uint32_t line) const;

    // Row i as plain text: what it begins with and its bytes (no colour
    // sequences).
    std::string RowText(std::size_t i) const;
    // Row i cut to at most `cells` cells and padded with blanks to exactly
    // that, with every match of SearchTerm in reverse video (plain, between
    // "\033[27m" and "\033[7m", when the page area is already reversed);
    // headings in bold (and, with Color, in their level's colour), and
    // preformatted rows shifted by PreformattedShift. The colour sequences
    // from where the row begins to where the next one does go out in
    // place: those in what the row leaves out after the padding.
    void AppendRow(std::string& out, std::size_t i, std::size_t cells, bool inverse) const;
    // Bytes the layout holds beyond RawContent.
    std::size_t layoutBytes() const;
    // The number of links, and link n's address (from 1): nothing when its
    // reference cannot be an address.
    std::size_t LinkCount() const { return References.empty() ? Links.size() : References.size(); }
    std::optional<std::string> LinkAddress(std::size_t n) const {
        return doc::ResolveLink(Links, References, Base, n);
    }
    // Link n's address as the message line says it: a reference that
    // cannot be an address as written.
    std::string ShownLinkAddress(std::size_t n) const;

    // The rows of link n's line, first and last; nothing when the document
    // does not say which line is link n or no row shows it.
    struct RowSpan {
        std::size_t first = 0;
        std::size_t last = 0;
    };
    std::optional<RowSpan> LinkRows(std::size_t n) const;
    // The first link on row `row` or after it, and the last link on it or
    // before it; 0 when there is none.
    std::size_t LinkFrom(std::size_t row) const;
    std::size_t LinkUpTo(std::size_t row) const;

private:
    // The first match a row shows that begins at byte `from` or after it,
    // and the last one beginning before byte `before`; kNoMatch when none.
    // Matches pair up as a scan of their line from its start finds them,
    // left to right without overlap.
    std::uint64_t nextMatch(std::uint64_t from) const;
    std::uint64_t previousMatch(std::uint64_t before) const;
    // Where the scan for matches at `at` begins: the start of its line, or
    // not much before `at` in a very long one.
    std::uint64_t scanStart(std::uint64_t at) const;
    // The row that shows a match at byte `at`, or -1 when no row does.
    long matchRowAt(std::uint64_t at) const;
    // After a new layout: the match kept where it still is.
    void keepMatch();
    // The match a scan finds next after the one at `at`.
    std::uint64_t nextMatchAfter(std::uint64_t at) const;
    // The count of the matches, made once for a term and a layout.
    struct Tally {
        bool counted = false;
        std::string term;
        std::uint64_t layout = 0;
        std::size_t total = 0;
        std::vector<std::uint64_t> marks;  // where matches 1, 257, ... begin
    };
    mutable Tally tally_;
    std::uint64_t layout_ = 0;  // counts the layouts
    // The logical line of each link, in the order of the links; made the
    // first time it is needed (the typed lines never change).
    const std::vector<std::uint32_t>& linkLines() const;

    mutable std::vector<std::uint32_t> linkLines_;
    mutable bool linkLinesMade_ = false;
    std::string display_;
    bool ownDisplay_ = true;
    std::size_t lines_ = 1;  // of the display text
    // Offsets of the four-byte pieces the rows treat as one: a tab's four
    // blanks and a local file's "\033".
    std::vector<std::uint64_t> units_;
    std::vector<Row> rows_;
    std::vector<ColourSequence> colours_;
    std::string colourBytes_;
    int preformattedWidth_ = 0;
};

Page MakePage(Url url, std::string content, util::StringList links,
              doc::DocKind kind = doc::DocKind::PlainText, bool localText = false);
// A page of a document: its text is the raw content, its links the page's.
Page MakePage(Url url, doc::Document document, doc::DocKind kind = doc::DocKind::PlainText,
              bool localText = false);

// A page shows at most this many rows; the layout notes what it left out.
inline constexpr std::size_t kMaxLines = 10'000'000;

// The layout on its own, for tests and benchmarks: the rows as text, joined
// by line feeds.
std::string LayOut(std::string_view raw, int width, bool color, bool localEscapes, bool menu);
