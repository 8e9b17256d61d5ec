#include "client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <new>
#include <thread>

#include "cui/cui.h"
#include "handlers.h"
#include "schemes.h"
#include "history.h"
#include "identities.h"
#include "local/local.h"
#include "telnet/telnet.h"
#include "util/load.h"
#include "util/net.h"
#include "util/text.h"
#include "util/uri.h"

#ifndef QM_VERSION
#define QM_VERSION ""
#endif

const std::string version = QM_VERSION;
// `build` is made at build time (buildinfo.cpp).
const std::string helplocation = "about:help";
client* quillmarsh = nullptr;

// ---- Construction.

client::client(std::string name, OptionMap settings)
    : Options(std::move(settings)), Identities(identity::DefaultDirectory(homePath())),
      term_(&cui::RealTerminal()) {
    TopBar.title = std::move(name);
    BookMarks = MakeBookmarks();
    SettingsChanged();
    saver_ = std::make_unique<Saver>(mu, records());
    tabs_.push_back(Tab{});
    tabs_.back().id = nextTab_++;
}

Tab* client::findTab(int id) {
    for (Tab& t : tabs_)
        if (t.id == id) return &t;
    return nullptr;
}

std::unique_ptr<client> MakeClient(std::string name, OptionMap settings) {
    return std::make_unique<client>(std::move(name), std::move(settings));
}

std::optional<LoadFailure> initClient(OptionMap settings) {
    static std::unique_ptr<client> owner;
    UseSettings(nullptr);  // the client before (a test's) goes
    owner = MakeClient("  ((( Quillmarsh )))  ", std::move(settings));
    quillmarsh = owner.get();
    UseSettings(&quillmarsh->Options);
    std::scoped_lock lock(quillmarsh->mu);
    if (auto failure = loadConfig(quillmarsh->records())) return failure;
    const std::string& cert = quillmarsh->setting("tlscertificate");
    const std::string& key = quillmarsh->setting("tlskey");
    if (!cert.empty() && !key.empty()) quillmarsh->ClientCert = gemini::LoadClientCertificate(cert, key);
    return std::nullopt;
}

bool isBlank(std::string_view s) { return util::TrimSpace(s).empty(); }

// ---- Steps: what is left after a unit of work under the lock.

void client::drive(Step s) {
    while (s.kind != Step::Kind::Done) {
        switch (s.kind) {
            case Step::Kind::Load: s = load(std::move(s)); break;
            case Step::Kind::Background:
                driveInBackground(Step::Load(std::move(s.request)));
                s = Step{};
                break;
            case Step::Kind::Line: s = askLine(std::move(s)); break;
            case Step::Kind::Key: s = askKey(std::move(s)); break;
            case Step::Kind::Lend: s = lendTerminal(std::move(s)); break;
            case Step::Kind::Done: break;
        }
    }
}

Step client::promptLine(std::string question, std::string prompt, bool secret,
                        std::function<Step(client&, util::Result<std::string>)> then) {
    Step s;
    s.kind = Step::Kind::Line;
    s.question = std::move(question);
    s.prompt = std::move(prompt);
    s.secret = secret;
    s.onLine = std::move(then);
    return s;
}

Step client::askLine(Step s) {
    {
        std::scoped_lock lock(mu);
        ClearMessageLine();
        if (Typed.theme != Theme::Inverse)
            term().Write("\033[7m" + std::string(static_cast<std::size_t>(std::max(Width, 0)), ' ') +
                         "\r");
        // A server's question longer than the row would wrap over the status
        // bar and scroll the screen: it is cut to the room left for the prompt.
        if (!s.question.empty()) {
            const long room = std::max<long>(Width - static_cast<long>(util::Width(s.prompt)) - 1, 0);
            const std::string shown = util::Inert(s.question);
            term().Write(util::PadRight(shown, std::min(util::Width(shown), static_cast<std::size_t>(room))));
        }
        promptOpen = true;
    }
    util::Result<std::string> line = term().ReadLine(s.prompt, s.secret);  // the user may take their time
    std::scoped_lock lock(mu);
    promptOpen = false;
    ClearMessageLine();
    return s.onLine(*this, std::move(line));
}

