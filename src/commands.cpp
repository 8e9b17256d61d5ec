// Keys, the command line and the execution of every command.
#include "commands.h"

#include "client.h"

#include <algorithm>
#include <csignal>

#include "cui/cui.h"
#include "feeds/browse.h"
#include "history.h"
#include "identities.h"
#include "schemes.h"
#include "settings.h"
#include "util/text.h"
#include "util/width.h"

namespace {

// Checks the shape of the text, not its range: "12" and "-3" pass either way, "2.5" and "12a" pass
// only with allowFraction, and "-" or "1.2.3" never do. Whether such a link exists is for goToLink
// to find out through toInt.
bool matchesLinkNumber(std::string_view s, bool allowFraction) {
    // "^-?\d+$", or with allowFraction "^-?\d+.?\d*$".
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A lone sign or an empty text stops here, since no digit moved i past the start of the run.
    if (i == digits) return false;
    if (i == s.size()) return true;
    if (!allowFraction) return false;
    // One character of any kind (but a line feed), then digits only; the
    // greedy digit run above may give back digits, which changes nothing.
    std::size_t p = i;
    // The decoder moves p past the whole character, so a separator of several bytes still counts
    // as one.
    char32_t c = util::DecodeUtf8(s, p);
    if (c == '\n') return false;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    // Anything left after the second run of digits refuses the text: in "1.2.3" p stops at the
    // second dot.
    return p == s.size();
}

// Converts a whole text to an int, with an optional sign before it; a blank or a letter anywhere
// fails it. The callers here word their own message, so these error texts tell the cases apart
// without reaching the screen.
util::Result<int> toInt(std::string_view s) {
    if (s.empty()) return util::Err("empty");
    long long v = 0;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return util::Err("no digits");
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return util::Err("not a number");
        v = v * 10 + (s[i] - '0');
        // Checked at every digit, so v is at most 2^31 before the next multiplication and cannot
        // overflow however long the text is. 2^31 itself is let through because "-2147483648"
        // needs it; the check after the sign refuses it when positive.
        if (v > (1LL << 31)) return util::Err("out of range");
    }
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return util::Err("out of range");
    return static_cast<int>(v);
}

}  // namespace

// ---- Keys.

void client::TakeControlInput() {
    BecomeKeyLoop();
    // Keys read while a load ran go back ahead of those typed since, so that
    // a prompt the first of them opens reads the rest as its line.
    if (!pendingKeys_.empty()) {
        // The keys are copied to the terminal before the list is cleared, so each is replayed once
        // and in the order it was read.
        term().Unread({pendingKeys_.begin(), pendingKeys_.end()});
        pendingKeys_.clear();
    }
    // A question that waited in the tab on screen is asked first.
    Step waiting;
    {
        std::scoped_lock lock(mu);
        // The exchange leaves the tab without a question, so the next call does not ask it again.
        if (tab().question) waiting = *std::exchange(tab().question, std::nullopt);
    }
    // With no question waiting the step is still as constructed, which counts as Done. Otherwise
    // the call ends here without reading a key: the question is driven first, and keys wait for
    // the next call.
    if (waiting.kind != Step::Kind::Done) {
        drive(std::move(waiting));
        return;
    }
    // A read that brings no key is turned into Ended, so a failed read leaves the program the same
    // way as the end of input does.
    cui::KeyEvent key = term().ReadKey().value_or(cui::KeyEvent::Named(cui::Key::Ended));  // without the lock
    // The end of input means the terminal went away: the status of a
    // hang-up, as the signal that comes with it gives.
    if (key.key == cui::Key::Ended) cui::Exit(128 + SIGHUP, "");
    Step next;
    {
        // The pattern of every entry point here: the step is worked out under mu, and driven once
        // the block has released it.
        std::scoped_lock lock(mu);
        next = keyStep(key);
    }
    drive(std::move(next));
}

// Runs one character as if it had been typed, without reading the terminal or looking for a
// waiting question. It takes mu itself, so the caller must not hold it.
void client::handleKey(char32_t key) {
    Step next;
    {
        std::scoped_lock lock(mu);
        next = keyStep(cui::KeyEvent::Char(key));
    }
    drive(std::move(next));
}

// Two lookups lead from a key to its effect: keys_ gives the name of an action, FindAction the
// action itself. A miss in either yields an empty step, so an unbound key does nothing. The caller
// holds mu.
Step client::keyStep(cui::KeyEvent event) {
    auto bound = keys_.find(event);
    if (bound == keys_.end()) return {};
    const Action* action = FindAction(bound->second);
    return action == nullptr ? Step{} : action->run(*this, event);
}

