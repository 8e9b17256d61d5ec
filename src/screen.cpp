// Drawing the screen, the message line, following the terminal's size,
// scrolling and find-in-page.
#include "client.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "cui/cui.h"
#include "loadjob.h"
#include "util/process.h"
#include "util/text.h"
#include "util/width.h"

namespace {

// Where a row begins: every row is put in place by an absolute cursor
// position and erased whole before it is written. Nothing of an earlier
// screen can stay behind, and a character the terminal draws wider or
// narrower than counted (the terminals disagree on some emoji) can cut its
// own row short but never move another one.
//
// Within a row the cursor moves by column alone, so that a row is the same
// bytes wherever it stands and a scrolled row can be recognised.
void placeColumn(std::string& out, int column) {
    out += "\033[";
    out += std::to_string(column);
    out += 'G';
}

// The byte where the last cluster of `s` begins.
std::size_t lastClusterStart(std::string_view s) {
    std::size_t last = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        last = pos;
        pos = util::NextCluster(s, pos).end;
    }
    return last;
}

}  // namespace

bool client::colour() const { return Typed.theme == Theme::Color; }

bool client::styledLayout() const { return Typed.styled; }

int client::layoutWidth() const {
    int width = Width - 1;
    // Both layouts fit the room beside an open panel (the plain one's rows
    // take one cell more than the width they are laid out for).
    if (BookMarks.IsOpen) width = std::min(width, Width - std::max(std::min(40, Width), 2) - 1);
    if (styledLayout() && Typed.maxWidth > 0) width = std::min(width, Typed.maxWidth);
    return std::max(width, 1);
}

// ---- Screen.

void client::SetMessage(std::string_view message, bool isError) {
    MessageIsErr = isError;
    Message = util::ReplaceAll(message, "\t", "%09");
}

void client::ClearMessage() { SetMessage("", false); }

std::string client::RenderMessage() const {
    const bool lit = Typed.theme != Theme::Inverse;
    std::string in;
    std::string out;
    if (MessageIsErr) {
        in = lit ? "\033[41;1;7m" : "\033[31;1m";
        out = "\033[0m";
    } else if (lit) {
        in = "\033[7m";
        out = "\033[0m";
    }
    return in + util::PadRight(util::Inert(Message), static_cast<std::size_t>(std::max(Width, 0))) + out;
}

void client::DrawMessage() {
    if (Height < 1 || terminalLent || promptOpen) return;
    drawn_.ForgetRow(Height - 1);
    term().Write("\033[" + std::to_string(Height - 1) + ";0H" + RenderMessage());
}

void client::ClearMessageLine() {
    drawn_.ForgetRow(Height - 1);
    term().Write("\033[" + std::to_string(Height - 1) + ";0H\033[2K");
}

Page* client::shownPage() { return tab().preview ? &tab().preview->page : page(); }

const Page* client::shownPage() const { return tab().preview ? &tab().preview->page : page(); }

void client::SetHeaderUrl() {
    const Page* p = shownPage();
    std::string address = p == nullptr ? tab().address : util::ReplaceAll(p->Location.Full, "\t", "%09");
    if (tabs_.size() > 1)
        address = "[" + std::to_string(shown_ + 1) + "/" + std::to_string(tabs_.size()) + "] " + address;
    TopBar.url = std::move(address);
}

void client::SetPercentRead() {
    if (const std::optional<FirstScreen>& first = tab().preview) {
        // The share of what has arrived so far that the screen shows.
        const double rows = static_cast<double>(std::max<std::size_t>(first->page.rowCount(), 1));
        const double onScreen =
            static_cast<double>(first->bytes) * std::min(1.0, static_cast<double>(pageRows()) / rows);
        const double arrived = static_cast<double>(std::max(first->job->control.progress().bytes, first->bytes));
        FootBar.SetPercentRead(arrived <= 0 ? 100 : static_cast<int>(std::min(100.0, 100.0 * onScreen / arrived)));
        return;
    }
    const Page* p = page();
    if (p == nullptr) return;  // nothing shown yet: the figure stays as it is
    const int lines = p->lineCount();
    if (lines < pageRows()) {
        FootBar.SetPercentRead(100);
        return;
    }
    float share = static_cast<float>(p->ScrollPosition + pageRows()) / static_cast<float>(lines);
    FootBar.SetPercentRead(static_cast<int>(share * 100.0f));
}

