#include "page.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tdiv/tdiv.h"
#include "util/sequence.h"
#include "util/text.h"
#include "util/width.h"

std::uint64_t NextPageSerial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

Page MakePage(Url url, std::string content, util::StringList links, doc::DocKind kind,
               bool localText) {
    Page p;
    p.Location = std::move(url);
    p.RawContent = std::move(content);
    p.Links = std::move(links);
    p.Kind = kind;
    p.LocalText = localText;
    return p;
}

Page MakePage(Url url, doc::Document document, doc::DocKind kind, bool localText) {
    Page p = MakePage(std::move(url), std::move(document.text), std::move(document.links), kind,
                      localText);
    p.TypedLines = std::move(document.lines);
    p.References = std::move(document.references);
    p.Base = std::move(document.base);
    return p;
}

namespace {

constexpr std::string_view kMenuIndent = "           ";  // eleven blanks
constexpr long kMenuIndentCells = 11;
constexpr std::string_view kTooManyLines =
    "[The rest of this document is not shown: it has more than 10000000 lines.]";
constexpr std::uint64_t kNoUnit = ~std::uint64_t{0};
constexpr std::size_t kMaxColourOffset = 0xFFFFFFFFu;

bool isPrintableAscii(unsigned char b) { return b >= 0x20 && b < 0x7F; }

// Bytes of the UTF-8 sequence a byte leads.
std::size_t leadLength(unsigned char b) { return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// How long the display text of `raw` can be: an invalid byte becomes the
// three bytes of U+FFFD, a C1 character U+FFFD, any other control
// character its picture, four blanks or "\033", and everything else keeps
// its bytes. Reserved at once, the display of a text of invalid bytes is
// not copied again at every doubling on its way to three times the size.
std::size_t displayRoom(std::string_view raw) {
    std::size_t room = raw.size() + 16;
    const std::size_t n = raw.size();
    std::size_t pos = 0;
    while (pos < n) {
        const auto b = static_cast<unsigned char>(raw[pos]);
        if (isPrintableAscii(b) || b == '\n') {
            pos = util::PrintableAsciiRun(raw, pos + 1);
        } else if (b < 0x80) {
            room += 3;
            ++pos;
        } else {
            const std::size_t start = pos;
            const char32_t c = util::DecodeUtf8(raw, pos);
            if (pos - start == 1)
                room += 2;
            else if (c < 0xA0)
                room += 1;
        }
    }
    return room;
}

// The display text: RawContent with every character the terminal must not
// see replaced, and control sequences taken out whole (with `color`, the
// colour sequences kept beside the text, each at the place it stood). What
// depends on the width (where a tab or a shown escape breaks a row) is left
// to the rows; `units` records where those stand. A local file's ESC is
// text: it shows as the four characters "\033".
class DisplayText : public util::SequenceSink {
public:
    DisplayText(bool color, std::string& out, std::vector<std::uint64_t>& units,
                std::vector<ColourSequence>& colours, std::string& colourBytes)
        : color_(color), out_(out), units_(units), colours_(colours), colourBytes_(colourBytes) {}

    // The text walks itself and hands the parser every byte where a
    // sequence may begin (ESC, a C1 lead byte), so that the text is read
    // only once.
    void add(std::string_view raw, util::SequenceParser* parser) {
        // A sequence left open by a piece before goes on first.
        std::size_t pos = parser != nullptr && parser->Pending() ? parser->Skip(raw, 0, *this) : 0;
        const std::size_t n = raw.size();
        while (pos < n) {
            auto b = static_cast<unsigned char>(raw[pos]);
            if (isPrintableAscii(b)) {
                std::size_t end = util::PrintableAsciiRun(raw, pos + 1);
                out_.append(raw.data() + pos, end - pos);
                pos = end;
                continue;
            }
            if (parser != nullptr && (b == 0x1B || b == 0xC2)) {
                const std::size_t after = parser->Skip(raw, pos, *this);
                if (after != pos) {
                    pos = after;
                    continue;
                }
            }
            std::size_t start = pos;
            char32_t c = util::DecodeUtf8(raw, pos);
            // A valid character that is no control goes out as it came.
            if (c >= 0xA0 && (c != util::kReplacement || pos - start == 3)) {
                out_.append(raw.data() + start, pos - start);
                continue;
            }
            switch (c) {
                case 7: case 8: case 11: case 12: case 13:
                    continue;
                case '\t':
                    units_.push_back(out_.size());
                    out_.append("    ");
                    continue;
                case '\n':
                    out_.push_back('\n');
                    ++lines_;
                    continue;
                case 27:
                    units_.push_back(out_.size());
                    out_.append("\\033");
                    continue;
                default:
                    break;
            }
            char32_t picture = util::ControlPicture(c);
            util::AppendUtf8(out_, picture ? picture : c);
        }
    }

    std::size_t lines() const { return lines_; }

    // What the parser hands back as text: a character it held back.
    void Text(std::string_view bytes) override { add(bytes, nullptr); }
    void Control(const util::Sequence& s) override {
        if (!color_ || !s.sgr) return;
        // No server's page comes near 4 GiB of display text (responses are
        // bounded far below); past it, colours are no longer kept.
        if (out_.size() > kMaxColourOffset ||
            colourBytes_.size() + s.parameters.size() + 3 > kMaxColourOffset)
            return;
        if (colours_.empty() || colours_.back().at != out_.size())
            colours_.push_back(ColourSequence{static_cast<std::uint32_t>(out_.size()),
                                              static_cast<std::uint32_t>(colourBytes_.size())});
        colourBytes_.append("\033[").append(s.parameters).push_back('m');
    }

private:
    bool color_;
    std::string& out_;
    std::vector<std::uint64_t>& units_;
    std::vector<ColourSequence>& colours_;
    std::string& colourBytes_;
    std::size_t lines_ = 1;
};

// Whether the display text of `raw` is `raw` itself: printable ASCII, line
// feeds and valid characters beyond the controls, nothing to replace, take
// out or expand.
bool displaysAsItIs(std::string_view raw, std::size_t& lines) {
    const std::size_t n = raw.size();
    std::size_t pos = 0;
    lines = 1;
    while (pos < n) {
        const auto b = static_cast<unsigned char>(raw[pos]);
        if (isPrintableAscii(b) || b == '\n') {
            lines += b == '\n';
            pos = util::PrintableAsciiRun(raw, pos + 1);
            continue;
        }
        if (b < 0x80) return false;
        const std::size_t start = pos;
        const char32_t c = util::DecodeUtf8(raw, pos);
        if (c < 0xA0 || (c == util::kReplacement && pos - start != 3)) return false;
    }
    return true;
}

// Makes the display text of `raw` in `out`, and counts its lines; false
// when it is `raw` itself (`out` is then left empty: the page keeps one copy
// of its text).
bool makeDisplay(std::string_view raw, bool color, bool localEscapes, std::string& out,
                 std::vector<std::uint64_t>& units, std::vector<ColourSequence>& colours,
                 std::string& colourBytes, std::size_t& lines) {
    out.clear();
    units.clear();
    colours.clear();
    colourBytes.clear();
    if (displaysAsItIs(raw, lines)) {
        out.shrink_to_fit();
        return false;
    }
    out.reserve(displayRoom(raw));
    DisplayText display(color, out, units, colours, colourBytes);
    if (localEscapes) {
        display.add(raw, nullptr);
        lines = display.lines();
        return true;
    }
    util::SequenceParser parser;
    display.add(raw, &parser);
    parser.End(display);
    lines = display.lines();
    return true;
}

// Cuts the logical lines of `text` into rows of up to W + 1 cells. A
// character is still placed while the column equals W; a cluster wider than
// the room left goes to the next row, unless the row holds nothing yet.
void makeRows(std::string_view text, const std::vector<std::uint64_t>& units, long w, bool menu,
              std::size_t lines, std::vector<Row>& rows) {
    rows.clear();
    // As many rows as there can be: a row for every line, and one more for
    // every row's worth of cells, a byte each at the least (menu rows hold
    // fewer after their indent; a tab's break is a row of its own). A
    // vector grown by doubling would hold the old and the new rows at once.
    const std::size_t perRow = static_cast<std::size_t>(std::max(menu ? w - kMenuIndentCells : w, 1L));
    rows.reserve(std::min(lines + text.size() / perRow + units.size() + 2, kMaxLines + 2));
    const std::size_t n = text.size();
    const char* buf = text.data();
    std::size_t nextUnitIndex = 0;
    auto nextUnit = [&] { return nextUnitIndex < units.size() ? units[nextUnitIndex] : kNoUnit; };

    Row cur;
    long col = 0;
    long startCol = 0;
    std::uint32_t line = 0;
    // Each row costs its entry, so a document of nothing but line feeds
    // would take many times its size: past a bound no real document
    // reaches, the rest is left out with a note.
    std::size_t begun = 1;
    auto finish = [&](std::size_t end) {
        cur.length = static_cast<std::uint32_t>(end - cur.start);
        rows.push_back(cur);
    };
    auto begin = [&](std::size_t at, bool indent) {
        cur = Row{};
        cur.start = at;
        cur.lead = static_cast<std::uint64_t>(indent ? Lead::MenuIndent : Lead::None);
        cur.line = line;
        col = indent ? kMenuIndentCells : 0;
        startCol = col;
        ++begun;
    };
    auto breakRow = [&](std::size_t at, bool indent) {
        finish(at);
        begin(at, indent);
    };

    std::size_t pos = 0;
    while (pos < n) {
        if (begun > kMaxLines) {
            finish(pos);
            Row note;
            note.start = n;
            note.note = 1;
            note.line = line + 1;
            rows.push_back(note);
            return;
        }
        const auto b = static_cast<unsigned char>(buf[pos]);
        if (b == '\n') {
            finish(pos);
            ++line;
            begin(pos + 1, false);
            pos += 1;
            continue;
        }
        if (pos == nextUnit()) {
            ++nextUnitIndex;
            if (b == ' ') {
                // A tab: four blanks where they fit, else a break in its place.
                if (col + 4 < w) {
                    col += 4;
                } else {
                    finish(pos);
                    begin(pos + 4, false);
                }
            } else {
                // A local file's escape, shown as four characters kept together.
                if (col + 4 >= w) breakRow(pos, false);
                col += 4;
            }
            pos += 4;
            continue;
        }
        const std::size_t limit = std::min<std::uint64_t>(n, nextUnit());
        if (isPrintableAscii(b)) {
            // A run of ASCII, placed a row's worth at a time. Its last
            // character may begin a cluster with what follows, so it is
            // left to the general case below.
            std::size_t end = std::min(util::PrintableAsciiRun(text, pos + 1), limit);
            if (end < limit && static_cast<unsigned char>(buf[end]) >= 0x80) --end;
            if (end > pos) {
                while (pos < end) {
                    if (col > w) breakRow(pos, menu);
                    const long room = std::max(w + 1 - col, 1L);
                    const std::size_t take = std::min(static_cast<std::size_t>(room), end - pos);
                    col += static_cast<long>(take);
                    pos += take;
                }
                continue;
            }
        }
        util::Cluster c = util::NextCluster(text.substr(0, limit), pos);
        // A character with marks on it never takes a row's last cell: with
        // margins off the cursor stays on that cell, and some terminals
        // (tmux) then put the marks on the cell before.
        const bool marked = c.cells == 1 && c.end - pos > leadLength(b);
        const long need = marked ? c.cells + 1 : c.cells;
        if (col > w || (col + need > w + 1 && col > startCol)) breakRow(pos, menu);
        col += c.cells;
        pos = c.end;
    }
    finish(n);
}

// ---- The styled layout.

constexpr std::string_view kBullet = "\u2022 ";
constexpr std::string_view kQuoteBar = "\u2502 ";

long leadCells(Lead lead, unsigned hang) {
    switch (lead) {
        case Lead::None: return 0;
        case Lead::MenuIndent: return kMenuIndentCells;
        case Lead::Bullet:
        case Lead::Quote: return 2;
        case Lead::Hang: return static_cast<long>(hang);
    }
    return 0;
}

// The cells of a piece of display text.
long cellsOf(std::string_view s) {
    long cells = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto b = static_cast<unsigned char>(s[pos]);
        if (isPrintableAscii(b)) {
            const std::size_t end = util::PrintableAsciiRun(s, pos + 1);
            cells += static_cast<long>(end - pos);
            pos = end;
        } else {
            util::Cluster c = util::NextCluster(s, pos);
            cells += c.cells;
            pos = c.end;
        }
    }
    return cells;
}

// Characters a row may not begin with (closing punctuation and brackets,
// small kana, iteration and prolonged-sound marks) or end with (opening
// brackets and quotes), by the line-breaking customs of Chinese and
// Japanese text. They matter only where a row could break without a blank.
bool noBreakBefore(char32_t c) {
    if ((c >= U'\u3041' && c <= U'\u3096' && std::u32string_view(U"ぁぃぅぇぉっゃゅょゎゕゖ").find(c) != std::u32string_view::npos) ||
        (c >= U'\u30A1' && c <= U'\u30F6' && std::u32string_view(U"ァィゥェォッャュョヮヵヶ").find(c) != std::u32string_view::npos) ||
        (c >= U'\u31F0' && c <= U'\u31FF'))
        return true;
    return std::u32string_view(U"、。，．・：；？！ー…‥」』）］｝〉》】〕〙〗〟ゝゞヽヾ々〻”’,.;:!?)]}%")
               .find(c) != std::u32string_view::npos;
}

bool noBreakAfter(char32_t c) {
    return std::u32string_view(U"「『（［｛〈《【〔〘〖〝“‘([{").find(c) != std::u32string_view::npos;
}

// How a piece of a line is wrapped: what its first and its further rows
// begin with, how its bytes are drawn, and whether rows end at blanks (or
// wherever the row is full, as links of a menu do).
struct Wrap {
    Lead first = Lead::None;
    unsigned firstHang = 0;
    Lead next = Lead::None;
    unsigned nextHang = 0;
    RowStyle style = RowStyle::Plain;
    bool words = true;
    std::size_t keep = 0;  // bytes at the start no break may fall in
};

class StyledRows {
public:
    StyledRows(std::string_view text, long column, std::vector<Row>& rows)
        : text_(text), buf_(text.data()), column_(std::max(column, 1L)), rows_(rows) {}

