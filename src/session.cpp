/*
 * Keeps open and closed tabs in a line-based text file and writes it from a background thread.
 * FormatSession trims a session to what the file may hold and prints it; ParseSession reads that
 * form back strictly and refuses the whole text at the first fault it meets. SessionWriter gathers
 * changes for a delay, then writes one snapshot, and Flush does the same at once on the caller's
 * thread. There writeMu_ lets one write run at a time and mu_ guards the state shared with
 * callers; writeMu_ is taken first. SessionLock uses a separate file to tell whether another
 * instance holds the session.
 */
#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <utility>

#include "defaults.h"
#include "util/savefile.h"
#include "util/text.h"

namespace {

// No session of 110 tabs of 20 pages comes near this; a larger file is no
// session and is not read into memory.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string sysError(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + util::ErrnoText(err);
}

// The first index of a window of `keep` out of `size` items that holds
// `at`, with `at` as near its middle as the ends allow.
std::size_t windowStart(std::size_t size, std::size_t keep, std::size_t at) {
    if (size <= keep) return 0;
    // For 50 items with 20 kept, `at` 25 starts the window at 15; `at` 45 would start it at 35 and
    // is pulled back to 30; `at` 3 starts it at 0.
    const std::size_t start = at > keep / 2 ? at - keep / 2 : 0;
    return std::min(start, size - keep);
}

int clampIndex(int i, std::size_t size) {
    // Of 3 items, -1 becomes 0 and 7 becomes 2. With no items the result is 0, which is then no
    // valid index.
    if (size == 0 || i < 0) return 0;
    return std::min(i, static_cast<int>(size) - 1);
}

// The tab as the file can hold it: pages with addresses that cannot be
// written left out (the current one then the nearest before it, else
// after it), and at most kSessionMaxPages around the current one.
SessionTab cleanTab(const SessionTab& tab) {
    SessionTab out;
    const int current = clampIndex(tab.current, tab.pages.size());
    for (std::size_t i = 0; i < tab.pages.size(); ++i) {
        // The tab of a Gopher search is encoded before the check for control characters, so such a
        // page is kept.
        std::string address = util::ReplaceAll(tab.pages[i].address, "\t", "%09");
        if (address.empty() || util::HoldsControl(address)) continue;
        // The last kept page at or before the current one wins. With pages A, B and C, and the
        // current C dropped, this ends at 1, which is B. If nothing up to the current page is
        // kept, the index stays at the first page after it.
        if (static_cast<int>(i) <= current) out.current = static_cast<int>(out.pages.size());
        out.pages.push_back(SessionPage{std::move(address), tab.pages[i].top});
    }
    const std::size_t start =
        windowStart(out.pages.size(), kSessionMaxPages, static_cast<std::size_t>(out.current));
    if (out.pages.size() > kSessionMaxPages) {
        // The tail goes first, while `start` still counts from the old beginning; the current
        // index then moves down by the pages removed in front.
        out.pages.erase(out.pages.begin() + static_cast<std::ptrdiff_t>(start + kSessionMaxPages),
                        out.pages.end());
        out.pages.erase(out.pages.begin(), out.pages.begin() + static_cast<std::ptrdiff_t>(start));
        out.current -= static_cast<int>(start);
    }
    return out;
}

// Cuts a session to the limits ParseSession enforces, so that what is written can be read back.
// The shown index moves with the window: were the limit 100, index 150 of 200 tabs would give a
// window from 100 and a shown index of 50.
Session cleanSession(const Session& session) {
    Session out;
    const int shown = clampIndex(session.shown, session.tabs.size());
    const std::size_t start =
        windowStart(session.tabs.size(), kSessionMaxTabs, static_cast<std::size_t>(shown));
    const std::size_t end = std::min(session.tabs.size(), start + kSessionMaxTabs);
    for (std::size_t i = start; i < end; ++i) out.tabs.push_back(cleanTab(session.tabs[i]));
    out.shown = shown - static_cast<int>(start);
    // Closed tabs beyond the limit are dropped from the front of the list. Places are clamped to
    // what the parser accepts.
    const std::size_t from =
        session.closed.size() > kSessionMaxClosed ? session.closed.size() - kSessionMaxClosed : 0;
    for (std::size_t i = from; i < session.closed.size(); ++i) {
        const ClosedTab& c = session.closed[i];
        out.closed.push_back(ClosedTab{cleanTab(c.tab), clampIndex(c.place, kSessionMaxTabs)});
    }
    return out;
}

