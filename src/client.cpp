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
#include "feeds/browse.h"
#include "handlers.h"
#include "loadjob.h"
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
    gate_ = std::make_shared<LoadGate>();
    tabs_.push_back(Tab{});
    tabs_.back().id = nextTab_++;
    gate_->shown = tabs_.back().id;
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
            case Step::Kind::Line:
                s = parkQuestion(s) ? Step{} : askLine(std::move(s));
                break;
            case Step::Kind::Key:
                s = parkQuestion(s) ? Step{} : askKey(std::move(s));
                break;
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
    // The earlier lines, read before the prompt opens (the command line's
    // file without the lock).
    std::vector<std::string> earlier;
    if (s.recall == Step::Recall::Commands) {
        util::Result<std::vector<std::string>> kept = ReadCommands();
        if (kept) earlier = std::move(*kept);
    }
    {
        std::scoped_lock lock(mu);
        if (s.recall == Step::Recall::Find) earlier.assign(findRecall_.begin(), findRecall_.end());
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
    util::Result<std::string> line = term().ReadLine(  // the user may take their time
        s.prompt, s.secret, s.recall == Step::Recall::None ? nullptr : &earlier);
    util::Status kept;
    if (line && s.recall == Step::Recall::Commands) kept = AppendCommand(*line);
    std::scoped_lock lock(mu);
    promptOpen = false;
    ClearMessageLine();
    if (line && s.recall == Step::Recall::Find && !isBlank(*line) &&
        (findRecall_.empty() || findRecall_.back() != *line)) {
        findRecall_.push_back(*line);
        if (findRecall_.size() > kFindKept) findRecall_.pop_front();
    }
    Step next = s.onLine(*this, std::move(line));
    // A command that could not be kept is said once a run, and only when
    // the command left nothing to say.
    if (!kept && !commandsFailureSaid_ && Message.empty()) {
        commandsFailureSaid_ = true;
        report("Command not kept: " + kept.errorText(), false);
    }
    return next;
}

Step client::askKey(Step s) {
    if (!s.question.empty()) {
        std::scoped_lock lock(mu);
        report(s.question, false);
    }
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
    ForgetFrame();  // the program had the whole screen
    report(closing ? *closing : closing.errorText(), true);
    Draw();
    return {};
}

// ---- Loads.

LoadContext client::loadContext(int tabId) {
    LoadContext ctx;
    ctx.settings = Options;
    ctx.typed = Typed;
    ctx.certs = &Certs;
    ctx.clientCert = ClientCert;
    ctx.identities = &Identities;
    ctx.width = Width - 1;
    ctx.layout = PreviewLayout{layoutWidth(), pageRows(), styledLayout(), colour()};
    ctx.keys = keys_;
    for (std::size_t i = 0; i < BookMarks.Titles.size() && i < BookMarks.Links.size(); ++i)
        ctx.bookmarks.emplace_back(BookMarks.Titles[i], BookMarks.Links[i]);
    ctx.announce = [this, tabId](const std::string& text) {
        if (util::LoadCancelled()) return;  // an abandoned load says nothing more
        std::scoped_lock lock(mu);
        if (tab().id == tabId) report(text, false);  // the tab on screen's only
    };
    return ctx;
}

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
    return action == "command-line" || action == "command-digit" || action == "find" ||
           action == "open-prompt";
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
        // A page part of which is on screen keeps what arrived.
        for (const auto& job : t.loads) {
            if (!everyTab && t.preview && t.preview->job == job)
                job->keep();
            else
                job->abandon();
        }
        any = any || !t.loads.empty();
    }
    if (any) term().Interrupt();
    return any;
}

void client::setShown(std::size_t index) {
    if (index != shown_) {
        pendingKeys_.clear();  // kept for the tab left
        // The rows of a tab not on screen are laid out again when it is.
        if (shown_ < tabs_.size()) {
            Pages& left = tabs_[shown_].PageState;
            for (int i = 0; i < left.Length; ++i) left.History[static_cast<std::size_t>(i)].ReleaseRows();
        }
    }
    shown_ = index;
    std::scoped_lock lock(gate_->m);
    gate_->shown = tabs_[shown_].id;
    gate_->cv.notify_all();
}

