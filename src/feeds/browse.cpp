/*
 * Fetches feeds, hands what was read to the shared Store, and builds the feed pages and commands
 * on top of it. A check goes from CheckFeed through the fetch for its scheme to feeds::ReadFeed,
 * and Store::Record or Subscribe takes the result. Commands that mark or remove something change
 * the store in memory and leave the file to the Writer thread. The Checker thread sleeps until
 * feeds are due and spreads a round over a few workers. These threads are detached and hold plain
 * client pointers, so the client has to outlive them.
 */
#include "feeds/browse.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "client.h"
#include "feeds/dates.h"
#include "feeds/reader.h"
#include "feeds/store.h"
#include "gemini/gemini.h"
#include "gopher/gopher.h"
#include "http/http_render.h"
#include "local/local.h"
#include "schemes.h"
#include "util/load.h"
#include "util/net.h"
#include "util/text.h"
#include "util/uri.h"

namespace {

using feeds::Store;

// Checks running at once, apart from the tabs' loads.
constexpr int kChecksAtOnce = 3;
// Read entries shown by `feeds all`, in days back from today.
constexpr int kAllDays = 30;

// The size is spelled out here, apart from feeds::kMaxFeedBytes, so a change of the limit has to
// change this text too.
std::string largeFeed(std::string_view address) {
    return "The feed is larger than 4 MiB: " + std::string(address);
}

// The message line of `c`, unless a line is being typed there.
void say(client* c, const std::string& text, bool isError) {
    if (c == nullptr) return;
    std::scoped_lock lock(c->mu);
    // A message that comes while a prompt is open is dropped, not kept for later.
    if (c->promptOpen) return;
    c->report(text, isError);
}

// ---- Writing the files off the key loop's path.

class Writer {
public:
    static Writer& Get() {
        // Never deleted, because the detached thread goes on using the mutex and the flag; a
        // static object would be destroyed at exit under it.
        static Writer* w = new Writer();  // lives as long as the process
        return *w;
    }
    // Requests fold into one flag: ten entries marked before the thread wakes cost one write. The
    // client of the latest request is the one told of a failure.
    void Request(client* c) {
        {
            std::scoped_lock lock(m_);
            pending_ = true;
            to_ = c;
        }
        cv_.notify_one();
    }

private:
    Writer() {
        std::thread([this] { run(); }).detach();
    }
    void run() {
        for (;;) {
            client* c = nullptr;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return pending_; });
                // Cleared before the write, under the lock. A request made while Flush runs sets
                // it again and gets a write of its own; clearing it afterwards would lose that
                // request.
                pending_ = false;
                c = to_;
            }
            // The lock is released by now, so a key that calls Request does not wait for the disk.
            // A failed write is not repeated until the next request.
            util::Status written = Store::Shared().Flush();
            if (!written) {
                say(c,
                    written.error().kind == util::ErrorKind::NotLocked ? "Not saved: " + written.errorText()
                                                                       : "Feeds not saved: " + written.errorText(),
                    true);
            }
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool pending_ = false;
    client* to_ = nullptr;
};

void writeSoon(client* c) { Writer::Get().Request(c); }

// ---- Fetching a feed.

struct Fetched {
    std::string bytes;
    feeds::Format format = feeds::Format::Other;
    // Where the bytes came from, and the stored address a permanent
    // redirect leads to (empty: none).
    std::string from;
    // Set by the Gemini fetch alone; the other schemes leave it empty.
    std::string movedTo;
};

// Gives the too-large error the wording for feeds and keeps its kind; other errors pass through
// unchanged.
util::Error tooLargeOr(const util::Error& e, const Url& u) {
    if (e.kind == util::ErrorKind::TooLarge) return util::Err(largeFeed(u.Full), util::ErrorKind::TooLarge);
    return e;
}

