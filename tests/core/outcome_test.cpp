// What each scheme's handler makes of an address, as values: the page to
// show, the question to ask, the redirect to offer, the bytes to save, the
// program to lend the terminal to, or the message to give.
#include "handlers.h"
#include "page.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/closed_port.h"
#include "support/env.h"
#include "support/http_server.h"
#include "support/scripted_server.h"

namespace {

using testsupport::ScriptedServer;

// The kind of an outcome, for messages and tables.
std::string kindOf(const Outcome& o) {
    // The names stand in the order of the alternatives of Outcome::what, because index() picks one
    // by position. An alternative added or moved there needs the same change here, or failures
    // will name the wrong kind and the kind checks will compare the wrong word.
    static const char* const names[] = {"say", "show", "ask", "redirect", "save", "lend"};
    return names[o.what.index()];
}

// Parses an address for a test. A text that does not parse is recorded as a failure and gives an
// empty Url, so the caller runs on instead of dereferencing an empty result.
Url url(const std::string& text) {
    auto u = MakeUrl(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : Url{};
}

// Fills both forms of the settings from one map, so a handler sees the same values whichever it
// reads. The typed form has to be read first: the move on the next line but one leaves the map
// unspecified.
LoadContext context(OptionMap settings = defaultOptions()) {
    LoadContext ctx;
    ctx.typed = ReadTypedSettings(settings);
    ctx.settings = std::move(settings);
    return ctx;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. The final return serves values outside the enumeration.
std::string kindName(doc::DocKind k) {
    switch (k) {
        case doc::DocKind::PlainText: return "plain text";
        case doc::DocKind::Gemtext: return "gemtext";
        case doc::DocKind::Menu: return "menu";
        case doc::DocKind::Directory: return "directory";
        case doc::DocKind::Web: return "web";
        case doc::DocKind::Image: return "image";
    }
    return "?";
}

// Runs whole responses, header and body together, through the parser and then the handler, without
// a network. The explicit lengths matter for binary bodies: the UTF-16 row has 31 bytes of header
// and 8 of body, and its zero bytes would end a plain C string early, so the length of 39 keeps
// them.
TEST(Outcomes, GeminiStatuses) {
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    // The meaning of text and extra depends on kind, and the chain of branches in the loop decides
    // which field each is compared with. For a redirect, extra is not compared at all. secret
    // defaults to false, so just the sensitive-input row sets it.
    struct Case {
        std::string name;
        std::string raw;
        std::string resource;
        std::string showImages;
        std::string kind;
        std::string text;  // question, page text, redirect target, saved bytes or message
        std::string extra;  // the answer's address, the document's kind, the saved name
        bool secret = false;
    } const cases[] = {
        {"input", "10 Your name\r\n", "q", "true", "ask", "Your name", "gemini://h:1965/q"},
        {"sensitive input", "11 Password\r\n", "q", "true", "ask", "Password", "gemini://h:1965/q",
         true},
        {"gemtext", "20 text/gemini\r\n# Hi\n=> /a Alpha", "d/p", "true", "show",
         "# Hi\n[1]   Alpha", "gemtext"},
        {"plain text", "20 text/plain\r\n=> /a not a link", "d/p", "true", "show",
         "=> /a not a link", "plain text"},
        {"image shown", "20 image/png\r\n" + png, "d/i.png", "true", "show", png, "image"},
        {"image saved", "20 image/png\r\n" + png, "d/i.png", "false", "save", png, "i.png"},
        {"non-text saved", "20 application/pdf\r\n%PDF", "d/doc.pdf", "true", "save", "%PDF",
         "doc.pdf"},
        {"non-text under a directory", "20 application/pdf\r\n%PDF", "d/", "true", "save", "%PDF",
         ""},
        {"redirect", "31 gemini://h2/x\r\n", "d", "true", "redirect", "gemini://h2/x", ""},
        {"relative redirect", "31 /posts/\r\n", "d/p", "true", "redirect",
         "gemini://h:1965/posts/", ""},
        {"redirect up", "30 ../up\r\n", "a/b/c", "true", "redirect", "gemini://h:1965/a/up", ""},
        {"redirect to a path stays on the server", "31 /tmp/\r\n", "x", "true", "redirect",
         "gemini://h:1965/tmp/", ""},
        {"Latin-1 text", "20 text/plain; charset=ISO-8859-1\r\ncaf\xe9", "p", "true", "show",
         "café", "plain text"},
        {"KOI8-R gemtext", "20 text/gemini;charset=\"koi8-r\"\r\n# \xf0\xd2\xc9\xd7\xc5\xd4", "p",
         "true", "show", "# Привет", "gemtext"},
        {"UTF-16 with its mark", std::string("20 text/plain; charset=utf-16\r\n\xff\xfeT\0h\0\xe9\0", 39),
         "p", "true", "show", "Thé", "plain text"},
        {"a charset for non-text is not applied", "20 application/pdf; charset=latin1\r\n\xe9",
         "d/x.pdf", "true", "save", "\xe9", "x.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from fresh defaults, so the image setting of one row cannot leak into
        // the next. Two rows send the same PNG bytes and differ in this setting alone: "true"
        // gives a page, "false" a file to save.
        OptionMap settings = defaultOptions();
        settings["showimages"] = c.showImages;
        auto cap = gemini::visitResponse(c.raw, "h", "1965", c.resource);
        ASSERT_TRUE(cap) << cap.errorText();
        Outcome o = geminiOutcome(url("gemini://h/" + c.resource), std::move(*cap), context(settings));
        // Fatal on purpose: the branches below test just the kind they find, so an outcome of the
        // wrong kind would otherwise be measured against fields meant for another one, or against
        // none.
        ASSERT_EQ(kindOf(o), c.kind);
        EXPECT_TRUE(o.saveConfiguration) << "every good response saves the pins";
        if (auto* a = std::get_if<outcome::Ask>(&o.what)) {
            EXPECT_EQ(a->question, c.text);
            EXPECT_EQ(a->address, c.extra);
            EXPECT_EQ(a->secret, c.secret);
        } else if (auto* s = std::get_if<outcome::Show>(&o.what)) {
            // For an image page the document's text is the raw image data, which is why the PNG
            // row expects the same bytes here.
            EXPECT_EQ(s->document.text, c.text);
            EXPECT_EQ(kindName(s->kind), c.extra);
            EXPECT_FALSE(s->localText);
        } else if (auto* v = std::get_if<outcome::Save>(&o.what)) {
            EXPECT_EQ(v->data, c.text);
            EXPECT_EQ(v->name, c.extra);
        } else if (auto* r = std::get_if<outcome::Redirect>(&o.what)) {
            EXPECT_EQ(r->target, c.text);
            EXPECT_TRUE(r->valid);
        }
    }
}

TEST(Outcomes, GeminiNotesAndTargetsThatCannotBeAddresses) {
    auto cap = gemini::visitResponse("20 text/plain; charset=x-no-such\r\nas sent", "h", "1965", "p");
    ASSERT_TRUE(cap);
    Outcome shown = geminiOutcome(url("gemini://h/p"), std::move(*cap), context());
    auto* s = std::get_if<outcome::Show>(&shown.what);
    ASSERT_NE(s, nullptr);
    // An unknown character set does not fail the response: the body passes through unconverted and
    // the note tells the reader why it may look wrong.
    EXPECT_EQ(s->document.text, "as sent");
    EXPECT_EQ(s->note, "Unknown character set \"x-no-such\": shown as sent");

    // The earlier value of cap was moved from; assigning a new response makes it usable again.
    cap = gemini::visitResponse("31 a b\r\n", "h", "1965", "p");
    ASSERT_TRUE(cap);
    Outcome bad = geminiOutcome(url("gemini://h/p"), std::move(*cap), context());
    // A target with a space does not parse as an address, yet the outcome stays a redirect. The
    // target is kept as the server sent it, and valid tells the caller that it cannot be followed.
    auto* r = std::get_if<outcome::Redirect>(&bad.what);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->valid);
    EXPECT_EQ(r->target, "a b");
}

TEST(Outcomes, GeminiPageKeepsItsTypedDocument) {
    auto cap = gemini::visitResponse(
        "20 text/gemini\r\n## Title\n* item\n> said\n```art\n=> x inside\n```\n=> b Bee\ntext",
        "h", "1965", "dir/page");
    ASSERT_TRUE(cap);
    Outcome o = geminiOutcome(url("gemini://h/dir/page"), std::move(*cap), context());
    auto* s = std::get_if<outcome::Show>(&o.what);
    ASSERT_NE(s, nullptr);
    const Page p = MakePage(s->location, s->document, s->kind);
    // The exact "```" line is not shown, and has no line of its own.
    EXPECT_EQ(p.RawContent, "## Title\n* item\n> said\n```art\n[1]   inside\n[2]   Bee\ntext");
    using doc::Kind;
    // Eight source lines give seven kinds, as the closing fence has no entry. The "=> x" line
    // between the fences still counts as a link, so "b" is the second link and not the first.
    const std::vector<Kind> want = {Kind::Heading, Kind::ListItem, Kind::Quote,
                                    Kind::PreformatToggle, Kind::Link, Kind::Link, Kind::Text};
    // Fatal because the loop and the checks after it index TypedLines by these positions.
    ASSERT_EQ(p.TypedLines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(p.TypedLines[i].kind, want[i]) << i;
    EXPECT_EQ(p.TypedLines[0].level, 2);
    // Links are numbered from one in the typed lines and in LinkAddress, but References is indexed
    // from zero: link 2 is References[1].
    EXPECT_EQ(p.TypedLines[5].link, 2u);
    // A document holding nothing but the text is enough for label(), so the typed line must locate
    // its label within that text. The positions are valid only for the text they were made with.
    doc::Document shown;
    shown.text = p.RawContent;
    EXPECT_EQ(shown.label(p.TypedLines[5]), "Bee");
    EXPECT_EQ(p.References[1], "b");
    // The reference replaces the last segment of the base: "b" against dir/page gives dir/b.
    EXPECT_EQ(p.LinkAddress(2), "gemini://h:1965/dir/b");
    EXPECT_TRUE(p.Links.empty()) << "references are resolved when used";
    EXPECT_EQ(p.Base, "gemini://h:1965/dir/page");
}

TEST(Outcomes, GopherSearchDownloadMenuAndFailure) {
    // A search item asks before anything is sent.
    Outcome search = handleGopher(url("gopher://127.0.0.1:1/7/find"), context());
    // No server is set up for this address, so a handler that tried to connect would not be
    // expected to come back with a question.
    auto* ask = std::get_if<outcome::Ask>(&search.what);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->question, "?");
    EXPECT_EQ(ask->address, "gopher://127.0.0.1:1/7/find");
    EXPECT_FALSE(ask->secret);

    {
        // The server lives just for this block, and the handler must finish its request before the
        // block ends.
        ScriptedServer server([](int fd) { testsupport::sendAll(fd, "binary\x01\x02"); });
        std::vector<std::string> announced;
        LoadContext ctx = context();
        // The callback holds a reference to announced, which is declared before ctx and so
        // outlives it.
        ctx.announce = [&](const std::string& t) { announced.push_back(t); };
        Outcome o = handleGopher(url("gopher://127.0.0.1:" + server.port() + "/9/dir/file.bin"), ctx);
        auto* save = std::get_if<outcome::Save>(&o.what);
        ASSERT_NE(save, nullptr) << kindOf(o);
        EXPECT_EQ(save->data, "binary\x01\x02");
        EXPECT_EQ(save->name, "file.bin");
        // Comparing the whole list also checks that the announcement is made exactly once.
        EXPECT_EQ(announced, std::vector<std::string>{"Saving file.bin ..."});
        // The item type 9 is not part of what is sent: the server receives the selector that
        // follows it, ended by a line feed.
        EXPECT_EQ(server.request(), "/dir/file.bin\n");
    }
    {
        ScriptedServer server([](int fd) {
            testsupport::sendAll(fd, "iHello\t\th\t1\r\n0About\t/about\th\t70\r\n.\r\n");
        });
        Outcome o = handleGopher(url("gopher://127.0.0.1:" + server.port() + "/1/"), context());
        auto* show = std::get_if<outcome::Show>(&o.what);
        ASSERT_NE(show, nullptr) << kindOf(o);
        EXPECT_EQ(show->kind, doc::DocKind::Menu);
        // The "." line shows empty, and so does the piece after the last line feed.
        EXPECT_EQ(show->document.text, "           Hello\n(TXT)  1   About\n\n           ");
        ASSERT_EQ(show->document.lines.size(), 4u);
        EXPECT_EQ(show->document.lines[1].kind, doc::Kind::Link);
        // The label is an offset within its line: "(TXT)" and two blanks take 7 characters, the
        // number 1 and three blanks take 4 more, so "About" starts at 11. The information line is
        // padded by the same 11 blanks.
        EXPECT_EQ(show->document.lines[1].label, 11u);
        // Unlike a good Gemini response, a Gopher menu does not ask for the configuration to be
        // saved.
        EXPECT_FALSE(o.saveConfiguration);
    }
    // Kept in scope until the request is over, since the port is taken from it.
    testsupport::ClosedPort closed;
    Outcome refused = handleGopher(url("gopher://127.0.0.1:" + closed.port() + "/0/x"), context());
    auto* say = std::get_if<outcome::Say>(&refused.what);
    ASSERT_NE(say, nullptr);
    EXPECT_TRUE(say->isError);
    EXPECT_NE(say->text.find("connection refused"), std::string::npos) << say->text;
}

TEST(Outcomes, WebModesAndNonText) {
    testsupport::HttpServer server;
    ASSERT_TRUE(server.ok());
    // A proxy set in the environment could receive the requests meant for the local server. The
    // variables are removed before the first request, and stay removed for the rest of the
    // process.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    OptionMap settings = defaultOptions();
    settings["webmode"] = "none";
    Outcome refused = handleWeb(url(server.base() + "/doc.pdf"), context(settings));
    auto* say = std::get_if<outcome::Say>(&refused.what);
    ASSERT_NE(say, nullptr);
    EXPECT_EQ(say->text, "Current 'webmode' setting does not allow http/https");
    // A refusal by the user's own setting is a plain message, not an error, unlike the failed
    // redirect at the end of this test.
    EXPECT_FALSE(say->isError);

    // The same map is changed from step to step; context() takes it by value, so each call gets
    // its own copy with the mode set at that moment.
    settings["webmode"] = "lynx";
    Outcome pdf = handleWeb(url(server.base() + "/doc.pdf"), context(settings));
    auto* save = std::get_if<outcome::Save>(&pdf.what);
    ASSERT_NE(save, nullptr) << kindOf(pdf);
    EXPECT_EQ(save->name, "doc.pdf");
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(save->data.rfind("%PDF", 0), 0u);

    // An XHTML page is HTML: shown, not saved.
    Outcome xhtml = handleWeb(url(server.base() + "/page.xhtml"), context(settings));
    auto* shownXhtml = std::get_if<outcome::Show>(&xhtml.what);
    ASSERT_NE(shownXhtml, nullptr) << kindOf(xhtml);
    EXPECT_NE(shownXhtml->document.text.find("Hello"), std::string::npos);
    EXPECT_EQ(shownXhtml->document.links.size(), 2u);

    // A page redirected to keeps the address asked for; its links are
    // absolute against the address it came from.
    const std::string moved = server.base() + "/moved";
    Outcome page = handleWeb(url(moved), context(settings));
    auto* show = std::get_if<outcome::Show>(&page.what);
    ASSERT_NE(show, nullptr) << kindOf(page);
    // The location keeps the address asked for, while the links below are resolved against another
    // one. Resolving them against location would go wrong here.
    EXPECT_EQ(show->location.Full, moved);
    EXPECT_EQ(show->kind, doc::DocKind::Web);
    EXPECT_EQ(show->document.links,
              (util::StringList{server.base() + "/sub/second.html?x=1",
                                        server.base() + "/first.html"}));

    // A server's redirect out of the web is an error, never a local file.
    settings["webmode"] = "w3m";
    Outcome local = handleWeb(url(server.base() + "/sneaky?to=file:///etc/passwd"), context(settings));
    say = std::get_if<outcome::Say>(&local.what);
    ASSERT_NE(say, nullptr) << kindOf(local);
    EXPECT_TRUE(say->isError);
    // Only the prefix is compared; it names the mode in use, and the full text is printed on
    // failure.
    EXPECT_EQ(say->text.rfind("w3m error: ", 0), 0u) << say->text;
}

TEST(Outcomes, TelnetLendsTheTerminalAndLocalFilesShow) {
    OptionMap settings = defaultOptions();
    settings["telnetcommand"] = "/usr/bin/telnet";
    Outcome t = handleTelnet(url("telnet://host.example:2323"), context(settings));
    // The handler does not run the program: the outcome carries the command, host and port for the
    // caller to use.
    auto* lend = std::get_if<outcome::Lend>(&t.what);
    ASSERT_NE(lend, nullptr);
    EXPECT_EQ(lend->program, "/usr/bin/telnet");
    EXPECT_EQ(lend->host, "host.example");
    EXPECT_EQ(lend->port, "2323");

    // Removed with its object, so it must outlive the handleLocal calls below.
    testsupport::TempDir tmp;
    const std::string dir = tmp.path().string();
    // Each stream is a temporary, closed at the end of its statement, so both files are complete
    // before the directory is read.
    std::ofstream(dir + "/a.txt") << "text\n";
    std::ofstream(dir + "/p.PNG") << "not really";
    Outcome listing = handleLocal(url(dir), context());
    auto* show = std::get_if<outcome::Show>(&listing.what);
    ASSERT_NE(show, nullptr) << kindOf(listing);
    ASSERT_EQ(show->document.links.size(), 3u);  // ../, a.txt, p.PNG
    EXPECT_EQ(show->kind, doc::DocKind::Directory);
    EXPECT_TRUE(show->localText);
    EXPECT_EQ(show->document.lines[3].kind, doc::Kind::Link);
    // Counted from one, with ../ as link 1, so a.txt is link 2.
    EXPECT_EQ(show->document.lines[3].link, 2u);
    doc::Document shown;
    shown.text = show->document.text;
    EXPECT_EQ(shown.label(show->document.lines[3]), "a.txt");
    Outcome image = handleLocal(url(dir + "/p.PNG"), context());
    ASSERT_EQ(kindOf(image), "show");
    // The file's content is ordinary text, so the kind comes from the name, and the upper-case
    // extension counts too.
    EXPECT_EQ(std::get<outcome::Show>(image.what).kind, doc::DocKind::Image);
    Outcome file = handleLocal(url(dir + "/a.txt"), context());
    ASSERT_EQ(kindOf(file), "show");
    EXPECT_EQ(std::get<outcome::Show>(file.what).kind, doc::DocKind::PlainText);
    EXPECT_TRUE(std::get<outcome::Show>(file.what).localText);
    Outcome missing = handleLocal(url(dir + "/nothing"), context());
    ASSERT_EQ(kindOf(missing), "say");
    // A missing path becomes a message that repeats the path, not an empty page.
    EXPECT_EQ(std::get<outcome::Say>(missing.what).text, "Invalid system path: " + dir + "/nothing");
}

}  // namespace
