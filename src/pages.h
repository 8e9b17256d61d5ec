// The history: a fixed array of 20 pages, the current position and the
// number of slots in use.
#pragma once

#include <array>

#include "page.h"
#include "util/result.h"

// The rows a terminal of `height` rows leaves for the page: all but the
// title bar, the message line and the status bar.
inline int PageRows(int height) { return height - 3; }
// The bookmarks panel's rows of entries: the page's less its frame.
inline int PanelRows(int height) { return PageRows(height) - 2; }

// Page `p`'s rows from its scroll position on, after laying it out again
// if the width, the colour flag or the layout changed (as Pages::Render).
RowsView RenderPage(Page& p, int termHeight, int termWidth, bool color, bool styled);

struct Pages {
    static constexpr int kSlots = 20;

    int Position = -1;
    int Length = 0;
    std::array<Page, kSlots> History;

    // Adds a page as the new current page; pages are moved, never copied.
    void Add(Page pg);
    util::Status NavigateHistory(int qty);
    // The current page's rows from its scroll position on, after laying the
    // page out again if the width, the colour flag or the layout changed. A
    // new layout keeps the text that was at the top of the screen at the top.
    RowsView Render(int termHeight, int termWidth, bool color, bool styled = false);

    // The current page, or null while the history is empty.
    Page* Current() { return Length < 1 || Position < 0 ? nullptr : &History[Position]; }
    const Page* Current() const {
        return Length < 1 || Position < 0 ? nullptr : &History[Position];
    }
};