// Follows redirects in a loop, taking the address by value because each hop replaces it. The loop
// ends with a body, an error, or one redirect too many.
util::Result<Fetched> fetchGemini(Url u, gemini::TofuDigest& certs, const IdentityFor& identityFor,
                                  util::LoadControl& control) {
    Fetched out;
    for (int redirects = 0;; ++redirects) {
        // Each address of a chain goes with the identity that covers it.
        const std::shared_ptr<const gemini::ClientCertificate> identity =
            identityFor ? identityFor(u) : nullptr;
        // The allowance on top of the feed limit leaves room for the response header, so that a
        // body of exactly the permitted size is not cut; the body is measured by itself below.
        util::Result<std::string> raw =
            gemini::retrieve(u.Host, u.Port, u.Resource, certs, identity.get(),
                             feeds::kMaxFeedBytes + gemini::kMaxRequestBytes + 8, util::kIdleLimit);
        if (!raw) return tooLargeOr(raw.error(), u);
        // A transfer that went idle can still come back with the bytes read so far. Without this
        // test, a feed cut in the middle would be taken for a whole one.
        if (control.StoppedShort()) return util::Err(util::IdleTimeoutMessage(util::kIdleLimit));
        util::Result<gemini::Response> r = gemini::parseHeader(*raw);
        if (!r) return r.error();
        switch (r->Status) {
            case 2: {
                if (r->Body.size() > feeds::kMaxFeedBytes) return util::Err(largeFeed(u.Full));
                // Media types ignore case and may carry parameters, so text/gemini; charset=utf-8
                // has to match as well: hence the lower case and the test of the beginning alone.
                const std::string meta = util::ToLower(r->Meta);
                out.format = util::StartsWith(meta, "text/gemini") ? feeds::Format::Gemtext : feeds::Format::Other;
                out.bytes = std::string(r->Body);
                // The last address of the chain, which is the one ReadFeed is given, not the one
                // the fetch began with.
                out.from = u.Full;
                return out;
            }
            case 3: {
                std::optional<std::string> target = gemini::handleRelativeUrl(r->Meta, u.Full);
                auto next = target ? MakeUrl(*target) : util::Result<Url>(util::Err(""));
                if (!next) return util::Err("Invalid redirect: " + std::string(r->Meta));
                if (next->Scheme != "gemini") return util::Err("Redirect to another protocol: " + next->Full);
                // redirects counts the hops already followed: it is 0 at the first response, so
                // exactly kMaxRedirects hops are followed and the next one is refused.
                if (redirects >= kMaxRedirects)
                    return util::Err("Stopped after " + std::to_string(kMaxRedirects) + " redirects");
                if (r->Detail == '1') out.movedTo = next->Full;
                u = std::move(*next);
                continue;
            }
            case 1: return util::Err("The feed asks for input: " + std::string(r->Meta));
            case 6: return util::Err("The feed asks for a client certificate: " + std::string(r->Meta));
            default: {
                // The Gemini code is asked for its wording of a failure status. Should it make a
                // page of the response instead, the status is one that has no meaning here.
                util::Result<gemini::Capsule> cap = gemini::visitResponse(*raw, u.Host, u.Port, u.Resource);
                return util::Err(cap ? std::string("Invalid response status from server") : cap.errorText());
            }
        }
    }
}