    bool full() const { return stopped_; }
    int widest() const { return widest_; }

    // One preformatted line: one row, whatever its width. `ascii` as for
    // wrap().
    void preformatted(std::size_t from, std::size_t to, std::uint32_t line, std::size_t ascii) {
        push(from, to, line, Lead::None, 0, RowStyle::Preformatted);
        const long cells = ascii == to ? static_cast<long>(to - from) : cellsOf(text_.substr(from, to - from));
        widest_ = static_cast<int>(std::max<long>(widest_, cells));
    }

    // Bytes [from, to) of logical line `line`, cut into rows of the column.
    // `ascii` is where the run of printable ASCII from the line's start
    // ends, when the caller measured it.
    void wrap(std::size_t from, std::size_t to, std::uint32_t line, const Wrap& how,
              std::size_t ascii = 0) {
        std::size_t pos = from;
        asciiStart_ = from;
        asciiEnd_ = ascii > from ? ascii : from;
        bool first = true;
        while (!stopped_) {
            const Lead lead = first ? how.first : how.next;
            const unsigned hang = first ? how.firstHang : how.nextHang;
            if (!first) {
                // A further row never begins with the blanks it was broken at.
                if (how.words)
                    while (pos < to && buf_[pos] == ' ') ++pos;
                if (pos >= to) return;
            }
            const long room = std::max(column_ - leadCells(lead, hang), 1L);
            const std::size_t rowStart = pos;
            if (first) {
                // The first row is never broken in its leading blanks or
                // before a link's label.
                firstWord_ = std::min(from + how.keep, to);
                while (firstWord_ < to && buf_[firstWord_] == ' ') ++firstWord_;
            }
            long col = 0;
            // The latest place where a row may end beside a wide character
            // (which needs no blank to be broken at), and the place after
            // the last wide character, a break if what follows allows it.
            std::size_t soft = std::string_view::npos;
            std::size_t pending = std::string_view::npos;
            bool holdsNext = false;  // the last character may not end a row
            std::size_t end = to;
            bool more = false;
            while (pos < to) {
                const auto b = static_cast<unsigned char>(buf_[pos]);
                if (pending == pos && isPrintableAscii(b) && !noBreakBefore(b)) soft = pos;
                if (isPrintableAscii(b)) {
                    // A run of ASCII, placed as far as the room goes. Its last
                    // character may begin a cluster with what follows, so it
                    // is left to the general case below.
                    // The run is measured once, however many rows it fills
                    // (a break may step back into it, never out of it).
                    if (pos < asciiStart_ || pos >= asciiEnd_) {
                        asciiStart_ = pos;
                        asciiEnd_ = std::min(util::PrintableAsciiRun(text_, pos + 1), to);
                        if (asciiEnd_ < to && static_cast<unsigned char>(buf_[asciiEnd_]) >= 0x80)
                            --asciiEnd_;
                    }
                    const std::size_t run = asciiEnd_;
                    if (run > pos) {
                        const std::size_t space = col >= room ? 0 : static_cast<std::size_t>(room - col);
                        holdsNext = false;
                        if (run - pos <= space) {
                            col += static_cast<long>(run - pos);
                            pos = run;
                            continue;
                        }
                        pos += space;
                        col = std::max(col, room);
                        breakAt(rowStart, pos, soft, how.words, end, pos);
                        more = true;
                        break;
                    }
                }
                util::Cluster c = util::NextCluster(text_.substr(0, to), pos);
                std::size_t at = pos;
                const char32_t cp = util::DecodeUtf8(text_, at);
                const bool mayBreakBefore = col > 0 && !holdsNext && !noBreakBefore(cp);
                if (mayBreakBefore && (pending == pos || c.cells > 1)) soft = pos;
                pending = std::string_view::npos;
                if (col > 0 && col + c.cells > room) {
                    breakAt(rowStart, pos, soft, how.words, end, pos);
                    more = true;
                    break;
                }
                col += c.cells;
                pos = c.end;
                holdsNext = noBreakAfter(cp);
                if (c.cells > 1 && !holdsNext) pending = pos;
            }
            push(rowStart, end, line, lead, hang, how.style);
            if (!more) return;
            first = false;
        }
    }

