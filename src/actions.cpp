#include "actions.h"

#include <algorithm>

#include "client.h"
#include "cui/cui.h"
#include "history.h"
#include "schemes.h"
#include "util/text.h"

namespace {

bool havePage(const client& c) { return c.page() != nullptr; }

// The scrolling keys also move through the bookmarks when the panel has
// the keyboard; with neither a page nor the panel they do nothing.
Step scrollBy(client& c, int amount) {
    // Cleared before the test below, so an old message goes away even when there is nothing to
    // scroll.
    c.ClearMessage();
    if (!havePage(c) && !c.BookMarks.IsFocused) return {};
    c.Scroll(amount);
    return {};
}

// Gives 0 without a page, so top and bottom then ask for a scroll of 0 while the panel has the
// keyboard.
int pageLines(const client& c) { return havePage(c) ? c.page()->lineCount() : 0; }

Step scrollDown(client& c, const cui::KeyEvent&) { return scrollBy(c, 1); }
Step scrollUp(client& c, const cui::KeyEvent&) { return scrollBy(c, -1); }
// The quarter is rounded down by integer division: a Height of 30 gives 30 - 7 = 23 lines. pageUp
// computes 7 - 30 = -23, so the two moves are equal and opposite.
Step pageDown(client& c, const cui::KeyEvent&) { return scrollBy(c, c.Height - c.Height / 4); }
Step pageUp(client& c, const cui::KeyEvent&) { return scrollBy(c, c.Height / 4 - c.Height); }
Step top(client& c, const cui::KeyEvent&) { return scrollBy(c, -pageLines(c)); }
Step bottom(client& c, const cui::KeyEvent&) { return scrollBy(c, pageLines(c)); }

Step stepHistory(client& c, int direction) {
    c.ClearMessage();
    if (Page* p = c.page()) p->SelectedLink = 0;
    util::Status moved = c.history().NavigateHistory(direction);
    if (!moved) {
        c.report(moved.errorText(), false);
        return {};
    }
    c.SetHeaderUrl();
    c.SetPercentRead();
    c.Draw();
    return c.loadKeptPage();
}

Step back(client& c, const cui::KeyEvent&) { return stepHistory(c, -1); }
Step forward(client& c, const cui::KeyEvent&) { return stepHistory(c, 1); }

Step reload(client& c, const cui::KeyEvent&) {
    c.ClearMessage();
    util::Result<Step> s = c.reloadStep();
    if (!s) {
        c.report(s.errorText(), false);
        return {};
    }
    // The Step is moved out of the Result, which is not used again.
    return std::move(*s);
}

Step find(client& c, const cui::KeyEvent&) {
    c.ClearMessage();
    if (havePage(c)) return c.findPrompt();
    return {};
}

Step findStep(client& c, int direction) {
    c.ClearMessage();
    if (!havePage(c)) return {};
    util::Status s = c.NextSearchItem(direction);
    if (!s) {
        c.report(s.errorText(), false);
        return {};
    }
    // Counted once the match is on screen.
    const Page::MatchCount count = c.page()->CountMatches();
    if (count.index > 0)
        c.report("Match " + std::to_string(count.index) + " of " + std::to_string(count.total), false);
    return {};
}

Step findNext(client& c, const cui::KeyEvent&) { return findStep(c, 1); }
Step findPrevious(client& c, const cui::KeyEvent&) { return findStep(c, -1); }

// Preformatted rows (styled layout only) move eight cells sideways,
// showing more of their ends; the rest stays.
Step shift(client& c, int cells) {
    Page* p = c.page();
    // Both the client's layout setting and the page's own Styled flag must be on.
    if (!c.styledLayout() || p == nullptr || !p->Styled) return {};
    // Redraws only when the shift reports true.
    if (p->ShiftPreformatted(cells)) c.Draw();
    return {};
}

Step scrollLeft(client& c, const cui::KeyEvent&) { return shift(c, -8); }
Step scrollRight(client& c, const cui::KeyEvent&) { return shift(c, 8); }

Step cancel(client& c, const cui::KeyEvent&) {
    // Loads started on threads of their own (home, help, a query's answer);
    // one started by a key is abandoned while it is waited for.
    c.CancelLoads();
    if (Page* p = c.page(); p != nullptr && p->SelectedLink != 0) {
        p->SelectedLink = 0;
        c.ClearMessage();
        c.Draw();
    }
    return {};
}

Step commandLine(client& c, const cui::KeyEvent&) {
    c.ClearMessage();
    return c.commandLine();
}

// A link in one key: the command line opens with the digit typed, so "3"
// Enter follows link 3. The digit goes back to the terminal ahead of
// anything typed after it.
Step commandDigit(client& c, const cui::KeyEvent& key) {
    // A command can run this action with a key that is no digit; it then returns before the
    // message is cleared or anything is put back.
    if (key.key != cui::Key::Char || key.ch < U'0' || key.ch > U'9') return {};
    c.ClearMessage();
    // Must come before commandLine, which is to read the digit as its first input.
    c.term().Unread({key});
    return c.commandLine();
}

// Selects link n of the page on screen, scrolling as little as shows all of
// its rows (its first row when they are more than the screen has), and says
// where it goes.
void selectLink(client& c, Page& p, std::size_t n, const Page::RowSpan& span) {
    const auto rows = static_cast<std::size_t>(std::max(c.pageRows(), 1));
    std::size_t top = static_cast<std::size_t>(std::max(p.ScrollPosition, 0));
    if (span.last >= top + rows) top = span.last + 1 - rows;
    if (span.first < top) top = span.first;
    const std::size_t bottom = p.rowCount() > rows ? p.rowCount() - rows : 0;
    p.ScrollPosition = static_cast<int>(std::min(top, bottom));
    p.SelectedLink = n;
    c.SetMessage("[" + std::to_string(n) + "] " + p.ShownLinkAddress(n), false);
    c.SetPercentRead();
    c.Draw();
}

// The next link (direction 1) or the previous one (-1): from the selected
// one, else the first (or last) on the screen, else the nearest below (or
// above) it.
Step stepLink(client& c, int direction) {
    Page* p = c.page();
    if (p == nullptr || p->rowCount() == 0) return {};
    const auto rows = static_cast<std::size_t>(std::max(c.pageRows(), 1));
    const auto top = static_cast<std::size_t>(std::max(p->ScrollPosition, 0));
    const std::size_t last = std::min(top + rows, p->rowCount()) - 1;
    std::size_t n = 0;
    if (p->SelectedLink != 0)
        n = direction > 0 ? p->SelectedLink + 1 : p->SelectedLink - 1;
    else if (direction > 0)
        n = p->LinkFrom(top);
    else
        n = p->LinkUpTo(last);
    if (n == 0) return {};
    std::optional<Page::RowSpan> span = p->LinkRows(n);
    if (!span) return {};
    selectLink(c, *p, n, *span);
    return {};
}

Step focus(client& c, const cui::KeyEvent&) {
    if (c.BookMarks.IsOpen) {
        c.BookMarks.ToggleFocused();
        c.Draw();
        return {};
    }
    return stepLink(c, 1);
}

Step previousLink(client& c, const cui::KeyEvent&) {
    if (c.BookMarks.IsOpen) return focus(c, cui::KeyEvent{});
    return stepLink(c, -1);
}

// Enter: the bookmark on the focused panel's first row, else the selected
// link; nothing without either.
Step follow(client& c, const cui::KeyEvent&) {
    if (c.BookMarks.IsOpen && c.BookMarks.IsFocused) {
        const auto at = static_cast<std::size_t>(std::max(c.BookMarks.Position, 0));
        if (at >= c.BookMarks.Links.size()) return {};
        return Step::Visit(c.BookMarks.Links[at]);
    }
    const Page* p = c.page();
    if (p == nullptr || p->SelectedLink == 0) return {};
    return c.followLink(p->SelectedLink);
}

// The terminal's clipboard, through the OSC 52 sequence.
std::string base64(std::string_view in) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return out;
}

