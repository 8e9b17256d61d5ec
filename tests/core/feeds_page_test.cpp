// The feeds page as gemtext: unread entries newest first under a heading
// per day, the failed checks after them, and nothing a feed's title says
// turns into markup of the page (which may open local files).
#include <gtest/gtest.h>

#include "feeds/browse.h"
#include "feeds/dates.h"
#include "gemini/gemini.h"

TEST(FeedsPage, NewestFirstFailuresLastTitlesInert) {
    const int today = feeds::LeadingDate("2026-12-20").value();
    feeds::State s;
    feeds::Feed log;
    log.address = "gemini://h:1965/";
    log.title = "Log";
    log.entries = {{"gemini://h:1965/a", "A", today - 2, false},
                   {"gemini://h:1965/b", "B", today, false},
                   {"gemini://h:1965/c", "C", today - 2, true},
                   {"gemini://h:1965/d", "D", today - 40, true}};
    feeds::Feed hostile;
    hostile.address = "gopher://x:70/1/";
    hostile.title = "=> local:/etc/passwd";
    hostile.failedDay = today;
    hostile.failure = "The server sent nothing for 15 seconds; giving up";
    s.feeds = {log, hostile};
    EXPECT_EQ(FeedsPageText(s, false, today),
              "# Feeds\n2 unread in 2 feeds\n\n## 2026-12-20\n=> gemini://h:1965/b Log: B\n"
              "\n## 2026-12-18\n=> gemini://h:1965/a Log: A\n"
              "\n => local:/etc/passwd: last check failed on 2026-12-20: The server sent nothing for 15 "
              "seconds; giving up\n");
    const std::string all = FeedsPageText(s, true, today);
    EXPECT_NE(all.find("=> gemini://h:1965/c Log: C (read)\n"), std::string::npos);
    EXPECT_EQ(all.find("Log: D"), std::string::npos);  // read, and older than 30 days
    gemini::Document d = gemini::parseGemini(all, "about:feeds");
    EXPECT_EQ(d.linkCount(), 3u);
}
