#include "pages.h"

#include <algorithm>
#include <utility>

void Pages::Add(Page pg) {
    if (Position == Length - 1 && Length < kSlots) {
        History[Length] = std::move(pg);
        ++Length;
        ++Position;
    } else if (Position == kSlots - 1 && Length == kSlots) {
        for (int i = 0; i < kSlots - 1; ++i) History[i] = std::move(History[i + 1]);
        History[kSlots - 1] = std::move(pg);
    } else {
        ++Position;
        History[Position] = std::move(pg);
        Length = Position + 1;
    }
}

util::Status Pages::NavigateHistory(int qty) {
    int next = Position + qty;
    if (next < 0) return util::Err("You are already at the beginning of history");
    if (next > Length - 1) return util::Err("Your way is blocked by void, there is nothing forward");
    Position = next;
    return {};
}

RowsView Pages::Render(int termHeight, int termWidth, bool color, bool styled) {
    if (Length < 1) return {};
    return RenderPage(History[Position], termHeight, termWidth, color, styled);
}

RowsView RenderPage(Page& p, int termHeight, int termWidth, bool color, bool styled) {
    int next = p.ScrollPosition;
    if (termWidth != p.WrapWidth || color != p.Color || styled != p.Styled) {
        // The reading position is the text, not a row number: a new width
        // or layout keeps the byte at the top of the screen there, a colour
        // change (which changes the display text) its logical line.
        const bool haveTop = next >= 0 && static_cast<std::size_t>(next) < p.rowCount();
        const Row top = haveTop ? p.row(static_cast<std::size_t>(next)) : Row{};
        p.Styled = styled;
        if (color != p.Color) {
            p.WrapContent(termWidth, color);
            if (haveTop) next = static_cast<int>(p.rowOfLine(top.line));
        } else {
            p.Reflow(termWidth);
            if (haveTop) next = static_cast<int>(top.note ? p.rowCount() - 1 : p.rowOfByte(top.start));
        }
        // Rows let go of keep their reading position as a byte; a page
        // kept only by its address keeps it for its load.
        if (!p.Unloaded && !haveTop && p.RestoreTop > 0 && p.rowCount() > 0) {
            next = static_cast<int>(p.rowOfByte(p.RestoreTop));
            p.RestoreTop = 0;
        }
    }
    if (next < 0 || p.lineCount() < PageRows(termHeight)) next = 0;
    if (next >= p.lineCount()) next = std::max(p.lineCount() - 1, 0);
    p.ScrollPosition = next;
    // A selected link scrolled out of view is forgotten.
    if (p.SelectedLink != 0) {
        const std::optional<Page::RowSpan> span = p.LinkRows(p.SelectedLink);
        const auto top = static_cast<std::size_t>(next);
        const auto rows = static_cast<std::size_t>(std::max(PageRows(termHeight), 1));
        if (!span || span->last < top || span->first >= top + rows) p.SelectedLink = 0;
    }
    return RowsView(&p, static_cast<std::size_t>(next));
}