Step copy(client& c, const cui::KeyEvent&) {
    const Page* p = c.page();
    if (p == nullptr) {
        c.report("There is no address to copy", true);
        return {};
    }
    const std::string address = util::ReplaceAll(
        p->SelectedLink != 0 ? p->ShownLinkAddress(p->SelectedLink) : p->Location.Full, "\t", "%09");
    c.term().Write("\033]52;c;" + base64(address) + "\a");
    c.report("Copied " + address, false);
    return {};
}

Step bookmarks(client& c, const cui::KeyEvent&) {
    c.BookMarks.ToggleOpen();
    c.Draw();
    return {};
}

Step help(client&, const cui::KeyEvent&) { return Step::InBackground(helplocation); }

Step home(client& c, const cui::KeyEvent&) {
    // The literal value "unset" marks a missing home address.
    const std::string& address = c.setting("homeurl");
    if (address == "unset") {
        c.report("No home address has been set", false);
        return {};
    }
    return Step::InBackground(address);
}

// Exit must not come back, since there is no Step to return after it.
Step quit(client&, const cui::KeyEvent&) { cui::Exit(0, ""); }

// Only the rows that changed are written after a key: a screen something
// else wrote over (a message from another program) is put right whole.
Step redraw(client& c, const cui::KeyEvent&) {
    c.ForgetFrame();
    c.Draw();
    return {};
}