    // The note that the rest is not shown, once rows reach the bound.
    void finish(std::uint32_t line) {
        if (rows_.empty()) push(0, 0, 0, Lead::None, 0, RowStyle::Plain);
        if (stopped_) {
            Row note;
            note.start = text_.size();
            note.note = 1;
            note.line = line + 1;
            rows_.push_back(note);
        }
    }

private:
    // Where a full row ends when the character at `at` does not fit: before
    // the blanks ahead of the word it belongs to, beside a wide character,
    // or at `at` itself (a word longer than the row). The next row begins
    // at `next`.
    void breakAt(std::size_t rowStart, std::size_t at, std::size_t soft, bool words,
                 std::size_t& end, std::size_t& next) const {
        end = at;
        next = at;
        if (!words || (buf_[at] == ' ' && at > firstWord_)) {
            trimBlanks(rowStart, end);
            return;
        }
        std::size_t word = at;
        while (word > rowStart && buf_[word - 1] != ' ') --word;
        std::size_t blankEnd = word;
        trimBlanks(rowStart, blankEnd);
        const bool atBlank = word > rowStart && blankEnd > rowStart && word > firstWord_;
        if (soft != std::string_view::npos && soft > rowStart && (!atBlank || soft > word)) {
            end = soft;
            next = soft;
        } else if (atBlank) {
            end = blankEnd;
            next = word;
        }
    }

