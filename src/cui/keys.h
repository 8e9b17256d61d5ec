// Keys as the terminal sends them: the bytes of every read turned into key
// events, a line edited on the message row, and where the cursor stands
// after the bytes written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cui {

// Keys with names of their own, beside plain characters: the cursor and
// keypad keys, and the end of input.
enum class Key { Char, Up, Down, Left, Right, Home, End, PageUp, PageDown, Ended };

struct KeyEvent {
    Key key = Key::Char;
    char32_t ch = 0;  // the character, for Key::Char

    static KeyEvent Char(char32_t c) { return {Key::Char, c}; }
    static KeyEvent Named(Key k) { return {k, 0}; }
    bool is(char32_t c) const { return key == Key::Char && ch == c; }
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Turns what the terminal sends into keys, every byte of every read, in
// order. A character or an escape sequence split across reads is held back
// until the rest arrives. Escape sequences (CSI "ESC [ ... final" and SS3
// "ESC O final") are consumed whole; those of the cursor and keypad keys
// become named keys and every other one becomes nothing. ESC followed by a
// character (the Meta or Alt key) is one sequence as well. An ESC that
// nothing follows is the Esc key, which is nothing either: the reader tells
// it from the start of a sequence by a short wait (Flush).
class KeyDecoder {
public:
    // Decodes `bytes` after whatever was held back; the keys completed go
    // to the end of `out`.
    void Feed(std::string_view bytes, std::vector<KeyEvent>& out);
    // An escape sequence has begun and is not complete yet.
    bool EscapePending() const;
    // No more bytes come for what is held back: an unfinished escape
    // sequence (a lone ESC among them) is dropped, an unfinished character
    // becomes U+FFFD.
    void Flush(std::vector<KeyEvent>& out);

private:
    std::string held_;
};

// A line typed on the message row, edited by this program in character
// mode: printable characters (and tabs) are added at the end, Backspace
// (DEL or Ctrl-H) takes back the last character, Ctrl-W the last word,
// Ctrl-U the whole line; Enter (CR or LF) ends it, and so does Ctrl-D on an
// empty line, as the end of input. Other control characters and the named
// keys do nothing.
class LineEditor {
public:
    enum class State { Editing, Entered, Ended };

    State Feed(const KeyEvent& key);
    const std::string& Text() const { return text_; }

    // The bytes that bring the shown line up to date, for `room` cells
    // after the prompt, with the cursor at the end of what is shown. A line
    // wider than the room scrolls: its end is shown, so the row never wraps
    // and the last character typed is always in view. Control characters
    // are shown as their pictures. The cursor is moved only relative to
    // where the last update left it, so a redraw of the screen that saves
    // and restores the cursor in between changes nothing.
    std::string Show(std::size_t room);

private:
    std::string text_;
    std::string shown_;
    std::size_t shownCells_ = 0;
};

// The column (from 0) at which the bytes written leave the cursor, for the
// output this program writes: absolute placements, carriage returns, line
// feeds, relative moves, saved and restored positions and text measured in
// cells. Every write is taken to hold whole escape sequences.
class CursorColumn {
public:
    void Written(std::string_view bytes);
    int Column() const { return column_; }

private:
    int column_ = 0;
    int saved_ = 0;
};

}  // namespace cui