// Gives back a step that asks for the line; the function inside it runs later, with the answer,
// and its own step carries on from there. It is handed the client as an argument and captures
// nothing.
Step client::commandLine() {
    Step s = promptLine("", ": ", false, [](client& c, util::Result<std::string> line) {
        // Tested ahead of the general failure below, so that closing the prompt clears up quietly
        // and is not reported as an error.
        if (closedUnanswered(line)) {
            c.DrawMessage();
            return Step{};
        }
        if (!line) {
            c.report(line.errorText(), true);
            return Step{};
        }
        // A blank line is taken as a change of mind. The parser would refuse it, since it finds
        // the end of the line where it expects an action, an address or a link number.
        if (isBlank(*line)) {
            c.DrawMessage();
            return Step{};
        }
        auto com = cmdparse::NewParser(*line).Parse();
        if (!com) {
            c.report(com.errorText(), true);
            return Step{};
        }
        // This goes to commandStep and not to routeCommandInput, which would lock mu and drive the
        // step itself; here the step is returned to whatever drives the prompt.
        return c.commandStep(*com);
    });
    s.recall = Step::Recall::Commands;
    return s;
}

// Built like commandLine, but a blank line is not set aside: it reaches find as it is.
Step client::findPrompt() {
    Step s = promptLine("", "/", false, [](client& c, util::Result<std::string> line) {
        if (closedUnanswered(line)) {
            c.DrawMessage();
            return Step{};
        }
        if (!line) {
            c.report(line.errorText(), true);
            return Step{};
        }
        util::Status found = c.find(*line);
        if (!found) c.report(found.errorText(), true);
        // The page is drawn here when NextSearchItem answers false. This runs after a failed find
        // too, once its error has been reported.
        if (!c.NextSearchItem(0)) c.Draw();
        return Step{};
    });
    s.recall = Step::Recall::Find;
    return s;
}

// ---- Commands.

