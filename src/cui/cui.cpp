#include "cui/cui.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "util/process.h"
#include "util/text.h"

namespace cui {

namespace {

// Serialises every write to the terminal and every change of its mode.
// It is held only while bytes go out or a mode command runs, never while
// waiting for the user, so taking it never waits for the network.
std::recursive_timed_mutex outMu;
std::atomic<int> outFd{1};
std::atomic<bool> exiting{false};
std::atomic<bool> lineMode{false};
bool suspended = false;  // guarded by outMu
bool lineModeBeforeSuspend = false;
std::string savedState;  // `stty -g` before the first change, guarded by outMu
bool stateSaved = false;

constexpr int kModeFailureStatus = 6;
constexpr auto kExitPatience = std::chrono::seconds(5);

void writeRaw(std::string_view bytes) {
    const int fd = outFd.load();
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool stty(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{"stty"};
    argv.insert(argv.end(), args);
    auto r = util::RunInherit(argv, util::Stdin::Inherit, util::Stderr::Discard);
    return r.ok() && r->success();
}

void saveStateOnce() {
    if (stateSaved) return;
    stateSaved = true;
    auto r = util::RunCapture({"stty", "-g"}, util::Stdin::Inherit, util::Stderr::Discard);
    if (r.ok() && r->exit.success()) savedState = std::string(util::TrimSpace(r->out));
}

[[noreturn]] void modeFailure() {
    Exit(kModeFailureStatus, "Fatal error: Unable to set the terminal mode (stty failed)");
}

// ---- Standard input has one owner: a reader thread that hands each key or
// line to exactly one waiter. The newest key waiter is served first, so a
// question asked on a visit thread gets the next key rather than the key
// loop, which keeps waiting for the one after.

struct Waiter {
    enum Kind { Key, Line };
    explicit Waiter(Kind k) : kind(k) {}
    Kind kind;
    bool done = false;
    bool failed = false;
    char32_t key = '@';
    std::string line;
};

// The reader thread outlives everything, so its lock and condition are
// never destroyed: a condition variable destroyed at exit while the thread
// still waits on it would block the exit.
std::mutex& inMu = *new std::mutex;
std::condition_variable& inCv = *new std::condition_variable;
std::vector<Waiter*>& waiters = *new std::vector<Waiter*>;  // newest last
// Keys read while nobody was waiting any more (a wait given up because its
// load ended): the next waiter gets them first, so no key is lost.
std::vector<char32_t>& unclaimed = *new std::vector<char32_t>;
std::atomic<bool> inputEnded{false};
bool inputHeld = false;  // guarded by inMu
int wakePipe[2] = {-1, -1};
std::once_flag readerOnce;

void wakeReader() {
    if (wakePipe[1] >= 0) {
        char b = 1;
        (void)!::write(wakePipe[1], &b, 1);
    }
}

void drainWake() {
    char buf[64];
    while (::read(wakePipe[0], buf, sizeof buf) > 0) {
    }
}

Waiter* topWaiter(Waiter::Kind kind) {
    for (auto it = waiters.rbegin(); it != waiters.rend(); ++it)
        if ((*it)->kind == kind) return *it;
    return nullptr;
}

void finish(Waiter* w) {
    w->done = true;
    waiters.erase(std::find(waiters.begin(), waiters.end(), w));
    inCv.notify_all();
}

// Fails every waiter once input has ended.
void failAll() {
    std::scoped_lock lock(inMu);
    inputEnded = true;
    while (!waiters.empty()) {
        Waiter* w = waiters.back();
        w->failed = true;
        finish(w);
    }
}

enum class Wait { Data, Woken, Ended };

Wait waitReadable(bool watchWake) {
    pollfd fds[2] = {{0, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    while (true) {
        int rc = ::poll(fds, watchWake ? 2 : 1, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Wait::Ended;
        }
        if (watchWake && (fds[1].revents & POLLIN)) {
            drainWake();
            return Wait::Woken;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) return Wait::Data;
    }
}

// Reads once into `buf`; false when input has ended.
bool readSome(std::string& buf) {
    char chunk[4096];
    std::size_t room = sizeof chunk - std::min(buf.size(), sizeof chunk - 1);
    while (true) {
        ssize_t n = ::read(0, chunk, room);
        if (n > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        return false;
    }
}

void readKey() {
    std::string buf;  // a fresh buffer for every key
    while (true) {
        Wait w = waitReadable(true);
        if (w == Wait::Ended) return failAll();
        if (w == Wait::Woken) {
            std::scoped_lock lock(inMu);
            if (inputHeld || waiters.empty() || waiters.back()->kind == Waiter::Line) return;
            continue;
        }
        if (!readSome(buf)) return failAll();
        if (!util::HasCompleteChar(buf)) continue;
        std::size_t pos = 0;
        char32_t c = util::DecodeUtf8(buf, pos);
        // Whatever else arrived with the key is dropped: an arrow key is
        // seen as its escape character alone.
        std::scoped_lock lock(inMu);
        if (Waiter* k = topWaiter(Waiter::Key)) {
            k->key = c;
            finish(k);
        } else {
            unclaimed.push_back(c);
        }
        return;
    }
}

void readLine() {
    std::string buf;
    while (true) {
        Wait w = waitReadable(false);
        if (w == Wait::Ended || !readSome(buf)) return failAll();
        std::size_t nl = buf.find('\n');
        if (nl == std::string::npos) continue;
        std::scoped_lock lock(inMu);
        if (Waiter* l = topWaiter(Waiter::Line)) {
            l->line = buf.substr(0, nl);
            finish(l);
        }
        return;
    }
}

void readerLoop() {
    while (true) {
        Waiter::Kind kind;
        {
            std::unique_lock lock(inMu);
            inCv.wait(lock, [] { return !waiters.empty() && !inputHeld; });
            kind = waiters.back()->kind;
        }
        if (kind == Waiter::Line)
            readLine();
        else
            readKey();
    }
}

void startReader() {
    std::call_once(readerOnce, [] {
        if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
        std::thread(readerLoop).detach();
    });
}

// Registers a waiter and blocks until the reader has served it, or until
// `stop` is set (then false, and the waiter is withdrawn).
bool await(Waiter& w, const std::atomic<bool>* stop = nullptr) {
    startReader();
    std::unique_lock lock(inMu);
    if (w.kind == Waiter::Key && !unclaimed.empty()) {
        w.key = unclaimed.front();
        unclaimed.erase(unclaimed.begin());
        w.done = true;
        return true;
    }
    if (inputEnded) {
        w.failed = true;
        return true;
    }
    waiters.push_back(&w);
    inCv.notify_all();
    wakeReader();
    inCv.wait(lock, [&] { return w.done || (stop != nullptr && stop->load()); });
    if (w.done) return true;
    waiters.erase(std::find(waiters.begin(), waiters.end(), &w));
    wakeReader();  // the reader stops waiting for a key nobody wants now
    return false;
}

}  // namespace

const std::map<std::string, std::string>& Shapes() {
    static const std::map<std::string, std::string> shapes{
        {"walll", "╎"},    {"wallr", " "},    {"ceiling", " "},  {"floor", " "},
        {"tl", "╎"},       {"tr", " "},       {"bl", "╎"},       {"br", " "},
        {"awalll", "▌"},   {"awallr", "▐"},   {"aceiling", "▀"}, {"afloor", "▄"},
        {"atl", "▞"},      {"atr", "▜"},      {"abl", "▚"},      {"abr", "▟"},
    };
    return shapes;
}

void Write(std::string_view bytes) {
    std::scoped_lock lock(outMu);
    writeRaw(bytes);
}

void SetOutputFd(int fd) { outFd = fd; }

void SetCharMode() {
    std::scoped_lock lock(outMu);
    saveStateOnce();
    if (!stty({"cbreak", "-echo"}) && !exiting) modeFailure();
    lineMode = false;
    writeRaw("\033[?25l");
}

void SetLineMode() {
    std::scoped_lock lock(outMu);
    if (!stty({"-cbreak", "echo"}) && !exiting) modeFailure();
    lineMode = true;
}

void Tput(std::string_view capability) {
    std::scoped_lock lock(outMu);
    (void)util::RunInherit({"tput", std::string(capability)}, util::Stdin::Inherit,
                           util::Stderr::Discard);
}

void InitTerm() {
    std::scoped_lock lock(outMu);
    SetCharMode();
    // Rows are never to wrap. Some terminal descriptions (tmux's and
    // screen's) have no rmam, so tput prints nothing for it: the sequence
    // is written as well.
    Tput("rmam");
    writeRaw("\033[?7l");
    Tput("smcup");
}

void CleanupTerm() {
    std::scoped_lock lock(outMu);
    moveCursorToward("down", 500);
    moveCursorToward("right", 500);
    SetLineMode();
    // Put back exactly the settings the shell had, beyond the two modes.
    if (!savedState.empty()) (void)stty({savedState});
    writeRaw("\n");
    writeRaw("\033[?25h");
    Tput("smam");
    writeRaw("\033[?7h");
    Tput("rmcup");
}

void Exit(int code, std::string_view message) {
    if (exiting.exchange(true)) {
        // Another thread is already on its way out; it ends the process.
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    // Restoring talks to the terminal, which may be gone or stopped: it
    // never keeps the process from ending.
    std::thread([code] {
        std::this_thread::sleep_for(kExitPatience);
        std::_Exit(code);
    }).detach();
    // Held until the process ends, so no other thread writes afterwards. A
    // writer stuck on a stopped terminal does not keep us from leaving.
    bool locked = outMu.try_lock_for(std::chrono::seconds(2));
    CleanupTerm();
    if (!message.empty()) {
        writeRaw(message);
        writeRaw("\n");
    }
    writeRaw("\033[23;0t");
    (void)locked;
    std::_Exit(code);
}

char32_t Getch() {
    Waiter w(Waiter::Key);
    await(w);
    return w.failed ? U'@' : w.key;
}

std::optional<char32_t> GetchUnless(const std::atomic<bool>& stop) {
    Waiter w(Waiter::Key);
    if (!await(w, &stop)) return std::nullopt;
    return w.failed ? U'@' : w.key;
}

void WakeKeyWaiters() {
    std::scoped_lock lock(inMu);
    inCv.notify_all();
}

namespace {

util::Result<std::string> readLineAfterPrompt() {
    Waiter w(Waiter::Line);
    await(w);
    SetCharMode();
    if (w.failed) return util::Err("EOF");
    return std::move(w.line);
}

}  // namespace

util::Result<std::string> GetLine(std::string_view prompt) {
    if (inputEnded) return util::Err("EOF");  // no terminal left to switch
    SetLineMode();
    Write(prompt);
    return readLineAfterPrompt();
}

util::Result<std::string> GetSecretLine(std::string_view prompt) {
    if (inputEnded) return util::Err("EOF");
    {
        std::scoped_lock lock(outMu);
        if (!stty({"-cbreak", "-echo"}) && !exiting) modeFailure();
        lineMode = true;
    }
    Write(prompt);
    return readLineAfterPrompt();
}

void HoldInput(bool hold) {
    {
        std::scoped_lock lock(inMu);
        inputHeld = hold;
        inCv.notify_all();
    }
    wakeReader();
}

bool InputEnded() { return inputEnded; }

void Clear(std::string_view direction) {
    const char* seq = nullptr;
    if (direction == "up") seq = "\033[1J";
    else if (direction == "down") seq = "\033[0J";
    else if (direction == "left") seq = "\033[1K";
    else if (direction == "right") seq = "\033[0K";
    else if (direction == "line") seq = "\033[2K";
    else if (direction == "screen") seq = "\033[2J";
    if (seq != nullptr) Write(seq);
}

void MoveCursorTo(int row, int col) {
    Write("\033[" + std::to_string(row) + ";" + std::to_string(col) + "H");
}

void moveCursorToward(std::string_view direction, int amount) {
    const char* letter = nullptr;
    if (direction == "up") letter = "A";
    else if (direction == "down") letter = "B";
    else if (direction == "right") letter = "C";
    else if (direction == "left") letter = "D";
    if (letter != nullptr) Write("\033[" + std::to_string(amount) + letter);
}

void Suspend() {
    outMu.lock();  // released by Resume: nothing is written while stopped
    suspended = true;
    lineModeBeforeSuspend = lineMode;
    CleanupTerm();
    ::kill(::getpid(), SIGSTOP);
}

void Resume() {
    std::unique_lock lock(outMu);
    bool wasLineMode = suspended ? lineModeBeforeSuspend : lineMode.load();
    InitTerm();
    if (wasLineMode) SetLineMode();
    if (suspended) {
        suspended = false;
        outMu.unlock();
    }
}

}  // namespace cui