util::Result<Fetched> fetchFeed(const Url& u, gemini::TofuDigest& certs, const IdentityFor& identityFor) {
    // The scope makes this control the one for loads on the current thread, which is how
    // fetchGemini can ask it whether a transfer stopped short. It is declared after the control so
    // that it ends first.
    util::LoadControl control;
    util::LoadScope scope(control);
    if (u.Scheme == "gemini") return fetchGemini(u, certs, identityFor, control);
    Fetched out;
    out.from = u.Full;
    if (u.Scheme == "gopher") {
        const util::ExchangeLimits limits{std::chrono::seconds(5),
                                          util::ReadLimits{util::kIdleLimit, feeds::kMaxFeedBytes, false}};
        util::Result<std::string> raw = gopher::Retrieve(u.Host, u.Port, u.Resource, limits);
        if (!raw) return tooLargeOr(raw.error(), u);
        out.bytes = std::move(*raw);
        // Item type 1 is a Gopher menu.
        out.format = u.Mime == "1" ? feeds::Format::GopherMenu : feeds::Format::Other;
        return out;
    }
    if (u.Scheme == "http" || u.Scheme == "https") {
        // Feeds over the web are fetched here whatever webmode says.
        util::Result<http::Fetched> got = http::fetchDocument(util::WithoutFragment(u.Full), feeds::kMaxFeedBytes);
        if (!got) return tooLargeOr(got.error(), u);
        out.bytes = std::move(got->body);
        out.format = util::StartsWith(util::ToLower(got->contentType), "text/gemini") ? feeds::Format::Gemtext
                                                                                    : feeds::Format::Other;
        return out;
    }
    if (u.Scheme == "local") {
        util::Result<std::string> text = local::ReadRegularFile(u.Resource);
        if (!text) return text.error();
        if (text->size() > feeds::kMaxFeedBytes) return util::Err(largeFeed(u.Full));
        // A file has no media type, so its name decides, in any mixture of upper and lower case.
        const std::string lower = util::ToLower(u.Resource);
        out.format = util::EndsWith(lower, ".gmi") || util::EndsWith(lower, ".gemini") ? feeds::Format::Gemtext
                                                                                       : feeds::Format::Other;
        out.bytes = std::move(*text);
        return out;
    }
    return util::Err("Feeds cannot be read over " + u.Scheme);
}

}  // namespace

// A failure is part of the result, not an error beside it: address and time are filled in first,
// so the store can record a failed check too. Either reading is set or failure says why not. The
// address stays the one asked for, even when movedTo names a new one.
feeds::CheckResult CheckFeed(const std::string& address, gemini::TofuDigest& certs, const IdentityFor& identityFor) {
    feeds::CheckResult r;
    r.address = address;
    r.when = std::time(nullptr);
    r.today = feeds::Today();
    auto u = MakeUrl(address);
    if (!u) {
        r.failure = u.errorText();
        return r;
    }
    util::Result<Fetched> got = fetchFeed(*u, certs, identityFor);
    if (!got) {
        r.failure = got.errorText();
        return r;
    }
    util::Result<feeds::Reading> read = feeds::ReadFeed(got->bytes, got->from, got->format);
    if (!read) {
        r.failure = read.errorText();
        return r;
    }
    r.reading = std::move(*read);
    r.movedTo = got->movedTo;
    return r;
}

namespace {

// Runs a check with the client's pins and saves them when it pinned a
// new certificate.
feeds::CheckResult checkFor(client* c, const std::string& address) {
    // Compared with the pins after the fetch. Several checks share them, so the difference may be
    // another check's certificate; that costs one more save and loses nothing.
    const auto before = c->Certs.Pins();
    // A feed covered by an identity's use is fetched with it, as a page
    // there would be.
    feeds::CheckResult r = CheckFeed(address, c->Certs, [c](const Url& u) {
        // Held for the lookup alone, never during the network exchange, so a slow server does not
        // block the key loop. The shared pointer keeps the certificate alive after the lock is
        // gone.
        std::scoped_lock lock(c->mu);
        return c->Identities.ForRequest(u.Full, c->ClientCert).cert;
    });
    if (c->Certs.Pins() != before) {
        std::scoped_lock lock(c->mu);
        // The command is empty because the pins have already changed in place; the call is made
        // for the save that follows it.
        c->saveAfterCommand("Error saving config to file", [](client&) {});
    }
    return r;
}

// ---- The checks in the background.

class Checker {
public:
    static Checker& Get() {
        static Checker* k = new Checker();  // lives as long as the process
        return *k;
    }
    // Can be called again: a later call replaces the client for the following rounds and starts no
    // second thread. The client is set before the thread exists, so run does not find it null.
    void Start(client* c) {
        std::scoped_lock lock(m_);
        client_ = c;
        if (started_) return;
        started_ = true;
        std::thread([this] { run(); }).detach();
    }
    void Wake(bool all) {
        {
            std::scoped_lock lock(m_);
            wake_ = true;
            // Combined with what is already waiting, so a change of the interval that arrives just
            // after feeds refresh does not turn the full round into an ordinary one.
            all_ = all_ || all;
        }
        cv_.notify_one();
    }

private:
    // Zero means no checks by the clock. A character that is no digit gives zero for the whole
    // value, so 4h is 0 and not 4 hours; 4 gives 14400 seconds. The cap of 876000 hours keeps the
    // sum from overflowing.
    std::chrono::seconds interval(client* c) {
        std::scoped_lock lock(c->mu);
        long hours = 0;
        for (char ch : c->setting("feedinterval")) {
            if (ch < '0' || ch > '9') return std::chrono::seconds(0);
            hours = std::min(hours * 10 + (ch - '0'), 24L * 365 * 100);
        }
        return std::chrono::hours(hours);
    }

