// The readers, the no-flood rule, the read marks and the shared files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "feeds/dates.h"
#include "feeds/reader.h"
#include "feeds/store.h"

using namespace feeds;

namespace {

struct InUtc {
    // The object below the struct is built before main runs, so all tests start in UTC and a time
    // falls on the same day on each machine. setenv replaces a zone already set, and tzset makes
    // the C library take it up.
    InUtc() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
} const inUtc;

// Days are counted from 1970-01-01, which is day 0. Pass valid dates only: value() has nothing to
// return for a text that does not start with one.
int day(const char* text) { return LeadingDate(text).value(); }

struct Want {
    std::string address;
    std::string title;
    std::string day;  // empty: undated
};

void expectEntries(const Reading& r, const std::vector<Want>& want) {
    // A different count stops the comparison before the loop can index past the shorter list. It
    // ends this helper only; the calling test goes on with its next case.
    ASSERT_EQ(r.entries.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.entries[i].address, want[i].address);
        EXPECT_EQ(r.entries[i].title, want[i].title);
        // An empty day must not reach day(), so it is mapped to kUndated first.
        EXPECT_EQ(r.entries[i].day, want[i].day.empty() ? kUndated : day(want[i].day.c_str()));
    }
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Readers, EachKindAsATable) {
    // Days are those of the local zone, UTC here. 23:30 at -02:00 on the 19th is 01:30 on the
    // 20th, 01:00 at +0200 on the 21st is 23:00 on the 20th, and 23:30 EST on the 21st is 04:30 on
    // the 22nd.
    struct Case {
        const char* name;
        // Links are resolved against this address: from /log/atom.xml, "one.gmi" becomes
        // /log/one.gmi and "/two.gmi" starts at the root of the host. In a gopher menu the host,
        // port and item type come from the line itself, which is how the second item gets port
        // 7070 and /1 before its path.
        const char* address;
        // Other leaves the decision to the root element: feed is read as Atom, rss as RSS, and
        // another root gives Links without entries, which is not an error.
        Format format;
        std::string bytes;
        // One dated link is enough to make gemtext a Gemlog, and then the links without a valid
        // date are left out. Without any dated link all of them count, each address once, and a
        // link without a label takes its target as title.
        Kind kind;
        const char* title;
        std::vector<Want> entries;
    } cases[] = {
        {"atom: relative links, entities, CDATA, updated else published, undated, local dropped",
         "gemini://example.org:1965/log/atom.xml", Format::Other,
         R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title>Marsh &amp; <![CDATA[<Fen>]]> log</title>
  <entry><title>First &#x263A;</title><link href="one.gmi"/><updated>2026-12-20T10:00:00Z</updated>
    <published>2020-01-01T00:00:00Z</published></entry>
  <entry><title type="text">
     Second</title><link rel="self" href="self.xml"/><link rel="alternate" href="/two.gmi"/>
     <published>2026-12-19T23:30:00-02:00</published></entry>
  <entry><title>Undated</title><link href="gemini://other.example:1965/three"/></entry>
  <entry><title>Local</title><link href="file:///etc/passwd"/><updated>2026-12-20T10:00:00Z</updated></entry>
</feed>)",
         Kind::Atom, "Marsh & <Fen> log",
         {{"gemini://example.org:1965/log/one.gmi", "First \u263A", "2026-12-20"},
          {"gemini://example.org:1965/two.gmi", "Second", "2026-12-20"},
          {"gemini://other.example:1965/three", "Undated", ""}}},
        {"rss: RFC 822 dates, guid links, a guid that is no link", "https://example.org:443/feed.rss",
         Format::Other,
         R"(<rss version="2.0"><channel><title>News &lt;here&gt;</title>
<item><title>A</title><link>gopher://example.org:70/0/a.txt</link><pubDate>Sun, 20 Dec 2026 10:00:00 GMT</pubDate></item>
<item><title>B</title><guid>https://example.org:443/b</guid><pubDate>21 Dec 26 01:00 +0200</pubDate></item>
<item><title>C</title><guid isPermaLink="false">tag:example.org,2026:c</guid></item>
<item><title>D</title><link>/d</link><pubDate>Mon, 21 Dec 2026 23:30:00 EST</pubDate></item>
<item><title>E</title><link>/e</link><pubDate>not a date</pubDate></item>
</channel></rss>)",
         Kind::Rss, "News <here>",
         {{"gopher://example.org:70/0/a.txt", "A", "2026-12-20"},
          {"https://example.org:443/b", "B", "2026-12-20"},
          {"https://example.org:443/d", "D", "2026-12-22"},
          {"https://example.org:443/e", "E", ""}}},
        {"gemtext: every separator, a non-date, a heading as title", "gemini://example.org:1965/log/",
         Format::Gemtext,
         "## Not the title\n# Marsh notes\n# Second heading\n"
         "=> first.gmi 2026-12-20 - First post\n"
         "=>/b.gmi\t2026-12-19: Colon\n"
         "=> c.gmi 2026-12-18 | Pipe\n"
         "=> d.gmi 2026-12-17 \u2013 En dash\n"
         "=> e.gmi 2026-12-16\u2014Em dash\n"
         "=> f.gmi 2026-02-30 Not a date\n"
         "=> g.gmi 2026-12-150 Not a date either\n"
         "```\n=> h.gmi 2026-12-14 preformatted\n```\n"
         "=> gemini://example.org:1965/about About\n",
         Kind::Gemlog, "Marsh notes",
         {{"gemini://example.org:1965/log/first.gmi", "First post", "2026-12-20"},
          {"gemini://example.org:1965/b.gmi", "Colon", "2026-12-19"},
          {"gemini://example.org:1965/log/c.gmi", "Pipe", "2026-12-18"},
          {"gemini://example.org:1965/log/d.gmi", "En dash", "2026-12-17"},
          {"gemini://example.org:1965/log/e.gmi", "Em dash", "2026-12-16"}}},
        {"gemtext: a repeated address keeps its first entry", "gemini://example.org:1965/log/", Format::Gemtext,
         "=> a.gmi 2026-12-20 A\n=> b.gmi 2026-12-19 B\n=> a.gmi 2026-12-18 A again\n"
         "=> c.gmi 2026-12-17 C\n=> b.gmi 2026-12-16 B again\n=> d.gmi 2026-12-15 D\n",
         Kind::Gemlog, "",
         {{"gemini://example.org:1965/log/a.gmi", "A", "2026-12-20"},
          {"gemini://example.org:1965/log/b.gmi", "B", "2026-12-19"},
          {"gemini://example.org:1965/log/c.gmi", "C", "2026-12-17"},
          {"gemini://example.org:1965/log/d.gmi", "D", "2026-12-15"}}},
        {"gemtext without dates: its links", "gemini://example.org:1965/", Format::Gemtext,
         "Hello\n=> a.gmi A\n=> a.gmi again\n=> b.gmi\n", Kind::Links, "",
         {{"gemini://example.org:1965/a.gmi", "A", ""}, {"gemini://example.org:1965/b.gmi", "b.gmi", ""}}},
        {"gopher menu: dated items, the first information line as title", "gopher://example.org:70/1/phlog",
         Format::GopherMenu,
         "i\t\terror.host\t1\r\niThe marsh phlog\t\terror.host\t1\r\niSecond info\t\terror.host\t1\r\n"
         "02026-12-20 First phlog post\t/phlog/first.txt\texample.org\t70\r\n"
         "12026-12-19 - A menu\t/phlog/sub\texample.org\t7070\r\n"
         "0About\t/about.txt\texample.org\t70\r\n.\r\n",
         Kind::Phlog, "The marsh phlog",
         {{"gopher://example.org:70/0/phlog/first.txt", "First phlog post", "2026-12-20"},
          {"gopher://example.org:7070/1/phlog/sub", "A menu", "2026-12-19"}}},
        {"atom without entries: new links with its title", "https://example.org:443/a.xml", Format::Other,
         R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>Empty</title></feed>)", Kind::Links, "Empty", {}},
        {"an XML root of another kind is no feed", "https://example.org:443/x.xml", Format::Other,
         R"(<html><body>x</body></html>)", Kind::Links, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::Result<Reading> r = ReadFeed(c.bytes, c.address, c.format);
        // The lines below dereference r, which holds no reading after a failure, so the test has
        // to stop here.
        ASSERT_TRUE(r) << r.errorText();
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(r->title, c.title);
        expectEntries(*r, c.entries);
    }
}

