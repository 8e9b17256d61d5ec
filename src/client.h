// The browser's one record of state and the operations on it: drawing,
// keys, commands, queries, saving, visiting and the scheme handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bookmarks.h"
#include "cmdparse/parser.h"
#include "config/parser.h"
#include "defaults.h"
#include "footbar.h"
#include "gemini/gemini.h"
#include "headbar.h"
#include "pages.h"
#include "url.h"
#include "util/result.h"

extern const std::string version;
extern const std::string build;
extern const std::string helplocation;
// The configuration file as last parsed at start-up.
extern config::Config settings;

// The client lock: serialises every read or change of the client record and
// every redraw. It is recursive, so a visit started from a key (which holds
// it) and one started on a thread of its own (which does not) run the same
// code; and it can be let go entirely for a wait on the user or the network.
class ClientMutex {
public:
    void lock();
    void unlock();
    bool try_lock();
    // Lets the lock go if this thread holds it; the depth to take back.
    int releaseAll();
    void reacquire(int depth);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_;
    int depth_ = 0;
};

// Lets the client lock go for a wait and takes it back afterwards.
class Unlocked {
public:
    explicit Unlocked(ClientMutex& mu) : mu_(mu), depth_(mu.releaseAll()) {}
    ~Unlocked() { mu_.reacquire(depth_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    ClientMutex& mu_;
    int depth_;
};

struct client {
    int Height = 0;
    int Width = 0;
    OptionMap& Options;
    std::string Message;
    bool MessageIsErr = false;
    Pages PageState;
    Bookmarks BookMarks;
    Headbar TopBar;
    Footbar FootBar;
    gemini::TofuDigest Certs;

    ClientMutex mu;

    explicit client(std::string name);

    // Screen.
    void Draw();
    // The whole screen as Draw writes it; with keepMessageRow the message
    // row is skipped (a prompt is being typed there).
    std::string Compose(bool keepMessageRow = false);
    void SetMessage(std::string_view message, bool isError);
    void ClearMessage();
    void DrawMessage();
    std::string RenderMessage() const;
    void ClearMessageLine();
    void SetPercentRead();
    void SetHeaderUrl();
    void GetSizeOnce();
    [[noreturn]] void GetSize();

    // Scrolling and find.
    void Scroll(int amount);
    void ScrollForSearch(int amount);
    util::Status find(std::string_view text);
    util::Status NextSearchItem(int direction);

    // Keys and commands.
    void TakeControlInput();
    void handleKey(char32_t key);
    util::Status routeCommandInput(const cmdparse::Command& com);
    void goToURL(const std::string& u);
    void goToLink(const std::string& l);
    void simpleCommand(const std::string& action);
    void doCommand(const std::string& action, const std::vector<std::string>& values);
    void doCommandAs(const std::string& action, std::vector<std::string> values);
    void doLinkCommand(const std::string& action, const std::string& target);
    void doLinkCommandAs(const std::string& action, const std::string& target,
                         const std::vector<std::string>& values);
    void displayConfigValue(const std::string& setting);
    util::Status ReloadPage();

    // Queries and saving.
    void search(std::string query, std::string url, std::string question, bool secret = false);
    void saveFile(const Url& u, const std::string& name);
    void saveFileFromData(std::string_view d, const std::string& name);

    // Visiting.
    void Visit(std::string address);
    void VisitInBackground(std::string address);
    void handleGopher(Url u);
    void handleGemini(Url u);
    void handleFinger(Url u);
    void handleTelnet(Url u);
    void handleLocal(Url u);
    void handleWeb(Url u);

    // Sets the message and redraws the message line.
    void report(std::string_view text, bool isError);
    // Shows a saved configuration's note, if any.
    void reportSaveNote(const std::string& note);
    // Saves after a command changed something; `failure` says it did not.
    void saveAfterCommand(std::string_view failure);

    // An external program owns the terminal: nothing is drawn meanwhile.
    std::atomic<bool> terminalLent{false};
    // A line is being typed on the message row (guarded by the lock).
    bool promptOpen = false;

private:
    void showPage(Page pg);
    // Reads a line on the message row after `question` and the prompt.
    util::Result<std::string> promptLine(std::string_view question, std::string_view prompt,
                                         bool secret);
    void commandLine();
    void findPrompt();
    bool colour() const;
    bool addBookmark(const std::vector<std::string>& values);
    void saveAddress(const std::string& address);
    // Writes a document into the save directory and reports where.
    void storeDocument(std::string_view d, const std::string& name);
    int screenRows() const { return Height - 3; }
};

// The one client, published as soon as it is built.
extern client* quillmarsh;

std::unique_ptr<client> MakeClient(std::string name);
// Builds the client, publishes it, loads the configuration and the client
// certificate.
void initClient();

// The last "/"-separated piece of an address's resource, trimmed: the name
// a download is saved under.
std::string lastPiece(std::string_view resource);
// Nothing but white space.
bool isBlank(std::string_view s);

// A path in `fpath` for `fname` that does not name an existing file:
// fname, fname.1, fname.2, ...
util::Result<std::string> findAvailableFileName(const std::string& fpath,
                                                const std::string& fname);