    void run() {
        for (;;) {
            client* c = nullptr;
            bool all = false;
            {
                std::scoped_lock lock(m_);
                c = client_;
                all = all_;
                // Both flags are taken at the start of a pass. A Wake during the round sets them
                // again, and the wait below then returns at once instead of missing it.
                all_ = false;
                wake_ = false;
            }
            const std::chrono::seconds every = interval(c);
            // Runs before the first wait, so feeds that fell due while the program was closed are
            // checked at the start. With an interval of 0 a round happens on request alone.
            if (all || every.count() > 0) round(c, every, all);
            const std::optional<std::time_t> due = Store::Shared().NextDue(every);
            std::unique_lock lock(m_);
            if (!due) {
                // Nothing will fall due by itself, so the thread sleeps until Wake.
                cv_.wait(lock, [&] { return wake_; });
                continue;
            }
            // A due time in the past (the file could not be had) is tried
            // again a minute later, never at once.
            const std::time_t now = std::time(nullptr);
            const std::time_t at = std::max(*due, now + 60);
            // Returns at the due time or on Wake, and either way the loop starts over with a fresh
            // reading of the interval. Due times are wall-clock times, hence the system clock.
            cv_.wait_until(lock, std::chrono::system_clock::from_time_t(at), [&] { return wake_; });
        }
    }

