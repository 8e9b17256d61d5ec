// The tabs: opening, showing, closing, reopening and moving them, and the
// page that lists them.
#include <algorithm>

#include "client.h"
#include "loadjob.h"
#include "schemes.h"
#include "util/text.h"

namespace {

std::string number(std::size_t index) { return std::to_string(index + 1); }

// An address the browser hands to another program rather than showing it:
// telnet, and the web unless a text browser renders it.
bool handedOff(const client& c, const Url& u) {
    if (u.Scheme == "telnet") return true;
    if (u.Scheme != "http" && u.Scheme != "https") return false;
    const std::string mode = util::ToLower(c.setting("webmode"));
    return mode != "lynx" && mode != "w3m" && mode != "elinks";
}

}  // namespace

std::size_t client::indexOf(int id) const {
    for (std::size_t i = 0; i < tabs_.size(); ++i)
        if (tabs_[i].id == id) return i;
    return tabs_.size();
}

std::string client::pageTitle(const Page& p) {
    if (p.Kind == doc::DocKind::Gemtext && !p.Unloaded) {
        for (const doc::Line& l : p.TypedLines) {
            if (l.kind != doc::Kind::Heading || l.level != 1) continue;
            std::string_view text = std::string_view(p.RawContent).substr(l.start, l.length);
            while (!text.empty() && text.front() == '#') text.remove_prefix(1);
            std::string title(util::TrimSpace(text));
            if (!title.empty()) return title;
        }
    }
    return util::ReplaceAll(p.Location.Full, "\t", "%09");
}

Step client::loadKeptPage() {
    Page* p = page();
    if (p == nullptr || !p->Unloaded || !tab().loads.empty()) return {};
    Step s = Step::Visit(p->Location.Full);
    s.request.reload = true;
    s.request.restoreTop = p->RestoreTop;
    return s;
}

Step client::showTab(std::size_t index) {
    if (index >= tabs_.size()) return {};
    setShown(index);
    Tab& t = tab();
    ClearMessage();
    SetHeaderUrl();
    SetPercentRead();
    Draw();
    if (t.question) return *std::exchange(t.question, std::nullopt);
    if (!t.failure.empty() && t.loads.empty()) report(t.failure, true);
    return loadKeptPage();
}

Tab* client::newTab() {
    if (tabs_.size() >= kMaxTabs) {
        report("At most " + std::to_string(kMaxTabs) + " tabs can be open", true);
        return nullptr;
    }
    Tab t;
    t.id = nextTab_++;
    const auto at = static_cast<long>(shown_ + 1);
    tabs_.insert(tabs_.begin() + at, std::move(t));
    return &tabs_[shown_ + 1];
}

Step client::openInTab(Step s) {
    if (s.kind != Step::Kind::Load) return s;  // refused, and said so
    LoadRequest& r = s.request;
    util::Result<Url> u = r.url ? util::Result<Url>(*r.url) : ParseAddress(r.address);
    if (!u) {
        report(u.errorText(), true);
        return {};
    }
    if (r.fromRemote && IsLocal(*u)) {
        report("Remote pages cannot open local files: " + r.address, true);
        return {};
    }
    // Handed to another program as if followed from here: no tab opens.
    if (handedOff(*this, *u)) return s;
    Tab* t = newTab();
    if (t == nullptr) return {};
    r.tab = t->id;
    t->address = r.address;
    SetHeaderUrl();
    Draw();
    report("Opening in tab " + number(shown_ + 1), false);
    s.kind = Step::Kind::Background;
    return s;
}

Step client::newTabShown(std::string address) {
    if (newTab() == nullptr) return {};
    (void)showTab(shown_ + 1);  // new: no question, no page kept
    if (address.empty()) {
        const std::string& home = setting("homeurl");
        if (home.empty() || home == "unset") {
            report("No home address has been set", false);
            return {};
        }
        address = home;
    }
    return Step::Visit(std::move(address));
}