namespace {

// What a command is given: the target of a link-shaped command as written
// and as a number, the link's address, and the values.
struct Args {
    // The digits as typed for DOLINK and DOLINKAS, empty for the other shapes.
    std::string target;
    // Set for link-shaped commands without rawTarget; it stays 0 for the rest, so a rawTarget
    // command must read target instead.
    int number = 0;
    // For DOLINKAS without rawTarget the link's address comes first and the typed words follow it,
    // the same layout as DOAS has.
    std::vector<std::string> values;
};

// One command of one shape: its name, its short form, and what it does.
// `rawTarget` commands take the target as text rather than as a number.
struct CommandDesc {
    // In upper case, as the scanner delivers a keyword; findCommand compares exactly.
    std::string_view name;
    // Empty when the command has no short form; findCommand then skips it, so an empty action
    // matches nothing.
    std::string_view shortName;
    cmdparse::Comtype shape;
    // Null in the rows that name an action; simpleCommand looks at `action` before it calls this.
    Step (*run)(client& c, const Args& a);
    // Also lifts the limits of a number: the target is not converted and no link is looked up, so
    // a host or a tab number gets through on a page without links.
    bool rawTarget = false;
    // A command that is an action of its own runs it (with no key).
    std::string_view action{};
};

// Like the other DO commands it may read values[0] freely, because doCommand lets through exactly
// one value.
Step checkSetting(client& c, const Args& a) {
    if (a.values[0] == ".") {
        // The page's whole address, which the title bar may cut.
        const Page* p = c.page();
        if (p == nullptr)
            c.SetMessage("There is no current page", true);
        else
            c.SetMessage("[.] " + util::ReplaceAll(p->Location.Full, "\t", "%09"), false);
        c.DrawMessage();
        return {};
    }
    c.displayConfigValue(a.values[0]);
    return {};
}

// The certificate is dropped from memory at once, but the success message waits until the change
// is in the file. The text is composed beforehand and captured by value, since the arguments may
// be gone when the save reports back.
Step purgeCommand(client& c, const Args& a) {
    const std::string& v = a.values[0];
    util::Status purged = c.Certs.Purge(v);
    if (!purged) {
        c.report(purged.errorText(), true);
        return {};
    }
    const std::string said = v == "*" ? std::string("All certificates have been purged")
                                      : "The certificate for " + util::Quote(util::ToLower(v)) +
                                            " has been purged";
    c.saveAfterCommand("Error saving purge to file", [said](client& cl) { cl.report(said, false); });
    return {};
}

// "purge 10" scans as a number and "purge 127.0.0.1" as the number 127 and
// the word ".0.0.1": the host is put back together, or an address host
// could never be purged by name.
Step purgeNumbered(client& c, const Args& a) {
    std::string host = a.target;
    for (const std::string& v : a.values) host += v;
    // One value goes back through doCommand, so the count check holds and purgeCommand does the
    // work. For "purge 10" there are no values to append and the host is "10".
    return c.doCommand("PURGE", {host});
}

// "add" without a title (or without anything).
Step addUsage(client& c, const Args&) {
    c.report("Usage: add . TITLE, add N TITLE or add ADDRESS TITLE", true);
    return {};
}

// Serves both one word and several. The words are joined by single spaces, so a longer run of
// blanks between them shrinks to one.
Step searchFor(client& c, const Args& a) { return c.search(util::Join(a.values, " "), "", ""); }

Step visitBookmark(client& c, const Args& a) {
    // Bookmarks count from 0, so three of them allow 0 to 2. The size is cast before 1 is taken
    // off: an empty list gives -1, not a huge unsigned number, and even 0 is refused. A typed
    // number has no sign, since the scanner reads "-" as part of a word.
    if (a.number > static_cast<int>(c.BookMarks.Links.size()) - 1) {
        c.report("There is no bookmark with ID " + std::to_string(a.number), true);
        return {};
    }
    return Step::Visit(c.BookMarks.Links[static_cast<std::size_t>(a.number)]);
}

// Shows where a link leads without following it. Links count from 1, unlike bookmarks.
Step checkLink(client& c, const Args& a) {
    const Page* p = c.page();
    // No page counts as no links, so the range check fails for every number and p is not used when
    // it is null.
    const int links = p == nullptr ? 0 : static_cast<int>(p->LinkCount());
    if (a.number >= 1 && a.number <= links) {
        // A reference that cannot be an address is shown as written.
        const auto n = static_cast<std::size_t>(a.number);
        c.SetMessage("[" + std::to_string(a.number) + "] " + p->ShownLinkAddress(n), false);
    } else {
        c.SetMessage("Invalid link id: " + a.target, true);
    }
    c.DrawMessage();
    return {};
}

// An open panel is drawn twice: at once, to show the list without the bookmark, and again after
// the save has put its message up.
Step deleteBookmark(client& c, const Args& a) {
    auto deleted = c.BookMarks.Delete(a.number);
    if (!deleted) {
        c.report(deleted.errorText(), true);
        return {};
    }
    if (c.BookMarks.IsOpen) c.Draw();
    // The text is copied into the callback, which runs when the save reports back and may outlive
    // this call.
    c.saveAfterCommand("Error saving bookmark deletion to file", [said = *deleted](client& cl) {
        cl.report(said, false);
        if (cl.BookMarks.IsOpen) cl.Draw();
    });
    return {};
}

// A dot stands for the page on screen; any other text goes to saveAddress, which parses it and
// reports what it cannot parse.
Step writeAddress(client& c, const Args& a) {
    const std::string& v = a.values[0];
    if (v != ".") return c.saveAddress(v);
    const Page* p = c.page();
    if (p == nullptr) {
        c.report("There is no page to save", true);
        return {};
    }
    return c.saveAddress(p->Location.Full);
}

Step writeLink(client& c, const Args& a) {
    const Page* p = c.page();
    // As in checkLink, a missing page has zero links, so the check below also guards the use of p.
    const int links = p == nullptr ? 0 : static_cast<int>(p->LinkCount());
    if (a.number < 1 || a.number > links) {
        c.report("Invalid link ID", true);
        return {};
    }
    std::optional<std::string> address = p->LinkAddress(static_cast<std::size_t>(a.number));
    // The number is in range but the reference on the page gives no address. checkLink shows such
    // a link as written; saving it needs a real address, so this stops.
    if (!address) {
        c.report("Invalid url, unable to parse", true);
        return {};
    }
    return c.saveAddress(*address);
}

// The values are an address and then the words of the title, whether they came from "add ADDRESS
// TITLE" or from "add N TITLE" with the link already replaced. The result can be dropped because
// addBookmark reports its own failures.
Step addBookmarkCommand(client& c, const Args& a) {
    c.addBookmark(a.values);
    return {};
}

// doCommandAs has made sure of two values or more: the name of the setting and at least one word
// for it.
Step setCommand(client& c, const Args& a) {
    c.setOption(a.values);
    return {};
}

Step writeLinkAs(client& c, const Args& a) { return c.doCommandAs("W", a.values); }

Step historyUsage(client& c, const Args&) {
    c.report("Usage: history or history clear", true);
    return {};
}

Step historyCommand(client& c, const Args& a) {
    // The word is compared in upper case because values keep the case they were typed in; "history
    // Clear" works too. Any other word gets the usage line.
    if (util::ToUpper(a.values[0]) != "CLEAR") return historyUsage(c, a);
    util::Status cleared = ClearHistory();
    if (!cleared) {
        c.report("Error clearing history: " + cleared.errorText(), true);
        return {};
    }
    c.report("History cleared", false);
    return {};
}

// From here to unsubscribeFrom, thin adapters fit the feed commands to the table's one signature.
// What was not typed is passed as nullopt or as an empty text.
Step subscribeHere(client& c, const Args&) { return SubscribeCommand(c, std::nullopt); }
Step subscribeTo(client& c, const Args& a) { return SubscribeCommand(c, a.values[0]); }
Step feedsPage(client& c, const Args&) { return FeedsCommand(c, ""); }
Step feedsWith(client& c, const Args& a) { return FeedsCommand(c, a.values[0]); }
Step nextEntry(client& c, const Args&) { return NextCommand(c); }
// Stands in the table for READ both alone and with a word, hence the test for empty values before
// the first is read.
Step readAll(client& c, const Args& a) { return ReadAllCommand(c, a.values.empty() ? "" : a.values[0]); }
// This and unreadLink differ in the flag alone: true marks the entry read, false unread.
Step readLink(client& c, const Args& a) { return MarkCommand(c, a.number, true); }
Step unreadLink(client& c, const Args& a) { return MarkCommand(c, a.number, false); }
Step subscriptionsPage(client& c, const Args&) { return SubscriptionsCommand(c); }
// A feed is named either by the number of a link or by its address; this one and the next each
// fill one of the two and leave the other empty.
Step unsubscribeLink(client& c, const Args& a) { return UnsubscribeCommand(c, a.number, ""); }
Step unsubscribeFrom(client& c, const Args& a) { return UnsubscribeCommand(c, std::nullopt, a.values[0]); }

Step openUsage(client& c, const Args&) {
    c.report("Usage: open N or open ADDRESS", true);
    return {};
}

// goToLink checks the number and reports a bad one, so the step passed on may be an empty one. It
// takes text, which is why the row has rawTarget.
Step openLink(client& c, const Args& a) { return c.openInTab(c.goToLink(a.target)); }

Step openAddress(client& c, const Args& a) { return c.openInTab(c.goToURL(a.values[0])); }

Step tabUsage(client& c, const Args&) {
    c.report("Usage: tab N, tab new [ADDRESS], tab close [N], tab move N or tab undo", true);
    return {};
}

// A tab's number as typed (from 1), or nothing after saying "No tab N".
std::optional<std::size_t> tabNumber(client& c, const std::string& typed) {
    // The lower bound is tested before the cast to an unsigned type. The result is an index from
    // 0: "3" gives 2, provided three tabs are open.
    auto n = toInt(typed);
    if (!n || *n < 1 || static_cast<std::size_t>(*n) > c.tabs().size()) {
        c.report("No tab " + typed, true);
        return std::nullopt;
    }
    return static_cast<std::size_t>(*n - 1);
}

Step showTabCommand(client& c, const Args& a) {
    std::optional<std::size_t> n = tabNumber(c, a.target);
    if (!n) return {};
    // Asking for the tab already on screen is accepted and changes nothing.
    if (*n == c.shownIndex()) return {};
    return c.showTab(*n);
}

// "tab new", "tab close", "tab undo", and with a value "tab new ADDRESS",
// "tab close N", "tab move N".
Step tabCommand(client& c, const Args& a) {
    // Only the first word of a line is a keyword, so "new" or "close" arrives as typed and is put
    // in upper case here.
    const std::string what = util::ToUpper(a.values[0]);
    // "tab close" acts on the tab on screen; with a second value, as in "tab close 2", that value
    // names the tab. UNDO takes no value, so "tab undo 2" ends at the usage line.
    if (a.values.size() == 1) {
        if (what == "NEW") return c.newTabShown("");
        if (what == "CLOSE") return c.closeTab(c.shownIndex());
        if (what == "UNDO") return c.reopenTab();
        return tabUsage(c, a);
    }
    if (a.values.size() != 2) return tabUsage(c, a);
    if (what == "NEW") return c.newTabShown(a.values[1]);
    if (what == "CLOSE" || what == "MOVE") {
        // CLOSE and MOVE share this check, and tabNumber has already reported a number that names
        // no tab. For MOVE it is the place the tab on screen goes to, so it must be that of an
        // open tab.
        std::optional<std::size_t> n = tabNumber(c, a.values[1]);
        if (!n) return {};
        if (what == "CLOSE") return c.closeTab(*n);
        c.moveTab(*n);
        return {};
    }
    return tabUsage(c, a);
}

Step tabsCommand(client&, const Args&) { return Step::Visit(std::string(kTabsAddress)); }

// "identity" with its words; a number among them is a word like any other.
Step identityCommand(client& c, const Args& a) {
    // "identity 5 x" scans as the target "5" and the value "x"; putting the target in front
    // restores the order typed. Bare "identity" passes an empty list.
    std::vector<std::string> words = a.values;
    if (!a.target.empty()) words.insert(words.begin(), a.target);
    return IdentityCommand(c, std::move(words));
}

using cmdparse::DO;
using cmdparse::DOAS;
using cmdparse::DOLINK;
using cmdparse::DOLINKAS;
using cmdparse::SIMPLE;

// Every command the command line knows, by shape.
const CommandDesc kCommands[] = {
    {"HELP", "?", SIMPLE, nullptr, false, "help"},
    {"BOOKMARKS", "B", SIMPLE, nullptr, false, "bookmarks"},
    {"HOME", "H", SIMPLE, nullptr, false, "home"},
    {"QUIT", "Q", SIMPLE, nullptr, false, "quit"},
    {"RELOAD", "R", SIMPLE, nullptr, false, "reload"},
    {"SEARCH", "", SIMPLE, nullptr, false, "search"},
    {"HISTORY", "HI", SIMPLE, nullptr, false, "history"},
    {"UP", "", SIMPLE, nullptr, false, "up"},
    {"OPEN", "O", SIMPLE, openUsage},
    {"OPEN", "O", DOLINK, openLink, true},
    {"OPEN", "O", DO, openAddress},
    {"OPEN", "O", DOAS, openUsage},
    {"OPEN", "O", DOLINKAS, openUsage, true},
    {"TAB", "", SIMPLE, tabUsage},
    {"TAB", "", DOLINK, showTabCommand, true},
    {"TAB", "", DO, tabCommand},
    {"TAB", "", DOAS, tabCommand},
    {"TAB", "", DOLINKAS, tabUsage, true},
    {"TABS", "", SIMPLE, tabsCommand},
    {"ADD", "A", SIMPLE, addUsage},
    {"IDENTITY", "ID", SIMPLE, identityCommand},
    {"IDENTITY", "ID", DO, identityCommand},
    {"IDENTITY", "ID", DOAS, identityCommand},
    {"IDENTITY", "ID", DOLINK, identityCommand, true},
    {"IDENTITY", "ID", DOLINKAS, identityCommand, true},
    {"CHECK", "C", DO, checkSetting},
    {"PURGE", "P", DO, purgeCommand},
    {"WRITE", "W", DO, writeAddress},
    {"SEARCH", "", DO, searchFor},
    {"ADD", "A", DO, addUsage},
    {"HISTORY", "HI", DO, historyCommand},
    {"HISTORY", "HI", DOAS, historyUsage},
    {"HISTORY", "HI", DOLINK, historyUsage, true},
    {"HISTORY", "HI", DOLINKAS, historyUsage, true},
    {"ADD", "A", DOAS, addBookmarkCommand},
    {"SET", "S", DOAS, setCommand},
    {"SEARCH", "", DOAS, searchFor},
    {"PURGE", "P", DOLINK, purgeNumbered, true},
    {"BOOKMARKS", "B", DOLINK, visitBookmark},
    {"CHECK", "C", DOLINK, checkLink},
    {"DELETE", "D", DOLINK, deleteBookmark},
    {"WRITE", "W", DOLINK, writeLink},
    {"ADD", "A", DOLINK, addUsage},
    {"PURGE", "P", DOLINKAS, purgeNumbered, true},
    {"ADD", "A", DOLINKAS, addBookmarkCommand},
    {"WRITE", "W", DOLINKAS, writeLinkAs},
    {"SUBSCRIBE", "SUB", SIMPLE, subscribeHere},
    {"SUBSCRIBE", "SUB", DO, subscribeTo},
    {"FEEDS", "FE", SIMPLE, feedsPage},
    {"FEEDS", "FE", DO, feedsWith},
    {"NEXT", "", SIMPLE, nextEntry},
    {"READ", "", SIMPLE, readAll},
    {"READ", "", DO, readAll},
    {"READ", "", DOLINK, readLink},
    {"UNREAD", "", DOLINK, unreadLink},
    {"SUBSCRIPTIONS", "", SIMPLE, subscriptionsPage},
    {"UNSUBSCRIBE", "", DOLINK, unsubscribeLink},
    {"UNSUBSCRIBE", "", DO, unsubscribeFrom},
};

// What the guide and the manual page say of each command. Every command of
// the table above has its row here; a test holds the two together.
const CommandHelp kCommandHelp[] = {
    {"help", "?", "help", "show the user guide, about:help"},
    {"home", "h", "home", "go to the home address (the setting homeurl)"},
    {"reload", "r", "reload", "fetch the current page again"},
    {"up", "", "up", "go to the parent of the current address"},
    {"history", "hi", "history, history clear",
     "show the addresses visited (about:history), or forget them"},
    {"bookmarks", "b", "bookmarks, bookmarks N",
     "open or close the bookmarks panel, or visit bookmark N (from 0)"},
    {"add", "a", "add . TITLE, add N TITLE, add ADDRESS TITLE",
     "bookmark the current page, link N or an address"},
    {"delete", "d", "delete N", "delete bookmark N (from 0)"},
    {"check", "c", "check NAME, check N", "show a setting, or the address of link N"},
    {"set", "s", "set NAME VALUE", "change a setting; it is saved at once"},
    {"search", "", "search, search WORDS",
     "query the search engine (the setting searchengine); it asks when no words are given"},
    {"write", "w", "write ., write N, write ADDRESS",
     "save the current page, link N or an address into savelocation"},
    {"purge", "p", "purge HOST, purge *",
     "forget the pinned certificate of a Gemini host, or every one"},
    {"identity", "id",
     "identity, identity new NAME [DAYS], identity use NAME [page|host], identity stop, "
     "identity forget NAME, identity import NAME CERTFILE KEYFILE",
     "show the Gemini identities (about:identities), or make, use, stop using, forget or "
     "import one"},
    {"open", "o", "open N, open ADDRESS",
     "open link N, or an address, in a new tab beside the one on screen, loaded in the "
     "background"},
    {"tab", "", "tab N, tab new [ADDRESS], tab close [N], tab move N, tab undo",
     "show tab N, open a new tab, close a tab, move the tab on screen, or reopen the tab closed "
     "last"},
    {"tabs", "", "tabs", "show the open tabs, about:tabs"},
    {"subscribe", "sub", "subscribe, subscribe ADDRESS",
     "follow the page on screen, or an address: an Atom or RSS feed, a gemlog, a phlog, or any "
     "page for its new links"},
    {"feeds", "fe", "feeds, feeds all, feeds refresh",
     "show the unread entries (about:feeds), those read lately as well (about:feeds/all), or "
     "check every feed now"},
    {"next", "", "next", "open the oldest unread entry and mark it read"},
    {"read", "", "read N, read all", "mark the entry of link N of the feeds page read, or every entry"},
    {"unread", "", "unread N", "mark the entry of link N of the feeds page unread again"},
    {"subscriptions", "", "subscriptions", "show the feeds followed, about:subscriptions"},
    {"unsubscribe", "", "unsubscribe N, unsubscribe ADDRESS",
     "stop following the feed of link N of the subscriptions page, or at an address"},
    {"quit", "q", "quit", "quit"},
};

}  // namespace

