// Keys from the bytes the terminal sends, the line edited on the message
// row, and the cursor column of what is written.
#include "cui/keys.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/text.h"
#include "util/width.h"

namespace {

using cui::Key;
using cui::KeyEvent;

// Control codes go through this builder as well: DEL, Ctrl-U and Enter reach the editor as
// characters, while N is for keys that have a name of their own, such as arrows and Esc.
KeyEvent C(char32_t c) { return KeyEvent::Char(c); }
KeyEvent N(Key k) { return KeyEvent::Named(k); }

// One decoder takes all the reads in order, so bytes held back at the end of one read are
// completed by the next. With flush set, whatever is still held after the last read is turned into
// keys too, as when the wait for more bytes runs out.
std::vector<KeyEvent> decode(const std::vector<std::string>& reads, bool flush) {
    cui::KeyDecoder d;
    std::vector<KeyEvent> out;
    for (const std::string& r : reads) d.Feed(r, out);
    if (flush) d.Flush(out);
    return out;
}

TEST(KeyDecoder, BytesToKeys) {
    // Literals are cut in two where a hex escape is followed by a letter that is itself a hex
    // digit: "\xff" "a" is two bytes, while "\xffa" would be read as one escape that is too large.
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<KeyEvent> want;
    } cases[] = {
        {"a burst of letters", {"jjj"}, {C('j'), C('j'), C('j')}},
        {"a command and Enter in one read", {":1\r"}, {C(':'), C('1'), C('\r')}},
        {"a character of two bytes", {"\xc3\xa9"}, {C(U'\u00e9')}},
        {"a character split across reads", {"\xe6", "\x97", "\xa5x"}, {C(U'\u65e5'), C('x')}},
        {"an invalid byte", {"\xff" "a"}, {C(U'\ufffd'), C('a')}},
        {"CSI arrows",
         {"\033[A\033[B\033[C\033[D"},
         {N(Key::Up), N(Key::Down), N(Key::Right), N(Key::Left)}},
        {"SS3 arrows",
         {"\033OA\033OB\033OC\033OD"},
         {N(Key::Up), N(Key::Down), N(Key::Right), N(Key::Left)}},
        {"home and end, every form",
         {"\033[H\033[F\033OH\033OF\033[1~\033[4~"},
         {N(Key::Home), N(Key::End), N(Key::Home), N(Key::End), N(Key::Home), N(Key::End)}},
        {"page up and down", {"\033[5~\033[6~"}, {N(Key::PageUp), N(Key::PageDown)}},
        {"an arrow split after ESC", {"\033", "[A"}, {N(Key::Up)}},
        {"an arrow split after the bracket", {"\033[", "B"}, {N(Key::Down)}},
        {"page down split before its final", {"\033[6", "~j"}, {N(Key::PageDown), C('j')}},
        {"other sequences are consumed whole",
         {"\033[1;5A\033[16~\033[200~\033[?1;2cx"},
         {C('x')}},
        {"shift-tab and delete", {"\033[Z\033[3~"}, {N(Key::BackTab), N(Key::Delete)}},
        {"function keys, both forms",
         {"\033OP\033OS\033[11~\033[15~\033[24~"},
         {KeyEvent::Function(1), KeyEvent::Function(4), KeyEvent::Function(1), KeyEvent::Function(5),
          KeyEvent::Function(12)}},
        {"a long sequence split", {"\033[1", ";5", "Dk"}, {C('k')}},
        {"alt and a letter", {"\033bj"}, {KeyEvent::Alt('b'), C('j')}},
        {"alt and a digit", {"\0331"}, {KeyEvent::Alt('1')}},
        {"alt and a character of two bytes", {"\033\xc3", "\xa9j"}, {KeyEvent::Alt(U'\u00e9'), C('j')}},
        {"Esc, then an arrow", {"\033\033[A"}, {N(Key::Esc), N(Key::Up)}},
        {"a sequence broken by a control character",
         {"\033[12\rj"},
         {C('\r'), C('j')}},
        {"backspace and control keys are characters",
         {"\x7f\x08\x15\t"},
         {C(0x7F), C(0x08), C(0x15), C('\t')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is decoded twice, without and with the flush. The first run shows that the
        // keys come out as soon as their last byte is read, the second that no bytes were left
        // waiting in the decoder.
        EXPECT_EQ(decode(c.reads, false), c.want);
        EXPECT_EQ(decode(c.reads, true), c.want) << "nothing was held back";
    }
}

// Every read here stops in the middle of something. EscapePending tells an unfinished escape
// sequence, which ends with a wait, from an unfinished UTF-8 character, for which it stays false
// although bytes are held back there too.
TEST(KeyDecoder, WhatIsHeldBackUntilTheWaitEnds) {
    struct Case {
        const char* name;
        std::string read;
        bool escape;
        std::vector<KeyEvent> flushed;
    } cases[] = {
        {"a lone Esc is the Esc key", "j\033", true, {N(Key::Esc)}},
        {"an unfinished sequence is nothing", "\033[5", true, {}},
        {"ESC and O alone is Alt-O", "\033O", true, {KeyEvent::Alt('O')}},
        {"ESC and [ alone is Alt-[", "\033[", true, {KeyEvent::Alt('[')}},
        {"an unfinished character is a replacement", "\xe6\x97", false, {C(U'\ufffd')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cui::KeyDecoder d;
        std::vector<KeyEvent> out;
        d.Feed(c.read, out);
        EXPECT_EQ(d.EscapePending(), c.escape);
        // Feed may already have delivered keys, such as the j of "j\033". They are dropped here so
        // that the comparison sees what Flush alone adds.
        out.clear();
        d.Flush(out);
        EXPECT_EQ(out, c.flushed);
        EXPECT_FALSE(d.EscapePending());
        // The decoder starts afresh.
        d.Feed("k", out);
        // back() on an empty vector is undefined, so the test has to stop here if the decoder
        // swallowed the k. For the unfinished sequence the flush gave nothing, and k is then the
        // sole key in out.
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), C('k'));
    }
}

TEST(KeyDecoder, TheSameKeysWhereverTheReadsSplit) {
    const std::string input = "a\033[A\xc3\xa9\033OF\033[5~b\033[1;5Cz\033x\033[6~";
    // The undivided input is checked against a written list first. Without that, the runs below
    // would only show that the splits agree with each other, not that the keys are right.
    const std::vector<KeyEvent> want = decode({input}, true);
    ASSERT_EQ(want, (std::vector<KeyEvent>{C('a'), N(Key::Up), C(U'\u00e9'), N(Key::End), N(Key::PageUp),
                                           C('b'), C('z'), KeyEvent::Alt('x'), N(Key::PageDown)}));
    // From 1 to size - 1 both halves hold at least one byte. The cuts fall between keys, but also
    // after an ESC, inside the parameters of a sequence and between the two bytes of the accented
    // letter.
    for (std::size_t i = 1; i < input.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decode({input.substr(0, i), input.substr(i)}, true), want);
    }
    // The hardest split gives each byte a read of its own, so the decoder has to carry its state
    // over every boundary at once. The two-argument emplace_back builds a string of one copy of b.
    std::vector<std::string> bytes;
    for (char b : input) bytes.emplace_back(1, b);
    EXPECT_EQ(decode(bytes, true), want);
}

// This makes one event for each code point, control characters included, so a table row can write
// a whole session of typing as one literal: U"gx\x7fo\r" is g, x, DEL, o and Enter.
std::vector<KeyEvent> chars(std::u32string_view s) {
    std::vector<KeyEvent> out;
    for (char32_t c : s) out.push_back(C(c));
    return out;
}

TEST(LineEditor, Editing) {
    using State = cui::LineEditor::State;
    // Two rows traced: "one two  " and Ctrl-W loses the two blanks and then "two", which leaves
    // "one " with its blank. "ab" with Ctrl-B twice puts the cursor before a, where Ctrl-D removes
    // a and leaves "b"; on an empty line the same key closes the editor instead.
    struct Case {
        const char* name;
        std::vector<KeyEvent> keys;
        State state;
        std::string text;
    } cases[] = {
        {"typed and entered", chars(U"go there\r"), State::Entered, "go there"},
        {"line feed enters too", chars(U"x\n"), State::Entered, "x"},
        {"DEL takes back a character", chars(U"gx\x7fo\r"), State::Entered, "go"},
        {"Ctrl-H takes back a character", chars(U"gx\bo\r"), State::Entered, "go"},
        {"backspace takes a whole character", chars(U"a\u00e9\x7f\r"), State::Entered, "a"},
        {"backspace on an empty line", chars(U"\x7f\x7fz\r"), State::Entered, "z"},
        {"Ctrl-U clears the line", chars(U"hello\x15" U"bye\r"), State::Entered, "bye"},
        {"Ctrl-W takes back a word", chars(U"one two  \x17\r"), State::Entered, "one "},
        {"Ctrl-D on an empty line closes it", chars(U"\x04"), State::Closed, ""},
        {"Ctrl-D removes the character under the cursor", chars(U"ab\x02\x02\x04\r"), State::Entered, "b"},
        {"Ctrl-D at the end does nothing", chars(U"a\x04\r"), State::Entered, "a"},
        {"Esc closes a line typed", {C('3'), N(Key::Esc), C('j')}, State::Closed, "3"},
        {"Ctrl-G closes it", chars(U"abc\a"), State::Closed, "abc"},
        {"tabs are kept", chars(U"a\tb\r"), State::Entered, "a\tb"},
        {"other control characters are not", chars(U"a\x1c\x1b" U"b\r"), State::Entered, "ab"},
        {"insert in the middle", {C('a'), C('c'), N(Key::Left), C('b'), C('\r')}, State::Entered, "abc"},
        {"home, end and typing at both",
         {C('b'), N(Key::Home), C('a'), N(Key::End), C('c'), C(0x01), C('>'), C(0x05), C('<'), C('\r')},
         State::Entered,
         ">abc<"},
        {"right at the end and left at the start stay",
         {C('a'), N(Key::Right), C(0x06), C('b'), N(Key::Home), N(Key::Left), C(0x02), C('>'), C('\r')},
         State::Entered,
         ">ab"},
        {"Delete at the end does nothing, before it removes",
         {C('a'), C('b'), N(Key::Delete), N(Key::Left), N(Key::Delete), C('\r')},
         State::Entered,
         "a"},
        {"a wide character is one step",
         {C(U'\u65e5'), C(U'\u672c'), N(Key::Left), C('x'), C('\r')},
         State::Entered,
         "\u65e5x\u672c"},
        {"moving and deleting take a letter with its mark whole",
         {C('e'), C(U'\u0301'), C('x'), N(Key::Left), N(Key::Left), N(Key::Delete), C('\r')},
         State::Entered,
         "x"},
        {"an emoji sequence is removed whole",
         {C(U'\U0001F468'), C(U'\u200D'), C(U'\U0001F469'), N(Key::Home), N(Key::Delete), C('\r')},
         State::Entered,
         ""},
        {"backspace in the middle",
         {C('a'), C('b'), C('c'), N(Key::Left), C(0x7F), C('\r')},
         State::Entered,
         "ac"},
        {"up and down without earlier lines do nothing",
         {C('a'), N(Key::Up), N(Key::Down), C('\r')},
         State::Entered,
         "a"},
        {"not ended yet", chars(U"abc"), State::Editing, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cui::LineEditor e;
        State s = State::Editing;
        for (const KeyEvent& k : c.keys) {
            // The loop stops at the first key that ends the line, as a caller would. In the row
            // with Esc the j after it is therefore never fed, and the text must still be "3".
            s = e.Feed(k);
            if (s != State::Editing) break;
        }
        EXPECT_EQ(s, c.state);
        // The text is compared for closed lines as well: closing does not clear what was typed, so
        // it is up to the caller to look at the state before using the text.
        EXPECT_EQ(e.Text(), c.text);
    }
}

TEST(LineEditor, RecallsEarlierLines) {
    // The oldest line comes first and the newest last, so one Up gives "third". The editor
    // receives a pointer, and the vector is declared outside the loop so that it outlives each
    // editor that uses it.
    const std::vector<std::string> earlier{"first", "second \u65e5", "third"};
    // The row with x traced: Up shows "third", Up "second", Down "third" again, Down the x that
    // was typed, and the last Down has nowhere to go. Recalling lines must therefore keep the
    // unfinished line aside.
    struct Case {
        const char* name;
        std::vector<KeyEvent> keys;
        std::string text;
    } cases[] = {
        {"up brings the newest", {N(Key::Up)}, "third"},
        {"up twice the one before", {N(Key::Up), N(Key::Up)}, "second \u65e5"},
        {"up past the oldest stays there", {N(Key::Up), N(Key::Up), N(Key::Up), N(Key::Up)}, "first"},
        {"down past the newest brings back what was typed",
         {C('x'), N(Key::Up), N(Key::Up), N(Key::Down), N(Key::Down), N(Key::Down)},
         "x"},
        {"a recalled line is edited at its end", {N(Key::Up), N(Key::Up), C(0x7F), C('!')}, "second !"},
        {"down alone does nothing", {C('y'), N(Key::Down)}, "y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cui::LineEditor e;
        e.Recall(&earlier);
        // Moving through the earlier lines never enters or closes the line, so each key has to
        // leave the editor in the Editing state.
        for (const KeyEvent& k : c.keys) EXPECT_EQ(e.Feed(k), cui::LineEditor::State::Editing);
        EXPECT_EQ(e.Text(), c.text);
        EXPECT_EQ(e.Cursor(), e.Length());
    }
}

// These are the exact bytes Show returns: a carriage return, a move right to the first column that
// changed, the new text, and blanks where the old text was longer. A second move follows if the
// cursor does not belong where the writing ended. With nothing to change the string is empty.
TEST(LineEditor, ShownWithinTheRoom) {
    struct Step {
        std::u32string keys;
        std::string out;  // written after the keys
    };
    // Wide characters in a room of 3 cells: the first takes columns 2 and 3. The second would
    // bring the line to 4 cells, so the window drops the first and draws the second at column 2.
    // The x then makes 3 cells and fits, so it alone is written, at column 4.
    struct Case {
        const char* name;
        // The room is counted in cells, not characters, from the window's first column. Zero is
        // allowed: the line is still edited, but nothing is written.
        std::size_t room;
        std::vector<Step> steps;
    } cases[] = {
        {"typing appends", 10, {{U"a", "\r\033[2Ca"}, {U"bc", "\r\033[3Cbc"}}},
        {"backspace blanks the last cell",
         10,
         {{U"ab", "\r\033[2Cab"}, {U"\x7f", "\r\033[3C \r\033[3C"}}},
        {"Ctrl-U blanks all", 10, {{U"abc", "\r\033[2Cabc"}, {U"\x15", "\r\033[2C   \r\033[2C"}}},
        {"a long line scrolls to show its end",
         3,
         {{U"abc", "\r\033[2Cabc"}, {U"d", "\r\033[2Cbcd"}, {U"\x7f", "\r\033[2Cabc"}}},
        {"wide characters by cells",
         3,
         {{U"\u65e5", "\r\033[2C\u65e5"}, {U"\u672c", "\r\033[2C\u672c"}, {U"x", "\r\033[4Cx"}}},
        {"a shorter tail is padded",
         4,
         {{U"abcd", "\r\033[2Cabcd"}, {U"\u65e5", "\r\033[2Ccd\u65e5"}, {U"\x7f", "\r\033[2Cabcd"},
          {U"\x15", "\r\033[2C    \r\033[2C"}}},
        {"control characters as pictures", 10, {{U"a\tb", "\r\033[2Ca\u2409b"}}},
        {"an unfinished emoji sequence is drawn without its joiner",
         10,
         {{U"\U0001F468\u200D", "\r\033[2C\U0001F468"},
          {U"\U0001F469", "\r\033[2C\U0001F468\u200D\U0001F469"}}},
        {"no room shows nothing", 0, {{U"abc", ""}, {U"\x7f", ""}}},
        {"nothing changed, nothing written", 5, {{U"a", "\r\033[2Ca"}, {U"\x0e", ""}}},
        {"typing in the middle writes from there on and puts the cursor back",
         10,
         {{U"ac", "\r\033[2Cac"}, {U"\x02", "\r\033[3C"}, {U"b", "\r\033[3Cbc\r\033[4C"}}},
        {"a long line follows the cursor back to its start",
         3,
         {{U"abcde", "\r\033[2Ccde"}, {U"\x01", "\r\033[2Cabc\r\033[2C"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One editor serves all steps of a case, because Show writes the difference from what it
        // drew before. The steps therefore cannot be reordered or run alone: "\r\033[3Cbc" is
        // right only after the a has been drawn.
        cui::LineEditor e;
        for (const Step& s : c.steps) {
            // All keys of a step are fed before the one call of Show, so U"bc" comes out as a
            // single write and not as two.
            for (char32_t k : s.keys) e.Feed(C(k));
            // The 2 is the column where the window starts, just after a prompt of two cells. It is
            // the reason why the smallest move in the table is \033[2C.
            EXPECT_EQ(e.Show(2, c.room), s.out);
        }
    }
}

// The prompt row of a terminal with automatic margins off, as far as the
// editor's output goes: text laid into cells by clusters (a wide one takes
// two, a zero-width one joins the cell before), carriage return and the
// relative moves. It notes any text written into the last column, which
// the editor keeps free for the cursor.
class Row {
public:
    // The prompt goes through Write like other output, so the cursor starts behind it, at column 2
    // for ": ". The width has to be at least 1, since the limits below are computed as size() - 1
    // on an unsigned number.
    Row(std::size_t width, std::string_view prompt) : cells_(width, " ") { Write(prompt); }

    // The ASSERT macros return from this function only, so after a malformed sequence the rest of
    // s is dropped while the calling test goes on with its own checks.
    void Write(std::string_view s) {
        std::size_t i = 0;
        while (i < s.size()) {
            if (s[i] == '\r') {
                column_ = 0;
                ++i;
                continue;
            }
            if (s[i] == '\033') {
                ASSERT_LT(i + 1, s.size());
                ASSERT_EQ(s[i + 1], '[') << "only moves are expected";
                std::size_t end = i + 2;
                std::size_t n = 0;
                while (end < s.size() && s[end] >= '0' && s[end] <= '9') n = n * 10 + (s[end++] - '0');
                ASSERT_LT(end, s.size());
                // A move without a number counts as one: "\033[C" leaves n at 0 and becomes a step
                // of 1, just as "\033[1C" is.
                n = std::max<std::size_t>(n, 1);
                // Both moves stop at the edges as on a terminal: to the right at the last column,
                // to the left at 0. The test before the subtraction keeps the unsigned column from
                // wrapping round.
                if (s[end] == 'C')
                    column_ = std::min(column_ + n, cells_.size() - 1);
                else if (s[end] == 'D')
                    column_ = column_ > n ? column_ - n : 0;
                else
                    ADD_FAILURE() << "unexpected sequence " << s.substr(i, end + 1 - i);
                // end stands on the final letter of the sequence, so the next character to read is
                // the one after it.
                i = end + 1;
                continue;
            }
            // The text is cut before the next carriage return or ESC, so a cluster cannot reach
            // into a control sequence. If there is none, find_first_of gives npos and substr takes
            // everything. The cut starts at 0, which keeps i and c.end valid as positions in s.
            const util::Cluster c = util::NextCluster(s.substr(0, s.find_first_of("\r\033", i)), i);
            const std::string text(s.substr(i, c.end - i));
            i = c.end;
            if (c.cells == 0) {
                // The mark is added to the cell before the cursor, or to the first cell when there
                // is none before. After a wide character that cell is its empty second half, and
                // Text still puts the mark in the right place because it joins the cells in order.
                cells_[column_ > 0 ? column_ - 1 : 0] += text;
                continue;
            }
            // A cluster that reaches the last column sets the flag. In a row of 13, a letter at
            // column 11 ends at 12 and is allowed, one at column 12 is not. Single blanks are
            // exempt, so padding may run to the end of the row.
            if (text != " " && column_ + static_cast<std::size_t>(c.cells) > cells_.size() - 1)
                lastColumnWritten = true;
            if (column_ + static_cast<std::size_t>(c.cells) > cells_.size()) {
                column_ = cells_.size() - 1;  // margins off: it stays in the last column
                continue;
            }
            cells_[column_] = text;
            // The cells after the first hold an empty string, not a blank. Text would otherwise
            // show a gap after each wide character.
            for (int k = 1; k < c.cells; ++k) cells_[column_ + static_cast<std::size_t>(k)] = "";
            // After text that fills the row the cursor stays in the last column and does not go on
            // to a next line.
            column_ = std::min(column_ + static_cast<std::size_t>(c.cells), cells_.size() - 1);
        }
    }
    // The terminal was resized: the row is cut or grows with blanks.
    void Resize(std::size_t width) {
        // Cells that remain keep their old text, so what the editor fails to redraw after a resize
        // shows up in Text. The cursor is pulled back into the row if its column was cut away.
        cells_.resize(width, " ");
        column_ = std::min(column_, width - 1);
    }
    // The row as read from the screen, without the blanks at its end.
    std::string Text() const {
        // Blanks at the end are removed because the screen cannot tell a cell that was blanked
        // from one never written. Expected rows go through trimmed for the same reason.
        std::string out;
        for (const std::string& c : cells_) out += c;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    }
    std::size_t Column() const { return column_; }

    // Once set, the flag is never cleared, so a single write into the last column also fails the
    // checks of all later steps on this row.
    bool lastColumnWritten = false;

private:
    std::vector<std::string> cells_;  // "" for the second half of a wide character
    // Zero-based, and kept below the number of cells by each move, write and resize.
    std::size_t column_ = 0;
};

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// This applies the rule of Row::Text to an expected row. An empty line after the prompt is ": " in
// the test but ":" as read from the row, and both must compare equal.
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::vector<KeyEvent> typing(std::string_view utf8) {
    std::vector<KeyEvent> out;
    // The loop has no step of its own because DecodeUtf8 moves pos past the code point it reads.
    // Events are made for code points, not for whole characters, so one kFamily is typed as five
    // keys.
    for (std::size_t pos = 0; pos < utf8.size();) out.push_back(C(util::DecodeUtf8(utf8, pos)));
    return out;
}

// In UTF-8 the family takes 18 bytes, the accented letter 3 and the flag 8. The substr arithmetic
// in the tables below counts in these bytes, while columns count in cells.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 2 cells
const std::string kAcute = "e\u0301";                                        // one character, 1 cell
const std::string kFlag = "\U0001F1EF\U0001F1F5";                             // one character, 2 cells

// Long lines of mixed characters, edited and drawn on a row of `room`
// cells after the prompt ": " (and the last column kept free): after each
// step, the row as the terminal shows it, the cursor's column, and the line.
TEST(LineEditor, LongLinesOfMixedCharacters) {
    // The fields are applied from top to bottom, then the row is drawn once and compared. A step
    // starts from the line, the window and the cursor that the step before it left behind.
    struct Step {
        std::string typed;      // typed at the cursor, key by key
        std::u32string keys;    // then these keys
        // Counted in characters as the editor cuts them, not in bytes or cells; -1 leaves the
        // cursor alone. A number beyond the end, such as 100000, puts it behind the last
        // character.
        long moveTo = -1;       // then the cursor goes to this character
        std::string row;        // the row after the prompt, as shown
        // Counted from the start of the row with the prompt included, so 2 is the first cell of
        // the window and 2 + room the cell kept free for the cursor.
        std::size_t column;     // the cursor's column on the row
        std::string line;       // the whole line
    };
    // Each of these characters has 3 bytes and 2 cells. A room of 10 therefore shows the last
    // five, and two backspaces shorten the text by 6 bytes.
    const std::string cjk = repeat("日本語", 4000);
    const std::string families = repeat(kFamily, 3000);
    const std::string accents = repeat(kAcute, 3000);
    // One group has 31 bytes. The first Ctrl-W takes the blank at the end and the accented letter
    // with its x, 5 bytes in all. The next two take a blank and the family, then a blank and the
    // two CJK characters: 19 and 7 bytes, written as kFamily.size() + 8.
    const std::string words = repeat("日本 " + kFamily + " " + kAcute + "x ", 2000);
    const std::string digits = repeat("0123456789", 1000);
    // The moving window traced, with a room of 10: from a window on characters 0 to 9, a move to
    // 15 shows 6 to 15, the smallest shift that brings character 15 into view. It stands in the
    // tenth cell, hence column 2 + 9 = 11. Inserting X puts the cursor at 16 and shifts the window
    // by one more.
    struct Case {
        const char* name;
        std::size_t room;
        std::vector<Step> steps;
    } cases[] = {
        {"CJK: the end in view, backspace takes whole characters",
         10,
         {{cjk, U"", -1, "本語日本語", 12, cjk},
          {"", U"\x7f\x7f", -1, "語日本語日", 12, cjk.substr(0, cjk.size() - 6)},
          {"x", U"", -1, "日本語日x", 11, cjk.substr(0, cjk.size() - 6) + "x"}}},
        {"ZWJ families are one character of two cells",
         9,
         {{families + "x", U"", -1, repeat(kFamily, 4) + "x", 11, families + "x"},
          {"", U"\x7f", -1, repeat(kFamily, 4), 10, families},
          {"", U"\x7f", -1, repeat(kFamily, 4), 10, repeat(kFamily, 2999)}}},
        {"a mark typed after a letter joins it",
         6,
         {{accents, U"", -1, repeat(kAcute, 6), 8, accents},
          {"a\u0308", U"", -1, repeat(kAcute, 5) + "a\u0308", 8, accents + "a\u0308"},
          {"", U"\x7f", -1, repeat(kAcute, 6), 8, accents},
          {"", U"\x7f\x7f", -1, repeat(kAcute, 6), 8, repeat(kAcute, 2998)}}},
        {"flags pair their indicators",
         6,
         {{repeat(kFlag, 1000), U"", -1, repeat(kFlag, 3), 8, repeat(kFlag, 1000)},
          {"\U0001F1EB", U"", -1, repeat(kFlag, 2) + "\U0001F1EB", 7, repeat(kFlag, 1000) + "\U0001F1EB"},
          {"\U0001F1F7", U"", -1, repeat(kFlag, 2) + "\U0001F1EB\U0001F1F7", 8,
           repeat(kFlag, 1000) + "\U0001F1EB\U0001F1F7"},
          {"", U"\x7f", -1, repeat(kFlag, 3), 8, repeat(kFlag, 1000)}}},
        {"Ctrl-W takes back words of any script, Ctrl-U the line",
         12,
         {{words, U"", -1, " 日本 " + kFamily + " " + kAcute + "x", 14, words},
          {"", U"\x17", -1, " " + kAcute + "x 日本 " + kFamily, 14, words.substr(0, words.size() - 5)},
          {"", U"\x17\x17", -1, " 日本 " + kFamily + " " + kAcute + "x", 14,
           words.substr(0, words.size() - 5 - kFamily.size() - 8)},
          {"", U"\x15", -1, "", 2, ""},
          {"", U"\x7f\x04", -1, "", 2, ""}}},
        {"tabs are shown as their picture",
         5,
         {{repeat("a\t", 500), U"", -1, "\u2409a\u2409a\u2409", 7, repeat("a\t", 500)}}},
        {"the cursor anywhere: the window follows it by as little as it takes",
         10,
         {{digits, U"", -1, "0123456789", 12, digits},
          {"", U"", 0, "0123456789", 2, digits},
          {"", U"", 9, "0123456789", 11, digits},
          {"", U"", 15, "6789012345", 11, digits},
          {"X", U"", -1, "78901234X5", 11, digits.substr(0, 15) + "X" + digits.substr(15)},
          {"", U"\x7f\x7f", -1, "7890123567", 9, digits.substr(0, 14) + digits.substr(15)},
          {"", U"", 3, "3456789012", 2, digits.substr(0, 14) + digits.substr(15)},
          {"", U"\x15", -1, "3456789012", 2, digits.substr(3, 11) + digits.substr(15)},
          {"", U"", 100000, "0123456789", 12, digits.substr(3, 11) + digits.substr(15)}}},
        {"typing in the middle keeps the characters around it",
         8,
         {{repeat("\u65e5" + kAcute, 1000), U"", 1, "\u65e5" + kAcute + "\u65e5" + kAcute + "\u65e5", 4,
           repeat("\u65e5" + kAcute, 1000)},
          {"\u0301", U"", -1, "\u65e5\u0301" + kAcute + "\u65e5" + kAcute + "\u65e5", 4,
           "\u65e5\u0301" + repeat(kAcute + "\u65e5", 999) + kAcute},
          {"", U"\x7f", -1, kAcute + "\u65e5" + kAcute + "\u65e5" + kAcute, 2,
           repeat(kAcute + "\u65e5", 999) + kAcute},
          {"\u200D", U"", -1, kAcute + "\u65e5" + kAcute + "\u65e5" + kAcute, 2,
           "\u200D" + repeat(kAcute + "\u65e5", 999) + kAcute}}},
        {"characters without cells take room too, and none starts the row",
         6,
         {{repeat("\u200B", 5000) + "abc", U"", -1, "abc", 5,
           repeat("\u200B", 5000) + "abc"}}},
        {"a cluster of more than 32 code points is taken in pieces",
         6,
         {{"a" + repeat("\u0301", 40), U"", -1, "a" + repeat("\u0301", 40), 3, "a" + repeat("\u0301", 40)},
          {"", U"\x7f", -1, "a" + repeat("\u0301", 31), 3, "a" + repeat("\u0301", 31)},
          {"", U"\x7f", -1, "", 2, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cui::LineEditor e;
        // The width is the 2 cells of the prompt, the room, and the last column, which stays free
        // for the cursor.
        Row row(c.room + 3, ": ");
        for (const Step& s : c.steps) {
            for (const KeyEvent& k : typing(s.typed)) EXPECT_EQ(e.Feed(k), cui::LineEditor::State::Editing);
            // The state is not checked for these keys as it is for typed text, because Ctrl-D on a
            // line already empty closes the editor. The row must be right even then.
            for (char32_t k : s.keys) e.Feed(C(k));
            if (s.moveTo >= 0) e.MoveTo(static_cast<std::size_t>(s.moveTo));
            row.Write(e.Show(2, c.room));
            EXPECT_EQ(row.Text(), trimmed(": " + s.row));
            EXPECT_EQ(row.Column(), s.column);
            EXPECT_EQ(e.Text(), s.line);
            EXPECT_FALSE(row.lastColumnWritten);
        }
    }
}

// Whether the row is drawn after every key or once for a whole burst (a
// paste), it ends the same; and a key on a long line writes no more than
// a row.
TEST(LineEditor, TheRowIsTheSameWhateverTheBursts) {
    const std::string line = repeat("ab " + kFamily + "日本" + kAcute + "\t" + kFlag + "x\u0308", 300);
    // The keys after the long line make it shorter again: characters and words are taken back,
    // with some typing in between. So the draws also have to blank cells and bring earlier text
    // back into the window.
    const std::vector<KeyEvent> keys = [&] {
        std::vector<KeyEvent> k = typing(line);
        for (char32_t c : std::u32string(U"\x7f\x7f\x17zz\x7f\x17\x17q")) k.push_back(C(c));
        return k;
    }();
    // The bursts go from a draw after each key to a single draw at the very end; 7 and 1000 lie
    // between and cut the keys at places that have nothing to do with characters.
    for (std::size_t burst : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, keys.size()}) {
        SCOPED_TRACE(burst);
        cui::LineEditor e;
        Row row(23, ": ");
        std::size_t largest = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            e.Feed(keys[i]);
            // The second condition draws the last burst when it is incomplete. Without it, the
            // keys after the last full burst would be missing from the row.
            if ((i + 1) % burst == 0 || i + 1 == keys.size()) {
                const std::string out = e.Show(2, 20);
                if (burst == 1) largest = std::max(largest, out.size());
                row.Write(out);
            }
        }
        // The reference is an editor that gets all the keys before its first Show, drawn on an
        // untouched row, so it carries nothing over from earlier draws.
        cui::LineEditor whole;
        for (const KeyEvent& k : keys) whole.Feed(k);
        Row once(23, ": ");
        once.Write(whole.Show(2, 20));
        EXPECT_EQ(row.Text(), once.Text());
        EXPECT_EQ(row.Column(), once.Column());
        EXPECT_EQ(e.Text(), whole.Text());
        // A row of 20 cells holds at most 20 characters of at most 32 code
        // points; the moves around them are a few bytes.
        EXPECT_LE(largest, 20u * 14 + 40);
    }
}

// The characters of a whole text as the editor takes them: grapheme
// clusters of the text as shown (a tab is its picture, a symbol), from the
// start, each cut after 32 code points.
std::vector<std::size_t> pieceEnds(std::string s) {
    std::replace(s.begin(), s.end(), '\t', 'x');
    std::vector<std::size_t> ends;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t end = util::NextCluster(s, pos).end;
        std::size_t p = pos;
        // A cluster of up to 32 code points is taken to its end. For an a with 40 marks, p stops
        // after the a and 31 marks, at byte 63, and the next round starts there and takes the
        // other 9 marks, up to byte 81.
        for (int n = 0; n < 32 && p < end; ++n) (void)util::DecodeUtf8(s, p);
        ends.push_back(p);
        pos = p;
    }
    // Each entry is the byte position just after a character, so character i runs from ends[i -
    // 1], or 0 for the first, up to ends[i].
    return ends;
}

// Random edits anywhere in a line of characters that join their
// neighbours in every way (marks, joiners, regional indicators, Hangul
// jamo, emoji selectors): the line is always the text edited, its
// characters are always those a fresh look at the whole text finds, and
// the row at the end of the line is the one a fresh editor draws.
TEST(LineEditor, RandomEditsKeepTheLineAndItsCharacters) {
    static const char32_t kAlphabet[] = {
        U'a', U' ', U'\t', U'\u65e5', U'\u0301', U'\u0308', U'\u200D', U'\U0001F468', U'\U0001F469',
        U'\U0001F1EF', U'\U0001F1F5', U'\u1100', U'\u1161', U'\u11A8', U'\uFE0F', U'\u2764',
        U'\u200B', U'\U0001F3FD', U'\u0915', U'\u094D'};
    // The start value is fixed, so each run makes the same edits and a failing round and step can
    // be repeated. It must not be 0, from which shifts and exclusive ors never get away.
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    auto random = [&seed](std::size_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<std::size_t>(seed % n);
    };
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        cui::LineEditor e;
        // The model is plain UTF-8 text. Each operation is done on it by byte positions and on the
        // editor by keys, and the two are compared after every step.
        std::string model;
        Row row(19, ": ");
        for (int step = 0; step < 400; ++step) {
            const std::vector<std::size_t> ends = pieceEnds(model);
            // The count is compared before each edit, so it checks the result of the previous one.
            // An insertion can join its neighbours or part them, and a backspace can bring
            // together two characters that then become one.
            ASSERT_EQ(e.Length(), ends.size()) << step;
            const std::size_t cursor = e.Cursor();
            // The editor's cursor counts characters, and this turns it into a byte position in the
            // model: the end of the character before the cursor.
            const std::size_t at = cursor == 0 ? 0 : ends[cursor - 1];
            const std::size_t op = random(20);
            // 13 numbers of 20 insert a character, 2 take one back, 1 takes a word, and a quarter
            // of the 16s clear the text before the cursor. The rest move the cursor. Insertions
            // are the majority, so the line tends to grow beyond the room of 16 cells.
            if (op < 13) {
                const char32_t c = kAlphabet[random(std::size(kAlphabet))];
                e.Feed(C(c));
                model.insert(at, util::EncodeUtf8(c));
            } else if (op < 15) {
                e.Feed(C(0x7F));
                // The character before the cursor starts where the one before it ends. With the
                // cursor at 0 both from and at are 0 and nothing is erased, as the editor does at
                // the start of its line.
                const std::size_t from = cursor < 2 ? 0 : ends[cursor - 2];
                model.erase(from, at - from);
            } else if (op == 15) {
                e.Feed(C(0x17));
                std::size_t k = cursor;
                auto blank = [&](std::size_t i) {
                    const std::size_t from = i == 0 ? 0 : ends[i - 1];
                    // A blank is a character of exactly one byte. A blank that a combining mark
                    // has joined is longer and so counts as part of a word.
                    return ends[i] - from == 1 && (model[from] == ' ' || model[from] == '\t');
                };
                while (k > 0 && blank(k - 1)) --k;
                while (k > 0 && !blank(k - 1)) --k;
                const std::size_t from = k == 0 ? 0 : ends[k - 1];
                model.erase(from, at - from);
            } else if (op == 16 && random(4) == 0) {
                e.Feed(C(0x15));
                // Ctrl-U removes what stands before the cursor and keeps the rest; it empties the
                // line only when the cursor is at its end.
                model.erase(0, at);
            } else {
                // The numbers go up to ends.size() + 1, so a move to one place beyond the end is
                // tried as well.
                e.MoveTo(random(ends.size() + 2));
            }
            ASSERT_EQ(e.Text(), model) << step;
            row.Write(e.Show(2, 16));
            ASSERT_FALSE(row.lastColumnWritten) << step;
        }
        // The loop compares the count at the start of a step, so the edit of the last step still
        // has to be checked here.
        ASSERT_EQ(e.Length(), pieceEnds(model).size());
        // In the middle of a line the window depends on where it stood before. The cursor is moved
        // to the end, where the same text has to give the same row.
        e.MoveTo(e.Length());
        row.Write(e.Show(2, 16));
        cui::LineEditor fresh;
        // The whole text goes in with one call here and not key by key, so this also checks that
        // Insert finds the same characters as typing does.
        fresh.Insert(model);
        Row freshRow(19, ": ");
        freshRow.Write(fresh.Show(2, 16));
        EXPECT_EQ(row.Text(), freshRow.Text());
        EXPECT_EQ(row.Column(), freshRow.Column());
    }
}

// A new room (the terminal resized) redraws the window whole from its
// column and to the end of the row, wherever the terminal left the cursor.
TEST(LineEditor, ANewRoomRedrawsTheRow) {
    const std::string group = "日本" + kFamily + "ab";  // 8 cells
    cui::LineEditor e;
    for (const KeyEvent& k : typing(repeat(group, 500))) e.Feed(k);
    Row row(23, ": ");
    // Each room is the width less 3. At 40 that is 37 cells: four groups and the 4 cells before
    // them make 36. The next character needs two cells, so the last one stays blank. The first
    // width returns at the end, to check shrinking after growth.
    struct Case {
        std::size_t width;
        std::string row;
    } cases[] = {
        {23, kFamily + "ab" + repeat(group, 2)},
        {13, "ab" + group},
        {40, kFamily + "ab" + repeat(group, 4)},
        {23, kFamily + "ab" + repeat(group, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // The resize cuts or pads the old row and may move the cursor, and the editor is not told
        // of either. It learns of the change from the new room alone.
        row.Resize(c.width);
        row.Write(e.Show(2, c.width - 3));
        EXPECT_EQ(row.Text(), ": " + c.row);
        EXPECT_EQ(row.Column(), 2 + util::Width(c.row));
    }
}

TEST(CursorColumn, AfterWhatIsWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        // Zero-based, while the column numbers in the sequences start at 1: \033[5;10H followed by
        // two letters gives 9 + 2 = 11. A column given as 0 counts as 1, so \033[23;0H and ": "
        // end at 2.
        int column;
    } cases[] = {
        {"placed, then text", {"\033[23;0H: "}, 2},
        {"placed in a column", {"\033[5;10Hab"}, 11},
        {"column only", {"x\033[12G"}, 11},
        {"text over several writes", {"ab", "cd"}, 4},
        {"wide characters", {"\u65e5\u672c"}, 4},
        {"attributes and erasing do not move", {"a\033[7m\033[2K\033[?25l\033[0mb"}, 2},
        {"carriage return", {"abc\r"}, 0},
        {"line feed", {"abc\n"}, 0},
        {"a bar, back, a question, a prompt",
         {"\033[23;0H\033[2K", "\033[7m" + std::string(80, ' ') + "\r", "Name?", "? "},
         7},
        {"relative moves", {"abcdef\033[2D", "\033[3C\033[D"}, 6},
        {"backspace", {"abc\b"}, 2},
        {"a redraw that saves and restores",
         {": ab", "\0337\033[0;0H\033[1;1Htitle\033[2;1Hrow two\0338"},
         4},
        {"a window title", {"x\033]0;Quillmarsh\a", "y"}, 2},
        {"a reset", {"abc\033c"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cui::CursorColumn col;
        // All writes go to one object, so a position reached in one write is where the next goes
        // on. For the relative moves that is 6 - 2 = 4 after the first write, then 4 + 3 - 1 = 6.
        for (const std::string& w : c.writes) col.Written(w);
        EXPECT_EQ(col.Column(), c.column);
    }
}

}  // namespace