cui::Frame client::ComposeFrame(bool keepMessageRow) {
    const Theme theme = Typed.theme;
    const bool inverse = theme == Theme::Inverse;
    const bool color = theme == Theme::Color;
    cui::Frame frame;
    frame.height = Height;
    frame.width = Width;
    frame.rows.reserve(static_cast<std::size_t>(std::max(Height, 1)));
    const std::size_t rowRoom = static_cast<std::size_t>(std::max(Width, 1)) + 16;
    frame.head = "\033[0m";
    std::string* screen = &frame.Begin(1);
    screen->reserve(rowRoom);
    *screen += TopBar.Render(Width, theme);
    RowsView lines = tab().preview
                         ? RenderPage(tab().preview->page, Height, layoutWidth(), color, styledLayout())
                         : history().Render(Height, layoutWidth(), color, styledLayout());
    if (inverse) *screen += "\033[7m";
    const auto width = static_cast<std::size_t>(std::max(Width, 0));
    const int rows = pageRows();
    if (!BookMarks.IsOpen) {
        for (int i = 0; i < rows; ++i) {
            screen = &frame.Begin(i + 2);
            screen->reserve(rowRoom);
            if (static_cast<std::size_t>(i) < lines.size())
                lines.append(*screen, static_cast<std::size_t>(i), width, inverse);
            else
                screen->append(width, ' ');
        }
    } else {
        std::vector<std::string> panel = BookMarks.Render(Width, Height, cui::Shapes());
        const std::size_t panelWidth = panel.empty() ? 0 : util::Width(panel[0]);
        const int panelColumn = Width - static_cast<int>(panelWidth) + 1;
        for (int i = 0; i < rows; ++i) {
            screen = &frame.Begin(i + 2);
            screen->reserve(rowRoom + 64);
            if (width > panelWidth) {
                const std::size_t textWidth = width - panelWidth;
                if (static_cast<std::size_t>(i) < lines.size())
                    lines.append(*screen, static_cast<std::size_t>(i), textWidth, inverse);
                else
                    screen->append(textWidth, ' ');
                placeColumn(*screen, panelColumn);
            }
            if (!BookMarks.IsFocused) *screen += inverse ? "\033[2;7m" : "\033[2m";
            if (color) *screen += "\033[0m";
            if (static_cast<std::size_t>(i) < panel.size()) {
                // The right wall has a place of its own, so a title the
                // terminal draws wider than counted cannot push it out.
                std::string_view r = panel[static_cast<std::size_t>(i)];
                const std::size_t wall = lastClusterStart(r);
                if (i == 1 && BookMarks.IsFocused) {
                    // The focused panel's first entry is the one Enter visits.
                    const std::size_t left = std::min(cui::Shapes().at("awalll").size(), wall);
                    *screen += r.substr(0, left);
                    *screen += inverse ? "\033[27m" : "\033[7m";
                    *screen += r.substr(left, wall - left);
                    *screen += inverse ? "\033[7m" : "\033[27m";
                } else {
                    *screen += r.substr(0, wall);
                }
                placeColumn(*screen, Width);
                *screen += r.substr(wall);
            }
            if (!BookMarks.IsFocused) *screen += inverse ? "\033[7;22m" : "\033[0m";
        }
    }
    if (!keepMessageRow && Height - 1 > 1) screen = &frame.Begin(Height - 1);
    *screen += "\033[0m";
    if (!keepMessageRow && Height - 1 > 1) *screen += RenderMessage();
    if (Height > 1) {
        screen = &frame.Begin(Height);
        FootBar.Identity = shownPage() == nullptr ? std::string() : shownPage()->Identity;
        *screen += FootBar.Render(Width, history().Position, theme);
    }
    return frame;
}

std::string client::Compose(bool keepMessageRow) { return ComposeFrame(keepMessageRow).Text(); }

void client::ForgetFrame() { drawn_.Forget(); }

void client::Draw() {
    // Whatever changed what is drawn (a page, a scroll, a tab) may have
    // changed the session.
    sessionChanged();
    // While another program has the terminal (a telnet session), a visit
    // finishing on another thread must not draw over it.
    if (Height < 1 || Width < 1 || terminalLent) return;
    cui::Frame frame = ComposeFrame(promptOpen);
    // Only what changed since the last frame is written; a different page
    // (a new one, another in the history or another tab's) is drawn whole.
    // When the same page moved, the terminal scrolls its rows.
    const Page* p = shownPage();
    const std::uint64_t serial = p == nullptr ? 0 : p->Serial;
    const int top = p == nullptr ? 0 : p->ScrollPosition;
    if (serial != drawnPage_) drawn_.Forget();
    cui::Scroll scroll{2, Height - 2, serial == drawnPage_ ? top - drawnTop_ : 0};
    drawnPage_ = serial;
    drawnTop_ = top;
    std::string bytes = drawn_.Update(std::move(frame), scroll);
    if (bytes.empty()) return;
    if (promptOpen) {
        // A redraw from another thread (a page arriving, a resize) leaves
        // the line being typed alone, and puts the cursor and its
        // attributes back where the typing goes on.
        term().Write("\0337" + bytes + "\0338");
        return;
    }
    term().Write(bytes);
}