// The span points into a static table, so it stays valid for the whole run.
std::span<const CommandHelp> CommandList() { return kCommandHelp; }

// The table has a row for each shape, so a command may stand in it many times: OPEN has five rows
// and gives one pair here. The pairs keep the order of their first appearance.
std::vector<std::pair<std::string_view, std::string_view>> AcceptedCommands() {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const CommandDesc& d : kCommands) {
        std::pair<std::string_view, std::string_view> row{d.name, d.shortName};
        if (std::find(out.begin(), out.end(), row) == out.end()) out.push_back(row);
    }
    return out;
}

namespace {

// Shape and name must both match, so "O" finds openLink for DOLINK and openAddress for DO. The
// action must already be in upper case. Null means the word is not accepted in that shape;
// otherwise the pointer leads into the static table.
const CommandDesc* findCommand(cmdparse::Comtype shape, std::string_view action) {
    for (const CommandDesc& d : kCommands)
        if (d.shape == shape && (d.name == action || (!d.shortName.empty() && d.shortName == action)))
            return &d;
    return nullptr;
}

}  // namespace

// For callers that hold a parsed command and not mu. The returned status covers an unknown shape
// alone: whatever goes wrong inside a command is shown in the message line, and the result is
// still a success.
util::Status client::routeCommandInput(const cmdparse::Command& com) {
    switch (com.Type) {
        case cmdparse::GOURL: case cmdparse::GOLINK: case cmdparse::SIMPLE: case cmdparse::DOLINK:
        case cmdparse::DOLINKAS: case cmdparse::DOAS: case cmdparse::DO:
            break;
        default:
            return util::Err("Unknown command entry");
    }
    Step next;
    {
        std::scoped_lock lock(mu);
        next = commandStep(com);
    }
    drive(std::move(next));
    return {};
}