    void trimBlanks(std::size_t rowStart, std::size_t& end) const {
        std::size_t e = end;
        while (e > rowStart && buf_[e - 1] == ' ') --e;
        if (e > rowStart) end = e;
    }

    void push(std::size_t from, std::size_t to, std::uint32_t line, Lead lead, unsigned hang,
              RowStyle style) {
        if (rows_.size() >= kMaxLines) {
            stopped_ = true;
            return;
        }
        Row r;
        r.start = from;
        r.length = static_cast<std::uint32_t>(to - from);
        r.line = line;
        r.lead = static_cast<std::uint64_t>(lead);
        r.hang = std::min(hang, 255u);
        r.style = static_cast<std::uint64_t>(style);
        rows_.push_back(r);
    }

    std::string_view text_;
    const char* buf_;
    long column_;
    std::vector<Row>& rows_;
    int widest_ = 0;
    bool stopped_ = false;
    std::size_t firstWord_ = 0;
    // The last run of printable ASCII measured.
    std::size_t asciiStart_ = 0;
    std::size_t asciiEnd_ = 0;
};

// The first byte after `skip` characters `c` and any blanks.
std::size_t skipMarker(std::string_view text, std::size_t from, std::size_t to, char c,
                       std::size_t skip) {
    std::size_t pos = from;
    while (pos < to && skip > 0 && text[pos] == c) {
        ++pos;
        --skip;
    }
    while (pos < to && text[pos] == ' ') ++pos;
    return pos;
}

// Lays the logical lines of `text` out by their kinds: the line records
// belong to the same lines, in order (none: all text). In a menu, links
// keep their layout: cut where the row is full, continued under the
// menu's indent.
void makeStyledRows(std::string_view text, const std::vector<doc::Line>& lines, bool menu,
                    long column, std::vector<Row>& rows, int& widest) {
    rows.clear();
    rows.reserve(std::max(text.size() / 48, lines.size()) + 2);
    StyledRows out(text, column, rows);
    const std::size_t n = text.size();
    std::size_t pos = 0;
    std::uint32_t line = 0;
    const long hangLimit = std::max(column / 2, 0L);
    while (!out.full()) {
        // Most lines are ASCII: the run that measures them also finds their
        // end, and the rows reuse it.
        std::size_t ascii = util::PrintableAsciiRun(text, pos);
        const void* nl = ascii < n && text[ascii] == '\n'
                             ? text.data() + ascii
                             : std::memchr(text.data() + ascii, '\n', n - ascii);
        const std::size_t end = nl == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
        // Its last character may begin a cluster with what follows.
        if (ascii > pos && ascii < end && static_cast<unsigned char>(text[ascii]) >= 0x80) --ascii;
        const doc::Line* typed = line < lines.size() ? &lines[line] : nullptr;
        const doc::Kind kind = typed == nullptr ? doc::Kind::Text : typed->kind;
        Wrap how;
        switch (kind) {
            case doc::Kind::PreformatToggle:
                break;  // not shown, alt text and all
            case doc::Kind::Preformatted:
                out.preformatted(pos, end, line, ascii);
                break;
            case doc::Kind::Heading: {
                how.style = static_cast<RowStyle>(static_cast<int>(RowStyle::Heading1) +
                                                  std::clamp<int>(typed->level, 1, 3) - 1);
                out.wrap(skipMarker(text, pos, end, '#', typed->level), end, line, how, ascii);
                break;
            }
            case doc::Kind::ListItem:
                how.first = Lead::Bullet;
                how.next = Lead::Hang;
                how.nextHang = 2;
                out.wrap(skipMarker(text, pos, end, '*', 1), end, line, how, ascii);
                break;
            case doc::Kind::Quote:
                how.first = how.next = Lead::Quote;
                out.wrap(skipMarker(text, pos, end, '>', 1), end, line, how, ascii);
                break;
            case doc::Kind::Link:
                if (menu) {
                    how.next = Lead::MenuIndent;
                    how.words = false;
                } else {
                    how.next = Lead::Hang;
                    how.nextHang = static_cast<unsigned>(std::min<long>(typed->label, hangLimit));
                    how.keep = typed->label;
                }
                out.wrap(pos, end, line, how, ascii);
                break;
            case doc::Kind::Text:
                if (menu) how.next = Lead::MenuIndent;
                out.wrap(pos, end, line, how, ascii);
                break;
        }
        if (nl == nullptr) break;
        pos = end + 1;
        ++line;
    }
    out.finish(line);
    widest = out.widest();
}

}  // namespace

