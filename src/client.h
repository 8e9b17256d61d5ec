// The browser's one record of state and the operations on it: drawing,
// keys, commands, queries, saving, and applying what a visit ends in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "actions.h"
#include "bookmarks.h"
#include "cmdparse/parser.h"
#include "cui/frame.h"
#include "cui/terminal.h"
#include "defaults.h"
#include "footbar.h"
#include "gemini/gemini.h"
#include "handlers.h"
#include "headbar.h"
#include "identity/identity.h"
#include "outcome.h"
#include "pages.h"
#include "saver.h"
#include "session.h"
#include "settings.h"
#include "tab.h"
#include "url.h"
#include "util/load.h"
#include "util/ownedmutex.h"
#include "util/result.h"

extern const std::string version;
extern const std::string build;
extern const std::string helplocation;

// Gemini redirects followed one after another before the chain is stopped.
inline constexpr int kMaxRedirects = 5;

struct client;
struct LoadJob;

// The progress figure of a load: "Loading... 1.4 MiB", "Loading... 1.4 MiB
// of 5.0 MiB" when the length is known, KiB below one MiB.
std::string ProgressText(std::string_view label, util::LoadControl::Progress p);

struct client {
    int Height = 0;
    int Width = 0;
    // This browser's settings, from the defaults and the configuration file.
    OptionMap Options;
    std::string Message;
    bool MessageIsErr = false;
    Bookmarks BookMarks;
    Headbar TopBar;
    Footbar FootBar;
    gemini::TofuDigest Certs;
    // The certificate offered to Gemini servers that ask (the settings
    // tlscertificate and tlskey), or null.
    std::shared_ptr<const gemini::ClientCertificate> ClientCert;
    // The identities and where each is used.
    identity::Store Identities;

    // The client lock: held for one unit of work (a key's action, a
    // redraw, an applied outcome), never while waiting for the user, a
    // program or the network. Every method below that does not say
    // otherwise expects it held. It knows its holder, for the way out.
    util::OwnedMutex mu;

    explicit client(std::string name, OptionMap settings = defaultOptions());

    // The tabs in order, and the one on screen. The tab on screen always
    // exists.
    Tab& tab() { return tabs_[shown_]; }
    const Tab& tab() const { return tabs_[shown_]; }
    // The tab with this id, or null when it was closed.
    Tab* findTab(int id);
    // The history of the tab on screen, and its current page (null while
    // the history is empty).
    Pages& history() { return tab().PageState; }
    const Pages& history() const { return tab().PageState; }
    Page* page() { return history().Current(); }
    const Page* page() const { return history().Current(); }
    // What the screen shows of the tab: the first screen of a page still
    // arriving, else the current page.
    Page* shownPage();
    const Page* shownPage() const;

    // Tabs. At most kMaxTabs are open; the last kKeptClosed closed ones are
    // kept to be reopened.
    static constexpr std::size_t kMaxTabs = 100;
    static constexpr std::size_t kKeptClosed = 10;
    const std::vector<Tab>& tabs() const { return tabs_; }
    std::size_t shownIndex() const { return shown_; }
    const std::deque<KeptTab>& closedTabs() const { return closed_; }
    // Shows tab `index` (from 0). The step left is the tab's waiting
    // question, or the load of its page when only its address is kept.
    Step showTab(std::size_t index);
    // A new empty tab right of the tab on screen (not shown); null, with
    // the limit said, when kMaxTabs are open.
    Tab* newTab();
    // "open": the address in a new tab loaded in the background; an
    // address handed to another program is handed from the tab on screen.
    Step openInTab(Step s);
    // The load of the current page when only its address is kept (a page
    // of a restored session), in its place.
    Step loadKeptPage();
    // "tab new": a new tab shown at once, loading `address` (the home
    // address when empty).
    Step newTabShown(std::string address);
    Step closeTab(std::size_t index);
    Step reopenTab();
    void moveTab(std::size_t to);
    // The session: started once, before the first page. Restores the tabs
    // (unless the setting `session` is "off", another instance keeps the
    // session, or its file cannot be read: `note` says which, for the
    // message line once the first page is there) and opens `address` in a
    // tab of its own, last; without one the tab on screen is loaded. The
    // step left is the first load.
    Step StartSession(std::optional<std::string> address, std::string& note);
    // The tabs as the session file keeps them.
    Session sessionSnapshot() const;
    // The text of about:tabs: a link per tab with its title, its address
    // and what it is doing.
    doc::Document tabsDocument() const;
    // A page's title: its first level-1 heading for gemtext, else its address.
    static std::string pageTitle(const Page& p);