Step client::closeTab(std::size_t index) {
    if (index >= tabs_.size()) {
        report("No tab " + number(index), true);
        return {};
    }
    if (tabs_.size() == 1) {
        report("The only tab cannot be closed; q quits", true);
        return {};
    }
    Tab& t = tabs_[index];
    // Nothing of its loads shows anywhere, now or if it is reopened.
    for (const auto& job : t.loads) job->abandon();
    t.loads.clear();
    t.question.reset();
    t.preview.reset();
    t.request = 0;
    if (!t.PageState.Current() && t.address.empty()) {
        // An empty tab is not worth reopening.
    } else {
        closed_.push_back(KeptTab{std::move(t), index});
        if (closed_.size() > kKeptClosed) closed_.pop_front();
    }
    tabs_.erase(tabs_.begin() + static_cast<long>(index));
    if (index < shown_) {
        setShown(shown_ - 1);
        SetHeaderUrl();
        Draw();
        return {};
    }
    if (index > shown_) {
        SetHeaderUrl();
        Draw();
        return {};
    }
    // The tab on screen went: the one to its right, else its left.
    shown_ = tabs_.size();  // none: the next one shown is new to the screen
    return showTab(std::min(index, tabs_.size() - 1));
}

Step client::reopenTab() {
    if (closed_.empty()) {
        report("No closed tab to reopen", false);
        return {};
    }
    if (tabs_.size() >= kMaxTabs) {
        report("At most " + std::to_string(kMaxTabs) + " tabs can be open", true);
        return {};
    }
    KeptTab c = std::move(closed_.back());
    closed_.pop_back();
    const std::size_t at = std::min(c.place, tabs_.size());
    if (at <= shown_) ++shown_;
    tabs_.insert(tabs_.begin() + static_cast<long>(at), std::move(c.tab));
    return showTab(at);
}

void client::moveTab(std::size_t to) {
    if (to >= tabs_.size()) {
        report("No tab " + number(to), true);
        return;
    }
    Tab t = std::move(tabs_[shown_]);
    tabs_.erase(tabs_.begin() + static_cast<long>(shown_));
    tabs_.insert(tabs_.begin() + static_cast<long>(to), std::move(t));
    shown_ = to;
    SetHeaderUrl();
    Draw();
}

doc::Document client::tabsDocument() const {
    doc::Document d;
    d.addLine("Open tabs");
    d.addLine("");
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        const Tab& t = tabs_[i];
        d.links.push_back(std::string(kTabsAddress) + "/" + number(i));
        const auto n = static_cast<std::uint32_t>(d.links.size());
        std::string text = "[" + number(i) + "]";
        text += "   ";
        const auto label = static_cast<std::uint32_t>(text.size());
        if (const Page* p = t.PageState.Current()) {
            text += pageTitle(*p) + "   " + util::ReplaceAll(p->Location.Full, "\t", "%09");
        } else {
            text += t.address.empty() ? std::string("(empty)") : t.address;
        }
        if (t.question) {
            text += " (waiting for an answer)";
        } else if (!t.loads.empty()) {
            text += " (loading)";
        } else if (!t.failure.empty()) {
            text += " (failed: " + t.failure + ")";
        }
        d.addLine(text, n, label);
    }
    d.lines.push_back(doc::Line{d.text.size(), 0, 0, 0, doc::Kind::Text, 0});
    return d;
}

