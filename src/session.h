// The session: the open tabs (each with its history and every page's
// reading position), which one is on screen, and the closed tabs kept for
// reopening, written to a file of its own so that a restart brings them back.
//
// The file is $XDG_STATE_HOME/quillmarsh/session, or
// ~/.local/state/quillmarsh/session when XDG_STATE_HOME is unset or empty.
// It is lines of text, each ending in a line feed:
//
//   quillmarsh-session 1          the version, always the first line
//   tab                           an open tab, left to right; its pages follow
//   tab shown                     the open tab on screen (exactly one)
//   page TOP ADDRESS              a page of the tab's history, oldest first
//   current TOP ADDRESS           the page the tab shows (one in a tab that has pages)
//   closed PLACE                  a closed tab, oldest first, that was tab PLACE
//                                 (counted from 1); its pages follow as for a tab
//   end                           always the last line
//
// TOP is the byte of the page's text at the top of the screen, counted from
// 0. The address is the rest of its line, so a blank in it cannot split the
// entry; a tab in an address is written "%09", and an address never holds
// another control character. A tab with no page line is an empty tab. At
// most 100 open tabs, 20 pages a tab and 10 closed tabs are written and read.
// A file that breaks any of this is refused whole, with the line at fault.
//
// The file belongs to one instance at a time: the first to take
// "session.lock" beside it keeps it until it ends.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/net.h"
#include "util/result.h"

inline constexpr std::string_view kSessionVersionLine = "quillmarsh-session 1";
inline constexpr std::size_t kSessionMaxTabs = 100;
inline constexpr std::size_t kSessionMaxPages = 20;
inline constexpr std::size_t kSessionMaxClosed = 10;
// How long after a change the session is written.
inline constexpr std::chrono::milliseconds kSessionDelay{5000};

struct SessionPage {
    std::string address;
    std::uint64_t top = 0;  // the byte of the page's display text at the top of the screen
    bool operator==(const SessionPage&) const = default;
};

// A tab's history, oldest first, and the index of the page it shows (0 for
// an empty tab).
struct SessionTab {
    std::vector<SessionPage> pages;
    int current = 0;
    bool operator==(const SessionTab&) const = default;
};

// A closed tab kept for reopening, and the place (index among the open tabs)
// it had.
struct ClosedTab {
    SessionTab tab;
    int place = 0;
    bool operator==(const ClosedTab&) const = default;
};

// The open tabs left to right, the index of the one on screen, and the
// closed tabs oldest first.
struct Session {
    std::vector<SessionTab> tabs;
    int shown = 0;
    std::vector<ClosedTab> closed;
    bool operator==(const Session&) const = default;
};

std::string SessionPath();

// The file's text. What the file cannot hold is left out rather than
// written unreadable: a page whose address is empty or holds a control
// character (other than a tab, written "%09"), the oldest closed tabs past
// 10, pages past 20 in a tab (those furthest from its current page), open
// tabs past 100 (those furthest from the one on screen); an index out of
// range is brought into it.
std::string FormatSession(const Session& session);

// The session in `text`, or why it cannot be read ("line 7: page outside a
// tab", "unknown version 2").
util::Result<Session> ParseSession(std::string_view text);

// The session in the file at `path`: an empty one (no tabs) when there is
// no file; a failure when it cannot be read, is no regular file or does not
// parse.
util::Result<Session> ReadSession(const std::string& path);

// Replaces the file at `path` with the session, creating its directory
// (0700) as needed; a new file is 0600. The text goes to a temporary file
// that is renamed over the old one, so the file is always whole.
util::Status WriteSession(const std::string& path, const Session& session);

// The instance lock: "session.lock" beside the session file, held from
// construction for the life of the object (and so of the process; it goes
// when the process dies however it dies). When another instance holds it,
// held() is false and this one neither restores nor writes the session.
class SessionLock {
public:
    explicit SessionLock(const std::string& sessionPath);
    bool held() const { return static_cast<bool>(fd_); }
    // Not held because another instance holds it (rather than because the
    // lock could not be made: see failure()).
    bool heldElsewhere() const { return heldElsewhere_; }
    // Why it is not held: "cannot lock PATH: REASON"; empty when held.
    const std::string& failure() const { return failure_; }

private:
    util::Fd fd_;
    bool heldElsewhere_ = false;
    std::string failure_;
};

// Writes the session to `path` `delay` after a change, on a thread of its
// own, so that the caller never waits for the disk. Changed() hands over a
// snapshot (taken under the caller's lock, written without it); changes
// that follow within the delay replace it and are written together. A
// snapshot that is the same as the one last written is not written again.
// Nothing is ever thrown; a write that fails leaves lastFailure() set, and
// its snapshot stays to be written by Flush() or with the next change.
//
// The destructor stops the thread without writing: call Flush() at every
// exit.
class SessionWriter {
public:
    // Takes a snapshot when a change marked by MarkChanged is due; nothing
    // when it could not be had (it is tried again a delay later).
    using Source = std::function<std::optional<Session>()>;

    explicit SessionWriter(std::string path, std::chrono::milliseconds delay = kSessionDelay,
                           Source source = {});
    ~SessionWriter();
    SessionWriter(const SessionWriter&) = delete;
    SessionWriter& operator=(const SessionWriter&) = delete;

    void Changed(Session snapshot);
    // A change whose snapshot the source takes when it is due: as cheap as
    // a flag while one is already waiting, so it may be called at every
    // redraw.
    void MarkChanged();
    // Writes the snapshot not yet written now, and returns when it is.
    void Flush();
    // Why the latest write failed; empty when it succeeded or none was done.
    std::string lastFailure() const;
    // Writes done (tests tell a write from none by it).
    int writes() const;

private:
    void run();
    void writePending();  // with writeMu_ held

    const std::string path_;
    const std::chrono::milliseconds delay_;
    // writeMu_ is taken before mu_, never after: it keeps writes in the
    // order their snapshots were taken.
    std::mutex writeMu_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::optional<Session> pending_;
    const Source source_;
    std::atomic<bool> marked_{false};
    std::optional<std::chrono::steady_clock::time_point> due_;
    bool stop_ = false;
    std::string lastWritten_;  // the text of the last write that succeeded
    std::string lastFailure_;
    int writes_ = 0;
    bool swept_ = false;
    std::thread thread_;
};