// ParseSession wants exactly one "current" line in a tab with pages. That holds because cleanTab
// leaves the current index in range.
void appendPages(std::string& out, const SessionTab& tab) {
    for (std::size_t i = 0; i < tab.pages.size(); ++i) {
        out += static_cast<int>(i) == tab.current ? "current " : "page ";
        out += std::to_string(tab.pages[i].top);
        out += ' ';
        out += tab.pages[i].address;
        out += '\n';
    }
}

// Digits only, as many as fit.
bool parseNumber(std::string_view s, std::uint64_t& n) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), n);
    return err == std::errc() && end == s.data() + s.size();
}

util::Error lineError(std::size_t line, std::string_view what) {
    return util::Err("line " + std::to_string(line) + ": " + std::string(what));
}

}  // namespace

std::string SessionPath() { return xdgStatePath() + "/quillmarsh/session"; }

// A tab with no pages left is still written as its bare line, which keeps the positions of the
// others. The text depends on the session alone, so writePending can compare texts to find that
// nothing changed.
std::string FormatSession(const Session& session) {
    const Session s = cleanSession(session);
    std::string out(kSessionVersionLine);
    out += '\n';
    for (std::size_t i = 0; i < s.tabs.size(); ++i) {
        out += static_cast<int>(i) == s.shown ? "tab shown\n" : "tab\n";
        appendPages(out, s.tabs[i]);
    }
    for (const ClosedTab& c : s.closed) {
        out += "closed " + std::to_string(c.place + 1) + "\n";
        appendPages(out, c.tab);
    }
    out += "end\n";
    return out;
}

// Reads line by line with `tab` as the state: a tab or closed line opens one, and page lines go to
// the one opened last. Limits are checked before anything is added.
util::Result<Session> ParseSession(std::string_view text) {
    if (text.empty()) return util::Err("the file is empty");
    std::vector<std::string_view> lines = util::Split(text, "\n");
    // A file that does not end in a line feed was cut in the middle of a line.
    if (!lines.back().empty()) return lineError(lines.size(), "the file is cut short");
    lines.pop_back();

    constexpr std::string_view kMagic = "quillmarsh-session ";
    if (lines[0] != kSessionVersionLine) {
        if (!util::StartsWith(lines[0], kMagic)) return lineError(1, "not a session file");
        std::string_view version = lines[0].substr(kMagic.size());
        return util::Err("unknown version " + util::Inert(version.substr(0, 20)));
    }

    Session session;
    SessionTab* tab = nullptr;  // the tab the page lines belong to
    std::size_t tabLine = 0;
    bool tabHasCurrent = false;
    bool shownSeen = false;
    bool ended = false;
    // A tab with pages must say which one it shows.
    auto finishTab = [&]() -> std::optional<util::Error> {
        if (tab != nullptr && !tab->pages.empty() && !tabHasCurrent)
            return lineError(tabLine, "tab without a current page");
        return std::nullopt;
    };
    auto startTab = [&](SessionTab& t, std::size_t line) {
        tab = &t;
        tabLine = line;
        tabHasCurrent = false;
    };

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t n = i + 1;
        const std::string_view line = lines[i];
        if (ended) return lineError(n, "text after the end line");
        const std::size_t blank = line.find(' ');
        const std::string_view word = line.substr(0, blank);
        const std::string_view rest =
            blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);

        if (word == "tab" && (line == "tab" || rest == "shown")) {
            // The tab before is checked before the vector grows: emplace_back may move the
            // elements and leave `tab` dangling until startTab points it at the new one.
            if (auto e = finishTab()) return *e;
            if (session.tabs.size() == kSessionMaxTabs)
                return lineError(n, "more than " + std::to_string(kSessionMaxTabs) + " tabs");
            if (rest == "shown") {
                if (shownSeen) return lineError(n, "a second tab shown");
                shownSeen = true;
                session.shown = static_cast<int>(session.tabs.size());
            }
            session.tabs.emplace_back();
            startTab(session.tabs.back(), n);
        } else if (word == "closed" && blank != std::string_view::npos) {
            if (auto e = finishTab()) return *e;
            std::uint64_t place = 0;
            if (!parseNumber(rest, place)) return lineError(n, "bad tab place");
            // The file counts places from 1, memory from 0: "closed 3" becomes place 2. The range
            // check comes before the cast to int, which a large number would not fit.
            if (place < 1 || place > kSessionMaxTabs) return lineError(n, "tab place out of range");
            if (session.closed.size() == kSessionMaxClosed)
                return lineError(n, "more than " + std::to_string(kSessionMaxClosed) + " closed tabs");
            session.closed.push_back(ClosedTab{{}, static_cast<int>(place) - 1});
            startTab(session.closed.back().tab, n);
        } else if ((word == "page" || word == "current") && blank != std::string_view::npos) {
            if (tab == nullptr) return lineError(n, "page outside a tab");
            // The first blank ends the number and the rest is the address, blanks included: "page
            // 12 a b" gives 12 and "a b".
            const std::size_t gap = rest.find(' ');
            if (gap == std::string_view::npos) return lineError(n, "page without an address");
            std::uint64_t top = 0;
            if (!parseNumber(rest.substr(0, gap), top)) return lineError(n, "bad reading position");
            const std::string_view address = rest.substr(gap + 1);
            if (address.empty()) return lineError(n, "empty address");
            if (util::HoldsControl(address)) return lineError(n, "control character in the address");
            if (tab->pages.size() == kSessionMaxPages)
                return lineError(n, "more than " + std::to_string(kSessionMaxPages) + " pages in a tab");
            if (word == "current") {
                if (tabHasCurrent) return lineError(n, "a second current page in a tab");
                tabHasCurrent = true;
                tab->current = static_cast<int>(tab->pages.size());
            }
            tab->pages.push_back(SessionPage{std::string(address), top});
        } else if (line == "end") {
            // The last tab has no follower to trigger its check, so the end line does it.
            if (auto e = finishTab()) return *e;
            tab = nullptr;
            ended = true;
        } else {
            return lineError(n, "unknown entry");
        }
    }
    // Catches a file cut off exactly between two lines, which the test for the last line feed lets
    // through.
    if (!ended) return util::Err("the file is cut short (no end line)");
    // A session without open tabs needs no shown mark.
    if (!session.tabs.empty() && !shownSeen) return util::Err("no tab is marked shown");
    return session;
}

