// Keys, the command line and the execution of every command.
#include "client.h"

#include <algorithm>

#include "cui/cui.h"
#include "settings.h"
#include "util/text.h"
#include "util/width.h"

namespace {

bool matchesLinkNumber(std::string_view s, bool allowFraction) {
    // "^-?\d+$", or with allowFraction "^-?\d+.?\d*$".
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return false;
    if (i == s.size()) return true;
    if (!allowFraction) return false;
    // One character of any kind (but a line feed), then digits only; the
    // greedy digit run above may give back digits, which changes nothing.
    std::size_t p = i;
    char32_t c = util::DecodeUtf8(s, p);
    if (c == '\n') return false;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    return p == s.size();
}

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
        if (v > (1LL << 31)) return util::Err("out of range");
    }
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return util::Err("out of range");
    return static_cast<int>(v);
}


}  // namespace

// ---- Keys.

void client::TakeControlInput() {
    char32_t key = cui::Getch();  // waits without the lock
    if (key == U'@' && cui::InputEnded()) cui::Exit(0, "");  // the terminal went away
    std::scoped_lock lock(mu);
    handleKey(key);
}

void client::handleKey(char32_t key) {
    const bool havePage = PageState.Current() != nullptr;
    switch (key) {
        case U'\t':
            BookMarks.ToggleFocused();
            Draw();
            return;
        case U' ':
        case U':':
            ClearMessage();
            commandLine();
            return;
        case U'/':
            ClearMessage();
            if (havePage) findPrompt();
            return;
        case U'B':
            BookMarks.ToggleOpen();
            Draw();
            return;
        case U'b':
        case U'f':
        case U'F': {
            ClearMessage();
            util::Status moved = PageState.NavigateHistory(key == U'b' ? -1 : 1);
            if (!moved) {
                report(moved.errorText(), false);
                return;
            }
            SetHeaderUrl();
            SetPercentRead();
            Draw();
            return;
        }
        case U'j': case U'J': case U'k': case U'K': case U'd': case U'u': case U'G': case U'g': {
            ClearMessage();
            if (!havePage && !BookMarks.IsFocused) return;
            const int lines = havePage ? PageState.Current()->lineCount() : 0;
            int amount = 0;
            switch (key) {
                case U'j': case U'J': amount = 1; break;
                case U'k': case U'K': amount = -1; break;
                case U'd': amount = Height - Height / 4; break;
                case U'u': amount = Height / 4 - Height; break;
                case U'G': amount = lines; break;
                default: amount = -lines; break;
            }
            Scroll(amount);
            return;
        }
        case U'n':
        case U'N': {
            ClearMessage();
            if (!havePage) return;
            util::Status s = NextSearchItem(key == U'n' ? 1 : -1);
            if (!s) {
                report(s.errorText(), false);
            }
            return;
        }
        case U'R': {
            ClearMessage();
            util::Status s = ReloadPage();
            if (!s) {
                report(s.errorText(), false);
                return;
            }
            Draw();
            return;
        }
        case U'q':
        case U'Q':
            cui::Exit(0, "");
        default:
            return;
    }
}

util::Result<std::string> client::promptLine(std::string_view question, std::string_view prompt,
                                             bool secret) {
    ClearMessageLine();
    const std::string& theme = Setting("theme");
    if (theme == "normal" || theme == "color")
        cui::Write("\033[7m" + std::string(static_cast<std::size_t>(std::max(Width, 0)), ' ') + "\r");
    // A server's question longer than the row would wrap over the status
    // bar and scroll the screen: it is cut to the room left for the prompt.
    if (!question.empty()) {
        const long room = std::max<long>(Width - static_cast<long>(util::Width(prompt)) - 1, 0);
        const std::string shown = util::Inert(question);
        cui::Write(util::PadRight(shown, std::min(util::Width(shown), static_cast<std::size_t>(room))));
    }
    promptOpen = true;
    util::Result<std::string> line = [&] {
        Unlocked waiting(mu);  // the user may take their time
        return secret ? cui::GetSecretLine(prompt) : cui::GetLine(prompt);
    }();
    promptOpen = false;
    ClearMessageLine();
    return line;
}

void client::commandLine() {
    util::Result<std::string> line = promptLine("", ": ", false);
    if (!line) {
        report(line.errorText(), true);
        return;
    }
    if (isBlank(*line)) {
        DrawMessage();
        return;
    }
    auto com = cmdparse::NewParser(*line).Parse();
    if (!com) {
        report(com.errorText(), true);
        return;
    }
    util::Status routed = routeCommandInput(*com);
    if (!routed) {
        report(routed.errorText(), true);
    }
}

void client::findPrompt() {
    util::Result<std::string> line = promptLine("", "/", false);
    if (!line) {
        report(line.errorText(), true);
        return;
    }
    util::Status found = find(*line);
    if (!found) {
        report(found.errorText(), true);
    }
    if (!NextSearchItem(0)) Draw();
}

