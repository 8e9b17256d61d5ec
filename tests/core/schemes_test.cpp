// The scheme and about: tables: each row reached, and what an address
// without a row comes to.
#include "schemes.h"

#include <gtest/gtest.h>

#include "cmdparse/parser.h"
#include "support/client_fixture.h"

namespace {

// Checks the tables that decide how an address is handled, first by direct lookup and then through
// the client. The plain tests compare the scheme rows with a second list written out here, and
// follow about: and local addresses through ParseAddress to their handler and their right to open
// local files. The fixture at the end sends typed lines through the parser and the client, and
// reads the refusal from the message line.
TEST(SchemeTable, EveryRowReachesItsHandlerSaverAndQueryForm) {
    struct Case {
        std::string_view name;
        Handler handler;
        SaveHandler saver;
        QueryForm query;
        bool local;
    } const cases[] = {
        {"gopher", handleGopher, saveGopher, QueryForm::AfterTab, false},
        {"gemini", handleGemini, saveGemini, QueryForm::Query, false},
        {"finger", handleFinger, nullptr, QueryForm::None, false},
        {"telnet", handleTelnet, nullptr, QueryForm::None, false},
        {"local", handleLocal, nullptr, QueryForm::None, true},
        {"file", handleLocal, nullptr, QueryForm::None, true},
        {"http", handleWeb, saveWeb, QueryForm::Visit, false},
        {"https", handleWeb, saveWeb, QueryForm::Visit, false},
    };
    // Without the size check, a scheme added to the table but not to this list would go unnoticed.
    ASSERT_EQ(Schemes().size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const SchemeDesc* row = FindScheme(c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->handler, c.handler);
        EXPECT_EQ(row->saver, c.saver);
        EXPECT_EQ(row->query, c.query);
        EXPECT_EQ(row->local, c.local);
        // file and local share a handler but differ here: of the rows, file alone has slashes off.
        EXPECT_EQ(row->slashes, c.name != "file");
    }
    // The lookup is exact, so GOPHER finds nothing and a caller has to pass the scheme in lower
    // case. about has no row here; FindAbout looks those pages up.
    for (std::string_view unknown : {"ftp", "mailto", "about", "GOPHER", ""})
        EXPECT_EQ(FindScheme(unknown), nullptr) << unknown;
}

TEST(SchemeTable, AboutPagesAndWhoMayOpenLocalFiles) {
    // Both spellings come out of ParseAddress as about:history, so letter case is settled before
    // the handler is looked up.
    for (std::string_view address : {"about:history", "ABOUT:History"}) {
        SCOPED_TRACE(std::string(address));
        auto u = ParseAddress(address);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->Full, "about:history");
        EXPECT_EQ(HandlerOf(*u), &handleHistory);
        EXPECT_TRUE(MayOpenLocal(*u));
        EXPECT_FALSE(IsLocal(*u));
    }
    // The whole address has to match: neither the bare prefix nor a known page with a path behind
    // it finds a row.
    for (std::string_view address : {"about:", "about:nothing", "about:history/x"})
        EXPECT_EQ(FindAbout(address), nullptr) << address;

    struct Case {
        const char* address;
        bool local, mayOpenLocal;
    } const cases[] = {
        {"/tmp", true, true},
        {"gopher://127.0.0.1/1/", false, false},
        {"gemini://127.0.0.1/", false, false},
        {"https://127.0.0.1/", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto u = ParseAddress(c.address);
        ASSERT_TRUE(u);
        EXPECT_EQ(IsLocal(*u), c.local);
        EXPECT_EQ(MayOpenLocal(*u), c.mayOpenLocal);
    }
}

// From here on the plain name Schemes means this fixture and hides the function used above; a test
// below would have to write ::Schemes() for the table.
class Schemes : public testsupport::ClientFixture {
protected:
    void run(const std::string& line) {
        auto com = cmdparse::NewParser(line).Parse();
        ASSERT_TRUE(com) << line;
        // True means the line was taken as a command, not that it succeeded: the cases below get
        // true along with an error message.
        ASSERT_TRUE(c_->routeCommandInput(*com));
    }
};

// What an address without a row, or a save over a scheme without a saver,
// says; nothing is fetched for either.
TEST_F(Schemes, WithoutARowTheMessagesStay) {
    // finger has a row whose saver is null, while about has no scheme row; saving is refused in
    // the same words for both. A bare path is named local in the message.
    struct Case {
        const char* line;
        const char* message;
    } const cases[] = {
        {"ftp://127.0.0.1/x", "\"ftp\" is not a supported protocol"},
        {"w finger://127.0.0.1:1/u", "Saving files over finger is not supported"},
        {"w about:history", "Saving files over about is not supported"},
        {"w /etc/hostname", "Saving files over local is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        run(c.line);
        EXPECT_EQ(c_->Message, c.message);
        EXPECT_TRUE(c_->MessageIsErr);
    }
}

}  // namespace