TEST(Readers, HostileDocumentsAreRefused) {
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE feed [\n<!ENTITY l0 \"ha\">\n";
    // Each entity is ten references to the one before, starting from the two letters of l0.
    // Expanding l12 would give 10 to the power of 12 copies, about two million million bytes, so
    // the reader has to refuse without building the text.
    for (int i = 1; i <= 12; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">\n";
    laughs += "]>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>&l12;</title></feed>\n";
    util::Result<Reading> r = ReadFeed(laughs, "gemini://example.org/atom.xml", Format::Other);
    ASSERT_FALSE(r);
    EXPECT_NE(r.errorText().find("not well-formed"), std::string::npos) << r.errorText();

    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE feed [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>&x;</title>"
        "<entry><link href=\"/a\"/></entry></feed>";
    // Refusing the document and reading it without the entity are both accepted. What must not
    // happen is that the title carries the contents of the local file, in which an account named
    // root is expected.
    r = ReadFeed(external, "gemini://example.org/atom.xml", Format::Other);
    EXPECT_FALSE(r && r->title.find("root") != std::string::npos);

    std::string big = "<feed xmlns=\"http://www.w3.org/2005/Atom\">";
    // The 5 MiB of blanks are the only thing wrong with this document. It is otherwise a
    // well-formed empty feed, so the refusal must come from its size.
    big.append((std::size_t{5} << 20), ' ');
    big += "</feed>";
    r = ReadFeed(big, "gemini://example.org/big.xml", Format::Other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.errorText(), "The feed is larger than 4 MiB: gemini://example.org/big.xml");
}

TEST(Dates, LocalDaysAndTheTwoTimeForms) {
    // A day has to exist in its month and year: 29 February is accepted for 2024, a leap year, and
    // not for 2025.
    EXPECT_FALSE(LeadingDate("2026-02-30"));
    EXPECT_FALSE(LeadingDate("2026-13-01"));
    EXPECT_TRUE(LeadingDate("2024-02-29"));
    EXPECT_FALSE(LeadingDate("2025-02-29"));
    EXPECT_EQ(DayText(day("2026-12-20")), "2026-12-20");
    EXPECT_EQ(DayText(0), "1970-01-01");
    // A time late in the UTC day is the next local day east of Greenwich.
    setenv("TZ", "JST-9", 1);
    // In a POSIX zone the sign is turned round: JST-9 is nine hours ahead of UTC. 20:00 UTC on the
    // 20th is therefore 05:00 on the 21st. The new zone takes effect with this call.
    tzset();
    EXPECT_EQ(DayText(LocalDay(*Rfc3339Time("2026-12-20T20:00:00Z"))), "2026-12-21");
    EXPECT_EQ(DayText(LocalDay(*Rfc822Time("Sun, 20 Dec 2026 20:00:00 +0000"))), "2026-12-21");
    setenv("TZ", "UTC", 1);
    // The zone belongs to the whole process, and the other tests rely on UTC, so it is put back
    // before this one ends.
    tzset();
    EXPECT_FALSE(Rfc3339Time("2026-12-20T25:00:00Z"));
    EXPECT_FALSE(Rfc822Time("Sun, 20 Foo 2026 10:00:00 GMT"));
    // A date without a time stands for midnight UTC, so the second day of 1970 is one day of 86400
    // seconds.
    EXPECT_EQ(*Rfc3339Time("1970-01-02"), 86400);
}

TEST(NoFlood, OldAndUndatedEntriesComeReadAndStayKnown) {
    const int today = day("2026-12-20");
    Feed f;
    Reading r;
    r.kind = Kind::Gemlog;
    // The ages lie on both sides of the limit of 7 days: 100 is over it, 7 is just on it, and 3 is
    // under it.
    r.entries = {{"gemini://h/old", "Old", today - 100}, {"gemini://h/week", "Week", today - 7},
                 {"gemini://h/recent", "Recent", today - 3}, {"gemini://h/undated", "Undated", kUndated}};
    // The last argument marks the first reading of the feed. The result counts the entries that
    // came in unread, here Week and Recent.
    EXPECT_EQ(MergeReading(f, r, today, true), 2);
    ASSERT_EQ(f.entries.size(), 4u);
    EXPECT_TRUE(f.entries[0].read);
    EXPECT_FALSE(f.entries[1].read);  // exactly 7 days is not more than 7
    EXPECT_FALSE(f.entries[2].read);
    EXPECT_TRUE(f.entries[3].read);
    // An undated entry takes the day of the check that first saw it, which gives it an age for the
    // later checks to go by.
    EXPECT_EQ(f.entries[3].day, today);

    // Later checks: an undated newcomer is new; the old one listed again
    // stays read; once no longer listed, the old read one is forgotten, a
    // recent read one is kept.
    f.entries[2].read = true;
    r.entries = {{"gemini://h/old", "Old", today - 100}, {"gemini://h/new", "New", kUndated}};
    // With false as the last argument, the undated newcomer comes in unread and is the one
    // counted. On the first reading an undated entry came in read.
    EXPECT_EQ(MergeReading(f, r, today + 1, false), 1);
    EXPECT_TRUE(f.entries[0].read);
    r.entries = {{"gemini://h/new", "New", kUndated}};
    // Old is now read, past the limit and no longer listed, so it goes. Week is 9 days old by this
    // check but unread, and Recent is read but only 5 days old, so both stay although the feed
    // does not list them.
    EXPECT_EQ(MergeReading(f, r, today + 2, false), 0);
    for (const Entry& e : f.entries) EXPECT_NE(e.address, "gemini://h/old");
    EXPECT_EQ(f.entries.size(), 4u);  // week, recent, undated, new
    // Listed again after it was forgotten, it still never comes back new.
    r.entries = {{"gemini://h/old", "Old", today - 100}};
    // The feed no longer remembers Old, so it is its age of 103 days that makes it come in read.
    EXPECT_EQ(MergeReading(f, r, today + 3, false), 0);
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the six X, so this has to be an array that can be
        // changed and not a pointer to a literal.
        char tmpl[] = "/tmp/qm-feeds-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Each call gives another Store on the same three paths, which is how the tests play several
    // instances of the program. The fixture creates only the top directory; data and state have to
    // be made when a Store writes.
    Store open() const { return Store(subs(), dir_ + "/state/feeds", dir_ + "/state/feeds.lock"); }
    std::string subs() const { return dir_ + "/data/subscriptions.gmi"; }

    // This stands for a check that succeeded at second 1000, a fixed time that the claim test
    // counts from. The day is the real one, so entries dated with Today() are within the limit and
    // come in unread.
    static CheckResult listing(const std::string& address, std::vector<Found> entries, Kind kind = Kind::Gemlog) {
        CheckResult r;
        r.address = address;
        r.when = 1000;
        r.today = Today();
        r.reading = Reading{kind, "", std::move(entries)};
        return r;
    }

    std::string dir_;
};

TEST_F(Files, MarksSurviveAndTwoProcessesLoseNothing) {
    const int today = Today();
    {
        // The inner scope ends this Store before the file is edited by hand, so the stores opened
        // later know only what was flushed to disk.
        Store a = open();
        int fresh = 0;
        ASSERT_TRUE(a.Subscribe("gemini://one:1965/", "One",
                                listing("gemini://one:1965/", {{"gemini://one:1965/1", "1", today}, {"gemini://one:1965/2", "2", today},
                                                          {"gemini://one:1965/3", "3", today}}),
                                fresh));
        EXPECT_EQ(fresh, 3);
        // A second subscription to the same address is refused, so an address has at most one
        // feed.
        EXPECT_FALSE(a.Subscribe("gemini://one:1965/", "One", listing("gemini://one:1965/", {}), fresh));
        ASSERT_TRUE(a.Flush());
    }
    // The user adds a line of their own.
    {
        std::ofstream out(subs(), std::ios::app);
        out << "My feeds, shared with friends\n";
    }
    Store a = open();
    // A new Store knows nothing of the files until it reloads; Mark can find its entries only
    // after that.
    ASSERT_TRUE(a.Reload());
    ASSERT_EQ(a.Snapshot().feeds.size(), 1u);
    EXPECT_EQ(a.Snapshot().unread(), 3u);
    EXPECT_TRUE(a.Mark("gemini://one:1965/1", true));
    EXPECT_FALSE(a.Mark("gemini://one:1965/1", true));  // nothing to change
    EXPECT_FALSE(a.Mark("gemini://nowhere:1965/", true));
    // Entry 3 is still unread, so marking it unread changes nothing. Mark returns true only when
    // it changed an entry.
    EXPECT_TRUE(a.Mark("gemini://one:1965/3", false) == false);

    // Another process, meanwhile: marks 2 and 3 read, subscribes to a second
    // feed, and writes first.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store b = open();
        int fresh = 0;
        // The chain stops at the first call that fails. The child must not use the test macros,
        // whose results would stay in its own copy of the process, so it reports through its exit
        // code.
        bool ok = static_cast<bool>(b.Reload()) && b.Mark("gemini://one:1965/2", true) && b.Mark("gemini://one:1965/3", true) &&
                  b.Subscribe("gopher://two:70/1/", "Two", listing("gopher://two:70/1/", {{"gopher://two:70/0/x", "x", today}}),
                              fresh) &&
                  static_cast<bool>(b.Flush());
        // _exit leaves without running destructors or the rest of the test program. With a normal
        // return the child would go on as a second test run and remove the directory the parent
        // still uses.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting here makes the order certain: the child has written its marks and its feed before
    // the parent touches the files again.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // This instance marks 3 unread after the other marked it read.
    EXPECT_FALSE(a.Mark("gemini://one:1965/3", false));  // not read here: nothing to undo yet
    // No Flush stands between the mark on entry 1 and this call. Reload has to bring in the
    // child's changes and still keep that mark, which the check of entries[0] below confirms.
    ASSERT_TRUE(a.Reload());
    EXPECT_TRUE(a.Mark("gemini://one:1965/3", false));
    ASSERT_TRUE(a.Flush());

    // A third Store has no memory of either side, so what it finds is what the files hold after
    // both have written.
    Store c = open();
    ASSERT_TRUE(c.Reload());
    // The snapshot is kept in a variable because find returns a pointer, used in the checks below,
    // and a temporary would be gone by then.
    const State s = c.Snapshot();
    ASSERT_EQ(s.feeds.size(), 2u);
    const Feed* one = s.find("gemini://one:1965/");
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(one->entries.size(), 3u);
    EXPECT_TRUE(one->entries[0].read);   // read here
    EXPECT_TRUE(one->entries[1].read);   // read there
    EXPECT_FALSE(one->entries[2].read);  // read there, unread here later
    const std::string text = slurp(subs());
    EXPECT_NE(text.find("=> gemini://one:1965/ One\n"), std::string::npos) << text;
    EXPECT_NE(text.find("My feeds, shared with friends\n"), std::string::npos) << text;
    EXPECT_NE(text.find("=> gopher://two:70/1/ Two\n"), std::string::npos) << text;

    // Unsubscribing drops the line, keeps the user's.
    EXPECT_EQ(c.Unsubscribe("gemini://one:1965/"), std::optional<std::string>("One"));
    EXPECT_FALSE(c.Unsubscribe("gemini://one:1965/"));
    ASSERT_TRUE(c.Flush());
    // The whole file is compared, so a leftover line, a blank line or a changed order would fail
    // here.
    EXPECT_EQ(slurp(subs()), "My feeds, shared with friends\n=> gopher://two:70/1/ Two\n");
}

TEST_F(Files, AFeedIsClaimedByOneInstanceOnly) {
    {
        Store a = open();
        int fresh = 0;
        ASSERT_TRUE(a.Subscribe("gemini://one:1965/", "One", listing("gemini://one:1965/", {}), fresh));
        ASSERT_TRUE(a.Flush());
    }
    // Both stores load the feed before either claims it. b therefore starts from a state in which
    // the feed still looks due.
    Store a = open(), b = open();
    ASSERT_TRUE(a.Reload());
    ASSERT_TRUE(b.Reload());
    // The feed was last checked at second 1000, by listing. Five hours later it is past the
    // interval of four hours, so it is due once.
    const std::time_t now = 1000 + 5 * 3600;
    auto first = a.Claim(std::chrono::hours(4), now, false);
    auto second = b.Claim(std::chrono::hours(4), now + 1, false);
    // An empty list is a success: the claim worked, but nothing was left to check. A failure to
    // reach the files is a different result, and is ruled out here.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 1u);
    EXPECT_TRUE(second->empty());
    // The next time counts from the claim made by a, not from the later attempt by b, which shows
    // that b has taken over the time written by the other instance.
    EXPECT_EQ(b.NextDue(std::chrono::hours(4)), std::optional<std::time_t>(now + 4 * 3600));
    // The last argument set to true claims the feed although its interval has hardly begun.
    auto forced = b.Claim(std::chrono::hours(4), now + 2, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->size(), 1u);
}

TEST_F(Files, APermanentMoveAndAFailureAreRecorded) {
    Store a = open();
    int fresh = 0;
    ASSERT_TRUE(a.Subscribe("gemini://old:1965/", "Log", listing("gemini://old:1965/", {}), fresh));
    // The result still carries the address that was asked for, which is how Record finds the feed;
    // movedTo then replaces it.
    CheckResult moved = listing("gemini://old:1965/", {{"gemini://new:1965/1", "1", Today()}});
    moved.movedTo = "gemini://new:1965/";
    EXPECT_EQ(a.Record(moved), 1);
    CheckResult failed;
    // After the move the feed is known by its new address, so the failure has to be reported under
    // that one.
    failed.address = "gemini://new:1965/";
    failed.today = day("2026-12-20");
    failed.failure = "The server sent nothing for 15 seconds; giving up";
    a.Record(failed);
    ASSERT_TRUE(a.Flush());
    Store b = open();
    ASSERT_TRUE(b.Reload());
    const State s = b.Snapshot();
    const Feed* f = s.find("gemini://new:1965/");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->failedDay, day("2026-12-20"));
    EXPECT_EQ(f->failure, failed.failure);
    // A failed check records its day and its text but keeps the entries found before.
    EXPECT_EQ(f->entries.size(), 1u);
    // The line in the subscriptions takes the new address and keeps the title the user sees; there
    // is no second line for the old one.
    EXPECT_EQ(slurp(subs()), "=> gemini://new:1965/ Log\n");
    // The fields are separated by tabs. Both times are still the 1000 of listing, since the failed
    // result sets no time of its own, and the day and the text of the failure follow them.
    EXPECT_NE(slurp(dir_ + "/state/feeds").find("feed\tgemini://new:1965/\tgemlog\t1000\t1000\t2026-12-20\tThe server"),
              std::string::npos);
}
