#include "pages.h"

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

LinesView Pages::Render(int termHeight, int termWidth, bool color) {
    if (Length < 1) return {};
    Page& p = History[Position];
    const int scroll = p.ScrollPosition;
    const int before = p.lineCount();
    if (termWidth != p.WrapWidth || color != p.Color) p.WrapContent(termWidth, color);
    const int after = p.lineCount();
    int next = scroll;
    if (after > before) {
        next = std::min(scroll + (after - before), after - termHeight);
    } else if (after < before) {
        next = scroll - (before - after);
    }
    if (next < 0 || after < termHeight - 3) next = 0;
    p.ScrollPosition = next;
    return LinesView(&p.WrappedContent, static_cast<std::size_t>(next));
}
