// Keys from the bytes the terminal sends, the line edited on the message
// row, and the cursor column of what is written.
#include "cui/keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using cui::Key;
using cui::KeyEvent;

KeyEvent C(char32_t c) { return KeyEvent::Char(c); }
KeyEvent N(Key k) { return KeyEvent::Named(k); }

std::vector<KeyEvent> decode(const std::vector<std::string>& reads, bool flush) {
    cui::KeyDecoder d;
    std::vector<KeyEvent> out;
    for (const std::string& r : reads) d.Feed(r, out);
    if (flush) d.Flush(out);
    return out;
}

TEST(KeyDecoder, BytesToKeys) {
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
         {"\033[1;5A\033[15~\033[200~\033OP\033[?1;2cx"},
         {C('x')}},
        {"a long sequence split", {"\033[1", ";5", "Dk"}, {C('k')}},
        {"meta and a letter", {"\033bj"}, {C('j')}},
        {"meta and a character of two bytes", {"\033\xc3", "\xa9j"}, {C('j')}},
        {"Esc, then an arrow", {"\033\033[A"}, {N(Key::Up)}},
        {"a sequence broken by a control character",
         {"\033[12\rj"},
         {C('\r'), C('j')}},
        {"backspace and control keys are characters",
         {"\x7f\x08\x15\t"},
         {C(0x7F), C(0x08), C(0x15), C('\t')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.reads, false), c.want);
        EXPECT_EQ(decode(c.reads, true), c.want) << "nothing was held back";
    }
}

TEST(KeyDecoder, WhatIsHeldBackUntilTheWaitEnds) {
    struct Case {
        const char* name;
        std::string read;
        bool escape;
        std::vector<KeyEvent> flushed;
    } cases[] = {
        {"a lone Esc is nothing", "j\033", true, {}},
        {"an unfinished sequence is nothing", "\033[5", true, {}},
        {"an unfinished SS3 is nothing", "\033O", true, {}},
        {"an unfinished character is a replacement", "\xe6\x97", false, {C(U'\ufffd')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cui::KeyDecoder d;
        std::vector<KeyEvent> out;
        d.Feed(c.read, out);
        EXPECT_EQ(d.EscapePending(), c.escape);
        out.clear();
        d.Flush(out);
        EXPECT_EQ(out, c.flushed);
        EXPECT_FALSE(d.EscapePending());
        // The decoder starts afresh.
        d.Feed("k", out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), C('k'));
    }
}

TEST(KeyDecoder, TheSameKeysWhereverTheReadsSplit) {
    const std::string input = "a\033[A\xc3\xa9\033OF\033[5~b\033[1;5Cz\033x\033[6~";
    const std::vector<KeyEvent> want = decode({input}, true);
    ASSERT_EQ(want, (std::vector<KeyEvent>{C('a'), N(Key::Up), C(U'\u00e9'), N(Key::End),
                                           N(Key::PageUp), C('b'), C('z'), N(Key::PageDown)}));
    for (std::size_t i = 1; i < input.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decode({input.substr(0, i), input.substr(i)}, true), want);
    }
    std::vector<std::string> bytes;
    for (char b : input) bytes.emplace_back(1, b);
    EXPECT_EQ(decode(bytes, true), want);
}

std::vector<KeyEvent> chars(std::u32string_view s) {
    std::vector<KeyEvent> out;
    for (char32_t c : s) out.push_back(C(c));
    return out;
}

TEST(LineEditor, Editing) {
    using State = cui::LineEditor::State;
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
        {"Ctrl-D on an empty line ends input", chars(U"\x04"), State::Ended, ""},
        {"Ctrl-D within a line does nothing", chars(U"a\x04\r"), State::Entered, "a"},
        {"tabs are kept", chars(U"a\tb\r"), State::Entered, "a\tb"},
        {"other control characters are not", chars(U"a\x01\x1b" U"b\r"), State::Entered, "ab"},
        {"named keys do nothing",
         {C('a'), N(Key::Left), N(Key::Up), C('b'), C('\r')},
         State::Entered,
         "ab"},
        {"not ended yet", chars(U"abc"), State::Editing, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cui::LineEditor e;
        State s = State::Editing;
        for (const KeyEvent& k : c.keys) {
            s = e.Feed(k);
            if (s != State::Editing) break;
        }
        EXPECT_EQ(s, c.state);
        EXPECT_EQ(e.Text(), c.text);
    }
}

TEST(LineEditor, ShownWithinTheRoom) {
    struct Step {
        std::u32string keys;
        std::string out;  // written after the keys
    };
    struct Case {
        const char* name;
        std::size_t room;
        std::vector<Step> steps;
    } cases[] = {
        {"typing appends", 10, {{U"a", "a"}, {U"bc", "bc"}}},
        {"backspace blanks the last cell", 10, {{U"ab", "ab"}, {U"\x7f", "\033[1D \033[1D"}}},
        {"Ctrl-U blanks all", 10, {{U"abc", "abc"}, {U"\x15", "\033[3D   \033[3D"}}},
        {"a long line scrolls to show its end",
         3,
         {{U"abc", "abc"}, {U"d", "\033[3Dbcd"}, {U"\x7f", "\033[3Dabc"}}},
        {"wide characters by cells",
         3,
         {{U"\u65e5", "\u65e5"}, {U"\u672c", "\033[2D\u672c"}, {U"x", "x"}}},
        {"a shorter tail is padded",
         4,
         {{U"abcd", "abcd"}, {U"\u65e5", "\033[4Dcd\u65e5"}, {U"\x7f", "\033[4Dabcd"},
          {U"\x15", "\033[4D    \033[4D"}}},
        {"control characters as pictures", 10, {{U"a\tb", "a\u2409b"}}},
        {"no room shows nothing", 0, {{U"abc", ""}, {U"\x7f", ""}}},
        {"nothing changed, nothing written", 5, {{U"a", "a"}, {U"\x01", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cui::LineEditor e;
        for (const Step& s : c.steps) {
            for (char32_t k : s.keys) e.Feed(C(k));
            EXPECT_EQ(e.Show(c.room), s.out);
        }
    }
}

TEST(CursorColumn, AfterWhatIsWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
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
        for (const std::string& w : c.writes) col.Written(w);
        EXPECT_EQ(col.Column(), c.column);
    }
}

}  // namespace