void Page::WrapContent(int width, bool color) {
    if (Kind == doc::DocKind::Image) {
        RenderImage(width);
        Color = color;
        return;
    }
    ownDisplay_ =
        makeDisplay(RawContent, color, LocalText, display_, units_, colours_, colourBytes_, lines_);
    Color = color;
    Reflow(width);
}

void Page::ReleaseRows() {
    if (rows_.empty() || Unloaded) return;
    const auto top = static_cast<std::size_t>(std::max(ScrollPosition, 0));
    RestoreTop = rows_[std::min(top, rows_.size() - 1)].start;
    std::vector<Row>().swap(rows_);
    WrapWidth = 0;  // laid out again when drawn
}

void Page::Reflow(int width) {
    if (Kind == doc::DocKind::Image) {
        RenderImage(width);
        return;
    }
    const bool menu = Kind == doc::DocKind::Menu;
    const bool web = Kind == doc::DocKind::Web;
    preformattedWidth_ = 0;
    if (Styled && !web)
        makeStyledRows(Display(), TypedLines, menu, width, rows_, preformattedWidth_);
    else
        makeRows(Display(), units_, width, menu, lines_, rows_);
    WrapWidth = width;
    PreformattedShift = std::clamp(PreformattedShift, 0, std::max(preformattedWidth_ - width, 0));
    keepMatch();
}

bool Page::ShiftPreformatted(int cells) {
    const int widest = std::max(preformattedWidth_ - WrapWidth, 0);
    const int next = std::clamp(PreformattedShift + cells, 0, widest);
    if (next == PreformattedShift) return false;
    PreformattedShift = next;
    return true;
}

void Page::RenderImage(int width) {
    int dots = std::min(2 * (width - 5), 300);
    std::vector<std::string> picture = tdiv::Render(RawContent, dots);
    display_.clear();
    ownDisplay_ = true;
    units_.clear();
    colours_.clear();
    colourBytes_.clear();
    rows_.clear();
    for (std::size_t i = 0; i < picture.size(); ++i) {
        Row r;
        r.start = display_.size();
        r.length = static_cast<std::uint32_t>(picture[i].size());
        r.line = static_cast<std::uint32_t>(i);
        rows_.push_back(r);
        display_ += picture[i];
        if (i + 1 < picture.size()) display_ += '\n';
    }
    WrapWidth = width;
    keepMatch();
}

namespace {

// What a row begins with, cut to `cells`; the cells it took.
std::size_t appendLead(std::string& out, const Row& r, std::size_t cells) {
    std::string_view lead;
    std::size_t leadWidth = 0;
    switch (r.leadKind()) {
        case Lead::None: return 0;
        case Lead::MenuIndent: lead = kMenuIndent; leadWidth = kMenuIndentCells; break;
        case Lead::Bullet: lead = kBullet; leadWidth = 2; break;
        case Lead::Quote: lead = kQuoteBar; leadWidth = 2; break;
        case Lead::Hang: leadWidth = r.hang; break;
    }
    if (lead.empty() || leadWidth > cells) {
        const std::size_t blanks = std::min(leadWidth, cells);
        out.append(blanks, ' ');
        return blanks;
    }
    out.append(lead);
    return leadWidth;
}

// The bold, and with colours the colour, of each level of heading.
std::string_view headingStart(RowStyle style, bool color) {
    switch (style) {
        case RowStyle::Heading1: return color ? "\033[1;36m" : "\033[1m";
        case RowStyle::Heading2: return color ? "\033[1;32m" : "\033[1m";
        case RowStyle::Heading3: return color ? "\033[1;33m" : "\033[1m";
        default: return {};
    }
}

}  // namespace

