// The subscriptions and what is known of their entries, kept in two files
// that several instances share:
//
// - $XDG_DATA_HOME/quillmarsh/subscriptions.gmi (else ~/.local/share/...):
//   one link line per feed, "=> ADDRESS TITLE"; every other line is kept
//   as it is, so the user may edit the file and share it.
// - $XDG_STATE_HOME/quillmarsh/feeds (else ~/.local/state/...): one record a
//   line, fields separated by tabs, a feed's entries after its own record:
//     feed ADDRESS KIND STARTED CHECKED FAILED MESSAGE
//     entry DAY STATE ADDRESS TITLE
//   KIND is atom, rss, gemlog, phlog, links or "-" (not read yet); STARTED
//   and CHECKED are the start of the last check and the end of the last
//   good one, in seconds since 1970 (0: never); FAILED is the day of a
//   failed last check (YYYY-MM-DD) or "-", and MESSAGE what it failed with;
//   DAY is the entry's local day (YYYY-MM-DD), STATE "read" or "unread".
//   Lines of any other form are skipped.
//
// Both are written through a temporary file and a rename, under the lock
// $XDG_STATE_HOME/quillmarsh/feeds.lock. A write reads the files again and
// applies only the changes this instance made since, in their order, so an
// edit by hand and another instance lose nothing.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "feeds/reader.h"
#include "util/result.h"

namespace feeds {

// Entries dated more than this many days before a check are read at once;
// read entries no longer listed are forgotten past kForgetDays.
inline constexpr int kFloodDays = 7;
inline constexpr int kForgetDays = 90;

struct Entry {
    std::string address;
    std::string title;
    int day = 0;
    bool read = false;
};

struct Feed {
    std::string address;
    std::string title;
    std::optional<Kind> kind;
    std::time_t started = 0;
    std::time_t checked = 0;
    // The day and the message of a failed last check; failedDay < 0: none.
    int failedDay = -1;
    std::string failure;
    std::vector<Entry> entries;
};

struct State {
    // The subscriptions file's lines: a feed's address, or (isFeed false)
    // a line kept as it is.
    struct Line {
        bool isFeed = false;
        std::string text;
    };
    std::vector<Line> lines;
    std::vector<Feed> feeds;

    Feed* find(std::string_view address);
    const Feed* find(std::string_view address) const;
    std::size_t unread() const;
};

// The no-flood rule: merges a check's reading into the feed's entries. New
// entries dated more than kFloodDays before `today` come read, and so do,
// at the feed's first check, undated ones (dated `today`); read entries no
// longer listed and older than kForgetDays go. The new unread entries.
int MergeReading(Feed& feed, const Reading& reading, int today, bool firstCheck);

// The files' texts and what they are read back into.
std::string SubscriptionsText(const State& s);
std::string StateText(const State& s);
State ParseState(std::string_view subscriptions, std::string_view records);

std::string DataDirectory();   // $XDG_DATA_HOME/quillmarsh
std::string StateDirectory();  // $XDG_STATE_HOME/quillmarsh

// A check's result: the reading, or the failure.
struct CheckResult {
    std::string address;        // the feed as it was checked
    std::string movedTo;        // a permanent redirect's target, or empty
    std::time_t when = 0;
    int today = 0;
    std::optional<Reading> reading;
    std::string failure;
};

// The store one instance keeps: the state as last read, with this
// instance's changes applied, and those changes since (the journal). Safe
// to use from any thread; the files are read and written without the
// store's own lock held, so that a reader never waits for a file.
class Store {
public:
    Store(std::string subscriptionsPath, std::string statePath, std::string lockPath);
    // The store of $XDG_DATA_HOME and $XDG_STATE_HOME.
    static Store& Shared();

    // Reads the files afresh (this instance's unwritten changes applied).
    util::Status Reload();
    State Snapshot() const;
    // The title of the feed at `address`, if subscribed; the address of the
    // oldest unread entry, if any.
    std::optional<std::string> Title(std::string_view address) const;
    std::optional<std::string> OldestUnread() const;

    // Changes, kept in memory at once and written by Flush.
    // Subscribes with the first check's result; false when subscribed.
    bool Subscribe(const std::string& address, const std::string& title, const CheckResult& first,
                   int& newUnread);
    // Removes a feed; its title, or nothing when there was none.
    std::optional<std::string> Unsubscribe(const std::string& address);
    // Marks every entry at `address` read or unread; false when no feed has
    // it, or when each is so already.
    bool Mark(const std::string& address, bool read);
    // Marks every entry now known read.
    void MarkAll();
    // Records a check's result; the new unread entries it brought.
    int Record(const CheckResult& r);

    // Writes the journal onto the files as they are now.
    util::Status Flush();
    // Under the lock: the feeds due for a check (started longer than
    // `interval` ago, or every one with `all`), their start recorded as
    // `now` in the file before the lock goes. Their addresses and whether
    // each has never been checked well.
    struct Claimed {
        std::string address;
        bool first = false;
    };
    util::Result<std::vector<Claimed>> Claim(std::chrono::seconds interval, std::time_t now, bool all);
    // When the next feed falls due (nothing when none ever does).
    std::optional<std::time_t> NextDue(std::chrono::seconds interval) const;

    const std::string& subscriptionsPath() const { return subsPath_; }

private:
    using Change = std::function<void(State&)>;
    void change(Change c);
    // Reads the files, applies `changes`, and (when `write`) writes them
    // back; the state that came of it.
    util::Result<State> merge(const std::vector<Change>& changes, bool write,
                              const Change& extra = nullptr);
    util::Status commit(bool write, const Change& extra = nullptr);

    std::string subsPath_, statePath_, lockPath_;
    mutable std::mutex mu_;
    std::mutex fileMu_;  // one merge of the files at a time in this process
    State state_;
    std::vector<Change> journal_;
};

}  // namespace feeds