    // The terminal everything is drawn on and read from.
    cui::Terminal& term() const { return *term_; }
    void UseTerminal(cui::Terminal& t) { term_ = &t; }
    // The settings, bookmarks and pins, as the configuration file holds them.
    ConfigRecords records() { return ConfigRecords{Options, BookMarks, Certs, &Typed}; }
    // The settings the program decides by, as Options has them; read again
    // by SettingsChanged after Options is changed directly.
    TypedSettings Typed;
    void SettingsChanged() { Typed = ReadTypedSettings(Options); }
    // A setting's value, empty when there is none.
    const std::string& setting(const std::string& key) const {
        static const std::string none;
        auto it = Options.find(key);
        return it == Options.end() ? none : it->second;
    }

    // Screen.
    // Draws what changed since the last frame.
    void Draw();
    // The whole screen as rows; with keepMessageRow the message row is
    // skipped (a prompt is being typed there). Compose is the same as one
    // write.
    cui::Frame ComposeFrame(bool keepMessageRow = false);
    std::string Compose(bool keepMessageRow = false);
    // What the terminal shows is no longer known (it was lent to another
    // program or switched screens): the next Draw writes the whole frame.
    void ForgetFrame();
    void SetMessage(std::string_view message, bool isError);
    void ClearMessage();
    void DrawMessage();
    std::string RenderMessage() const;
    void ClearMessageLine();
    void SetPercentRead();
    void SetHeaderUrl();
    // Whether pages are laid out styled, and the width they are laid out
    // for: the terminal's width less one; in the styled layout at most
    // `maxwidth` cells, and no wider than the room beside an open panel.
    bool styledLayout() const;
    int layoutWidth() const;
    // The rows the page has on screen.
    int pageRows() const { return PageRows(Height); }
    // Measures the terminal (takes the lock itself).
    void GetSizeOnce();
    // The size poller (takes the lock itself).
    [[noreturn]] void GetSize();

    // Scrolling and find.
    void Scroll(int amount);
    void ScrollForSearch(int amount);
    util::Status find(std::string_view text);
    util::Status NextSearchItem(int direction);

    // Entry points: each takes the lock for its units of work and waits
    // without it.
    void TakeControlInput();
    void handleKey(char32_t key);
    util::Status routeCommandInput(const cmdparse::Command& com);
    util::Status ReloadPage();
    void Visit(std::string address);
    void VisitInBackground(std::string address);
    void saveFileFromData(std::string_view d, const std::string& name);
    // Marks the calling thread as the key loop's.
    void BecomeKeyLoop() { keyLoop_ = std::this_thread::get_id(); }
    // Abandons every load in flight of the tab on screen, or of every tab
    // (each one's waiter then says "Loading cancelled"); false when there
    // is none.
    bool CancelLoads(bool everyTab = false);
    // Carries out a step and whatever follows from it.
    void drive(Step step);

    // Keys and commands, under the lock: what each does now, and the step
    // that is left. A key runs the action the key map binds it to.
    Step keyStep(cui::KeyEvent key);
    const KeyMap& keyMap() const { return keys_; }
    void UseKeyMap(KeyMap keys) { keys_ = std::move(keys); }
    // The command line and the find prompt, opened.
    Step commandLine();
    Step findPrompt();
    Step commandStep(const cmdparse::Command& com);
    Step goToURL(const std::string& u);
    Step goToLink(const std::string& l);
    Step simpleCommand(const std::string& action);
    Step doCommand(const std::string& action, const std::vector<std::string>& values);
    Step doCommandAs(const std::string& action, std::vector<std::string> values);
    Step doLinkCommand(const std::string& action, const std::string& target);
    Step doLinkCommandAs(const std::string& action, const std::string& target,
                         const std::vector<std::string>& values);
    void displayConfigValue(const std::string& setting);
    util::Result<Step> reloadStep();
    bool addBookmark(const std::vector<std::string>& values);
    void setOption(const std::vector<std::string>& values);
    Step saveAddress(const std::string& address);