std::size_t Page::rowOfByte(std::uint64_t offset) const {
    auto it = std::upper_bound(rows_.begin(), rows_.end(), offset,
                               [](std::uint64_t o, const Row& r) { return o < r.start; });
    std::size_t r = it == rows_.begin() ? 0 : static_cast<std::size_t>(it - rows_.begin()) - 1;
    // A byte no row shows (a marker the styled layout leaves out, a line it
    // hides) is read where the text goes on.
    if (r + 1 < rows_.size() && offset > rows_[r].start + rows_[r].length) ++r;
    return r;
}

std::size_t Page::rowOfLine(std::uint32_t line) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), line,
                               [](const Row& r, std::uint32_t l) { return r.line < l; });
    if (it == rows_.end()) return rows_.empty() ? 0 : rows_.size() - 1;
    return static_cast<std::size_t>(it - rows_.begin());
}

std::string Page::RowText(std::size_t i) const {
    const Row& r = rows_[i];
    if (r.note) return std::string(kTooManyLines);
    std::string out;
    appendLead(out, r, ~std::size_t{0});
    out.append(Display().substr(r.start, r.length));
    return out;
}

std::size_t Page::layoutBytes() const {
    return display_.capacity() + units_.capacity() * sizeof(std::uint64_t) +
           colours_.capacity() * sizeof(ColourSequence) + colourBytes_.capacity() +
           rows_.capacity() * sizeof(Row);
}

namespace {

// Whether a search for `term` can match: a term never spans lines.
bool searchable(std::string_view term) { return !term.empty() && term.find('\n') == std::string_view::npos; }

}  // namespace

long Page::matchRowAt(std::uint64_t at) const {
    if (rows_.empty()) return -1;
    auto it = std::upper_bound(rows_.begin(), rows_.end(), at,
                               [](std::uint64_t o, const Row& r) { return o < r.start; });
    if (it == rows_.begin()) return -1;
    const auto row = static_cast<std::size_t>(it - rows_.begin()) - 1;
    // A match in what no row shows (a hidden line, a left-out marker) is
    // not there for the reader; one in the blanks a line was broken at
    // belongs to the row before them.
    const Row& r = rows_[row];
    if (r.note || (at >= r.start + r.length && (row + 1 == rows_.size() || rows_[row + 1].line != r.line)))
        return -1;
    return static_cast<long>(row);
}

std::uint64_t Page::scanStart(std::uint64_t at) const {
    const long row = matchRowAt(at);
    std::uint64_t from = at;
    if (row >= 0) {
        from = rows_[rowOfLine(rows_[static_cast<std::size_t>(row)].line)].start;
    } else {
        // Where no row shows it, the line's start is the last line feed.
        const std::string_view text = Display();
        const std::uint64_t low = at > 4096 ? at - 4096 : 0;
        const std::size_t nl = text.substr(low, at - low).rfind('\n');
        from = nl != std::string_view::npos ? low + nl + 1 : low;
    }
    if (at - from > 4096) from = at - std::min<std::uint64_t>(at, SearchTerm.size() - 1);
    return from;
}

std::uint64_t Page::nextMatch(std::uint64_t from) const {
    if (!searchable(SearchTerm) || rows_.empty()) return kNoMatch;
    const std::string_view text = Display();
    if (from >= text.size()) return kNoMatch;
    for (std::size_t at = text.find(SearchTerm, scanStart(from)); at != std::string_view::npos;
         at = text.find(SearchTerm, at + SearchTerm.size())) {
        if (at >= from && matchRowAt(at) >= 0) return at;
    }
    return kNoMatch;
}

std::uint64_t Page::nextMatchAfter(std::uint64_t at) const {
    const std::string_view text = Display();
    for (std::size_t next = text.find(SearchTerm, at + SearchTerm.size()); next != std::string_view::npos;
         next = text.find(SearchTerm, next + SearchTerm.size()))
        if (matchRowAt(next) >= 0) return next;
    return kNoMatch;
}

std::uint64_t Page::previousMatch(std::uint64_t before) const {
    if (!searchable(SearchTerm) || rows_.empty() || before == 0) return kNoMatch;
    const std::string_view text = Display();
    std::size_t at = text.rfind(SearchTerm, std::min<std::uint64_t>(before - 1, text.size()));
    while (at != std::string_view::npos) {
        // An occurrence inside one the scan of its line pairs up otherwise
        // ("aa" in "aaa") is not a match of its own.
        if (matchRowAt(at) >= 0 && nextMatch(at) == at) return at;
        if (at == 0) break;
        at = text.rfind(SearchTerm, at - 1);
    }
    return kNoMatch;
}

void Page::keepMatch() {
    ++layout_;
    if (SearchAt == kNoMatch) return;
    // The display text stays over a new width; a new one (another colour
    // flag) holds the same text, but a match no row shows any more moves on.
    if (SearchAt >= Display().size() || matchRowAt(SearchAt) < 0) {
        SearchAt = nextMatch(std::min<std::uint64_t>(SearchAt, Display().size()));
        if (SearchAt == kNoMatch) SearchAt = nextMatch(0);
    }
}

bool Page::FindText(int top) {
    SearchAt = kNoMatch;
    if (!searchable(SearchTerm) || rows_.empty()) return false;
    const std::size_t row = static_cast<std::size_t>(std::clamp<long>(top, 0, static_cast<long>(rows_.size()) - 1));
    SearchAt = nextMatch(rows_[row].start);
    if (SearchAt == kNoMatch && row > 0) SearchAt = nextMatch(0);
    return SearchAt != kNoMatch;
}

int Page::MatchRow() const {
    return SearchAt == kNoMatch ? -1 : static_cast<int>(matchRowAt(SearchAt));
}

