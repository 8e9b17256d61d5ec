#include "cui/cui.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace cui {

namespace {

// Serialises every write to the terminal and every change of its mode.
// It is held only while bytes go out or a mode changes, never while
// waiting for the user, so taking it never waits for the network.
std::recursive_timed_mutex outMu;
std::atomic<int> outFd{1};
std::atomic<bool> exiting{false};
bool suspended = false;  // guarded by outMu
// The modes the shell had, taken before the first change; guarded by outMu.
std::optional<termios> savedModes;
// Where the output leaves the cursor, for the line being typed; guarded by
// outMu.
CursorColumn cursor;

constexpr int kModeFailureStatus = 6;
// How long an ESC waits for the rest of a sequence before it counts as the
// Esc key on its own. Terminals send a sequence in one piece; a slow link
// may split it, but not by this much.
constexpr int kEscapeWaitMs = 50;
constexpr auto kExitPatience = std::chrono::seconds(5);
// Set once at start-up; read by whichever thread exits.
std::mutex exitHooksMu;
ExitHooks exitHooks;
// The width of a terminal whose size cannot be read.
constexpr int kAssumedColumns = 80;

void writeRaw(std::string_view bytes) {
    cursor.Written(bytes);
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

void saveModesOnce() {
    if (savedModes) return;
    termios t{};
    if (::tcgetattr(0, &t) == 0) savedModes = t;
}

// Switches canonical input and echo on standard input, keeping every other
// setting; false when it is not a terminal. Output already written is sent
// first and input already typed is kept.
bool setModes(bool canonical, bool echo) {
    termios t{};
    if (::tcgetattr(0, &t) != 0) return false;
    if (canonical) {
        t.c_lflag |= ICANON;
    } else {
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    if (echo)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    return ::tcsetattr(0, TCSADRAIN, &t) == 0;
}

void restoreSavedModes() {
    if (savedModes) (void)::tcsetattr(0, TCSADRAIN, &*savedModes);
}

// Whether the terminal was ever put into browsing mode: until then nothing
// has been written to it, and nothing needs restoring.
std::atomic<bool> entered{false};

[[noreturn]] void modeFailure() {
    constexpr std::string_view message = "Fatal error: Unable to set the terminal mode\n";
    if (!entered) {
        // Standard output may be a pipe or a file: it gets nothing, not
        // even the sequences that would restore a screen never changed.
        (void)!::write(2, message.data(), message.size());
        std::_Exit(kModeFailureStatus);
    }
    Exit(kModeFailureStatus, message.substr(0, message.size() - 1));
}

// ---- Standard input has one owner: a reader thread that decodes every
// byte into keys and queues them. Waiters take keys from the queue, the
// newest waiter first, so a question asked on a visit thread gets the next
// key rather than the key loop, which keeps waiting for the one after. A
// line being read stays the newest waiter for the whole line.

struct Claim;

// The reader thread outlives everything, so its lock and condition are
// never destroyed: a condition variable destroyed at exit while the thread
// still waits on it would block the exit.
std::mutex& inMu = *new std::mutex;
std::condition_variable& inCv = *new std::condition_variable;
std::vector<const Claim*>& waiters = *new std::vector<const Claim*>;  // newest last
std::deque<KeyEvent>& queued = *new std::deque<KeyEvent>;
std::atomic<bool> inputEnded{false};
bool inputHeld = false;     // guarded by inMu
bool readerParked = false;  // guarded by inMu
std::atomic<bool> readerStarted{false};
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

void deliver(std::vector<KeyEvent>& keys) {
    if (keys.empty()) return;
    std::scoped_lock lock(inMu);
    queued.insert(queued.end(), keys.begin(), keys.end());
    keys.clear();
    inCv.notify_all();
}

void endInput() {
    std::scoped_lock lock(inMu);
    inputEnded = true;
    inCv.notify_all();
}

void parkWhileHeld() {
    std::unique_lock lock(inMu);
    if (!inputHeld) return;
    readerParked = true;
    inCv.notify_all();
    inCv.wait(lock, [] { return !inputHeld; });
    readerParked = false;
}

void readerLoop() {
    KeyDecoder decoder;
    std::vector<KeyEvent> keys;
    while (true) {
        parkWhileHeld();
        pollfd fds[2] = {{0, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        const int rc = ::poll(fds, 2, decoder.EscapePending() ? kEscapeWaitMs : -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {  // nothing came after an ESC
            decoder.Flush(keys);
            deliver(keys);
            continue;
        }
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            drainWake();
            continue;
        }
        ssize_t n = -1;
        char buf[4096];
        if (rc > 0) n = ::read(0, buf, sizeof buf);
        if (n > 0) {
            decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)), keys);
            deliver(keys);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        decoder.Flush(keys);
        deliver(keys);
        return endInput();
    }
}

void startReader() {
    std::call_once(readerOnce, [] {
        if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
        readerStarted = true;
        std::thread(readerLoop).detach();
    });
}

// A caller waiting for keys, the newest of them served first.
struct Claim {
    Claim() {
        startReader();
        std::scoped_lock lock(inMu);
        waiters.push_back(this);
    }
    ~Claim() {
        std::scoped_lock lock(inMu);
        waiters.erase(std::find(waiters.begin(), waiters.end(), this));
        inCv.notify_all();
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // The next key once this is the newest waiter; Key::Ended once input
    // has ended and every key is taken; nothing once `stop` is set.
    std::optional<KeyEvent> take(const std::atomic<bool>* stop) const {
        std::unique_lock lock(inMu);
        auto mine = [&] { return waiters.back() == this && !queued.empty(); };
        inCv.wait(lock, [&] {
            return mine() || (inputEnded && queued.empty()) || (stop != nullptr && stop->load());
        });
        if (mine()) {
            KeyEvent k = queued.front();
            queued.pop_front();
            inCv.notify_all();
            return k;
        }
        if (inputEnded && queued.empty()) return KeyEvent::Named(Key::Ended);
        return std::nullopt;
    }

    // The next key if one is there for this waiter now; nothing otherwise.
    std::optional<KeyEvent> poll() const {
        std::scoped_lock lock(inMu);
        if (waiters.back() != this || queued.empty()) return std::nullopt;
        KeyEvent k = queued.front();
        queued.pop_front();
        return k;
    }
};

// Resizes reported and not yet waited for.
std::mutex& resizeMu = *new std::mutex;
std::condition_variable& resizeCv = *new std::condition_variable;
bool resizePending = false;  // guarded by resizeMu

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
    saveModesOnce();
    if (!setModes(false, false) && !exiting) modeFailure();
    entered = true;
    writeRaw("\033[?25l");
}

void SetLineMode() {
    std::scoped_lock lock(outMu);
    if (!setModes(true, true) && !exiting) modeFailure();
}

void InitTerm() {
    std::scoped_lock lock(outMu);
    SetCharMode();
    // Rows are never to wrap; then the alternate screen.
    writeRaw("\033[?7l\033[?1049h");
}

void CleanupTerm() {
    std::scoped_lock lock(outMu);
    moveCursorToward("down", 500);
    moveCursorToward("right", 500);
    SetLineMode();
    // Put back exactly the settings the shell had, beyond the two modes.
    restoreSavedModes();
    writeRaw("\n\033[?25h\033[?7h\033[?1049l");
}

void ResetTerm() {
    std::scoped_lock lock(outMu);
    writeRaw("\033c");
    restoreSavedModes();
}

void SetExitHooks(ExitHooks hooks) {
    std::scoped_lock lock(exitHooksMu);
    exitHooks = std::move(hooks);
}

void Exit(int code, std::string_view message) {
    ExitHooks hooks;
    {
        std::scoped_lock lock(exitHooksMu);
        hooks = exitHooks;
    }
    if (hooks.leave) hooks.leave();
    if (exiting.exchange(true)) {
        // Another thread is already on its way out; it ends the process.
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::string late;
    if (hooks.finish) hooks.finish(code, late);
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
    if (!late.empty()) {
        late += '\n';
        (void)!::write(2, late.data(), late.size());
    }
    std::_Exit(code);
}

KeyEvent Getch() {
    Claim claim;
    return *claim.take(nullptr);
}

std::optional<KeyEvent> GetchUnless(const std::atomic<bool>& stop) {
    Claim claim;
    return claim.take(&stop);
}

void WakeKeyWaiters() {
    std::scoped_lock lock(inMu);
    inCv.notify_all();
}

void Unread(const std::vector<KeyEvent>& keys) {
    std::scoped_lock lock(inMu);
    queued.insert(queued.begin(), keys.begin(), keys.end());
    inCv.notify_all();
}

namespace {

util::Result<std::string> closed() { return util::Err("Closed", util::ErrorKind::Cancelled); }

util::Result<std::string> readLine(std::string_view prompt, bool secret,
                                   const std::vector<std::string>* recall) {
    // Claimed before the prompt is written: keys typed from now on, and
    // those typed ahead and not taken yet, are the line's.
    Claim claim;
    int start = 0;
    {
        std::scoped_lock lock(outMu);
        writeRaw(prompt);
        start = cursor.Column();
    }
    LineEditor editor;
    editor.Recall(recall);
    int cols = kAssumedColumns;
    while (true) {
        KeyEvent key = *claim.take(nullptr);
        if (key.key == Key::Ended) return util::Err("EOF");
        // Every key that is already there (a paste, a burst typed ahead) is
        // edited in before the row is drawn once for all of them; the keys
        // after the end of the line stay for whoever reads next.
        LineEditor::State state = editor.Feed(key);
        while (state == LineEditor::State::Editing) {
            std::optional<KeyEvent> more = claim.poll();
            if (!more) break;
            if (more->key == Key::Ended) return util::Err("EOF");
            state = editor.Feed(*more);
        }
        switch (state) {
            case LineEditor::State::Entered: return editor.Text();
            case LineEditor::State::Closed: return closed();
            case LineEditor::State::Editing: break;
        }
        if (secret) continue;
        // The row is measured at every update: the terminal may have been
        // resized meanwhile (a size that cannot be read leaves the last one).
        // Its last column stays free for the cursor.
        util::Result<Size> size = MeasureTerm();
        if (size && size->cols > 0) cols = size->cols;
        const auto room = static_cast<std::size_t>(std::max(cols - 1 - start, 0));
        std::scoped_lock lock(outMu);
        writeRaw(editor.Show(static_cast<std::size_t>(start), room));
    }
}

}  // namespace

util::Result<std::string> GetLine(std::string_view prompt, const std::vector<std::string>* recall) {
    return readLine(prompt, false, recall);
}

util::Result<std::string> GetSecretLine(std::string_view prompt) { return readLine(prompt, true, nullptr); }

void HoldInput(bool hold) {
    std::unique_lock lock(inMu);
    inputHeld = hold;
    inCv.notify_all();
    if (!hold || !readerStarted) return;
    // Only once the reader has stopped does the other program read alone.
    wakeReader();
    inCv.wait(lock, [] { return readerParked || !inputHeld || inputEnded; });
}

bool InputEnded() { return inputEnded; }

util::Result<Size> MeasureTerm() {
    winsize ws{};
    if (::ioctl(0, TIOCGWINSZ, &ws) != 0) return util::Err("Unable to retrieve terminal size");
    return Size{ws.ws_row, ws.ws_col};
}

void Resized() {
    std::scoped_lock lock(resizeMu);
    resizePending = true;
    resizeCv.notify_all();
}

void AwaitResize() {
    std::unique_lock lock(resizeMu);
    resizeCv.wait(lock, [] { return resizePending; });
    resizePending = false;
}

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
    CleanupTerm();
    ::kill(::getpid(), SIGSTOP);
}

void Resume() {
    {
        std::unique_lock lock(outMu);
        InitTerm();
        if (suspended) {
            suspended = false;
            outMu.unlock();
        }
    }
    // The size may have changed while the program was stopped: resizes are
    // told to the foreground job only.
    Resized();
}

}  // namespace cui