// ---- Commands.

util::Status client::routeCommandInput(const cmdparse::Command& com) {
    switch (com.Type) {
        case cmdparse::GOURL: goToURL(com.Target); return {};
        case cmdparse::GOLINK: goToLink(com.Target); return {};
        case cmdparse::SIMPLE: simpleCommand(com.Action); return {};
        case cmdparse::DOLINK: doLinkCommand(com.Action, com.Target); return {};
        case cmdparse::DOLINKAS: doLinkCommandAs(com.Action, com.Target, com.Value); return {};
        case cmdparse::DOAS: doCommandAs(com.Action, com.Value); return {};
        case cmdparse::DO: doCommand(com.Action, com.Value); return {};
    }
    return util::Err("Unknown command entry");
}

void client::goToURL(const std::string& u) {
    if (matchesLinkNumber(u, true)) {
        goToLink(u);
        return;
    }
    Visit(u);
}

void client::goToLink(const std::string& l) {
    if (!matchesLinkNumber(l, false) || PageState.Length == 0) return;
    const Page* p = PageState.Current();
    if (p == nullptr) return;
    auto n = toInt(l);
    if (!n || *n < 1 || *n > static_cast<int>(p->Links.size())) {
        report("Invalid link id: " + l, true);
        return;
    }
    Visit(std::string(p->Links[static_cast<std::size_t>(*n - 1)]));
}

void client::simpleCommand(const std::string& action) {
    const std::string a = util::ToUpper(action);
    if (a == "?" || a == "HELP") {
        VisitInBackground(helplocation);
    } else if (a == "B" || a == "BOOKMARKS") {
        BookMarks.ToggleOpen();
        Draw();
    } else if (a == "H" || a == "HOME") {
        const std::string& home = Setting("homeurl");
        if (home == "unset") {
            report("No home address has been set", false);
        } else {
            VisitInBackground(home);
        }
    } else if (a == "Q" || a == "QUIT") {
        cui::Exit(0, "");
    } else if (a == "R" || a == "RELOAD") {
        ClearMessage();
        util::Status s = ReloadPage();
        if (!s) {
            report(s.errorText(), false);
        } else {
            Draw();
        }
    } else if (a == "SEARCH") {
        search("", "", "?");
    } else {
        report("Unknown action " + util::Quote(a), true);
    }
}

void client::displayConfigValue(const std::string& setting) {
    auto it = Options.find(setting);
    if (it != Options.end()) {
        SetMessage(setting + " is set to: " + util::Quote(it->second), false);
    } else {
        SetMessage("Invalid: " + util::Quote(setting) + " does not exist", true);
    }
    DrawMessage();
}

void client::report(std::string_view text, bool isError) {
    SetMessage(text, isError);
    DrawMessage();
}

void client::reportSaveNote(const std::string& note) {
    if (note.empty()) return;
    report(note, true);
}

void client::saveAfterCommand(std::string_view failure) {
    auto saved = saveConfig();
    if (!saved)
        report(failure, true);
    else
        reportSaveNote(*saved);
}

void client::doCommand(const std::string& action, const std::vector<std::string>& values) {
    if (values.size() != 1) {
        report("Expected 1 argument, received " + std::to_string(values.size()), true);
        return;
    }
    const std::string& v = values[0];
    if (action == "C" || action == "CHECK") {
        displayConfigValue(v);
    } else if (action == "P" || action == "PURGE") {
        util::Status purged = Certs.Purge(v);
        if (!purged) {
            report(purged.errorText(), true);
            return;
        }
        SetMessage(v == "*" ? std::string("All certificates have been purged")
                            : "The certificate for " + util::Quote(util::ToLower(v)) +
                                  " has been purged",
                   false);
        DrawMessage();
        saveAfterCommand("Error saving purge to file");
    } else if (action == "W" || action == "WRITE") {
        if (v == ".") {
            const Page* p = PageState.Current();
            if (p == nullptr) {
                report("There is no page to save", true);
                return;
            }
            saveAddress(p->Location.Full);
        } else {
            saveAddress(v);
        }
    } else if (action == "SEARCH") {
        search(v, "", "");
    } else {
        report("Unknown action " + util::Quote(action), true);
    }
}