    // One pass: read the files, claim the feeds to check, fetch them side by side, record the
    // results and write once at the end. A round nobody asked for speaks up only for new entries
    // or a failure; one that was asked for also reports its start and an empty outcome.
    void round(client* c, std::chrono::seconds every, bool all) {
        Store& store = Store::Shared();
        (void)store.Reload();
        if (store.Snapshot().feeds.empty()) {
            if (all) say(c, "There are no subscriptions", false);
            return;
        }
        util::Result<std::vector<Store::Claimed>> claimed = store.Claim(every, std::time(nullptr), all);
        if (!claimed) {
            say(c, "Not checked: " + claimed.errorText(), true);
            return;
        }
        if (all) say(c, "Checking " + std::to_string(claimed->size()) + " feeds", false);
        // Hands out the indexes, so no feed is fetched twice. With five feeds, three workers take
        // 0, 1 and 2, whoever finishes first takes 3, and an index of 5 or more ends a worker.
        std::atomic<std::size_t> next{0};
        std::atomic<int> fresh{0}, feedsWithNew{0};
        auto work = [&] {
            for (std::size_t i = next++; i < claimed->size(); i = next++) {
                // Called from several workers at a time, so Record has to do its own locking.
                const int n = store.Record(checkFor(c, (*claimed)[i].address));
                if (n > 0) {
                    fresh += n;
                    ++feedsWithNew;
                }
            }
        };
        std::vector<std::thread> workers;
        for (int i = 0; i < kChecksAtOnce; ++i) workers.emplace_back(work);
        // The workers use claimed and the counters by reference, so they have to end before this
        // function does; the totals are complete only after that.
        for (std::thread& t : workers) t.join();
        util::Status written = store.Flush();
        if (!written) {
            say(c, "Not saved: " + written.errorText(), true);
            return;
        }
        if (fresh > 0)
            say(c, "Feeds: " + std::to_string(fresh.load()) + " new in " + std::to_string(feedsWithNew.load()) + " feeds",
                false);
        else if (all)
            say(c, "Feeds: no new entries", false);
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false, wake_ = false, all_ = false;
    client* client_ = nullptr;
};

// ---- The pages.

std::string linkLine(std::string_view address, std::string_view label) {
    // In gemtext the first blank or tab ends the address, so a tab inside one is written as %09: a
    // selector of find, a tab and cats stays whole as find%09cats.
    return "=> " + util::ReplaceAll(address, "\t", "%09") + " " + std::string(label) + "\n";
}

// Sent through the same parser as a page from a server, so the links get the numbers that read N,
// unread N and unsubscribe N refer to.
Outcome gemtextPage(const Url& u, const std::string& text) {
    return Outcome{outcome::Show{u, gemini::parseGemini(text, u.Full), doc::DocKind::Gemtext, false}, false};
}

// A feed's title at the start of a text line: one that begins with a
// gemtext marker ("=>", "#", "*", ">", "```") would make the line a link,
// a heading or the start of preformatted text; a blank keeps it text.
std::string asText(const std::string& title) {
    for (std::string_view marker : {"=>", "#", "*", ">", "```"})
        if (util::StartsWith(title, marker)) return " " + title;
    return title;
}

}  // namespace

// Unread entries are listed whatever their age; read ones only with all, and no older than
// kAllDays: when today is day 20000, from day 19970 on. The items point into the state passed in,
// which has to stay unchanged meanwhile.
std::string FeedsPageText(const feeds::State& s, bool all, int today) {
    struct Item {
        int day;
        const feeds::Feed* feed;
        const feeds::Entry* entry;
    };
    std::vector<Item> items;
    for (const feeds::Feed& f : s.feeds)
        for (const feeds::Entry& e : f.entries)
            if (!e.read || (all && e.day >= today - kAllDays)) items.push_back({e.day, &f, &e});
    // Newest day first. Being stable, the sort keeps entries of one day in the order of their
    // feeds, and it brings each day together so that its heading is written once.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.day > b.day; });
    std::string text = all ? "# Feeds: the last 30 days\n" : "# Feeds\n";
    text += std::to_string(s.unread()) + " unread in " + std::to_string(s.feeds.size()) + " feeds\n";
    int day = -1;
    for (const Item& it : items) {
        if (it.day != day) {
            day = it.day;
            text += "\n## " + feeds::DayText(day) + "\n";
        }
        std::string label = it.feed->title + ": " + it.entry->title;
        if (it.entry->read) label += " (read)";
        text += linkLine(it.entry->address, label);
    }
    bool first = true;
    for (const feeds::Feed& f : s.feeds) {
        // A negative day means that there is no failed check to report.
        if (f.failedDay < 0) continue;
        if (first) text += "\n";
        first = false;
        // The title begins the line here and needs asText; in the links above it follows the
        // address, where a marker has no effect.
        text += asText(f.title) + ": last check failed on " + feeds::DayText(f.failedDay) + ": " + f.failure + "\n";
    }
    return text;
}

namespace {

std::string timeText(std::time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return buf;
}

Outcome feedsPage(const Url& u, bool all) {
    Store& store = Store::Shared();
    // The page is not built from older data when the files cannot be read: the error is shown
    // instead. A background round, in contrast, goes on with what is in memory.
    if (util::Status read = store.Reload(); !read) return Said(read.errorText(), true);
    return gemtextPage(u, FeedsPageText(store.Snapshot(), all, feeds::Today()));
}

bool isPage(const client& c, std::string_view address) {
    const Page* p = c.page();
    return p != nullptr && p->Location.Full == address;
}

bool onFeedsPage(const client& c) { return isPage(c, kFeedsAddress) || isPage(c, kAllFeedsAddress); }

// Needs a current page; the callers have made sure of one with onFeedsPage. The reload has the
// page built again from the changed store.
Step showAgain(client& c) {
    Step s = Step::Visit(c.page()->Location.Full);
    s.request.reload = true;
    return s;
}

// The address typed, as the title bar would show it.
std::optional<std::string> canonical(client& c, const std::string& typed) {
    auto u = ParseAddress(typed);
    if (!u) {
        c.report(u.errorText(), true);
        return std::nullopt;
    }
    return u->Full;
}

}  // namespace

Outcome handleFeeds(const Url& u, const LoadContext&) { return feedsPage(u, false); }
Outcome handleAllFeeds(const Url& u, const LoadContext&) { return feedsPage(u, true); }

Outcome handleSubscriptions(const Url& u, const LoadContext&) {
    Store& store = Store::Shared();
    if (util::Status read = store.Reload(); !read) return Said(read.errorText(), true);
    // A copy, so the page is built from one consistent state while checks go on recording.
    const feeds::State s = store.Snapshot();
    std::string text = "# Subscriptions\n" + std::to_string(s.feeds.size()) + " feeds\n\n";
    for (const feeds::Feed& f : s.feeds) {
        std::string label = f.title + " (";
        label += f.kind ? std::string(feeds::KindLabel(*f.kind)) : std::string("not read yet");
        label += ", " + std::to_string(f.entries.size()) + " entries, ";
        label += f.started == 0 ? std::string("not checked yet") : "checked " + timeText(f.started);
        text += linkLine(f.address, label + ")");
    }
    return gemtextPage(u, text);
}

// Checks the address on the spot and leaves the first fetch to a thread of its own, so the keys
// stay responsive. Nothing is stored until that fetch has been read successfully; a mistyped
// address leaves no subscription behind.
Step SubscribeCommand(client& c, std::optional<std::string> address) {
    if (!address) {
        const Page* p = c.page();
        if (p == nullptr) {
            c.report("There is no page to subscribe to", true);
            return {};
        }
        address = p->Location.Full;
    }
    std::optional<std::string> full = canonical(c, *address);
    if (!full) return {};
    auto u = MakeUrl(*full);
    // These are the schemes fetchFeed can read; a new one has to be added in both places.
    if (!u || (u->Scheme != "gemini" && u->Scheme != "gopher" && u->Scheme != "http" && u->Scheme != "https" &&
               u->Scheme != "local")) {
        c.report("Only Gemini, Gopher, web and local addresses can be subscribed to", true);
        return {};
    }
    Store& store = Store::Shared();
    if (std::optional<std::string> title = store.Title(*full)) {
        c.report("Already subscribed to " + *title, false);
        return {};
    }
    c.report("Subscribing to " + util::ReplaceAll(*full, "\t", "%09") + " ...", false);
    client* cl = &c;
    // The address is copied into the thread, since the command's own variables are gone when it
    // runs.
    std::thread([cl, address = *full] {
        feeds::CheckResult first = checkFor(cl, address);
        if (!first.reading) {
            say(cl, "Not subscribed: " + first.failure, true);
            return;
        }
        const std::string title = first.reading->title.empty() ? address : first.reading->title;
        int fresh = 0;
        Store& store = Store::Shared();
        // Asked again although the command looked already: entering it twice while the first fetch
        // is under way gets two threads this far, and the second is turned away here.
        if (!store.Subscribe(address, title, first, fresh)) {
            say(cl, "Already subscribed to " + title, false);
            return;
        }
        const feeds::State s = store.Snapshot();
        // After a permanent redirect the feed is looked up under its new address.
        const feeds::Feed* f = s.find(first.movedTo.empty() ? address : first.movedTo);
        const std::size_t count = f == nullptr ? 0 : f->entries.size();
        // Written directly, not through the Writer: this thread may wait for the disk, and success
        // is announced only after the write.
        util::Status written = store.Flush();
        if (!written) {
            say(cl, "Not saved: " + written.errorText(), true);
            return;
        }
        if (first.reading->kind == feeds::Kind::Links)
            say(cl, "No dated entries here; subscribed to new links on the page", false);
        else
            say(cl, "Subscribed to " + title + ": " + std::to_string(count) + " entries", false);
    }).detach();
    return {};
}

Step FeedsCommand(client& c, std::string_view argument) {
    const std::string a = util::ToLower(argument);
    if (a.empty()) return Step::Visit(std::string(kFeedsAddress));
    if (a == "all") return Step::Visit(std::string(kAllFeedsAddress));
    if (a == "refresh") {
        // Wake by itself only sets flags, so the thread has to be running first. The full round
        // then happens even with a feedinterval of 0.
        StartFeedChecks(c);
        Checker::Get().Wake(true);
        return {};
    }
    c.report("Usage: feeds, feeds all or feeds refresh", true);
    return {};
}

Step NextCommand(client& c) {
    // What this instance knows now: the files are read again by the pages
    // and the checks, never while a key waits.
    Store& store = Store::Shared();
    std::optional<std::string> oldest = store.OldestUnread();
    if (!oldest) {
        c.report("No unread entries", false);
        return {};
    }
    // Marked before the page is loaded, so the next call goes on to the following entry even if
    // this page cannot be fetched.
    store.Mark(*oldest, true);
    writeSoon(&c);
    return Step::Visit(*oldest);
}

Step ReadAllCommand(client& c, std::string_view argument) {
    if (util::ToLower(argument) != "all") {
        c.report("Usage: read all, read N or unread N", true);
        return {};
    }
    Store::Shared().MarkAll();
    writeSoon(&c);
    if (onFeedsPage(c)) return showAgain(c);
    c.report("Every entry is marked read", false);
    return {};
}

// The number is that of a link on the page in view, so the command is limited to the two pages
// whose links are entries. Zero, negative numbers and those past the last link are refused before
// the cast to an unsigned type.
Step MarkCommand(client& c, int n, bool read) {
    if (!onFeedsPage(c)) {
        c.report("Use read N and unread N on the feeds page", true);
        return {};
    }
    const Page* p = c.page();
    std::optional<std::string> address;
    if (n >= 1 && n <= static_cast<int>(p->LinkCount())) address = p->LinkAddress(static_cast<std::size_t>(n));
    if (!address) {
        c.report("Invalid link id: " + std::to_string(n), true);
        return {};
    }
    Store::Shared().Mark(*address, read);
    writeSoon(&c);
    return showAgain(c);
}

Step SubscriptionsCommand(client&) { return Step::Visit(std::string(kSubscriptionsAddress)); }

// With a number, the address argument is ignored and the subscriptions page has to be in view.
// That page is not shown again afterwards, so the numbers of its other feeds still hold for the
// next command.
Step UnsubscribeCommand(client& c, std::optional<int> n, const std::string& address) {
    std::optional<std::string> target;
    if (n) {
        if (!isPage(c, kSubscriptionsAddress)) {
            c.report("Use unsubscribe N on the subscriptions page", true);
            return {};
        }
        const Page* p = c.page();
        if (*n >= 1 && *n <= static_cast<int>(p->LinkCount())) target = p->LinkAddress(static_cast<std::size_t>(*n));
        if (!target) {
            c.report("Invalid link id: " + std::to_string(*n), true);
            return {};
        }
    } else {
        target = canonical(c, address);
        if (!target) return {};
    }
    std::optional<std::string> title = Store::Shared().Unsubscribe(*target);
    if (!title) {
        c.report("Not subscribed to " + util::ReplaceAll(*target, "\t", "%09"), true);
        return {};
    }
    writeSoon(&c);
    c.report("Unsubscribed from " + *title, false);
    return {};
}

void FeedEntryShown(const std::string& address) {
    // The file is written only if Mark reports true, so showing a page does not by itself cause a
    // write.
    if (Store::Shared().Mark(address, true)) writeSoon(quillmarsh);
}

void StartFeedChecks(client& c) { Checker::Get().Start(&c); }

// Wakes the thread without asking for a full round, so it works out the next due time from the new
// interval instead of sleeping until the old one.
void FeedIntervalChanged() { Checker::Get().Wake(false); }