bool Page::StepMatch(int direction) {
    const int row = MatchRow();
    if (row < 0 || direction == 0) return row >= 0;
    std::uint64_t next = kNoMatch;
    if (direction > 0) {
        if (static_cast<std::size_t>(row) + 1 < rows_.size()) next = nextMatch(rows_[static_cast<std::size_t>(row) + 1].start);
    } else {
        // The last match before this row; then the first in its row.
        next = previousMatch(rows_[static_cast<std::size_t>(row)].start);
        if (next != kNoMatch) next = nextMatch(rows_[static_cast<std::size_t>(matchRowAt(next))].start);
    }
    if (next == kNoMatch) return false;
    SearchAt = next;
    return true;
}

std::vector<int> Page::MatchRows() const {
    std::vector<int> out;
    for (std::uint64_t at = nextMatch(0); at != kNoMatch;) {
        const long row = matchRowAt(at);
        out.push_back(static_cast<int>(row));
        if (static_cast<std::size_t>(row) + 1 >= rows_.size()) break;
        at = nextMatch(rows_[static_cast<std::size_t>(row) + 1].start);
    }
    return out;
}

Page::MatchCount Page::CountMatches() const {
    MatchCount c;
    if (SearchAt == kNoMatch) return c;
    // Once for a term and a layout: every match, left to right without
    // overlap (a term never spans lines, so as each line's scan pairs them),
    // with the place of every 256th kept, so that the number of the
    // current one is counted from the nearest of them.
    constexpr std::size_t kEvery = 256;
    const std::string_view text = Display();
    if (!tally_.counted || tally_.term != SearchTerm || tally_.layout != layout_) {
        tally_ = Tally{};
        tally_.term = SearchTerm;
        tally_.layout = layout_;
        std::size_t row = 0;
        for (std::size_t at = text.find(SearchTerm); at != std::string_view::npos;
             at = text.find(SearchTerm, at + SearchTerm.size())) {
            while (row + 1 < rows_.size() && rows_[row + 1].start <= at) ++row;
            const Row& r = rows_[row];
            if (r.note || at < r.start ||
                (at >= r.start + r.length && (row + 1 == rows_.size() || rows_[row + 1].line != r.line)))
                continue;
            if (tally_.total % kEvery == 0) tally_.marks.push_back(at);
            ++tally_.total;
        }
        tally_.counted = true;
    }
    c.total = tally_.total;
    auto mark = std::upper_bound(tally_.marks.begin(), tally_.marks.end(), SearchAt);
    if (mark == tally_.marks.begin()) return c;
    --mark;
    std::size_t number = static_cast<std::size_t>(mark - tally_.marks.begin()) * kEvery;
    for (std::uint64_t at = *mark; at != kNoMatch && at <= SearchAt; at = nextMatchAfter(at)) ++number;
    c.index = number;
    return c;
}

void Page::AppendRow(std::string& out, std::size_t i, std::size_t cells, bool inverse) const {
    const Row& r = rows_[i];
    std::size_t used = appendLead(out, r, cells);
    const std::string_view text =
        r.note ? kTooManyLines : Display().substr(r.start, r.length);
    const std::string_view heading = headingStart(r.rowStyle(), Color);

    // The matches that touch this row, as byte ranges of the row. The scan
    // starts where the row's logical line does (so it pairs up matches as
    // the search did), unless that is far back in a very long line.
    std::vector<std::pair<std::size_t, std::size_t>> marks;
    if (!r.note && searchable(SearchTerm) && SearchAt != kNoMatch) {
        const std::string_view all = Display();
        const std::size_t rowStart = r.start;
        const std::size_t rowEnd = rowStart + r.length;
        std::size_t from = rows_[rowOfLine(r.line)].start;
        if (rowStart - from > 4096) from = rowStart - std::min(rowStart, SearchTerm.size() - 1);
        for (std::size_t at = all.find(SearchTerm, from); at != std::string_view::npos && at < rowEnd;
             at = all.find(SearchTerm, at + SearchTerm.size())) {
            if (at + SearchTerm.size() <= rowStart) continue;
            marks.emplace_back(std::max(at, rowStart) - rowStart,
                               std::min(at + SearchTerm.size(), rowEnd) - rowStart);
        }
    }
    // The selected link is one mark from the "[" of its number (on its
    // first row) to the end of its label; the matches within it are part
    // of it.
    if (SelectedLink != 0 && !r.note) {
        const std::vector<std::uint32_t>& lines = linkLines();
        if (SelectedLink <= lines.size() && lines[SelectedLink - 1] == r.line) {
            std::size_t from = 0;
            const std::size_t first = rowOfLine(r.line);
            if (first == i && r.line < TypedLines.size()) {
                const std::string_view prefix =
                    text.substr(0, std::min<std::size_t>(TypedLines[r.line].label, text.size()));
                from = prefix.find('[');
                if (from == std::string_view::npos) from = prefix.find_first_of("0123456789");
                if (from == std::string_view::npos) from = 0;
            }
            std::erase_if(marks, [&](const auto& m) { return m.first >= from; });
            for (auto& m : marks) m.second = std::min(m.second, from);
            if (from < text.size()) marks.emplace_back(from, text.size());
        }
    }
    // The colour sequences of the row: from where it begins (the first
    // row: from the start) to where the next one does. They take no cells
    // and go out where they stood; those that stood in what the row leaves
    // out (its end beyond the edge, the blanks it was broken at, a hidden
    // line) go out after the padding, so that the colours carry on as the
    // text has them.
    std::size_t colour = 0;
    std::size_t coloursEnd = 0;
    if (!colours_.empty() && !r.note) {
        const std::uint64_t from = i == 0 ? 0 : r.start;
        const std::uint64_t to = i + 1 < rows_.size() ? rows_[i + 1].start : ~std::uint64_t{0};
        auto before = [](const ColourSequence& c, std::uint64_t at) {
            return std::uint64_t{c.at} < at;
        };
        colour = static_cast<std::size_t>(
            std::lower_bound(colours_.begin(), colours_.end(), from, before) - colours_.begin());
        coloursEnd = static_cast<std::size_t>(
            std::lower_bound(colours_.begin() + static_cast<std::ptrdiff_t>(colour), colours_.end(),
                             to, before) -
            colours_.begin());
    }
    // Passes the sequences that stood up to byte `at` of the display text.
    auto passColours = [&](std::uint64_t at) {
        while (colour < coloursEnd && colours_[colour].at <= at) {
            const std::size_t from = colours_[colour].from;
            const std::size_t to =
                colour + 1 < colours_.size() ? colours_[colour + 1].from : colourBytes_.size();
            out.append(colourBytes_, from, to - from);
            ++colour;
        }
    };
    const char* open = inverse ? "\033[27m" : "\033[7m";
    const char* close = inverse ? "\033[7m" : "\033[27m";
    std::size_t mark = 0;
    bool marking = false;
    std::size_t pos = 0;
    // A preformatted line is cut at the edge of the text column.
    const bool preformatted = r.rowStyle() == RowStyle::Preformatted;
    const std::size_t limit =
        preformatted ? std::min(cells, used + static_cast<std::size_t>(std::max(WrapWidth, 0))) : cells;
    if (preformatted && PreformattedShift > 0) {
        // The cells shifted out on the left; a wide character cut in two
        // leaves a blank.
        std::size_t skipped = 0;
        const auto shift = static_cast<std::size_t>(PreformattedShift);
        while (pos < text.size() && skipped < shift) {
            passColours(r.start + pos);
            util::Cluster c = util::NextCluster(text, pos);
            skipped += static_cast<std::size_t>(c.cells);
            pos = c.end;
        }
        if (skipped > shift && used < cells) {
            out.push_back(' ');
            ++used;
        }
    }
    out.append(heading);
    while (pos < text.size()) {
        util::Cluster c = util::NextCluster(text, pos);
        if (used + static_cast<std::size_t>(c.cells) > limit) break;
        passColours(r.start + pos);
        while (!marking && mark < marks.size() && marks[mark].second <= pos) ++mark;
        if (!marking && mark < marks.size() && marks[mark].first < c.end) {
            out.append(open);
            marking = true;
        }
        out.append(text.substr(pos, c.end - pos));
        used += static_cast<std::size_t>(c.cells);
        pos = c.end;
        if (marking && marks[mark].second <= pos) {
            out.append(close);
            marking = false;
            while (mark < marks.size() && marks[mark].second <= pos) ++mark;
        }
    }
    if (pos == text.size()) passColours(r.start + pos);
    if (marking) out.append(close);
    if (!heading.empty()) out.append(Color ? "\033[22;39m" : "\033[22m");
    out.append(cells - used, ' ');
    passColours(~std::uint64_t{0});
}