util::Result<Session> ReadSession(const std::string& path) {
    // Opened without waiting: a FIFO put in its place never holds this up.
    util::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return Session{};
        return util::Err(sysError("open", path, errno));
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return util::Err(sysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return util::Err("Not a regular file: " + path);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
        return util::Err("too large to be a session: " + path);
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t got = read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return util::Err(sysError("read", path, errno));
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        // Checked again while reading, since the file may have grown after fstat.
        if (text.size() > kMaxFileBytes) return util::Err("too large to be a session: " + path);
    }
    return ParseSession(text);
}

namespace {

util::Status writeText(const std::string& path, const std::string& text) {
    if (util::Status made = util::MakeDirs(directoryOf(path), 0700); !made) return made;
    return util::WriteAtomically(util::FileToReplace(path), text, 0600);
}

}  // namespace

util::Status WriteSession(const std::string& path, const Session& session) {
    return writeText(path, FormatSession(session));
}

// Tries the lock without waiting and keeps it while fd_ stays open. The lambda returns the reason
// of a failure, so the failures are cleaned up in one place below.
SessionLock::SessionLock(const std::string& sessionPath) {
    const std::string path = sessionPath + ".lock";
    auto reason = [&]() -> std::optional<std::string> {
        if (util::Status made = util::MakeDirs(directoryOf(sessionPath), 0700); !made)
            return made.errorText();
        // O_CLOEXEC matters for the lock: a program started with the descriptor inherited could
        // keep the flock alive after this process ended.
        fd_ = util::Fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                            0600));
        if (!fd_) {
            // The lstat below may overwrite errno.
            const int err = errno;
            struct stat st;
            // O_NOFOLLOW says ELOOP for a link at the end of the path.
            if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                return std::string("Is a symbolic link");
            return util::ErrnoText(err);
        }
        struct stat st;
        if (fstat(fd_.get(), &st) != 0) return util::ErrnoText(errno);
        if (!S_ISREG(st.st_mode)) return std::string("Not a regular file");
        while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) {
                heldElsewhere_ = true;
                return std::string("held by another instance");
            }
            return util::ErrnoText(errno);
        }
        return std::nullopt;
    }();
    if (reason) {
        fd_ = util::Fd();
        failure_ = "cannot lock " + path + ": " + *reason;
    }
}