Step client::askKey(Step s) {
    std::optional<cui::KeyEvent> key = term().ReadKey();
    std::scoped_lock lock(mu);
    return s.onKey(*this, key.value_or(cui::KeyEvent{cui::Key::Ended, 0}));
}

Step client::lendTerminal(Step s) {
    {
        std::scoped_lock lock(mu);
        report("Attempting to start telnet session", false);
        terminalLent = true;
    }
    // The program owns the terminal and the keyboard until it ends.
    util::Result<std::string> closing = term().Lend(
        [&] { return telnet::StartSession(s.lend.program, s.lend.host, s.lend.port); });
    std::scoped_lock lock(mu);
    terminalLent = false;
    report(closing ? *closing : closing.errorText(), true);
    Draw();
    return {};
}

// ---- Loads.

LoadContext client::loadContext() {
    LoadContext ctx;
    ctx.settings = Options;
    ctx.typed = Typed;
    ctx.certs = &Certs;
    ctx.clientCert = ClientCert;
    ctx.identities = &Identities;
    ctx.width = Width - 1;
    ctx.keys = keys_;
    for (std::size_t i = 0; i < BookMarks.Titles.size() && i < BookMarks.Links.size(); ++i)
        ctx.bookmarks.emplace_back(BookMarks.Titles[i], BookMarks.Links[i]);
    ctx.announce = [this](const std::string& text) {
        if (util::LoadCancelled()) return;  // an abandoned load says nothing more
        std::scoped_lock lock(mu);
        report(text, false);
    };
    return ctx;
}

// A load on a thread of its own. Shared with that thread, which may outlive
// the wait for it when the load is abandoned.
struct LoadJob {
    util::LoadControl control;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    // Done or abandoned: nobody waits for it any more.
    std::atomic<bool> over{false};
    Outcome outcome;
    // What the progress figure follows ("Loading...", "Saving NAME ..."),
    // guarded by m.
    std::string label;

    void abandon() {
        control.Cancel();
        {
            std::scoped_lock lock(m);
            over = true;
        }
        cv.notify_all();
    }
};