std::string Page::ShownLinkAddress(std::size_t n) const {
    return LinkAddress(n).value_or(References.size() >= n && n > 0 ? std::string(References[n - 1])
                                                                    : std::string());
}

const std::vector<std::uint32_t>& Page::linkLines() const {
    if (!linkLinesMade_) {
        linkLinesMade_ = true;
        for (std::size_t i = 0; i < TypedLines.size(); ++i) {
            const doc::Line& l = TypedLines[i];
            // Links are numbered in the order of their lines.
            if (l.kind == doc::Kind::Link && l.link == linkLines_.size() + 1)
                linkLines_.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return linkLines_;
}

std::optional<Page::RowSpan> Page::LinkRows(std::size_t n) const {
    const std::vector<std::uint32_t>& lines = linkLines();
    if (n < 1 || n > lines.size() || rows_.empty()) return std::nullopt;
    const std::uint32_t line = lines[n - 1];
    const std::size_t first = rowOfLine(line);
    if (rows_[first].line != line) return std::nullopt;
    std::size_t last = first;
    while (last + 1 < rows_.size() && rows_[last + 1].line == line) ++last;
    return RowSpan{first, last};
}

std::size_t Page::LinkFrom(std::size_t row) const {
    const std::vector<std::uint32_t>& lines = linkLines();
    if (row >= rows_.size()) return 0;
    auto it = std::lower_bound(lines.begin(), lines.end(), rows_[row].line);
    return it == lines.end() ? 0 : static_cast<std::size_t>(it - lines.begin()) + 1;
}

std::size_t Page::LinkUpTo(std::size_t row) const {
    const std::vector<std::uint32_t>& lines = linkLines();
    if (rows_.empty()) return 0;
    row = std::min(row, rows_.size() - 1);
    auto it = std::upper_bound(lines.begin(), lines.end(), rows_[row].line);
    return static_cast<std::size_t>(it - lines.begin());
}

std::size_t RowsView::size() const {
    return page_ == nullptr || from_ >= page_->rowCount() ? 0 : page_->rowCount() - from_;
}

std::string RowsView::text(std::size_t i) const { return page_->RowText(from_ + i); }

void RowsView::append(std::string& out, std::size_t i, std::size_t cells, bool inverse) const {
    page_->AppendRow(out, from_ + i, cells, inverse);
}

std::string LayOut(std::string_view raw, int width, bool color, bool localEscapes, bool menu) {
    Page p;
    p.RawContent = std::string(raw);
    p.LocalText = localEscapes;
    p.Kind = menu ? doc::DocKind::Menu : doc::DocKind::PlainText;
    p.WrapContent(width, color);
    std::string out;
    out.reserve(p.Display().size() + p.rowCount() * 2);
    for (std::size_t i = 0; i < p.rowCount(); ++i) {
        if (i > 0) out.push_back('\n');
        out += p.RowText(i);
    }
    return out;
}