SessionWriter::SessionWriter(std::string path, std::chrono::milliseconds delay, Source source)
    : path_(std::move(path)), delay_(delay), source_(std::move(source)) {
    try {
        thread_ = std::thread(&SessionWriter::run, this);
    } catch (const std::exception&) {
        // Without the thread the session is still written by Flush().
        lastFailure_ = "cannot start the thread that writes the session";
    }
}

// Stops the thread without a last write for what is still pending: an owner that wants it on disk
// calls Flush() first.
SessionWriter::~SessionWriter() {
    {
        std::scoped_lock lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SessionWriter::Changed(Session snapshot) {
    {
        std::scoped_lock lock(mu_);
        pending_ = std::move(snapshot);
        // The first change sets the deadline and later ones do not move it, so steady changes
        // cannot put the write off for ever. With a delay of 2 s, changes at 0, 1 and 1.5 s are
        // written at 2 s as one snapshot, the last.
        if (!due_) due_ = std::chrono::steady_clock::now() + delay_;
    }
    wake_.notify_all();
}

// Sets a mark instead of handing over a snapshot; the source is asked for one when the write falls
// due. Until the mark is cleared, further calls return without taking mu_.
void SessionWriter::MarkChanged() {
    if (marked_.exchange(true)) return;  // a snapshot is to be taken already
    {
        std::scoped_lock lock(mu_);
        if (!due_) due_ = std::chrono::steady_clock::now() + delay_;
    }
    wake_.notify_all();
}

// Writes without waiting for the delay. If the thread is in the middle of a write, this waits for
// it on writeMu_ and then takes what came in since.
void SessionWriter::Flush() {
    std::scoped_lock write(writeMu_);
    writePending();
}

std::string SessionWriter::lastFailure() const {
    std::scoped_lock lock(mu_);
    return lastFailure_;
}

int SessionWriter::writes() const {
    std::scoped_lock lock(mu_);
    return writes_;
}

// The waits need no condition because the loop looks at stop_ and due_ again after a wake-up,
// spurious or not.
void SessionWriter::run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
        if (!due_) {
            wake_.wait(lock);
        } else if (std::chrono::steady_clock::now() < *due_) {
            wake_.wait_until(lock, *due_);
        } else {
            // mu_ is let go before writeMu_ is taken. Holding it would reverse the order Flush()
            // uses and could deadlock, and callers of Changed() would wait for the disk.
            lock.unlock();
            {
                std::scoped_lock write(writeMu_);
                writePending();
            }
            lock.lock();
        }
    }
}

// Called with writeMu_ held, which also protects lastWritten_ and swept_. mu_ is taken for short
// steps, so changes can come in while the source, the formatting and the write run.
void SessionWriter::writePending() {
    std::optional<Session> snapshot;
    {
        std::scoped_lock lock(mu_);
        snapshot = std::move(pending_);
        // A moved-from optional still holds a value, so it has to be emptied.
        pending_.reset();
        due_.reset();
    }
    // A snapshot handed over is the newest; else the source takes one.
    if (marked_.exchange(false) && !snapshot && source_) {
        // The mark is already cleared here, so a change marked while the source runs sets a new
        // deadline.
        snapshot = source_();
        if (!snapshot) {
            MarkChanged();  // the source could not have it now: later
            return;
        }
    }
    if (!snapshot) return;
    std::string failure;
    try {
        std::string text = FormatSession(*snapshot);
        if (text == lastWritten_) return;
        if (!swept_) {
            // What an instance killed in the middle of a write left behind.
            util::RemoveStaleTemporaries(util::FileToReplace(path_));
            swept_ = true;
        }
        util::Status written = writeText(path_, text);
        if (written) {
            lastWritten_ = std::move(text);
            std::scoped_lock lock(mu_);
            lastFailure_.clear();
            ++writes_;
            return;
        }
        failure = written.errorText();
    } catch (const std::exception&) {
        // Caught here because an exception leaving the thread's function would end the program.
        failure = "out of memory while writing the session";
    }
    // No due_ is set here, so a write that keeps failing is not repeated in a loop.
    std::scoped_lock lock(mu_);
    lastFailure_ = failure;
    // Kept for Flush() or the next change, unless a newer one came meanwhile.
    if (!pending_) pending_ = std::move(snapshot);
}