// Picks the handler by the shape the parser gave. The caller holds mu and drives the step
// returned; an empty step means the command is over, often with a message already shown.
Step client::commandStep(const cmdparse::Command& com) {
    switch (com.Type) {
        case cmdparse::GOURL: return goToURL(com.Target);
        case cmdparse::GOLINK: return goToLink(com.Target);
        case cmdparse::SIMPLE: return simpleCommand(com.Action);
        case cmdparse::DOLINK: return doLinkCommand(com.Action, com.Target);
        case cmdparse::DOLINKAS: return doLinkCommandAs(com.Action, com.Target, com.Value);
        case cmdparse::DOAS: return doCommandAs(com.Action, com.Value);
        case cmdparse::DO: return doCommand(com.Action, com.Value);
    }
    // Reached only by a Type outside the seven listed, since every case above returns.
    report("Unknown command entry", true);
    return {};
}

// Text that looks like a number is treated as a link, not visited. On a page with history, "-3" is
// reported as an invalid link id; "-1.5" passes the loose match here but fails the strict one in
// goToLink, and nothing happens.
Step client::goToURL(const std::string& u) {
    if (matchesLinkNumber(u, true)) return goToLink(u);
    return Step::Visit(u);
}

Step client::goToLink(const std::string& l) {
    // Without a page visited there are no links to follow, so the number is passed over without a
    // message.
    if (!matchesLinkNumber(l, false) || history().Length == 0) return {};
    const Page* p = page();
    if (p == nullptr) return {};
    auto n = toInt(l);
    // A number too large for an int fails in toInt and gets the same message as one beyond the
    // last link.
    if (!n || *n < 1 || *n > static_cast<int>(p->LinkCount())) {
        report("Invalid link id: " + l, true);
        return {};
    }
    return followLink(static_cast<std::size_t>(*n));
}