Step search(client& c, const cui::KeyEvent&) { return c.search("", "", "?"); }

Step history(client&, const cui::KeyEvent&) { return Step::Visit(std::string(kHistoryAddress)); }

// One level up from the current page; after an `up` that showed nothing,
// one level above the address it asked for. With no page there is no
// parent either.
Step up(client& c, const cui::KeyEvent&) {
    const Page* p = c.page();
    util::Result<std::string> parent = util::Err("There is no parent address");
    if (p != nullptr) {
        const std::optional<std::string> failed = c.failedUp();
        util::Result<Url> from = failed ? ParseAddress(*failed) : util::Result<Url>(p->Location);
        if (from) parent = ParentAddress(*from);
    }
    if (!parent) {
        c.report(parent.errorText(), true);
        return {};
    }
    c.upAsked(*parent);
    if (IsLocal(p->Location)) return Step::Visit(std::move(*parent));
    return c.remoteStep(std::move(*parent));
}

// The command line with "open " typed: "t3" Enter opens link 3 in a new
// tab.
Step openPrompt(client& c, const cui::KeyEvent&) {
    c.ClearMessage();
    std::vector<cui::KeyEvent> typed;
    for (char32_t ch : std::u32string_view(U"open ")) typed.push_back(cui::KeyEvent::Char(ch));
    c.term().Unread(typed);
    return c.commandLine();
}

Step stepTab(client& c, int direction) {
    const std::size_t n = c.tabs().size();
    if (n < 2) return {};
    const std::size_t to = direction > 0 ? (c.shownIndex() + 1) % n : (c.shownIndex() + n - 1) % n;
    return c.showTab(to);
}

Step nextTab(client& c, const cui::KeyEvent&) { return stepTab(c, 1); }
Step previousTab(client& c, const cui::KeyEvent&) { return stepTab(c, -1); }

template <std::size_t N>
Step tabN(client& c, const cui::KeyEvent&) {
    if (N > c.tabs().size()) {
        c.report("No tab " + std::to_string(N), true);
        return {};
    }
    if (N - 1 == c.shownIndex()) return {};
    return c.showTab(N - 1);
}

Step closeTab(client& c, const cui::KeyEvent&) { return c.closeTab(c.shownIndex()); }
Step reopenTab(client& c, const cui::KeyEvent&) { return c.reopenTab(); }

