// Keys as the terminal sends them: the bytes of every read turned into key
// events, a line edited on the message row, and where the cursor stands
// after the bytes written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cui/gapbuffer.h"

namespace cui {

// Keys with names of their own, beside plain characters: the cursor and
// keypad keys, the end of input, Esc on its own, Shift-Tab, Delete, the
// function keys (Key::F, with the number in `ch`) and a character typed
// with Alt or Meta (Key::Alt, with the character in `ch`: Alt-1 is
// {Key::Alt, U'1'}).
enum class Key {
    Char, Up, Down, Left, Right, Home, End, PageUp, PageDown, Ended,
    Esc, BackTab, Delete, F, Alt,
};

struct KeyEvent {
    Key key = Key::Char;
    char32_t ch = 0;  // the character, for Key::Char and Key::Alt; the number for Key::F

    static KeyEvent Char(char32_t c) { return {Key::Char, c}; }
    static KeyEvent Named(Key k) { return {k, 0}; }
    static KeyEvent Alt(char32_t c) { return {Key::Alt, c}; }
    static KeyEvent Function(int n) { return {Key::F, static_cast<char32_t>(n)}; }
    bool is(char32_t c) const { return key == Key::Char && ch == c; }
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Turns what the terminal sends into keys, every byte of every read, in
// order. A character or an escape sequence split across reads is held back
// until the rest arrives. Escape sequences (CSI "ESC [ ... final" and SS3
// "ESC O final") are consumed whole; those of the cursor and keypad keys,
// Shift-Tab, Delete and F1 to F12 become named keys and every other one
// becomes nothing. ESC followed by a character is that character with Alt
// (or Meta). An ESC that nothing follows is the Esc key: the reader tells
// it from the start of a sequence by a short wait (Flush), and so an ESC
// followed by another one.
class KeyDecoder {
public:
    // Decodes `bytes` after whatever was held back; the keys completed go
    // to the end of `out`.
    void Feed(std::string_view bytes, std::vector<KeyEvent>& out);
    // An escape sequence has begun and is not complete yet.
    bool EscapePending() const;
    // No more bytes come for what is held back: a lone ESC is the Esc key,
    // ESC and "[" or "O" alone are that character with Alt, any other
    // unfinished escape sequence is dropped, an unfinished character
    // becomes U+FFFD.
    void Flush(std::vector<KeyEvent>& out);

private:
    std::string held_;
};

// A line typed on the message row, edited by this program in character
// mode. The line is kept as its characters as the row shows them (grapheme
// clusters: a letter with its marks, an emoji sequence, a flag; a control
// character counts as its picture) with the cells each takes, and every
// edit keeps those boundaries: a character typed after a letter may join
// it, and what is taken back is always a whole character. A cluster of
// more than 32 code points is taken as pieces of 32. The cursor may stand
// before any character; every edit happens there and costs what it
// changes, whatever the length of the line.
//
// The keys: printable characters (and tabs) are typed at the cursor,
// Backspace (DEL or Ctrl-H) takes back the character before it, Ctrl-W the
// word before it, Ctrl-U everything before it (the whole line while the
// cursor is at the end); Delete, and Ctrl-D on a line that is not empty,
// remove the character under it. Left and Right (Ctrl-B, Ctrl-F) move the
// cursor a character, Home and End (Ctrl-A, Ctrl-E) to either end. Up and
// Down walk through the earlier lines given to Recall. Enter (CR or LF)
// ends the line; Esc, Ctrl-G and Ctrl-D on an empty line close it as if
// nothing had been typed. Other control characters and named keys do
// nothing.
class LineEditor {
public:
    enum class State { Editing, Entered, Closed };

    State Feed(const KeyEvent& key);
    // Earlier lines, oldest first, for Up and Down (none when null); kept
    // by the caller while the line is edited. Up from the line being typed
    // sets it aside, and Down past the newest earlier line brings it back.
    void Recall(const std::vector<std::string>* lines);
    std::string Text() const;
    bool Empty() const { return clusters_.empty(); }

    // Editing at the cursor. Typed text is valid UTF-8; the cursor goes
    // after it.
    void Insert(std::string_view text);
    void EraseBack();
    void EraseWordBack();
    void EraseToStart();
    void EraseForward();
    // The whole line replaced, the cursor at its end.
    void Replace(std::string_view text);

    // The cursor, counted in characters from the start of the line.
    std::size_t Cursor() const { return cursor_.cluster; }
    std::size_t Length() const { return clusters_.size(); }
    void MoveTo(std::size_t cluster);

    // The bytes that bring the shown line up to date, for the row from
    // `column` (counted from 0) with `room` cells: the window of the line in
    // view, and the cursor where the next character goes. The window follows
    // the cursor sideways, by as little as keeps it in view, and never leaves
    // room free at the right while part of the line is hidden at the left:
    // so with the cursor at the end, the end of the line is shown and the
    // cell after it is where typing goes. The row never wraps; control
    // characters are shown as their pictures, and characters without cells
    // at the window's start are left out (the terminal would put them on
    // the cell before the window). Only the window is measured and only
    // what changed in it is written, from its absolute column on the row
    // (a carriage return and a move right), so a redraw of the screen that
    // saves and restores the cursor in between changes nothing. When the
    // room changes (the terminal was resized) the window is written whole,
    // to the end of the row.
    std::string Show(std::size_t column, std::size_t room);

private:
    // A character of the line: its bytes and the cells it is shown in.
    struct Piece {
        std::uint8_t bytes;
        std::uint8_t cells;
    };
    // A place between characters: the characters and the bytes before it.
    struct Mark {
        std::size_t cluster = 0;
        std::size_t byte = 0;
    };

    // Replaces the characters between `from` and `to` with `text` and
    // segments the changed part again with its neighbours; the cursor goes
    // to the boundary at (`after`) or before the end of the new text.
    void splice(Mark from, Mark to, std::string_view text, bool after);
    // Both buffers' gaps at `m`.
    void focus(Mark m);
    Mark before(Mark m) const;  // one character back
    Mark next(Mark m) const;    // one character on
    bool blankAt(Mark m) const;  // the character after `m` is a blank
    // The window's text as it is written: control characters as their
    // pictures, no joiner at the end of a character.
    void drawnForm();
    // Moves the window so that the cursor is in view in `room` cells.
    void scroll(std::size_t room);

    const std::vector<std::string>* recall_ = nullptr;
    std::size_t recallAt_ = 0;  // the earlier line shown; recall_->size() for the one typed
    std::string draft_;        // the line typed, while an earlier one is shown

    GapBuffer<char> bytes_;
    GapBuffer<Piece> clusters_;
    Mark cursor_;
    Mark view_;  // the first character in view

    // What the row shows now: the window's characters as written, the cells
    // of each, where the cursor was left (cells from the window's start),
    // and the room it was shown for.
    std::string shown_;
    std::vector<std::pair<std::size_t, std::uint8_t>> shownPieces_;  // end in shown_, cells
    std::size_t shownCursor_ = 0;
    std::size_t shownRoom_ = 0;
    bool shownOnce_ = false;

    // Kept between calls so that a key allocates nothing.
    std::string scratch_;
    std::vector<Piece> made_;
    std::vector<std::size_t> oldEnds_;
    std::string now_;
    std::vector<std::pair<std::size_t, std::uint8_t>> nowPieces_;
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