// Puts the action in upper case itself; the other shapes look theirs up as given.
Step client::simpleCommand(const std::string& action) {
    const std::string a = util::ToUpper(action);
    if (const CommandDesc* d = findCommand(SIMPLE, a)) {
        if (d->action.empty()) return d->run(*this, Args{});
        // The command and the key share one action, so they cannot drift apart. The result of
        // FindAction is used unchecked: the name in a row must be one it knows. Ended stands for
        // "no key".
        return FindAction(d->action)->run(*this, cui::KeyEvent::Named(cui::Key::Ended));
    }
    report("Unknown action " + util::Quote(a), true);
    return {};
}

Step client::doCommand(const std::string& action, const std::vector<std::string>& values) {
    // The DO handlers read values[0] without looking, so this is the check they depend on.
    if (values.size() != 1) {
        report("Expected 1 argument, received " + std::to_string(values.size()), true);
        return {};
    }
    if (const CommandDesc* d = findCommand(DO, action)) return d->run(*this, Args{"", 0, values});
    report("Unknown action " + util::Quote(action), true);
    return {};
}

// Takes the values by copy, because the first may be replaced and the list is then moved into the
// arguments.
Step client::doCommandAs(const std::string& action, std::vector<std::string> values) {
    if (values.size() < 2) {
        report("Expected 2+ arguments, received " + std::to_string(values.size()), true);
        return {};
    }
    // A dot in first place becomes the address of the current page before any handler sees it:
    // "add . My page" arrives as that address, "My" and "page".
    if (values[0] == ".") {
        const Page* p = page();
        if (p == nullptr) {
            report("There is no current page", true);
            return {};
        }
        values[0] = p->Location.Full;
    }
    if (const CommandDesc* d = findCommand(DOAS, action))
        return d->run(*this, Args{"", 0, std::move(values)});
    report("Unknown command structure", true);
    return {};
}