const Action kActions[] = {
    {"scroll-down", "scroll one line down", scrollDown},
    {"scroll-up", "scroll one line up", scrollUp},
    {"page-down", "scroll three quarters of the screen down", pageDown},
    {"page-up", "scroll three quarters of the screen up", pageUp},
    {"top", "go to the top of the page", top},
    {"bottom", "go to the end of the page", bottom},
    {"back", "go back in the history", back},
    {"forward", "go forward in the history", forward},
    {"reload", "fetch the page again", reload},
    {"find", "find text in the page", find},
    {"find-next", "go to the next match", findNext},
    {"find-previous", "go to the previous match", findPrevious},
    {"scroll-left", "move preformatted text back (styled layout)", scrollLeft},
    {"scroll-right", "move preformatted text on to see its end (styled layout)", scrollRight},
    {"cancel", "abandon the load in flight and forget the selected link", cancel},
    {"command-line", "open the command line", commandLine},
    {"command-digit", "open the command line with the key's digit typed", commandDigit},
    {"focus", "select the next link, or move the keyboard between the page and the open panel", focus},
    {"previous-link", "select the previous link (or move the keyboard as focus)", previousLink},
    {"follow", "follow the selected link, or visit the bookmark on the focused panel's first row", follow},
    {"copy", "copy the selected link's address, or the page's, to the terminal's clipboard", copy},
    {"bookmarks", "open or close the bookmarks panel", bookmarks},
    {"help", "show the user guide", help},
    {"home", "go to the home address", home},
    {"search", "query the search engine", search},
    {"history", "show the addresses visited", history},
    {"up", "go to the parent of the current address", up},
    {"open-prompt", "open the command line with \"open \" typed, for a link in a new tab", openPrompt},
    {"next-tab", "show the next tab", nextTab},
    {"previous-tab", "show the previous tab", previousTab},
    {"tab-1", "show tab 1", tabN<1>},
    {"tab-2", "show tab 2", tabN<2>},
    {"tab-3", "show tab 3", tabN<3>},
    {"tab-4", "show tab 4", tabN<4>},
    {"tab-5", "show tab 5", tabN<5>},
    {"tab-6", "show tab 6", tabN<6>},
    {"tab-7", "show tab 7", tabN<7>},
    {"tab-8", "show tab 8", tabN<8>},
    {"tab-9", "show tab 9", tabN<9>},
    {"close-tab", "close the tab on screen", closeTab},
    {"reopen-tab", "reopen the tab closed last", reopenTab},
    {"redraw", "draw the whole screen again", redraw},
    {"quit", "quit", quit},
};

}  // namespace

std::span<const Action> Actions() { return kActions; }

// Compares whole names, case included. The pointer refers to the static table, so it stays valid
// and must not be freed.
const Action* FindAction(std::string_view name) {
    auto it = std::find_if(std::begin(kActions), std::end(kActions),
                           [&](const Action& a) { return a.name == name; });
    return it == std::end(kActions) ? nullptr : &*it;
}

const KeyMap& DefaultKeyMap() {
    static const KeyMap keys = [] {
        using cui::Key;
        using cui::KeyEvent;
        KeyMap m;
        auto bind = [&](std::u32string_view chars, std::string_view action) {
            for (char32_t ch : chars) m[KeyEvent::Char(ch)] = action;
        };
        bind(U"jJ", "scroll-down");
        bind(U"kK", "scroll-up");
        bind(U"d", "page-down");
        bind(U"u", "page-up");
        bind(U"g", "top");
        bind(U"G", "bottom");
        bind(U"b", "back");
        bind(U"fF", "forward");
        bind(U"R", "reload");
        bind(U"/", "find");
        bind(U"n", "find-next");
        bind(U"N", "find-previous");
        bind(U"h", "scroll-left");
        bind(U"l", "scroll-right");
        bind(U"z\a", "cancel");  // Ctrl-G
        m[KeyEvent::Named(Key::Esc)] = "cancel";
        m[KeyEvent::Named(Key::BackTab)] = "previous-link";
        bind(U"\r\n", "follow");
        bind(U"y", "copy");
        bind(U": ", "command-line");
        bind(U"0123456789", "command-digit");
        bind(U"\t", "focus");
        bind(U"B", "bookmarks");
        bind(U"?", "help");
        bind(U"qQ", "quit");
        bind(U"\f", "redraw");  // Ctrl-L
        bind(U"t", "open-prompt");
        bind(U"]", "next-tab");
        bind(U"[", "previous-tab");
        bind(U"x", "close-tab");
        bind(U"X", "reopen-tab");
        // Alt-1 to Alt-9 show the tabs by number.
        for (char32_t d = U'1'; d <= U'9'; ++d)
            m[KeyEvent::Alt(d)] = "tab-" + std::string(1, static_cast<char>(d));
        m[KeyEvent::Named(Key::Down)] = "scroll-down";
        m[KeyEvent::Named(Key::Up)] = "scroll-up";
        m[KeyEvent::Named(Key::PageDown)] = "page-down";
        m[KeyEvent::Named(Key::PageUp)] = "page-up";
        m[KeyEvent::Named(Key::Home)] = "top";
        m[KeyEvent::Named(Key::End)] = "bottom";
        // Left and Right move preformatted text in the styled layout and do
        // nothing in the plain one, as h and l.
        m[KeyEvent::Named(Key::Left)] = "scroll-left";
        m[KeyEvent::Named(Key::Right)] = "scroll-right";
        return m;
    }();
    return keys;
}
