#include "actions.h"

#include <algorithm>

#include "client.h"
#include "cui/cui.h"
#include "history.h"
#include "schemes.h"

namespace {

bool havePage(const client& c) { return c.page() != nullptr; }

// The scrolling keys also move through the bookmarks when the panel has
// the keyboard; with neither a page nor the panel they do nothing.
Step scrollBy(client& c, int amount) {
    c.ClearMessage();
    if (!havePage(c) && !c.BookMarks.IsFocused) return {};
    c.Scroll(amount);
    return {};
}

int pageLines(const client& c) { return havePage(c) ? c.page()->lineCount() : 0; }

Step scrollDown(client& c, const cui::KeyEvent&) { return scrollBy(c, 1); }
Step scrollUp(client& c, const cui::KeyEvent&) { return scrollBy(c, -1); }
Step pageDown(client& c, const cui::KeyEvent&) { return scrollBy(c, c.Height - c.Height / 4); }
Step pageUp(client& c, const cui::KeyEvent&) { return scrollBy(c, c.Height / 4 - c.Height); }
Step top(client& c, const cui::KeyEvent&) { return scrollBy(c, -pageLines(c)); }
Step bottom(client& c, const cui::KeyEvent&) { return scrollBy(c, pageLines(c)); }

Step stepHistory(client& c, int direction) {
    c.ClearMessage();
    util::Status moved = c.history().NavigateHistory(direction);
    if (!moved) {
        c.report(moved.errorText(), false);
        return {};
    }
    c.SetHeaderUrl();
    c.SetPercentRead();
    c.Draw();
    return {};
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
    if (!s) c.report(s.errorText(), false);
    return {};
}

Step findNext(client& c, const cui::KeyEvent&) { return findStep(c, 1); }
Step findPrevious(client& c, const cui::KeyEvent&) { return findStep(c, -1); }

// Preformatted rows (styled layout only) move eight cells sideways,
// showing more of their ends; the rest stays.
Step shift(client& c, int cells) {
    Page* p = c.page();
    if (!c.styledLayout() || p == nullptr || !p->Styled) return {};
    if (p->ShiftPreformatted(cells)) c.Draw();
    return {};
}

Step scrollLeft(client& c, const cui::KeyEvent&) { return shift(c, -8); }
Step scrollRight(client& c, const cui::KeyEvent&) { return shift(c, 8); }

Step cancel(client& c, const cui::KeyEvent&) {
    // Loads started on threads of their own (home, help, a query's answer);
    // one started by a key is abandoned while it is waited for.
    c.CancelLoads();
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
    if (key.key != cui::Key::Char || key.ch < U'0' || key.ch > U'9') return {};
    c.ClearMessage();
    c.term().Unread({key});
    return c.commandLine();
}

Step focus(client& c, const cui::KeyEvent&) {
    c.BookMarks.ToggleFocused();
    c.Draw();
    return {};
}

Step bookmarks(client& c, const cui::KeyEvent&) {
    c.BookMarks.ToggleOpen();
    c.Draw();
    return {};
}

Step help(client&, const cui::KeyEvent&) { return Step::InBackground(helplocation); }

Step home(client& c, const cui::KeyEvent&) {
    const std::string& address = c.setting("homeurl");
    if (address == "unset") {
        c.report("No home address has been set", false);
        return {};
    }
    return Step::InBackground(address);
}

Step quit(client&, const cui::KeyEvent&) { cui::Exit(0, ""); }

Step search(client& c, const cui::KeyEvent&) { return c.search("", "", "?"); }

Step history(client&, const cui::KeyEvent&) { return Step::Visit(std::string(kHistoryAddress)); }

// One level up from the current page. With no page there is no parent
// either.
Step up(client& c, const cui::KeyEvent&) {
    const Page* p = c.page();
    util::Result<std::string> parent =
        p == nullptr ? util::Result<std::string>(util::Err("There is no parent address"))
                     : ParentAddress(p->Location);
    if (!parent) {
        c.report(parent.errorText(), true);
        return {};
    }
    if (IsLocal(p->Location)) return Step::Visit(std::move(*parent));
    return c.remoteStep(std::move(*parent));
}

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
    {"cancel", "abandon the load in flight", cancel},
    {"command-line", "open the command line", commandLine},
    {"command-digit", "open the command line with the key's digit typed", commandDigit},
    {"focus", "give the keyboard to the bookmarks panel or back to the page", focus},
    {"bookmarks", "open or close the bookmarks panel", bookmarks},
    {"help", "show the user guide", help},
    {"home", "go to the home address", home},
    {"search", "query the search engine", search},
    {"history", "show the addresses visited", history},
    {"up", "go to the parent of the current address", up},
    {"quit", "quit", quit},
};

}  // namespace

std::span<const Action> Actions() { return kActions; }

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
        bind(U": ", "command-line");
        bind(U"0123456789", "command-digit");
        bind(U"\t", "focus");
        bind(U"B", "bookmarks");
        bind(U"?", "help");
        bind(U"qQ", "quit");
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