std::shared_ptr<LoadJob> client::startLoad(int tabId, Handler h, SaveHandler saver, const Url& u,
                                           LoadContext ctx, std::optional<std::string> saveAs,
                                           std::uint64_t request) {
    auto job = std::make_shared<LoadJob>();
    job->gate = gate_;
    job->save = saveAs.has_value();
    // A page's first screen goes to its tab as soon as it has arrived.
    if (!job->save && request != 0) {
        ctx.preview = [this, weak = std::weak_ptr<LoadJob>(job), tabId, request](Page pg,
                                                                              std::uint64_t bytes) {
            if (util::LoadCancelled()) return;
            std::shared_ptr<LoadJob> j = weak.lock();
            if (j == nullptr) return;
            std::scoped_lock lock(mu);
            showPreview(tabId, request, j, std::move(pg), bytes);
        };
    }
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
        if (Tab* tab = findTab(tabId)) {
            // A tab has one page load at a time: a new one abandons the
            // one before. Saves go on beside it.
            if (!job->save)
                for (const auto& old : tab->loads)
                    if (!old->save) old->abandon();
            tab->loads.push_back(job);
        }
    }
    std::thread([job, h, saver, u, ctx = std::move(ctx), saveAs = std::move(saveAs), t, tabId]() mutable {
        Outcome o;
        if (job->await(tabId)) {
            util::LoadScope scope(job->control);
            try {
                o = saveAs ? saver(u, *saveAs, ctx) : h(u, ctx);
            } catch (const std::bad_alloc&) {
                o = Said("There is not enough memory for this document", true);
            } catch (const std::exception& e) {
                o = Said(std::string("Error: ") + e.what(), true);
            }
        }
        job->release();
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
    // After a second (or once the page's first screen is up), how much has
    // arrived, at most four times a second, with the share read of a first
    // screen; never over a line being typed, and only for the tab on screen.
    job->progress = std::thread([this, job = job.get(), tabId] {
        using namespace std::chrono_literals;
        auto next = std::chrono::steady_clock::now() + 1s;
        std::unique_lock wait(job->m);
        for (;;) {
            job->cv.wait_until(wait, next, [&] { return job->over.load() || job->firstShown; });
            if (job->over) break;
            job->firstShown = false;
            const std::string label = job->label;
            wait.unlock();
            {
                std::scoped_lock lock(mu);
                if (!promptOpen && !job->over && tab().id == tabId) {
                    if (tab().preview && tab().preview->job.get() == job) {
                        // The share shown follows what arrives.
                        SetMessage(ProgressText(label, job->control.progress()), false);
                        SetPercentRead();
                        Draw();
                    } else {
                        report(ProgressText(label, job->control.progress()), false);
                    }
                }
            }
            wait.lock();
            next = std::chrono::steady_clock::now() + 250ms;
        }
    });
    return job;
}

namespace {

// The keys that act on the tabs at once, also while a page loads.
bool isTabAction(std::string_view action) {
    return action == "next-tab" || action == "previous-tab" || action == "close-tab" ||
           action == "reopen-tab" || util::StartsWith(action, "tab-");
}

}  // namespace

std::optional<Step> client::keepKeys(const std::shared_ptr<LoadJob>& job, int tabId) {
    // The key loop keeps reading while the load runs: the keys of "quit"
    // (q, Q) quit at once, those of "cancel" (z, Ctrl-G) abandon the load,
    // the tab keys act at once, every other key is kept and acted on once
    // the load has been applied. Keys that go to a prompt typed ahead (":",
    // space, "/" or a digit opens one, Enter ends it) are the line's: a "q"
    // in a typed address is no quit, and Esc closes the line rather than
    // abandoning the load, though Ctrl-G still abandons it.
    std::optional<cui::LineEditor> typedAhead;
    while (!job->over) {
        std::optional<cui::KeyEvent> k = term().ReadKey(&job->over);
        if (!k) continue;
        const bool text =
            typedAhead && (k->key == cui::Key::Char ? k->ch >= 0x20 : k->key != cui::Key::Ended);
        const std::string_view action = text ? std::string_view() : actionOf(keys_, *k);
        if (action == "cancel") {
            // Once part of the page is on screen, what arrived is kept.
            bool keep = false;
            {
                std::scoped_lock lock(mu);
                keep = tab().preview && tab().preview->job == job;
            }
            if (keep)
                job->keep();
            else
                job->abandon();
            break;
        }
        if (action == "quit") cui::Exit(0, "");
        if (!typedAhead && isTabAction(action)) {
            std::scoped_lock lock(mu);
            Step left = FindAction(action)->run(*this, *k);
            if (tab().id != tabId) return left;  // the load goes on in its tab
            if (left.kind != Step::Kind::Done) return left;
            continue;
        }
        pendingKeys_.push_back(*k);
        if (typedAhead) {
            if (typedAhead->Feed(*k) != cui::LineEditor::State::Editing) typedAhead.reset();
        } else if (opensPrompt(action)) {
            typedAhead.emplace();
        }
    }
    return std::nullopt;
}

Outcome client::finishLoad(const std::shared_ptr<LoadJob>& job, int tabId) {
    {
        std::unique_lock lock(job->m);
        if (!job->control.Keeping()) {
            job->cv.wait(lock, [&] { return job->over.load(); });
        } else if (!job->cv.wait_for(lock, std::chrono::seconds(3), [&] { return job->over.load(); })) {
            // A load that does not come to an end when stopped is abandoned.
            lock.unlock();
            job->abandon();
        }
    }
    job->progress.join();
    std::scoped_lock lock(mu);
    if (Tab* t = findTab(tabId)) {
        auto it = std::find(t->loads.begin(), t->loads.end(), job);
        if (it != t->loads.end()) t->loads.erase(it);
    }
    Outcome o;
    bool done = false;
    {
        std::scoped_lock lock(job->m);
        done = job->done;
        if (done) o = std::move(job->outcome);
    }
    // A load stopped to keep what arrived shows it (all of it, when it
    // came to its end meanwhile).
    const bool kept = job->control.Keeping() && std::holds_alternative<outcome::Show>(o.what);
    if (!done || (job->control.Cancelled() && !kept)) {
        // Whatever the abandoned load would still have done is dropped.
        return Outcome{outcome::Say{util::kCancelledMessage, false}, false};
    }
    if (job->control.Kept()) {
        std::get<outcome::Show>(o.what).note = util::kKeptMessage;
    } else if (job->control.StoppedShort()) {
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
        const bool shown = tab == &this->tab();
        // What is said of a load in a tab not on screen waits for its end.
        auto say = [&](const std::string& text, bool isError) {
            if (shown) {
                report(text, isError);
            } else {
                apply(Said(text, isError), r);
            }
        };
        if (r.url) {
            u = std::move(*r.url);
            r.url.reset();
        } else {
            if (shown) report("Loading...", false);
            auto parsed = ParseTypedAddress(r.address);
            if (!parsed) {
                say(parsed.errorText(), true);
                return {};
            }
            u = std::move(*parsed);
        }
        if (r.fromRemote && IsLocal(u)) {
            say("Remote pages cannot open local files: " + r.address, true);
            return {};
        }
        if (r.saveAs) {
            const SchemeDesc* scheme = FindScheme(u.Scheme);
            saver = scheme == nullptr ? nullptr : scheme->saver;
            if (saver == nullptr) {
                say("Saving files over " + u.Scheme + " is not supported", true);
                return {};
            }
        } else {
            h = HandlerOf(u);
            if (h == nullptr) {
                say(util::Quote(u.Scheme) + " is not a supported protocol", true);
                return {};
            }
        }
        ctx = loadContext(tab->id);
        if (u.Scheme == "about" && util::ToLower(u.Full) == kTabsAddress) ctx.aboutText = tabsDocument();
        ChooseIdentity(*this, u, r, ctx);
        r.id = nextRequest_++;
        // A page asked for overtakes any page this tab was still waiting
        // for; a save overtakes nothing.
        if (!r.saveAs) {
            tab->request = r.id;
            tab->address = r.address.empty() ? u.Full : r.address;
        }
    }
    std::shared_ptr<LoadJob> job = startLoad(r.tab, h, saver, u, std::move(ctx), r.saveAs, r.id);
    if (std::this_thread::get_id() == keyLoop_) {
        if (std::optional<Step> left = keepKeys(job, r.tab)) {
            // The tab was left while its page loads: the load ends without
            // the key loop, which goes on with what the tab keys left.
            detach([this, job, r = std::move(r)] {
                Outcome o = finishLoad(job, r.tab);
                Step next;
                {
                    std::scoped_lock lock(mu);
                    next = apply(std::move(o), r);
                }
                drive(std::move(next));
            });
            return std::move(*left);
        }
    }
    Outcome o = finishLoad(job, r.tab);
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
    // The tabs page's links show their tab; no other page reaches them.
    if (util::ToLower(p->Location.Full) == kTabsAddress) {
        if (std::optional<std::size_t> shown = TabOfAddress(*address)) {
            if (*shown < tabs_.size()) return showTab(*shown);
            report("No tab " + std::to_string(*shown + 1), true);
            return {};
        }
    }
    // A built-in page is as local as a directory listing: its links may be
    // local files.
    if (MayOpenLocal(p->Location)) return Step::Visit(std::move(*address));
    return remoteStep(std::move(*address));
}

void client::Visit(std::string address) { drive(Step::Visit(std::move(address))); }

void client::VisitInBackground(std::string address) { driveInBackground(Step::Visit(std::move(address))); }

void client::detach(std::function<void()> work) {
    {
        std::scoped_lock lock(running_->m);
        ++running_->count;
    }
    std::thread([running = running_, work = std::move(work)] {
        work();
        std::scoped_lock lock(running->m);
        --running->count;
        running->cv.notify_all();
    }).detach();
}

bool client::SettleLoads(std::chrono::milliseconds patience) {
    std::unique_lock lock(running_->m);
    return running_->cv.wait_for(lock, patience, [&] { return running_->count == 0; });
}

void client::driveInBackground(Step step) {
    detach([this, step = std::move(step)]() mutable { drive(std::move(step)); });
}

// ---- Applying outcomes.

bool client::parkQuestion(Step& s) {
    std::scoped_lock lock(mu);
    const int id = s.request.tab;
    Tab* t = id == 0 ? nullptr : findTab(id);
    if (id != 0 && t == nullptr) return true;  // its tab was closed: never asked
    const bool otherThread = keyLoop_ != std::thread::id() && std::this_thread::get_id() != keyLoop_;
    if (t == nullptr || (&*t == &tab() && !otherThread)) return false;
    t->question = std::move(s);
    if (t == &tab()) {
        // The key loop asks it: one reader of the keyboard at a time. A
        // key that does nothing wakes it.
        term().Unread({cui::KeyEvent::Char(0)});
    }
    return true;
}

std::optional<std::string> client::failedUp() const {
    const Page* p = page();
    if (!upAsked_ || p == nullptr || p->Location.Full != upAsked_->first) return std::nullopt;
    return upAsked_->second;
}

void client::upAsked(std::string target) {
    if (const Page* p = page()) upAsked_.emplace(p->Location.Full, std::move(target));
}

void client::showPage(Tab& tab, Page pg, bool reload) {
    upAsked_.reset();
    // The page left keeps no selected link.
    if (Page* left = tab.PageState.Current()) left->SelectedLink = 0;
    pg.Styled = styledLayout();
    pg.WrapContent(layoutWidth(), colour());
    if (pg.RestoreTop > 0 && pg.rowCount() > 0)
        pg.ScrollPosition = static_cast<int>(
            std::min(pg.rowOfByte(pg.RestoreTop), pg.rowCount() - 1));
    pg.RestoreTop = 0;
    tab.failure.clear();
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
    if (&tab != &this->tab()) {
        sessionChanged();
        return;
    }
    SetPercentRead();
    ClearMessage();
    SetHeaderUrl();
    Draw();
}

void client::showPreview(int tabId, std::uint64_t request, const std::shared_ptr<LoadJob>& job, Page pg,
                         std::uint64_t bytes) {
    Tab* t = findTab(tabId);
    if (t == nullptr || t->request != request || job->over) return;
    t->preview = FirstScreen{std::move(pg), request, job, bytes};
    if (t != &tab()) return;  // a tab not on screen draws nothing
    std::string label;
    {
        std::scoped_lock lock(job->m);
        label = job->label;
        job->firstShown = true;
    }
    job->cv.notify_all();
    // Until the last byte, the message line says how much has arrived.
    if (!promptOpen) SetMessage(ProgressText(label, job->control.progress()), false);
    SetHeaderUrl();
    SetPercentRead();
    Draw();
}

void client::dropPreview(Tab& t) {
    if (!t.preview) return;
    t.preview.reset();
    if (&t != &tab()) return;
    SetHeaderUrl();
    SetPercentRead();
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
    std::optional<Unsaved> unsaved = saver_->Final(deadline, [this] { CancelLoads(true); });
    if (sessionWriter_ != nullptr) {
        // The tabs as they are now, when the lock can be had in time; else
        // the writer's source tries for them once more.
        if (mu.try_lock_until(deadline)) {
            sessionWriter_->Changed(sessionSnapshot());
            mu.unlock();
        }
        sessionWriter_->Flush();
    }
    return unsaved;
}

Step client::apply(Outcome o, const LoadRequest& request) {
    // The pins may have changed whatever becomes of the rest.
    if (o.saveConfiguration) saveConfigurationInBackground();
    Tab* tab = request.tab == 0 ? &this->tab() : findTab(request.tab);
    if (tab == nullptr) return {};  // closed meanwhile
    // The first screen of this request's page gives way to the page, or to
    // what was there before when it came to nothing.
    if (tab->preview && request.id != 0 && tab->preview->request == request.id &&
        (!std::holds_alternative<outcome::Show>(o.what) || tab->request != request.id))
        dropPreview(*tab);
    // A save is never overtaken: what it ends in is always said.
    if (request.id != 0 && !request.saveAs && tab->request != request.id) return {};  // overtaken
    struct Apply {
        client& c;
        Tab& tab;
        const LoadRequest& request;
        bool shown() const { return &tab == &c.tab(); }
        // What a tab not on screen has to say goes on the message line
        // with its number, unless a line is being typed there.
        void tell(const std::string& text, bool isError) {
            if (shown()) {
                c.report(text, isError);
            } else if (!c.promptOpen) {
                c.report("Tab " + std::to_string(c.indexOf(tab.id) + 1) + ": " + text, isError);
            }
        }
        Step operator()(outcome::Say& m) {
            if (std::optional<Step> asked = IdentityFailure(c, tab, request, m.text, m.kind))
                return std::move(*asked);
            if (m.isError && tab.PageState.Current() == nullptr && !request.saveAs) tab.failure = m.text;
            tell(m.text, m.isError);
            return {};
        }
        Step operator()(outcome::Show& s) {
            Page pg = MakePage(std::move(s.location), std::move(s.document), s.kind, s.localText);
            if (request.restoreTop) pg.RestoreTop = *request.restoreTop;
            pg.Identity = request.identity;
            pg.SecretAnswer = request.secretAnswer;
            if (tab.preview && tab.preview->request == request.id) {
                // The page takes its first screen's place: the screen
                // writes only what changed.
                pg.Serial = tab.preview->page.Serial;
                if (pg.RestoreTop == 0) pg.ScrollPosition = tab.preview->page.ScrollPosition;
                tab.preview.reset();
            }
            c.showPage(tab, std::move(pg), request.reload);
            // Only a page new to the history is a visit: back, forward and
            // reload show pages that were recorded when they were new.
            if (!request.reload && !request.secretAnswer)
                c.recordVisit(tab.PageState.Current()->Location.Full);
            FeedEntryShown(tab.PageState.Current()->Location.Full);
            if (!s.note.empty()) {
                tell(s.note, false);
            } else if (!shown() && !c.promptOpen) {
                c.report("Tab " + std::to_string(c.indexOf(tab.id) + 1) + " is ready", false);
            }
            if (!request.identityWarning.empty()) tell(request.identityWarning, true);
            return {};
        }
        Step operator()(outcome::Ask& a) {
            Step s = c.search("", std::move(a.address), std::move(a.question), a.secret);
            s.request.tab = tab.id;
            return s;
        }
        Step operator()(outcome::Redirect& r) {
            if (request.redirects >= kMaxRedirects) {
                c.report("Stopped after " + std::to_string(kMaxRedirects) + " redirects", true);
                return {};
            }
            Step s;
            s.kind = Step::Kind::Key;
            s.request.tab = tab.id;
            s.question = "Follow redirect (y/n): " + r.target + "?";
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
            // A tab opened for what turned out to be a file leaves nothing.
            if (!shown() && tab.PageState.Current() == nullptr && c.tabs().size() > 1) {
                const std::size_t at = c.indexOf(tab.id);
                c.tabs_.erase(c.tabs_.begin() + static_cast<long>(at));
                if (at < c.shown_) c.shown_--;
                c.SetHeaderUrl();
                c.Draw();
            }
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
                              if (closedUnanswered(line)) {
                                  c.DrawMessage();
                                  return Step{};
                              }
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