    // Queries and saving.
    Step search(std::string query, std::string url, std::string question, bool secret = false);
    Step saveFile(const Url& u, const std::string& name);

    // Applies what a load ended in to the tab that asked for it: nothing
    // when that tab is gone or a newer request for a page replaced this one
    // (a request that never started, id 0, goes to the tab on screen). A
    // reload puts a shown page in place of the current one; a secret answer
    // keeps its address out of the history file.
    Step apply(Outcome o, const LoadRequest& request);
    // Following link n of the current page (from 1).
    Step followLink(std::size_t n);
    // Going to an address a remote page led to (a link, a menu item, a
    // redirect): never to a local file, and an address of a scheme this
    // program does not handle ("mailto:x@y") is refused without a look-up.
    Step remoteStep(std::string address);

    // Sets the message and redraws the message line.
    void report(std::string_view text, bool isError);
    // Shows a saved configuration's note, if any.
    void reportSaveNote(const std::string& note);
    // Saves after a command changed something: once the file is written,
    // `written` says so (the command's message); `failure` says it was not,
    // or "Not saved: cannot lock PATH: REASON" when its lock could not be
    // had. The change stays in memory either way.
    void saveAfterCommand(std::string failure, std::function<void(client&)> written);

    // Without the lock: waits until every step carried out on a thread of
    // its own has ended; false when `patience` ran out first.
    bool SettleLoads(std::chrono::milliseconds patience = std::chrono::seconds(15));
    // Without the lock: waits until every save of the configuration asked
    // for so far has been tried; false when `patience` ran out first.
    bool SettleSaves(std::chrono::milliseconds patience = std::chrono::seconds(15));
    // The way out, on the thread that ends the program, without the lock:
    // the loads are abandoned and one more save is tried until `deadline`.
    // What is still unsaved, if anything.
    std::optional<Unsaved> SaveBeforeExit(std::chrono::steady_clock::time_point deadline);

    // The address the last `up` asked for while the page on screen is the
    // one it was asked from (none once any page is shown): the next `up`
    // goes on from there.
    std::optional<std::string> failedUp() const;
    void upAsked(std::string target);

    // An external program owns the terminal: nothing is drawn meanwhile.
    std::atomic<bool> terminalLent{false};
    // A line is being typed on the message row.
    bool promptOpen = false;

private:
    // Parses, fetches on a thread of its own, and applies.
    Step load(Step s);
    Step askLine(Step s);
    Step askKey(Step s);
    Step lendTerminal(Step s);
    // Runs `h` on a thread of its own (a tab not on screen waits for one of
    // the background loads' places first).
    std::shared_ptr<LoadJob> startLoad(int tabId, Handler h, SaveHandler saver, const Url& u,
                                       LoadContext ctx, std::optional<std::string> saveAs,
                                       std::uint64_t request = 0);
    // On the key loop's thread, while the load runs: keys typed meanwhile
    // are kept for afterwards, except those that quit, cancel or act on the
    // tabs. When the tab keys leave the tab, the step they left is
    // returned and the load goes on without the key loop.
    std::optional<Step> keepKeys(const std::shared_ptr<LoadJob>& job, int tabId);
    // Waits for the load to end and takes what it came to.
    Outcome finishLoad(const std::shared_ptr<LoadJob>& job, int tabId);
    LoadContext loadContext(int tabId);
    // A question of a tab not on screen, or asked on a thread other than
    // the key loop's, waits in its tab: true when it was put there.
    bool parkQuestion(Step& s);
    void setShown(std::size_t index);
    // Index of the tab with this id, or the number of tabs.
    std::size_t indexOf(int id) const;
    void showPage(Tab& tab, Page pg, bool reload);
    // The first screen of request `request`'s page in tab `tabId`, made of
    // `bytes` bytes of the document; drawn when the tab is on screen and
    // the load is still its newest.
    void showPreview(int tabId, std::uint64_t request, const std::shared_ptr<LoadJob>& job, Page pg,
                     std::uint64_t bytes);
    // Takes a tab's first screen away (its load came to something else),
    // drawing what it covered when the tab is on screen.
    void dropPreview(Tab& tab);
    // Appends a newly shown page's address to the history file. A failure
    // never stops the visit: it is said once a run, as a plain note, and
    // only when the message line has nothing else to say.
    void recordVisit(const std::string& address);
    // Carries out a step on a thread of its own.
    void driveInBackground(Step step);
    void saveConfigurationInBackground();
    Step promptLine(std::string question, std::string prompt, bool secret,
                    std::function<Step(client&, util::Result<std::string>)> then);
    bool colour() const;
    // Writes a document into the save directory and reports where.
    void storeDocument(std::string_view d, const std::string& name);

