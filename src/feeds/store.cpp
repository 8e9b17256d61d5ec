/*
 * Keeps the subscriptions and their entries in memory and in two text files: a gemtext list and
 * tab-separated records. ParseState joins both into a State; SubscriptionsText and StateText write
 * it back. A change made through the Store is applied to state_ at once and queued in journal_;
 * Flush reads the files afresh under a lock file, replays the queue on them and writes the result,
 * so what another instance saved meanwhile is kept. mu_ guards state_ and journal_; fileMu_ lets
 * one commit run at a time and is taken before mu_.
 */
#include "feeds/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "defaults.h"
#include "feeds/dates.h"
#include "url.h"
#include "util/savefile.h"
#include "util/text.h"

namespace feeds {

namespace {

// A field may hold no tab and no line break: a tab in an address is
// written "%09" as everywhere else; in any other text it becomes a blank.
std::string addressField(std::string_view s) {
    // ParseState turns "%09" back into a tab, so addresses in memory hold the tab itself.
    std::string out = util::ReplaceAll(s, "\t", "%09");
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

std::string textField(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out = util::Split(text, "\n");
    // The empty piece after a final line break is no line; kept, it would add a blank line to the
    // subscriptions at each rewrite.
    if (!out.empty() && out.back().empty()) out.pop_back();
    for (auto& l : out)
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return out;
}

// Anything but digits gives 0, which the rest of the code reads as "not yet". The bound is tested
// before multiplying: v is at most 2^50 there, so ten times v plus 9 still fits.
std::time_t number(std::string_view s) {
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || v > (1LL << 50)) return 0;
        v = v * 10 + (c - '0');
    }
    return static_cast<std::time_t>(v);
}

std::optional<int> dayField(std::string_view s) {
    if (s.size() != 10) return std::nullopt;
    return LeadingDate(s);
}

// A subscription line's address and title: "=> ADDRESS TITLE".
std::optional<std::pair<std::string, std::string>> linkLine(std::string_view line) {
    if (line.substr(0, 2) != "=>") return std::nullopt;
    std::string_view rest = util::TrimSpace(line.substr(2));
    std::size_t end = rest.find_first_of(" \t");
    std::string_view ref = rest.substr(0, end);
    std::string_view title = end == std::string_view::npos ? std::string_view() : util::TrimSpace(rest.substr(end));
    if (ref.empty()) return std::nullopt;
    auto u = MakeUrl(util::ReplaceAll(ref, "%09", "\t"));
    // ParseState keeps a link line that MakeUrl refuses as plain text, so it survives a rewrite of
    // the file.
    if (!u) return std::nullopt;
    return std::make_pair(util::ReplaceAll(u->Full, "\t", "%09"), std::string(title));
}

util::Result<std::string> readWhole(const std::string& path, bool& missing) {
    missing = false;
    // O_NONBLOCK keeps open from waiting when the path is a FIFO without a writer; the S_ISREG
    // test below then turns it down.
    util::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        missing = errno == ENOENT;
        return util::Err("open " + path + ": " + util::ErrnoText(errno));
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return util::Err("Not a regular file: " + path);
    std::string text;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::Err("read " + path + ": " + util::ErrnoText(errno));
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Just a missing file counts as empty. Other errors are passed on, or merge would take an
// unreadable file for an empty one and write over it.
util::Result<std::string> readOrEmpty(const std::string& path) {
    bool missing = false;
    util::Result<std::string> t = readWhole(path, missing);
    if (!t && missing) return std::string();
    return t;
}

std::string xdgBase(const char* variable, const char* fallback) {
    const char* xdg = std::getenv(variable);
    if (xdg != nullptr && *xdg != '\0') return xdg;
    const std::string home = homePath();
    return (home.empty() ? std::string(".") : home) + fallback;
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

Feed* State::find(std::string_view address) {
    for (Feed& f : feeds)
        if (f.address == address) return &f;
    return nullptr;
}

const Feed* State::find(std::string_view address) const { return const_cast<State*>(this)->find(address); }

std::size_t State::unread() const {
    std::size_t n = 0;
    for (const Feed& f : feeds)
        for (const Entry& e : f.entries) n += !e.read;
    return n;
}

// Brings a feed's entries up to date with what was just read. A known address keeps its read mark
// and takes the new title, and the new day if there is one; unknown ones are added at the end.
// Returns how many of those are unread.
int MergeReading(Feed& feed, const Reading& reading, int today, bool firstCheck) {
    // The keys are views into the addresses in feed.entries, so that vector must not move or lose
    // entries until the loop over the reading is done.
    std::unordered_map<std::string_view, std::size_t> known;
    known.reserve(feed.entries.size());
    for (std::size_t i = 0; i < feed.entries.size(); ++i) known.emplace(feed.entries[i].address, i);
    std::vector<bool> listed(feed.entries.size(), false);
    std::vector<Entry> added;
    int fresh = 0;
    for (const Found& f : reading.entries) {
        const int day = f.day == kUndated ? today : f.day;
        if (auto it = known.find(f.address); it != known.end()) {
            Entry& e = feed.entries[it->second];
            listed[it->second] = true;
            e.title = f.title;
            if (f.day != kUndated) e.day = f.day;
            continue;
        }
        // New entries start as read when older than kFloodDays, or undated on the first check, so
        // a long archive does not arrive as unread. Were kFloodDays 30 and today 1000, day 969
        // would be read and 970 unread.
        Entry e{std::string(f.address), std::string(f.title), day,
                day < today - kFloodDays || (firstCheck && f.day == kUndated)};
        fresh += !e.read;
        // `known` is not told of this entry, so a repeated address would be added twice;
        // dropRepeats in the readers prevents that.
        added.push_back(std::move(e));
    }
    std::vector<Entry> kept;
    kept.reserve(feed.entries.size() + added.size());
    for (std::size_t i = 0; i < feed.entries.size(); ++i) {
        const Entry& e = feed.entries[i];
        // An entry goes when it is unlisted, read and old, all three. Dropping one the feed still
        // lists would make the next check add it again as new.
        if (!listed[i] && e.read && e.day < today - kForgetDays) continue;
        kept.push_back(std::move(feed.entries[i]));
    }
    for (Entry& e : added) kept.push_back(std::move(e));
    feed.entries = std::move(kept);
    feed.kind = reading.kind;
    return fresh;
}

// Follows the order of the lines as they were read, with plain text in its place. A feed line
// whose feed is gone is left out, a repeated one is written once, and feeds without a line come
// last.
std::string SubscriptionsText(const State& s) {
    std::string out;
    std::unordered_set<std::string_view> written;
    auto feedLine = [&](const Feed& f) {
        if (!written.insert(f.address).second) return;
        out += "=> " + addressField(f.address);
        if (!f.title.empty()) out += " " + textField(f.title);
        out += "\n";
    };
    for (const State::Line& l : s.lines) {
        if (!l.isFeed) {
            out += l.text + "\n";
        } else if (const Feed* f = s.find(l.text)) {
            feedLine(*f);
        }
    }
    for (const Feed& f : s.feeds) feedLine(f);
    return out;
}

std::string StateText(const State& s) {
    std::string out;
    for (const Feed& f : s.feeds) {
        // The field order has to match the indexes in ParseState. "-" stands for no kind or no
        // failure: KindFromWord and dayField both refuse it there.
        out += "feed\t" + addressField(f.address) + "\t" +
               (f.kind ? std::string(KindWord(*f.kind)) : std::string("-")) + "\t" +
               std::to_string(f.started) + "\t" + std::to_string(f.checked) + "\t" +
               (f.failedDay < 0 ? std::string("-") : DayText(f.failedDay)) + "\t" + textField(f.failure) +
               "\n";
        for (const Entry& e : f.entries)
            out += "entry\t" + DayText(e.day) + "\t" + (e.read ? "read" : "unread") + "\t" +
                   addressField(e.address) + "\t" + textField(e.title) + "\n";
    }
    return out;
}

State ParseState(std::string_view subscriptions, std::string_view records) {
    State s;
    // Holds indexes, not pointers, because s.feeds may move as it grows.
    std::unordered_map<std::string, std::size_t> at;
    for (std::string_view line : lines(subscriptions)) {
        auto link = linkLine(line);
        if (!link) {
            s.lines.push_back({false, std::string(line)});
            continue;
        }
        std::string address = util::ReplaceAll(link->first, "%09", "\t");
        s.lines.push_back({true, address});
        if (at.count(address) != 0) continue;
        at.emplace(address, s.feeds.size());
        Feed f;
        f.address = address;
        f.title = link->second.empty() ? address : link->second;
        s.feeds.push_back(std::move(f));
    }
    // Entry records belong to the feed record before them. Null skips the entries of a feed that
    // is not subscribed; the pointer stays good because s.feeds no longer grows.
    Feed* current = nullptr;
    for (std::string_view line : lines(records)) {
        std::vector<std::string_view> fields = util::Split(line, "\t");
        if (fields[0] == "feed" && fields.size() >= 7) {
            auto it = at.find(util::ReplaceAll(fields[1], "%09", "\t"));
            current = it == at.end() ? nullptr : &s.feeds[it->second];
            if (current == nullptr) continue;  // no longer subscribed
            Kind k;
            current->kind = KindFromWord(fields[2], k) ? std::optional<Kind>(k) : std::nullopt;
            current->started = number(fields[3]);
            current->checked = number(fields[4]);
            current->failedDay = dayField(fields[5]).value_or(-1);
            current->failure = std::string(fields[6]);
            current->entries.clear();
        } else if (fields[0] == "entry" && fields.size() >= 5 && current != nullptr) {
            std::optional<int> day = dayField(fields[1]);
            if (!day || fields[3].empty()) continue;
            current->entries.push_back(
                Entry{util::ReplaceAll(fields[3], "%09", "\t"), std::string(fields[4]), *day, fields[2] == "read"});
        }
    }
    return s;
}

std::string DataDirectory() { return xdgBase("XDG_DATA_HOME", "/.local/share") + "/quillmarsh"; }
std::string StateDirectory() { return xdgBase("XDG_STATE_HOME", "/.local/state") + "/quillmarsh"; }

Store::Store(std::string subscriptionsPath, std::string statePath, std::string lockPath)
    : subsPath_(std::move(subscriptionsPath)), statePath_(std::move(statePath)), lockPath_(std::move(lockPath)) {}

Store& Store::Shared() {
    static Store store(DataDirectory() + "/subscriptions.gmi", StateDirectory() + "/feeds",
                       StateDirectory() + "/feeds.lock");
    // The files are read once, by the first caller. If that fails, the Store starts out empty.
    static const bool loaded = [] {
        (void)store.Reload();
        return true;
    }();
    (void)loaded;
    return store;
}

State Store::Snapshot() const {
    std::scoped_lock lock(mu_);
    return state_;
}

std::optional<std::string> Store::Title(std::string_view address) const {
    std::scoped_lock lock(mu_);
    const Feed* f = state_.find(address);
    return f == nullptr ? std::nullopt : std::optional<std::string>(f->title);
}

std::optional<std::string> Store::OldestUnread() const {
    std::scoped_lock lock(mu_);
    const Entry* oldest = nullptr;
    for (const Feed& f : state_.feeds)
        for (const Entry& e : f.entries)
            if (!e.read && (oldest == nullptr || e.day < oldest->day)) oldest = &e;
    return oldest == nullptr ? std::nullopt : std::optional<std::string>(oldest->address);
}

// The change runs now and again on a later State read from the files, so it must own what it
// captures and look things up by address. This takes mu_, so callers let go of it first.
void Store::change(Change c) {
    std::scoped_lock lock(mu_);
    c(state_);
    journal_.push_back(std::move(c));
}

namespace {

// Applies a check's result to `s`; the new unread entries.
int applyCheck(State& s, const CheckResult& r) {
    Feed* f = s.find(r.address);
    if (f == nullptr) return 0;  // unsubscribed meanwhile
    if (!r.reading) {
        f->failedDay = r.today;
        f->failure = r.failure;
        return 0;
    }
    // Has to come before `checked` is set: 0 there is what marks the first check.
    const int fresh = MergeReading(*f, *r.reading, r.today, f->checked == 0);
    f->checked = r.when;
    f->failedDay = -1;
    f->failure.clear();
    // A move is ignored when the new address is already subscribed, as two feeds would then share
    // it. The lines are changed along with the feed, or it would lose its place in the file.
    if (!r.movedTo.empty() && r.movedTo != r.address && s.find(r.movedTo) == nullptr) {
        for (State::Line& l : s.lines)
            if (l.isFeed && l.text == r.address) l.text = r.movedTo;
        f->address = r.movedTo;
    }
    return fresh;
}

}  // namespace

bool Store::Subscribe(const std::string& address, const std::string& title, const CheckResult& first,
                      int& newUnread) {
    std::scoped_lock lock(mu_);
    if (state_.find(address) != nullptr) return false;
    // Looks for the address again when replayed, as another instance may have subscribed to it in
    // the files by then.
    Change c = [address, title, first](State& s) {
        if (s.find(address) == nullptr) {
            s.lines.push_back({true, address});
            Feed f;
            f.address = address;
            f.title = title;
            f.started = first.when;
            s.feeds.push_back(std::move(f));
        }
        applyCheck(s, first);
    };
    if (state_.find(address) == nullptr) {
        State::Line line{true, address};
        state_.lines.push_back(line);
        Feed f;
        f.address = address;
        f.title = title;
        f.started = first.when;
        state_.feeds.push_back(std::move(f));
    }
    newUnread = applyCheck(state_, first);
    journal_.push_back(std::move(c));
    return true;
}

std::optional<std::string> Store::Unsubscribe(const std::string& address) {
    std::optional<std::string> title;
    {
        std::scoped_lock lock(mu_);
        const Feed* f = state_.find(address);
        if (f == nullptr) return std::nullopt;
        title = f->title;
    }
    // The feed's line may stay in s.lines: SubscriptionsText finds no feed for it and leaves it
    // out.
    change([address](State& s) {
        s.feeds.erase(std::remove_if(s.feeds.begin(), s.feeds.end(),
                                     [&](const Feed& f) { return f.address == address; }),
                      s.feeds.end());
    });
    return title;
}

// False when no entry would change, and then nothing is queued. An address listed by several feeds
// is marked in each.
bool Store::Mark(const std::string& address, bool read) {
    {
        std::scoped_lock lock(mu_);
        bool any = false;
        for (const Feed& f : state_.feeds)
            for (const Entry& e : f.entries) any = any || (e.address == address && e.read != read);
        if (!any) return false;
    }
    change([address, read](State& s) {
        for (Feed& f : s.feeds)
            for (Entry& e : f.entries)
                if (e.address == address) e.read = read;
    });
    return true;
}

void Store::MarkAll() {
    // The addresses unread at this moment are fixed here, so entries that another instance adds to
    // the files before the replay stay unread.
    std::unordered_set<std::string> known;
    {
        std::scoped_lock lock(mu_);
        for (const Feed& f : state_.feeds)
            for (const Entry& e : f.entries)
                if (!e.read) known.insert(e.address);
    }
    change([known = std::move(known)](State& s) {
        for (Feed& f : s.feeds)
            for (Entry& e : f.entries)
                if (known.count(e.address) != 0) e.read = true;
    });
}

int Store::Record(const CheckResult& r) {
    std::scoped_lock lock(mu_);
    const int fresh = applyCheck(state_, r);
    journal_.push_back([r](State& s) { applyCheck(s, r); });
    return fresh;
}

util::Result<State> Store::merge(const std::vector<Change>& changes, bool write, const Change& extra) {
    std::optional<util::SaveLock> lock;
    if (write) {
        if (util::Status made = util::MakeDirs(directoryOf(statePath_), 0700); !made) return made.error();
        if (util::Status made = util::MakeDirs(directoryOf(subsPath_), 0700); !made) return made.error();
        lock.emplace(lockPath_);
        if (lock->failure()) return util::Err(*lock->failure(), util::ErrorKind::NotLocked);
    }
    // Read after the lock is taken, which is held until merge returns, so no instance that uses
    // the lock can write between this reading and the writing below.
    util::Result<std::string> subs = readOrEmpty(subsPath_);
    if (!subs) return subs.error();
    util::Result<std::string> records = readOrEmpty(statePath_);
    if (!records) return records.error();
    State s = ParseState(*subs, *records);
    for (const Change& c : changes) c(s);
    if (extra) extra(s);
    if (write) {
        // What a killed instance left behind goes, once a run.
        static const bool swept = [&] {
            util::RemoveStaleTemporaries(util::FileToReplace(subsPath_));
            util::RemoveStaleTemporaries(util::FileToReplace(statePath_));
            return true;
        }();
        (void)swept;
        const std::string subsText = SubscriptionsText(s);
        // The user's own file is only rewritten when it changes.
        if (subsText != *subs)
            if (util::Status w = util::WriteAtomically(util::FileToReplace(subsPath_), subsText, 0644); !w)
                return w.error();
        // If this fails after the subscriptions were written, commit keeps the journal and the
        // next Flush replays it, so changes have to bear being applied twice.
        if (util::Status w = util::WriteAtomically(util::FileToReplace(statePath_), StateText(s), 0600); !w)
            return w.error();
    }
    return s;
}

// Works on a copy of the journal and lets go of mu_ while the files are read and written, so
// readers of the state do not wait for the disk. On failure state_ and journal_ stay as they were.
util::Status Store::commit(bool write, const Change& extra) {
    std::scoped_lock files(fileMu_);
    std::vector<Change> changes;
    {
        std::scoped_lock lock(mu_);
        changes = journal_;
    }
    if (write && changes.empty() && !extra) return {};
    util::Result<State> merged = merge(changes, write, extra);
    if (!merged) return merged.error();
    std::scoped_lock lock(mu_);
    // Drops just what was written. Entries are removed nowhere else and fileMu_ is held, so the
    // copied ones are still at the front.
    if (write) journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(changes.size()));
    state_ = std::move(*merged);
    // Changes made while the files were read (unwritten ones too, when
    // only reading) are applied again on top.
    for (std::size_t i = write ? 0 : changes.size(); i < journal_.size(); ++i) journal_[i](state_);
    return {};
}

util::Status Store::Reload() { return commit(false); }

util::Status Store::Flush() { return commit(true); }

// The feeds due are stamped with `now` and saved under the file lock, so other instances see them
// as taken. The stamping goes in as `extra`, not through the journal, and a failed commit hands
// out nothing.
util::Result<std::vector<Store::Claimed>> Store::Claim(std::chrono::seconds interval, std::time_t now, bool all) {
    std::vector<Claimed> claimed;
    util::Status done = commit(true, [&](State& s) {
        claimed.clear();
        for (Feed& f : s.feeds) {
            // With an interval of 3600 and a start at 1000, a feed is skipped at 4000 and claimed
            // at 4600. A start later than `now`, as after the clock was set back, does not hold it
            // up.
            if (!all && f.started != 0 && now - f.started < interval.count() && now >= f.started) continue;
            f.started = now;
            claimed.push_back(Claimed{f.address, f.checked == 0});
        }
    });
    if (!done) return done.error();
    return claimed;
}

// Nothing when the interval is not positive or there are no feeds. A feed not yet started has 0
// there, so its time lies far in the past and it is due at once.
std::optional<std::time_t> Store::NextDue(std::chrono::seconds interval) const {
    if (interval.count() <= 0) return std::nullopt;
    std::scoped_lock lock(mu_);
    std::optional<std::time_t> next;
    for (const Feed& f : state_.feeds) {
        const std::time_t due = f.started + interval.count();
        if (!next || due < *next) next = due;
    }
    return next;
}

}  // namespace feeds