std::optional<std::size_t> TabOfAddress(std::string_view address) {
    const std::string lower = util::ToLower(address);
    const std::string prefix = std::string(kTabsAddress) + "/";
    if (!util::StartsWith(lower, prefix) || lower.size() == prefix.size() || lower.size() > prefix.size() + 3)
        return std::nullopt;
    std::size_t n = 0;
    for (char ch : std::string_view(lower).substr(prefix.size())) {
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (n == 0) return std::nullopt;
    return n - 1;
}

// ---- The session.

namespace {

SessionTab sessionTabOf(const Tab& t) {
    SessionTab st;
    const Pages& pages = t.PageState;
    for (int i = 0; i < pages.Length; ++i) {
        const Page& p = pages.History[static_cast<std::size_t>(i)];
        // An answer to a sensitive question is never written, nor what
        // comes after it: the tab keeps the pages before it.
        if (p.SecretAnswer) break;
        std::uint64_t top = p.RestoreTop;
        if (!p.Unloaded && p.rowCount() > 0) {
            const auto row = static_cast<std::size_t>(std::max(p.ScrollPosition, 0));
            top = p.row(std::min(row, p.rowCount() - 1)).start;
        }
        st.pages.push_back(SessionPage{p.Location.Full, top});
    }
    st.current = st.pages.empty() ? 0 : std::min(pages.Position, static_cast<int>(st.pages.size()) - 1);
    return st;
}

// A tab of a restored session: its pages kept by their addresses only.
Tab tabOf(const SessionTab& st, int id) {
    Tab t;
    t.id = id;
    for (const SessionPage& sp : st.pages) {
        // Parsed when the page is loaded: until then only its address is
        // shown.
        Page p;
        p.Location.Full = sp.address;
        p.Unloaded = true;
        p.RestoreTop = sp.top;
        t.PageState.Add(std::move(p));
    }
    if (t.PageState.Length > 0)
        t.PageState.Position = std::clamp(st.current, 0, t.PageState.Length - 1);
    return t;
}

}  // namespace

Session client::sessionSnapshot() const {
    Session s;
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        SessionTab st = sessionTabOf(tabs_[i]);
        // A tab with nothing to write (empty, or only a secret answer) is
        // not brought back; the tab on screen is then the one before it.
        if (i == shown_) s.shown = std::max(static_cast<int>(s.tabs.size()) - (st.pages.empty() ? 1 : 0), 0);
        if (st.pages.empty()) continue;
        s.tabs.push_back(std::move(st));
    }
    for (const KeptTab& k : closed_) {
        SessionTab st = sessionTabOf(k.tab);
        if (st.pages.empty()) continue;
        s.closed.push_back(ClosedTab{std::move(st), static_cast<int>(k.place)});
    }
    return s;
}

void client::sessionChanged() {
    if (sessionWriter_ != nullptr) sessionWriter_->MarkChanged();
}

Step client::StartSession(std::optional<std::string> address, std::string& note) {
    auto first = [&]() -> Step {
        if (address) return Step::Visit(*address);
        return Step::Visit(setting("homeurl"));
    };
    if (setting("session") == "off") return first();
    const std::string path = SessionPath();
    auto lock = std::make_unique<SessionLock>(path);
    if (!lock->held()) {
        if (lock->heldElsewhere())
            note = "Another instance keeps the session";
        else
            note = "Session not restored: " + lock->failure();
        return first();
    }
    util::Result<Session> read = ReadSession(path);
    if (!read) {
        // Left as it is for the user to see: this run keeps no session.
        note = "Session not restored: " + read.errorText();
        return first();
    }
    sessionLock_ = std::move(lock);
    // The snapshot is taken when a write is due, not at every change.
    sessionWriter_ = std::make_unique<SessionWriter>(path, kSessionDelay, [this]() -> std::optional<Session> {
        std::unique_lock lock(mu, std::defer_lock);
        if (!lock.try_lock_for(std::chrono::seconds(2))) return std::nullopt;
        return sessionSnapshot();
    });
    if (read->tabs.empty()) return first();
    tabs_.clear();
    tabs_.reserve(read->tabs.size() + 1);
    for (const SessionTab& st : read->tabs) tabs_.push_back(tabOf(st, nextTab_++));
    for (const ClosedTab& c : read->closed) {
        closed_.push_back(KeptTab{tabOf(c.tab, nextTab_++), static_cast<std::size_t>(std::max(c.place, 0))});
        if (closed_.size() > kKeptClosed) closed_.pop_front();
    }
    shown_ = tabs_.size();  // none yet: the one shown below is new to the screen
    if (address) {
        Tab t;
        t.id = nextTab_++;
        if (tabs_.size() >= kMaxTabs) tabs_.pop_back();
        tabs_.push_back(std::move(t));
        setShown(tabs_.size() - 1);
        SetHeaderUrl();
        Draw();
        return Step::Visit(*address);
    }
    setShown(std::min(static_cast<std::size_t>(std::max(read->shown, 0)), tabs_.size() - 1));
    SetHeaderUrl();
    // The tabs are there at once, while the page on screen loads.
    Draw();
    Step s = loadKeptPage();
    if (s.kind == Step::Kind::Done && page() == nullptr) return first();  // an empty tab on screen
    return s;
}