    cui::Terminal* term_;
    // The frame last drawn, the page it showed and that page's top row.
    cui::Drawn drawn_;
    std::uint64_t drawnPage_ = 0;
    int drawnTop_ = 0;
    KeyMap keys_ = DefaultKeyMap();
    // The thread of the key loop, and the keys it read while a load ran.
    std::thread::id keyLoop_;
    std::deque<cui::KeyEvent> pendingKeys_;
    std::vector<Tab> tabs_;
    std::size_t shown_ = 0;
    std::deque<KeptTab> closed_;
    // The steps carried out on threads of their own, still running.
    struct Running {
        std::mutex m;
        std::condition_variable cv;
        int count = 0;
    };
    std::shared_ptr<Running> running_ = std::make_shared<Running>();
    // The session's lock and writer; null when it is not kept.
    std::unique_ptr<SessionLock> sessionLock_;
    std::unique_ptr<SessionWriter> sessionWriter_;
    // Tells the writer the tabs changed, when the session is kept: it takes
    // their snapshot when its write is due.
    void sessionChanged();
    // Runs `work` on a thread of its own, counted in running_.
    void detach(std::function<void()> work);
    // Where loads of tabs not on screen wait their turn; shared with the
    // load threads, which may outlive the client.
    std::shared_ptr<struct LoadGate> gate_;

    int nextTab_ = 1;
    std::uint64_t nextRequest_ = 1;
    // The history file's failure was said this run, and the command file's.
    bool historyFailureSaid_ = false;
    bool commandsFailureSaid_ = false;
    // The last `up`: the page it was asked from, and the address asked for.
    std::optional<std::pair<std::string, std::string>> upAsked_;
    // What find was asked for this run, oldest first.
    static constexpr std::size_t kFindKept = 50;
    std::deque<std::string> findRecall_;
    // The configuration file's saves; after everything it guards.
    std::unique_ptr<Saver> saver_;
};

// The one client, published as soon as it is built.
extern client* quillmarsh;

std::unique_ptr<client> MakeClient(std::string name, OptionMap settings = defaultOptions());
// Builds the client with `settings` (before the configuration file's),
// publishes it and its settings, loads the configuration and the client
// certificate. The failure, if any, is for the program's entry to act on.
[[nodiscard]] std::optional<LoadFailure> initClient(OptionMap settings = defaultOptions());

// The tab (from 0) a link of about:tabs shows, or nothing for any other
// address.
std::optional<std::size_t> TabOfAddress(std::string_view address);

// Nothing but white space.
bool isBlank(std::string_view s);
// A prompt closed with Esc, Ctrl-G or Ctrl-D on an empty line: for the
// command line, find and a query, as if nothing had been typed.
inline bool closedUnanswered(const util::Result<std::string>& line) {
    return !line && line.error().kind == util::ErrorKind::Cancelled;
}

// A path in `fpath` for `fname` that does not name an existing file:
// fname, fname.1, fname.2, ...
util::Result<std::string> findAvailableFileName(const std::string& fpath,
                                                const std::string& fname);