bool client::addBookmark(const std::vector<std::string>& values) {
    if (values.size() >= 2) {
        std::vector<std::string> words(values.begin() + 1, values.end());
        std::string title = util::Join(words, " ");
        std::optional<std::string> problem = unstorableTitle(title);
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
    report(*added, false);
    saveAfterCommand("Error saving bookmark to file");
    if (BookMarks.IsOpen) Draw();
    return true;
}

void client::doCommandAs(const std::string& action, std::vector<std::string> values) {
    if (values.size() < 2) {
        report("Expected 2+ arguments, received " + std::to_string(values.size()), true);
        return;
    }
    if (values[0] == ".") {
        const Page* p = PageState.Current();
        values[0] = p == nullptr ? std::string() : p->Location.Full;
        if (p == nullptr) {
            report("There is no current page", true);
            return;
        }
    }
    if (action == "A" || action == "ADD") {
        addBookmark(values);
    } else if (action == "S" || action == "SET") {
        const std::string& key = values[0];
        if (Options.count(key) == 0) {
            report("Unable to set " + key + ", it does not exist", true);
            return;
        }
        std::vector<std::string> rest(values.begin() + 1, values.end());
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
        if (std::optional<std::string> problem = unstorableValue(value)) {
            report("Setting not changed: " + *problem, true);
            return;
        }
        Options[key] = value;
        if (key == "tlscertificate" || key == "tlskey")
            Certs.LoadCertificate(Setting("tlscertificate"), Setting("tlskey"));
        auto saved = saveConfig();
        if (!saved) {
            report("Value set, but error saving config to file", true);
            return;
        }
        SetMessage(key + " is now set to " + util::Quote(value), false);
        Draw();
        reportSaveNote(*saved);
    } else if (action == "SEARCH") {
        search(util::Join(values, " "), "", "");
    } else {
        report("Unknown command structure", true);
    }
}

void client::doLinkCommand(const std::string& action, const std::string& target) {
    if (action == "P" || action == "PURGE") {
        // A host written as digits ("purge 10") is scanned as a number.
        doCommand(action, {target});
        return;
    }
    auto n = toInt(target);
    if (!n) {
        report("Expected number, got " + util::Quote(target), true);
        return;
    }
    const Page* p = PageState.Current();
    const int links = p == nullptr ? 0 : static_cast<int>(p->Links.size());
    if (action == "B" || action == "BOOKMARKS") {
        if (*n > static_cast<int>(BookMarks.Links.size()) - 1) {
            report("There is no bookmark with ID " + std::to_string(*n), true);
            return;
        }
        Visit(BookMarks.Links[static_cast<std::size_t>(*n)]);
    } else if (action == "C" || action == "CHECK") {
        if (*n >= 1 && *n <= links) {
            SetMessage("[" + std::to_string(*n) + "] " + std::string(p->Links[*n - 1]), false);
        } else {
            SetMessage("Invalid link id: " + target, true);
        }
        DrawMessage();
    } else if (action == "D" || action == "DELETE") {
        auto deleted = BookMarks.Delete(*n);
        if (!deleted) {
            report(deleted.errorText(), true);
            return;
        }
        report(*deleted, false);
        saveAfterCommand("Error saving bookmark deletion to file");
        if (BookMarks.IsOpen) Draw();
    } else if (action == "W" || action == "WRITE") {
        if (*n < 1 || *n > links) {
            report("Invalid link ID", true);
            return;
        }
        saveAddress(std::string(p->Links[*n - 1]));
    } else {
        report("Unknown command structure", true);
    }
}

void client::doLinkCommandAs(const std::string& action, const std::string& target,
                             const std::vector<std::string>& values) {
    if (action == "P" || action == "PURGE") {
        // "purge 127.0.0.1" scans as the number 127 and the word ".0.0.1":
        // put the host back together, or an address host could never be
        // purged by name.
        std::string host = target;
        for (const std::string& v : values) host += v;
        doCommand(action, {host});
        return;
    }
    auto n = toInt(target);
    if (!n) {
        report("Expected link number, got " + util::Quote(target), true);
        return;
    }
    const Page* p = PageState.Current();
    const int links = p == nullptr ? 0 : static_cast<int>(p->Links.size());
    if (*n < 1 || *n > links) {
        report("Invalid link id: " + target, true);
        return;
    }
    std::vector<std::string> all{std::string(p->Links[*n - 1])};
    all.insert(all.end(), values.begin(), values.end());
    if (action == "A" || action == "ADD") {
        addBookmark(all);
    } else if (action == "W" || action == "WRITE") {
        doCommandAs(action, all);
    } else {
        report("Unknown command structure", true);
    }
}

void client::saveAddress(const std::string& address) {
    auto u = MakeUrl(address);
    if (!u) {
        report(u.errorText(), true);
        return;
    }
    std::string name = lastPiece(u->Resource);
    if (name.empty()) name = "index";
    saveFile(*u, name);
}

util::Status client::ReloadPage() {
    if (PageState.Length < 1) return util::Err("There is no page to reload");
    const std::string address = PageState.Current()->Location.Full;
    const int length = PageState.Length;
    const int position = PageState.Position;
    if (PageState.Position > 0) {
        util::Status back = PageState.NavigateHistory(-1);
        if (!back) return back;
    } else {
        PageState.Position = -1;
    }
    Visit(address);
    PageState.Length = std::max(PageState.Length, length);
    // A failed reload of the first page has no earlier page to land on:
    // the reloaded page stays current.
    if (PageState.Position < 0) PageState.Position = std::min(position, PageState.Length - 1);
    SetHeaderUrl();
    SetPercentRead();
    return {};
}