Step client::doLinkCommand(const std::string& action, const std::string& target) {
    const CommandDesc* d = findCommand(DOLINK, action);
    // Raw commands leave before the conversion, so their target may be longer than an int holds.
    if (d != nullptr && d->rawTarget) return d->run(*this, Args{target, 0, {}});
    auto n = toInt(target);
    if (!n) {
        report("Expected number, got " + util::Quote(target), true);
        return {};
    }
    // The number is judged before the command: "help 3" ends here, while "help 99999999999" has
    // already been refused as not being a number.
    if (d == nullptr) {
        report("Unknown command structure", true);
        return {};
    }
    return d->run(*this, Args{target, *n, {}});
}

// Turns the link into its address and puts that in front of the words, so a handler such as
// addBookmarkCommand need not know whether an address or a number was typed. Raw commands skip all
// of this and get the target as text.
Step client::doLinkCommandAs(const std::string& action, const std::string& target,
                             const std::vector<std::string>& values) {
    const CommandDesc* d = findCommand(DOLINKAS, action);
    if (d != nullptr && d->rawTarget) return d->run(*this, Args{target, 0, values});
    auto n = toInt(target);
    if (!n) {
        report("Expected link number, got " + util::Quote(target), true);
        return {};
    }
    const Page* p = page();
    const int links = p == nullptr ? 0 : static_cast<int>(p->LinkCount());
    // With no page links is 0 and every number is refused, which keeps p from being used as null
    // below.
    if (*n < 1 || *n > links) {
        report("Invalid link id: " + target, true);
        return {};
    }
    std::optional<std::string> address = p->LinkAddress(static_cast<std::size_t>(*n));
    if (!address) {
        report("Invalid url, unable to parse", true);
        return {};
    }
    // "add 2 My page" becomes the address of link 2, then "My", then "page".
    std::vector<std::string> all{std::move(*address)};
    all.insert(all.end(), values.begin(), values.end());
    if (d == nullptr) {
        report("Unknown command structure", true);
        return {};
    }
    return d->run(*this, Args{target, *n, std::move(all)});
}

void client::displayConfigValue(const std::string& setting) {
    // Looked up with find, as indexing would add an empty setting under a mistyped name. The name
    // must match exactly, case included.
    auto it = Options.find(setting);
    if (it != Options.end()) {
        SetMessage(setting + " is set to: " + util::Quote(it->second), false);
    } else {
        SetMessage("Invalid: " + util::Quote(setting) + " does not exist", true);
    }
    DrawMessage();
}

// Sets the message and draws its line alone, not the page; a caller that changed what the page or
// panel shows must call Draw as well.
void client::report(std::string_view text, bool isError) {
    SetMessage(text, isError);
    DrawMessage();
}

// The note comes with a save that succeeded, yet it is styled as an error so that it stands out.
void client::reportSaveNote(const std::string& note) {
    if (note.empty()) return;
    report(note, true);
}

// Asks for a save and speaks when it is done. The change is already in force in memory and is not
// taken back if the save fails. `this` is captured, so the client must outlive the request.
void client::saveAfterCommand(std::string failure, std::function<void(client&)> written) {
    saver_->Request([this, failure = std::move(failure), written = std::move(written)](const SaveReport& r) {
        if (!r.error) {
            written(*this);
            // Comes after the success message and so replaces it: a note is what stays on screen.
            reportSaveNote(r.note);
        } else if (r.error->kind == util::ErrorKind::NotLocked) {
            // A lock that could not be had gives its own reason, which says more than the caller's
            // general failure text.
            report("Not saved: " + r.error->text, true);
        } else {
            report(failure, true);
        }
    });
}