namespace {

// The terminal's size, or nothing when it could not be read (the last size
// then stays). A terminal that cannot be asked at all ends the program,
// except while another program has it.
std::optional<cui::Size> measureTerminal(cui::Terminal& t, const std::atomic<bool>& lent) {
    auto r = t.Measure();
    if (!r) {
        if (lent) return std::nullopt;
        cui::Exit(5, "Fatal error: Unable to retrieve terminal size");
    }
    return *r;
}

}  // namespace

void client::GetSizeOnce() {
    auto size = measureTerminal(term(), terminalLent);
    if (!size) return;
    std::scoped_lock lock(mu);
    Height = size->rows;
    Width = size->cols;
}

void client::GetSize() {
    GetSizeOnce();
    {
        std::scoped_lock lock(mu);
        SetMessage("Loading...", false);
        Draw();
    }
    while (true) {
        // Nothing runs until the terminal tells of a new size.
        term().AwaitResize();
        auto size = measureTerminal(term(), terminalLent);  // without the lock
        if (!size) continue;
        std::scoped_lock lock(mu);
        if (size->rows != Height || size->cols != Width) {
            Height = size->rows;
            Width = size->cols;
            SetPercentRead();
            Draw();  // lays the page out again for the new width
        }
    }
}

// ---- Scrolling and find.

void client::Scroll(int amount) {
    auto edge = [&](std::string_view text) {
        report(text, false);
        term().Write("\a");
    };
    if (BookMarks.IsFocused) {
        if (amount < 0 && BookMarks.Position == 0)
            return edge("The bookmark ladder does not go up any further");
        const int last = static_cast<int>(BookMarks.Titles.size()) - PanelRows(Height);
        if ((amount > 0 && BookMarks.Position == last) || last < 0)
            return edge("Feel the ground beneath your bookmarks");
        long next = static_cast<long>(BookMarks.Position) + amount;
        BookMarks.Position = static_cast<int>(std::clamp<long>(next, 0, last));
        Draw();
        return;
    }
    Page* p = page();
    if (p == nullptr) return;  // no page: nothing to move
    const int bottom = p->lineCount() - pageRows();
    if (amount < 0 && p->ScrollPosition == 0) return edge("You are already at the top");
    if ((amount > 0 && p->ScrollPosition == bottom) || bottom < 0) {
        FootBar.SetPercentRead(100);
        return edge("You are already at the bottom");
    }
    long next = static_cast<long>(p->ScrollPosition) + amount;
    p->ScrollPosition = static_cast<int>(std::clamp<long>(next, 0, bottom));
    SetPercentRead();
    Draw();
}

void client::ScrollForSearch(int amount) {
    Page* p = page();
    if (p == nullptr) return;
    const int bottom = p->lineCount() - pageRows();
    long next = static_cast<long>(p->ScrollPosition) + amount;
    if (next < 0)
        next = 0;
    else if (next > bottom)
        next = std::max(bottom, 0);
    p->ScrollPosition = static_cast<int>(next);
    SetPercentRead();
    Draw();
}

util::Status client::find(std::string_view text) {
    Page* p = page();
    if (p == nullptr) return {};
    p->SearchTerm = std::string(text);
    // From the top of the screen on; else from the page's start.
    const bool found = p->FindText(p->ScrollPosition);
    if (!text.empty() && !found)
        return util::Err("No text matching " + util::Quote(text) + " was found");
    return {};
}

util::Status client::NextSearchItem(int direction) {
    Page* p = page();
    if (p == nullptr || p->MatchRow() < 0) return util::Err("The search is over before it has begun");
    if (direction < 0 && !p->StepMatch(-1)) return util::Err("You are at the beginning of the search path");
    if (direction > 0 && !p->StepMatch(1)) return util::Err("The search path goes no further");
    // Where the match stands among all of them (Page::CountMatches) reads
    // the whole page: a figure for it is asked for after this draw.
    ScrollForSearch(p->MatchRow() - p->ScrollPosition);
    return {};
}
