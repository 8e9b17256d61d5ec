// A frame of the screen as rows of bytes, and the frame last drawn, so that
// a redraw writes only the rows that changed.
//
// A row's bytes are written after the cursor is put at the row's start and
// the row is erased; they hold text and video attributes (SGR), and may move
// the cursor within their own row only ("\033[<column>G"). The attributes a
// row begins with are those the rows before it left, as the terminal has them
// when the whole frame is written in one piece; a row written on its own is
// given them first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cui {

// Video attributes as a terminal keeps them: the flags of the common SGR
// parameters, the colours, and what else a page's sequences set, in order.
class Attributes {
public:
    // Applies the parameters of one SGR sequence (what stands between
    // "\033[" and "m").
    void Apply(std::string_view parameters);
    // Applies every SGR sequence in `bytes`.
    void Follow(std::string_view bytes);
    // One sequence that gives a terminal these attributes from any others.
    std::string Sequence() const;
    // False once parameters beyond those understood grew too long to
    // repeat: a frame with such attributes is always written whole.
    bool exact() const { return exact_; }
    bool operator==(const Attributes&) const = default;

private:
    std::uint64_t flags_ = 0;  // bit n: parameter n is on
    std::string foreground_;
    std::string background_;
    std::string underline_;
    std::string other_;
    bool exact_ = true;
};

// One frame: what goes before the first row, and the rows in the order they
// are written, each with its number from 1.
struct Frame {
    struct Row {
        int number = 0;
        std::string bytes;
    };
    int height = 0;
    int width = 0;
    std::string head;
    std::vector<Row> rows;

    // Begins row `number`; the bytes of the rows begun before it end here.
    std::string& Begin(int number) {
        rows.push_back(Row{number, {}});
        return rows.back().bytes;
    }
    // The whole frame as one write: every row put in place and erased first.
    std::string Text() const;
};

// Where the page's rows are and how far they moved since the last frame
// (positive: the text moved up by that many rows), so a scroll can be had
// from the terminal (a scroll region, lines deleted or inserted at its top)
// rather than written again.
struct Scroll {
    int top = 0;
    int bottom = 0;
    int shift = 0;
};

// The frame last drawn, as the terminal shows it.
class Drawn {
public:
    // The bytes that turn what the terminal shows into `next`: the whole
    // frame when nothing is known of the screen (at first, after Forget, at
    // a new size), else the rows that differ, after a scroll of the page's
    // rows when that leaves fewer to write.
    std::string Update(Frame next, const Scroll& scroll = {});
    // The screen is no longer known (the terminal was reset, lent, or its
    // screen switched): the next frame is written whole.
    void Forget() { known_ = false; }
    // Row `number` was written by other means.
    void ForgetRow(int number);

private:
    struct Shown {
        Attributes entry;
        std::string bytes;
        bool operator==(const Shown&) const = default;
    };
    bool known_ = false;
    int height_ = 0;
    int width_ = 0;
    std::vector<std::optional<Shown>> rows_;  // by number - 1
};

// The bytes that put the cursor at the start of row `number` and erase it.
void PlaceRow(std::string& out, int number);

}  // namespace cui