// True means the bookmark is in the list, not that it is in the file: the save reports later.
// Every refusal has been reported before false is returned.
bool client::addBookmark(const std::vector<std::string>& values) {
    if (!values.empty() && TabOfAddress(values[0])) {
        report(values[0] + " cannot be saved or bookmarked", true);
        return false;
    }
    // The title and the address are checked for storage before the list is touched, so a refused
    // bookmark leaves nothing to undo. With fewer than two values there is no title to check, and
    // the answer is left to Add.
    if (values.size() >= 2) {
        std::vector<std::string> words(values.begin() + 1, values.end());
        std::string title = util::Join(words, " ");
        std::optional<std::string> problem = unstorableTitle(title);
        // The address is looked at only when the title passed, so one problem is reported at a
        // time.
        if (!problem) problem = unstorableValue(values[0]);
        if (problem) {
            report("Bookmark not added: " + *problem, true);
            return false;
        }
    }
    auto added = BookMarks.Add(values);
    if (!added) {
        report(added.errorText(), true);
        return false;
    }
    if (BookMarks.IsOpen) Draw();
    saveAfterCommand("Error saving bookmark to file", [said = *added](client& c) {
        c.report(said, false);
        if (c.BookMarks.IsOpen) c.Draw();
    });
    return true;
}

// Runs a chain of checks, each of which reports and leaves the settings as they were, then stores
// the value, applies it and asks for the save. It needs at least the name in values.
void client::setOption(const std::vector<std::string>& values) {
    const std::string& key = values[0];
    // Only settings that already exist can be changed, which keeps a mistyped name from becoming a
    // new entry.
    if (Options.count(key) == 0) {
        report("Unable to set " + key + ", it does not exist", true);
        return;
    }
    std::vector<std::string> rest(values.begin() + 1, values.end());
    // A value of several words is put back together with single spaces.
    std::string value = util::Join(rest, " ");
    if (!validateOpt(key, value)) {
        report("Invalid setting for " + util::Quote(key), true);
        return;
    }
    value = lowerCaseOpt(key, value);
    if (key == "configlocation") {
        report("Cannot set READ ONLY setting 'configlocation'", true);
        return;
    }
    // Comes after the change of case, so what is checked is the very text to be stored.
    if (std::optional<std::string> problem = unstorableValue(value)) {
        report("Setting not changed: " + *problem, true);
        return;
    }
    // Stored before the calls below, so that what they set off works with the new value.
    Options[key] = value;
    SettingsChanged();
    if (key == "feedinterval") FeedIntervalChanged();
    // The certificate and its key are loaded as a pair, so a change to either loads both again.
    if (key == "tlscertificate" || key == "tlskey")
        ClientCert = gemini::LoadClientCertificate(setting("tlscertificate"), setting("tlskey"));
    // In force at once (a theme, a layout); said once it is in the file.
    Draw();
    // The success message is drawn with the whole screen; a failed save leaves the new value in
    // force for this run and says so.
    saveAfterCommand("Value set, but error saving config to file",
                     [said = key + " is now set to " + util::Quote(value)](client& c) {
                         c.SetMessage(said, false);
                         c.Draw();
                     });
}

// Tab addresses are refused before parsing, as in addBookmark, for they have no document to fetch
// into a file.
Step client::saveAddress(const std::string& address) {
    if (TabOfAddress(address)) {
        report(address + " cannot be saved or bookmarked", true);
        return {};
    }
    auto u = ParseAddress(address);
    if (!u) {
        report(u.errorText(), true);
        return {};
    }
    std::string name = lastPiece(u->Resource);
    // An address whose resource has no last piece still needs a file name.
    if (name.empty()) name = "index";
    return saveFile(*u, name);
}

util::Result<Step> client::reloadStep() {
    // A tab whose first load failed tries it again.
    if (history().Length < 1 && !tab().address.empty() && tab().loads.empty())
        return Step::Visit(tab().address);
    // Also the answer for a tab whose first load is still running: it has no history yet, and the
    // retry above requires that no load is under way.
    if (history().Length < 1) return util::Err("There is no page to reload");
    // A history of at least one entry is what lets page() be used here without a check. The caller
    // holds mu.
    Step s = Step::Visit(page()->Location.Full);
    // Sets this step apart from an ordinary visit to the same address.
    s.request.reload = true;
    return s;
}

util::Status client::ReloadPage() {
    // The function in place confines the lock to working out the step, so mu is free again when
    // drive runs. A failure is returned to the caller and not shown here.
    util::Result<Step> s = [&] {
        std::scoped_lock lock(mu);
        return reloadStep();
    }();
    if (!s) return s.error();
    drive(std::move(*s));
    return {};
}