namespace {

// "1.4 MiB", "512.0 KiB": sizes as the progress figure shows them.
std::string sizeText(std::uint64_t bytes) {
    char buf[32];
    if (bytes < (1u << 20))
        std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

// The action `keys` binds `k` to, or nothing.
std::string_view actionOf(const KeyMap& keys, const cui::KeyEvent& k) {
    auto it = keys.find(k);
    return it == keys.end() ? std::string_view() : std::string_view(it->second);
}

// The actions that open a prompt on the message row.
bool opensPrompt(std::string_view action) {
    return action == "command-line" || action == "command-digit" || action == "find";
}

}  // namespace

std::string ProgressText(std::string_view label, util::LoadControl::Progress p) {
    std::string out(label);
    out += " " + sizeText(p.bytes);
    if (p.total > 0) out += " of " + sizeText(p.total);
    return out;
}

bool client::CancelLoads(bool everyTab) {
    bool any = false;
    for (Tab& t : tabs_) {
        if (!everyTab && &t != &tab()) continue;
        for (const auto& job : t.loads) job->abandon();
        any = any || !t.loads.empty();
    }
    if (any) term().Interrupt();
    return any;
}

Outcome client::runLoad(int tabId, Handler h, SaveHandler saver, const Url& u, LoadContext ctx,
                        std::optional<std::string> saveAs) {
    auto job = std::make_shared<LoadJob>();
    cui::Terminal* t = term_;
    job->label = saveAs ? "Saving " + *saveAs + " ..." : "Loading...";
    // A load that turns out to be a save ("Saving NAME ...") shows its
    // progress under that name.
    ctx.announce = [job, announce = std::move(ctx.announce)](const std::string& text) {
        if (util::StartsWith(text, "Saving ")) {
            std::scoped_lock lock(job->m);
            job->label = text;
        }
        announce(text);
    };
    {
        std::scoped_lock lock(mu);
        if (Tab* tab = findTab(tabId)) tab->loads.push_back(job);
    }
    std::thread([job, h, saver, u, ctx = std::move(ctx), saveAs = std::move(saveAs), t]() mutable {
        Outcome o;
        {
            util::LoadScope scope(job->control);
            try {
                o = saveAs ? saver(u, *saveAs, ctx) : h(u, ctx);
            } catch (const std::bad_alloc&) {
                o = Said("There is not enough memory for this document", true);
            } catch (const std::exception& e) {
                o = Said(std::string("Error: ") + e.what(), true);
            }
        }
        {
            std::scoped_lock lock(job->m);
            job->outcome = std::move(o);
            job->done = true;
            job->over = true;
        }
        job->cv.notify_all();
        // Wakes the key loop reading keys for this load; an abandoned load
        // has nobody waiting and may outlive the terminal it came from.
        if (!job->control.Cancelled()) t->Interrupt();
    }).detach();

    // After a second, how much has arrived, at most four times a second;
    // never over a line being typed.
    std::thread progress([this, job] {
        using namespace std::chrono_literals;
        auto next = std::chrono::steady_clock::now() + 1s;
        std::unique_lock wait(job->m);
        while (!job->cv.wait_until(wait, next, [&] { return job->over.load(); })) {
            const std::string label = job->label;
            wait.unlock();
            {
                std::scoped_lock lock(mu);
                if (!promptOpen && !job->over) report(ProgressText(label, job->control.progress()), false);
            }
            wait.lock();
            next = std::chrono::steady_clock::now() + 250ms;
        }
    });

    if (std::this_thread::get_id() == keyLoop_) {
        // The key loop keeps reading while the load runs: the keys of
        // "quit" (q, Q) quit at once, those of "cancel" (z, Ctrl-G) abandon
        // the load, every other key is kept and acted on once the load has
        // been applied. Keys that go to a prompt typed ahead (":", space,
        // "/" or a digit opens one, Enter ends it) are text: a "q" in a
        // typed address is no quit, though Ctrl-G still abandons the load.
        std::optional<cui::LineEditor> typedAhead;
        while (!job->over) {
            std::optional<cui::KeyEvent> k = term().ReadKey(&job->over);
            if (!k) continue;
            const bool text = typedAhead && k->key == cui::Key::Char && k->ch >= 0x20;
            const std::string_view action = text ? std::string_view() : actionOf(keys_, *k);
            if (action == "cancel") {
                job->abandon();
                break;
            }
            if (action == "quit") cui::Exit(0, "");
            pendingKeys_.push_back(*k);
            if (typedAhead) {
                if (typedAhead->Feed(*k) != cui::LineEditor::State::Editing) typedAhead.reset();
            } else if (opensPrompt(action)) {
                typedAhead.emplace();
            }
        }
    }
    {
        std::unique_lock lock(job->m);
        job->cv.wait(lock, [&] { return job->over.load(); });
    }
    progress.join();
    std::scoped_lock lock(mu);
    if (Tab* t = findTab(tabId)) t->loads.erase(std::find(t->loads.begin(), t->loads.end(), job));
    if (!job->done || job->control.Cancelled()) {
        // Whatever the abandoned load would still have done is dropped.
        return Outcome{outcome::Say{util::kCancelledMessage, false}, false};
    }
    Outcome o = std::move(job->outcome);
    if (job->control.StoppedShort()) {
        if (auto* show = std::get_if<outcome::Show>(&o.what)) {
            show->note = util::kStoppedShortMessage;
        } else if (std::holds_alternative<outcome::Save>(o.what)) {
            // Part of a file is no file: nothing is saved.
            o = Said(util::IdleTimeoutMessage(util::kIdleLimit), true);
        }
    }
    return o;
}

Step client::load(Step s) {
    LoadRequest& r = s.request;
    Handler h = nullptr;
    SaveHandler saver = nullptr;
    Url u;
    LoadContext ctx;
    {
        std::scoped_lock lock(mu);
        Tab* tab = r.tab == 0 ? &this->tab() : findTab(r.tab);
        if (tab == nullptr) return {};  // the tab was closed meanwhile
        r.tab = tab->id;
        if (r.url) {
            u = std::move(*r.url);
            r.url.reset();
        } else {
            report("Loading...", false);
            auto parsed = ParseAddress(r.address);
            // "%09" stands for the tab before a search's words (a Gopher
            // selector); in any other address it is an encoded tab and stays.
            if (parsed) {
                const SchemeDesc* scheme = FindScheme(parsed->Scheme);
                if (scheme != nullptr && scheme->query == QueryForm::AfterTab)
                    parsed = ParseAddress(util::ReplaceAll(r.address, "%09", "\t"));
            }
            if (!parsed) {
                report(parsed.errorText(), true);
                return {};
            }
            u = std::move(*parsed);
        }
        if (r.fromRemote && IsLocal(u)) {
            report("Remote pages cannot open local files: " + r.address, true);
            return {};
        }
        if (r.saveAs) {
            const SchemeDesc* scheme = FindScheme(u.Scheme);
            saver = scheme == nullptr ? nullptr : scheme->saver;
            if (saver == nullptr) {
                report("Saving files over " + u.Scheme + " is not supported", true);
                return {};
            }
        } else {
            h = HandlerOf(u);
            if (h == nullptr) {
                report(util::Quote(u.Scheme) + " is not a supported protocol", true);
                return {};
            }
        }
        ctx = loadContext();
        ChooseIdentity(*this, u, r, ctx);
        r.id = nextRequest_++;
        // A page asked for overtakes any page this tab was still waiting
        // for; a save overtakes nothing.
        if (!r.saveAs) tab->request = r.id;
    }
    Outcome o = runLoad(r.tab, h, saver, u, std::move(ctx), r.saveAs);
    // Keys typed during the load go back ahead of any typed later, so that
    // a question the outcome asks (a Gemini prompt) reads them as its line.
    if (!pendingKeys_.empty() && std::this_thread::get_id() == keyLoop_) {
        term().Unread({pendingKeys_.begin(), pendingKeys_.end()});
        pendingKeys_.clear();
    }
    std::scoped_lock lock(mu);
    return apply(std::move(o), r);
}

Step client::remoteStep(std::string address) {
    const std::string scheme = util::SchemeOf(address);
    const SchemeDesc* row = scheme.empty() ? nullptr : FindScheme(scheme);
    if (!scheme.empty() && row == nullptr) {
        report(util::Quote(scheme) + " is not a supported protocol", true);
        return {};
    }
    // What a page links to is an absolute reference: "gemini:x" or
    // "local:x" is a scheme without a host, never a host named "gemini" or
    // "local" as a typed "host:abc" would be. Only "file:" needs no "//".
    if (row != nullptr && row->slashes && address.compare(scheme.size(), 3, "://") != 0) {
        report("Invalid url, unable to parse", true);
        return {};
    }
    Step s = Step::Visit(std::move(address));
    s.request.fromRemote = true;
    return s;
}

Step client::followLink(std::size_t n) {
    const Page* p = page();
    if (p == nullptr) return {};
    std::optional<std::string> address = p->LinkAddress(n);
    if (!address) {
        report("Invalid url, unable to parse", true);
        return {};
    }
    // A built-in page is as local as a directory listing: its links may be
    // local files.
    if (MayOpenLocal(p->Location)) return Step::Visit(std::move(*address));
    return remoteStep(std::move(*address));
}

void client::Visit(std::string address) { drive(Step::Visit(std::move(address))); }

void client::VisitInBackground(std::string address) { driveInBackground(Step::Visit(std::move(address))); }

void client::driveInBackground(Step step) {
    std::thread([this, step = std::move(step)]() mutable { drive(std::move(step)); }).detach();
}

// ---- Applying outcomes.

void client::showPage(Tab& tab, Page pg, bool reload) {
    pg.Styled = styledLayout();
    pg.WrapContent(layoutWidth(), colour());
    Pages& pages = tab.PageState;
    if (reload && pages.Current() != nullptr) {
        // The reloaded page takes the place of the current one; the pages
        // after it stay reachable. Done in one piece, so that nothing ever
        // draws a history without a current page.
        const int length = pages.Length;
        if (pages.Position > 0)
            (void)pages.NavigateHistory(-1);
        else
            pages.Position = -1;
        pages.Add(std::move(pg));
        pages.Length = std::max(pages.Length, length);
    } else {
        pages.Add(std::move(pg));
    }
    if (&tab != &this->tab()) return;
    SetPercentRead();
    ClearMessage();
    SetHeaderUrl();
    Draw();
}

void client::recordVisit(const std::string& address) {
    util::Status appended = AppendHistory(address);
    if (appended) {
        historyFailureSaid_ = false;
        return;
    }
    if (historyFailureSaid_ || !Message.empty()) return;
    historyFailureSaid_ = true;
    report("History not saved: " + appended.errorText(), false);
}

void client::saveConfigurationInBackground() {
    // Nothing is said unless something is left unsaved: most of these saves
    // change nothing (the pins a visit checked were pinned already).
    saver_->Request([this](const SaveReport& r) {
        if (!r.error) {
            reportSaveNote(r.note);
        } else if (r.error->kind == util::ErrorKind::NotLocked && r.unsaved > 0) {
            report("Not saved: " + r.error->text, true);
        }
    });
}

bool client::SettleSaves(std::chrono::milliseconds patience) { return saver_->Settle(patience); }

std::optional<Unsaved> client::SaveBeforeExit(std::chrono::steady_clock::time_point deadline) {
    return saver_->Final(deadline, [this] { CancelLoads(true); });
}

Step client::apply(Outcome o, const LoadRequest& request) {
    // The pins may have changed whatever becomes of the rest.
    if (o.saveConfiguration) saveConfigurationInBackground();
    Tab* tab = request.tab == 0 ? &this->tab() : findTab(request.tab);
    if (tab == nullptr) return {};  // closed meanwhile
    // A save is never overtaken: what it ends in is always said.
    if (request.id != 0 && !request.saveAs && tab->request != request.id) return {};  // overtaken
    struct Apply {
        client& c;
        Tab& tab;
        const LoadRequest& request;
        Step operator()(outcome::Say& m) {
            if (std::optional<Step> asked = IdentityFailure(c, tab, request, m.text, m.kind))
                return std::move(*asked);
            c.report(m.text, m.isError);
            return {};
        }
        Step operator()(outcome::Show& s) {
            Page pg = MakePage(std::move(s.location), std::move(s.document), s.kind, s.localText);
            pg.Identity = request.identity;
            c.showPage(tab, std::move(pg), request.reload);
            // Only a page new to the history is a visit: back, forward and
            // reload show pages that were recorded when they were new.
            if (!request.reload && !request.secretAnswer)
                c.recordVisit(tab.PageState.Current()->Location.Full);
            if (!s.note.empty()) c.report(s.note, false);
            if (!request.identityWarning.empty()) c.report(request.identityWarning, true);
            return {};
        }
        Step operator()(outcome::Ask& a) {
            return c.search("", std::move(a.address), std::move(a.question), a.secret);
        }
        Step operator()(outcome::Redirect& r) {
            if (request.redirects >= kMaxRedirects) {
                c.report("Stopped after " + std::to_string(kMaxRedirects) + " redirects", true);
                return {};
            }
            c.report("Follow redirect (y/n): " + r.target + "?", false);
            Step s;
            s.kind = Step::Kind::Key;
            s.onKey = [r = std::move(r), from = request](client& cl, cui::KeyEvent key) {
                if (!key.is(U'y') && !key.is(U'Y')) {
                    cl.report("Redirect aborted", false);
                    return Step{};
                }
                if (!r.valid) {
                    cl.report("Invalid url, unable to parse", true);
                    return Step{};
                }
                Step next = cl.remoteStep(r.target);
                next.request.tab = from.tab;
                next.request.reload = from.reload;
                next.request.redirects = from.redirects + 1;
                next.request.secretAnswer = from.secretAnswer;
                return next;
            };
            return s;
        }
        Step operator()(outcome::Save& s) {
            c.report("Saving " + s.name + " ...", false);
            c.storeDocument(s.data, s.name);
            return {};
        }
        Step operator()(outcome::Lend& l) {
            Step s;
            s.kind = Step::Kind::Lend;
            s.lend = std::move(l);
            return s;
        }
    };
    return std::visit(Apply{*this, *tab, request}, o.what);
}

// ---- Queries.

Step client::search(std::string query, std::string url, std::string question, bool secret) {
    if (query.empty()) {
        ClearMessage();
        return promptLine(std::move(question), "? ", secret,
                          [url = std::move(url), secret](client& c, util::Result<std::string> line) {
                              if (!line) {
                                  c.report(line.errorText(), true);
                                  return Step{};
                              }
                              if (isBlank(*line)) {
                                  c.ClearMessage();
                                  c.DrawMessage();
                                  return Step{};
                              }
                              return c.search(std::move(*line), url, "", secret);
                          });
    }
    if (url.empty()) url = setting("searchengine");
    auto u = MakeUrl(url);
    if (!u) {
        report("The search url is not a valid url", true);
        return {};
    }
    const SchemeDesc* scheme = FindScheme(u->Scheme);
    switch (scheme == nullptr ? QueryForm::None : scheme->query) {
        case QueryForm::AfterTab: {
            // The words go after a tab, as the protocol sends them; a tab or
            // a line break typed among them would cut the request or add a
            // field.
            for (std::string_view cut : {"\t", "\r", "\n", "%09"}) query = util::ReplaceAll(query, cut, " ");
            Step s = Step::InBackground(u->Full + "\t" + query);
            s.request.secretAnswer = secret;
            return s;
        }
        case QueryForm::Query: {
            // The answer is the query of the address, encoded; it replaces
            // any query the address had.
            const util::UriParts parts = util::SplitUri(u->Full);
            std::string address(u->Full.substr(0, u->Full.size() - (parts.query ? parts.query->size() + 1 : 0) -
                                                     (parts.fragment ? parts.fragment->size() + 1 : 0)));
            Step s = Step::InBackground(address + "?" + util::PercentEncode(query));
            s.request.secretAnswer = secret;
            return s;
        }
        case QueryForm::Visit: return Step::Visit(url);
        case QueryForm::None: break;
    }
    report(util::Quote(u->Scheme) + " is not a supported protocol", true);
    return {};
}

// ---- Saving.

util::Result<std::string> findAvailableFileName(const std::string& fpath,
                                                const std::string& fname) {
    struct stat st;
    std::string first = local::joinPath(fpath, fname);
    if (stat(first.c_str(), &st) != 0) return first;
    for (long i = 1;; ++i) {
        std::string candidate = local::joinPath(fpath, fname + "." + std::to_string(i));
        if (stat(candidate.c_str(), &st) == 0) continue;
        if (errno == ENOENT) return candidate;
        return util::Err(util::ErrnoText(errno));
    }
}

namespace {

// Writes a new file (0644), never over an existing one, even if one appears
// between the choice of the name and the write.
util::Result<std::string> writeNewFile(const std::string& dir, const std::string& name,
                                       std::string_view data) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = findAvailableFileName(dir, name);
        std::string p = path ? *path : local::joinPath(dir, name);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return util::Err("open " + p + ": " + util::ErrnoText(errno));
        }
        util::Fd owner(fd);
        fchmod(fd, 0644);  // whatever the umask says
        while (!data.empty()) {
            ssize_t n = write(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return util::Err("write " + p + ": " + util::ErrnoText(errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return p;
    }
    return util::Err("no free file name for " + name);
}

}  // namespace

void client::storeDocument(std::string_view d, const std::string& name) {
    auto written = writeNewFile(setting("savelocation"), name, d);
    if (!written)
        report("Error writing file: " + written.errorText(), true);
    else
        report("File saved to: " + *written, false);
}

void client::saveFileFromData(std::string_view d, const std::string& name) {
    std::scoped_lock lock(mu);
    report("Saving " + name + " ...", false);
    storeDocument(d, name);
}

Step client::saveFile(const Url& u, const std::string& name) {
    LoadRequest r;
    r.address = u.Full;
    r.url = u;
    r.saveAs = name;
    return Step::Load(std::move(r));
}
