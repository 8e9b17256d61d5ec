/*
 * Checks a Gopher client at two levels: pure functions that turn menu text into display lines and
 * links, and full exchanges over a loopback socket. The parsing tests compare fixed inputs with
 * expected text and link lists, then run pseudo-random input against a second, simpler parser kept
 * here. The exchange tests start a ScriptedServer with a function that plays the remote side, call
 * Retrieve or Visit on its port, and examine either the body or the error text. The label table,
 * the indent and the small answer helper are shared between tests, so changing one of them shifts
 * several expectations at once.
 */
#include "gopher/gopher.h"
#include "support/closed_port.h"
#include "support/scripted_server.h"
#include "util/load.h"
#include "util/text.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedServer;
using testsupport::resetConnection;
using testsupport::sendAll;
using testsupport::waitForClose;

// Eleven spaces match the width of a link prefix such as "(TXT)  1   ": five for the label, one
// space, two for the number, three more spaces. Lines without a link therefore line up with the
// names of links numbered up to 99.
const std::string kIndent(11, ' ');

// ---------------------------------------------------------------------------
// Menus

struct MapCase {
    const char* name;
    std::string input;
    std::string text;
    // In menu order: the link shown with number n is links[n - 1].
    std::vector<std::string> links;
};

TEST(ParseMap, Lines) {
    const MapCase cases[] = {
        {"first link", "0About\t/about.txt\thost\t70", "(TXT)  1   About",
         {"gopher://host:70/0/about.txt"}},
        {"info line", "iWelcome\tx\ty\t0", kIndent + "Welcome", {}},
        {"three fields are information", "0Three\t/sel\thost", kIndent + "Three", {}},
        {"a line without a tab is shown whole", "Error: File or directory not found!",
         kIndent + "Error: File or directory not found!", {}},
        {"even when it begins with a type", "iWelcome", kIndent + "iWelcome", {}},
        {"one tab: the type goes", "0Two\t/sel", kIndent + "Two", {}},
        {"empty first field counts as info", "\t/sel\thost\t70", kIndent, {}},
        {"type only", "1\t/m\thost\t70", "(MAP)  1   ", {"gopher://host:70/1/m"}},
        {"unknown type", "dPaper\t/p.pdf\thost\t70", "(\?\?\?)  1   Paper",
         {"gopher://host:70/d/p.pdf"}},
        {"fields after the fourth ignored", "1Menu\t/m\th\t70\t+\tmore", "(MAP)  1   Menu",
         {"gopher://h:70/1/m"}},
        {"carriage returns at both ends", "\r0A\t/a\th\t70\r\r", "(TXT)  1   A",
         {"gopher://h:70/0/a"}},
        {"closing dot and trailing line feed",
         "iHi\t\t\t0\r\n.\r\n", kIndent + "Hi\n\n" + kIndent, {}},
        {"dot with carriage return only", ".\r", "", {}},
        {"empty input", "", kIndent, {}},
        {"web, telnet and gemini items",
         "hSite\tURL:https://host/a\thost\t70\n"
         "hSite\tURL:host/a\thost\t70\n"
         "hSite\t/a.html\thost\t70\n"
         "8Chat\t\thost\t23\n"
         "GCapsule\t/x\thost\t1965",
         "(HTM)  1   Site\n(HTM)  2   Site\n(HTM)  3   Site\n(TEL)  4   Chat\n(GEM)  5   Capsule",
         {"https://host/a", "http://host/a", "gopher://host:70/h/a.html", "telnet://host:23",
          "gemini://host:1965/x"}},
        {"numbers count links only",
         "iTitle\t\t\t0\n0A\t/a\th\t70\ni\t\t\t0\n1B\t/b\th\t70",
         kIndent + "Title\n(TXT)  1   A\n" + kIndent + "\n(MAP)  2   B",
         {"gopher://h:70/0/a", "gopher://h:70/1/b"}},
        // With carriage returns alone there is no line feed to split at: the
        // whole answer is one line whose fields run across the returns.
        {"carriage return separators", "iA\tx\ty\t0\r0B\t/b\th\t70\r",
         kIndent + "A", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = gopher::parseMap(c.input);
        EXPECT_EQ(doc.text, c.text);
        EXPECT_EQ(doc.links, c.links);
    }
}

// The number is padded to at least two columns, not cut to two, so link 100 pushes its name one
// column to the right of the names above it.
TEST(ParseMap, HundredthLinkWidensItsNumber) {
    std::string menu;
    // A different selector per item lets links[99] prove that the hundredth link is the hundredth
    // item and not just some link.
    for (int i = 1; i <= 100; ++i) menu += "0Doc\t/d" + std::to_string(i) + "\th\t70\n";
    auto doc = gopher::parseMap(menu);
    ASSERT_EQ(doc.links.size(), 100u);
    EXPECT_EQ(doc.links[99], "gopher://h:70/0/d100");
    auto lines = std::vector<std::string>{};
    std::size_t pos = 0;
    // Cuts the text at its line feeds. What follows the last feed never enters the loop, so it is
    // added afterwards.
    for (std::size_t nl; (nl = doc.text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        lines.push_back(doc.text.substr(pos, nl - pos));
    }
    lines.push_back(doc.text.substr(pos));
    // A hundred line feeds separate 101 lines, the last one empty. This has to be an ASSERT,
    // because the checks below index up to 100.
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], "(TXT)  1   Doc");
    EXPECT_EQ(lines[98], "(TXT) 99   Doc");
    EXPECT_EQ(lines[99], "(TXT) 100   Doc");
    EXPECT_EQ(lines[100], kIndent);
}

// Used both as the expectation for parseMap and, through labelOf, by the reference parser. Type
// 'i' must stay out, since EveryLabel expects a link from each row and an information line gives
// none. '\x80' is negative where char is signed, so its row covers a lookup that has to cope with
// such a value.
const std::pair<char, const char*> kLabelTable[] = {
    {'0', "TXT"}, {'1', "MAP"}, {'2', "CSO"}, {'3', "ERR"}, {'4', "BIN"}, {'5', "DOS"},
    {'6', "UUE"}, {'7', "FTS"}, {'8', "TEL"}, {'9', "BIN"}, {'g', "GIF"}, {'G', "GEM"},
    {'h', "HTM"}, {'I', "IMG"}, {'p', "PNG"}, {'s', "SND"}, {'S', "SSH"}, {'T', "TEL"},
    {'+', "???"}, {'\x80', "???"},
};

std::string labelOf(char type) {
    for (const auto& [t, label] : kLabelTable) {
        if (t == type) return label;
    }
    // Types that the table lacks, such as 'd', share the label of its two unknown rows.
    return "???";
}

TEST(ParseMap, EveryLabel) {
    for (const auto& [type, label] : kLabelTable) {
        SCOPED_TRACE(std::string(1, type));
        // Four fields are the minimum for a link, and a menu of one line makes its number 1 for
        // each type.
        auto doc = gopher::parseMap(std::string(1, type) + "X\tsel\th\t1");
        EXPECT_EQ(doc.text, std::string("(") + label + ")  1   X");
        EXPECT_EQ(doc.links.size(), 1u);
    }
}

// Whatever bytes arrive, the result keeps one display line per line feed
// and never more links than lines.
TEST(ParseMap, ArbitraryBytes) {
    std::string junk;
    for (int round = 0; round < 8; ++round) {
        // 37 is odd, so b * 37 runs through all 256 byte values once per round, merely shifted by
        // the round. Each round thus holds exactly one line feed, besides tabs, returns and NUL
        // bytes.
        for (int b = 0; b < 256; ++b) junk.push_back(static_cast<char>((b * 37 + round * 11) & 0xff));
    }
    // The first feed ends whatever line the junk left open. Then come a line of empty fields,
    // which counts as information, and a type '1' item whose host, port and selector are empty.
    junk += "\n\t\t\t\n1\t\t\t\t\t\t\n";
    auto doc = gopher::parseMap(junk);
    auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    EXPECT_EQ(count(doc.text), count(junk));
    // n line feeds separate n + 1 lines, and a line gives at most one link.
    EXPECT_LE(doc.links.size(), static_cast<std::size_t>(count(junk)) + 1);
    // The item appended last has nothing but its type, so the address keeps its punctuation around
    // empty parts. The empty line after it adds no link.
    EXPECT_EQ(doc.links.back(), "gopher://:/1");
}

// The straightforward reading of the menu rules, line by line with split
// strings; parseMap scans in blocks and must agree on every input.
gopher::Document referenceParse(std::string_view text) {
    gopher::Document doc;
    std::vector<std::string> shown;
    std::size_t pos = 0;
    // The body runs before the end is tested, so empty input still gives one line, and input that
    // ends in a line feed gives a final empty one.
    for (;;) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        // A line with n tabs gives n + 1 fields, empty ones included, so fields[0] exists even for
        // an empty line.
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1) {
            fields.emplace_back(line.substr(start, tab - start));
        }
        fields.emplace_back(line.substr(start));
        // The first character is the type and is not shown. The length check also keeps substr(1)
        // away from an empty string, where it would throw.
        std::string display = fields[0].size() >= 2 ? fields[0].substr(1) : "";
        char type = fields[0].empty() ? 'i' : fields[0][0];
        // This test must come before the one for a single field, as a lone dot has no tab and
        // would otherwise be shown as text. The dot does not end the menu: lines after it are
        // still read.
        if (line == ".") {
            shown.emplace_back();
        } else if (fields.size() == 1) {
            shown.push_back(kIndent + std::string(line));
        } else if (fields.size() < 4 || type == 'i') {
            shown.push_back(kIndent + display);
        } else {
            // The link is stored before its number is printed, so the new size of the list is the
            // number, counting from 1.
            doc.links.push_back(gopher::buildLink(fields[2], fields[3], std::string(1, type), fields[1]));
            char number[16];
            std::snprintf(number, sizeof number, "%2zu", doc.links.size());
            shown.push_back("(" + labelOf(type) + ") " + number + "   " + display);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // Line feeds go between lines and not after the last, so the text has as many feeds as the
    // input.
    for (std::size_t i = 0; i < shown.size(); ++i) doc.text += (i ? "\n" : "") + shown[i];
    return doc;
}

TEST(ParseMap, AgreesWithTheLineByLineReading) {
    // Inputs rich in tabs, line feeds, returns and dots, of lengths around
    // the 64-byte blocks, from a fixed seed.
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps at 32 bits by definition, so the sequence, and with it a failing
    // round, is the same on each run.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    // The tab is listed twice to make lines with four or more fields more frequent. The array is a
    // list of characters, not a string literal, so sizeof counts its 14 entries and no terminator.
    const char alphabet[] = {'\t', '\t', '\n', '\r', '.', '0', '1', 'h', 'i', 'x', ':', '/', '\0', '\xe2'};
    for (int round = 0; round < 400; ++round) {
        std::string input;
        // Rounds 0 to 349 use fewer than 300 bytes, possibly none, and the last 50 fewer than
        // 3000.
        const std::size_t size = next() % (round < 350 ? 300 : 3000);
        for (std::size_t i = 0; i < size; ++i) input.push_back(alphabet[next() % sizeof alphabet]);
        SCOPED_TRACE(::testing::Message() << "round " << round << ": " << util::Quote(input));
        auto got = gopher::parseMap(input);
        auto want = referenceParse(input);
        ASSERT_EQ(got.text, want.text);
        ASSERT_EQ(got.links, want.links);
    }
}

TEST(BuildLink, Addresses) {
    struct Case {
        const char *host, *port, *type, *selector, *want;
    };
    const Case cases[] = {
        {"host", "70", "0", "/about.txt", "gopher://host:70/0/about.txt"},
        {"host", "70", "1", "", "gopher://host:70/1"},
        {"host", "70", "7", "/search\tq", "gopher://host:70/7/search\tq"},
        {"host", "70", "h", "URL:https://host/a", "https://host/a"},
        {"host", "70", "h", "url:gemini://cap/x", "gemini://cap/x"},
        {"host", "70", "h", "URL:host/a", "http://host/a"},
        {"host", "70", "h", "URL:://x", "http://://x"},
        {"host", "70", "h", "/a.html", "gopher://host:70/h/a.html"},
        {"host", "70", "0", "URL:https://host/a", "gopher://host:70/0URL:https://host/a"},
        {"host", "23", "8", "ignored", "telnet://host:23"},
        {"host", "23", "T", "", "telnet://host:23"},
        {"host", "1965", "G", "/x", "gemini://host:1965/x"},
        {"host", "70", "d", "/p.pdf", "gopher://host:70/d/p.pdf"},
        // An IPv6 address goes between brackets, once.
        {"::1", "70", "0", "/a", "gopher://[::1]:70/0/a"},
        {"[::1]", "70", "0", "/a", "gopher://[::1]:70/0/a"},
        {"2001:db8::2", "23", "8", "", "telnet://[2001:db8::2]:23"},
        {"::1", "1965", "G", "/x", "gemini://[::1]:1965/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.type + " " + c.selector);
        EXPECT_EQ(gopher::buildLink(c.host, c.port, c.type, c.selector), c.want);
    }
}

TEST(IsWebLink, Selectors) {
    struct Case {
        const char* selector;
        const char* address;
        bool web;
    };
    // The prefix matches in either case, but only at the start and with its colon; later colons
    // belong to the address. "URL:" is a web link with an empty address, so the flag, not the
    // address, has to be asked.
    const Case cases[] = {
        {"URL:https://a/b", "https://a/b", true},
        {"uRl:x", "x", true},
        {"URL:", "", true},
        {"URL:a:b", "a:b", true},
        {"URL", "", false},
        {"URLS:x", "", false},
        {"/URL:x", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        auto [address, web] = gopher::isWebLink(c.selector);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(web, c.web);
    }
}

// ---------------------------------------------------------------------------
// The exchange, against a scripted server on the loopback interface

std::function<void(int)> answer(std::string bytes) {
    // The function takes ownership of the bytes, because the server runs it after answer has
    // returned.
    return [bytes = std::move(bytes)](int fd) { sendAll(fd, bytes); };
}

TEST(Retrieve, SendsSelectorAndLineFeed) {
    const char* selectors[] = {"/docs/readme.txt", "", "/search\tgopher clients"};
    for (const char* selector : selectors) {
        SCOPED_TRACE(selector);
        ScriptedServer server(answer("ok"));
        auto body = gopher::Retrieve("127.0.0.1", server.port(), selector);
        ASSERT_TRUE(body) << body.errorText();
        EXPECT_EQ(*body, "ok");
        // The request is the selector and a bare line feed, with no carriage return. An empty
        // selector therefore sends "\n" alone, and a tab before search words passes through
        // unchanged.
        EXPECT_EQ(server.request(), std::string(selector) + "\n");
    }
}

TEST(Retrieve, IncompleteAddress) {
    const std::pair<const char*, const char*> cases[] = {{"", "70"}, {"host", ""}, {"", ""}};
    for (const auto& [host, port] : cases) {
        SCOPED_TRACE(std::string(host) + ":" + port);
        // No server is started here: the call has to fail on its arguments alone.
        auto body = gopher::Retrieve(host, port, "/");
        ASSERT_FALSE(body);
        EXPECT_EQ(body.errorText(), "Incomplete request url");
    }
}

TEST(Visit, AnswersAsSent) {
    std::string binary;
    // 7 is odd, so 1024 steps give every byte value four times, among them NUL, carriage return
    // and line feed, which a text conversion would damage.
    for (int i = 0; i < 1024; ++i) binary.push_back(static_cast<char>(i * 7 & 0xff));
    struct Case {
        const char* name;
        const char* type;
        std::string sent;
        std::string text;
        std::vector<std::string> links;
    };
    // The type passed to Visit decides the treatment, not the content: the same item line becomes
    // a numbered link under "1" and stays raw under "0". In the menu cut short, "1B\t/b" has only
    // two fields, so it falls back to an information line.
    const Case cases[] = {
        {"menu with its dot", "1", "iHello\t\t\t0\r\n0A\t/a\th\t70\r\n.\r\n",
         kIndent + "Hello\n(TXT)  1   A\n\n" + kIndent, {"gopher://h:70/0/a"}},
        {"menu without a dot", "1", "0A\t/a\th\t70\r\n1B\t/b\th\t70",
         "(TXT)  1   A\n(MAP)  2   B", {"gopher://h:70/0/a", "gopher://h:70/1/b"}},
        // A server that stops in the middle of a line is just a short menu.
        {"menu cut short", "1", "0A\t/a\th\t70\r\n1B\t/b", "(TXT)  1   A\n" + kIndent + "B", {"gopher://h:70/0/a"}},
        {"menu with carriage returns only", "1", "iA\t\t\t0\riB\t\t\t0\r", kIndent + "A", {}},
        {"text is left alone", "0", "0A\t/a\th\t70\r\n.\r\n", "0A\t/a\th\t70\r\n.\r\n", {}},
        {"binary is byte for byte", "9", binary, binary, {}},
        {"empty text", "0", "", "", {}},
        {"empty menu", "1", "", kIndent, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer(c.sent));
        auto doc = gopher::Visit(c.type, "127.0.0.1", server.port(), "/x");
        ASSERT_TRUE(doc) << doc.errorText();
        EXPECT_EQ(doc->text, c.text);
        EXPECT_EQ(doc->links, c.links);
    }
}

TEST(Visit, BinaryGarbageAsMenu) {
    std::string junk;
    for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    ScriptedServer server(answer(junk));
    auto doc = gopher::Visit("1", "127.0.0.1", server.port(), "");
    ASSERT_TRUE(doc) << doc.errorText();
    // The multiplier 131 is odd, so the 4096 bytes contain each value 16 times, and both sides
    // should count 16 line feeds.
    EXPECT_EQ(std::count(doc->text.begin(), doc->text.end(), '\n'),
              std::count(junk.begin(), junk.end(), '\n'));
}

// A menu of a million of the shortest items would make a page many times the
// response: it is refused, while the same bytes as a document are shown.
TEST(Visit, MenusBeyondTheLineBoundAreRefused) {
    std::string lines;
    // Each item is 7 bytes long. The feed after the last one opens one more, empty line, which
    // takes the menu just past the bound.
    for (std::size_t i = 0; i < gopher::kMaxMenuLines; ++i) lines += "1\t\th\t1\n";
    {
        ScriptedServer server(answer(lines));
        auto doc = gopher::Visit("1", "127.0.0.1", server.port(), "");
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.errorText(), "The menu is too large: it has more than 1000000 lines");
    }
    ScriptedServer server(answer(lines));
    auto doc = gopher::Visit("0", "127.0.0.1", server.port(), "");
    ASSERT_TRUE(doc) << doc.errorText();
    // Comparing sizes rather than contents keeps a failure from printing megabytes.
    EXPECT_EQ(doc->text.size(), lines.size());
}

// A server that delivers slowly but steadily is waited for; only silence
// ends the transfer.
TEST(Retrieve, SlowServerIsNotCutOff) {
    ScriptedServer server([](int fd) {
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(60ms);
            sendAll(fd, "x");
        }
    });
    util::ExchangeLimits limits = gopher::kLimits;
    // The eight pauses of 60 ms add up to 480 ms, more than this limit, while each one is well
    // below it. The transfer succeeds only if arriving data restarts the idle clock.
    limits.read.idle = 300ms;
    auto body = gopher::Retrieve("127.0.0.1", server.port(), "/", limits);
    ASSERT_TRUE(body) << body.errorText();
    EXPECT_EQ(*body, "xxxxxxxx");
}

TEST(Retrieve, Failures) {
    const testsupport::ClosedPort closed;
    const std::string& closedPort = closed.port();
    {
        auto body = gopher::Retrieve("127.0.0.1", closedPort, "/");
        ASSERT_FALSE(body);
        EXPECT_EQ(body.errorText(), "dial tcp 127.0.0.1:" + closedPort + ": connect: connection refused");
    }
    {
        // A reset is an error even though a complete menu line came first, unlike the silence
        // after data in the last case below.
        ScriptedServer server([](int fd) {
            sendAll(fd, "iPartial\t\t\t0\r\n");
            resetConnection(fd);
        });
        auto body = gopher::Retrieve("127.0.0.1", server.port(), "/");
        ASSERT_FALSE(body);
        const std::string& text = body.errorText();
        // rfind with position 0 tests for a prefix. The client's own port follows it and differs
        // from run to run, so the message is checked in two pieces around that port.
        EXPECT_EQ(text.rfind("read tcp 127.0.0.1:", 0), 0u) << text;
        EXPECT_NE(text.find("->127.0.0.1:" + server.port() + ": read: connection reset by peer"),
                  std::string::npos)
            << text;
    }
    {
        ScriptedServer server(waitForClose);
        util::ExchangeLimits limits = gopher::kLimits;
        limits.read.idle = 200ms;
        auto body = gopher::Retrieve("127.0.0.1", server.port(), "/", limits);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.errorText(), "The server sent nothing for 200 milliseconds; giving up");
    }
    {
        // A page sent and the connection never closed: what arrived is the
        // answer, and the load is told it stopped short.
        ScriptedServer server([](int fd) {
            sendAll(fd, "iAll there is\t\t\t0\r\n");
            waitForClose(fd);
        });
        util::ExchangeLimits limits = gopher::kLimits;
        limits.read.idle = 200ms;
        util::LoadControl load;
        // Retrieve is not handed the load, so the scope must be in place before the call for the
        // load to hear of it.
        util::LoadScope scope(load);
        auto body = gopher::Retrieve("127.0.0.1", server.port(), "/", limits);
        ASSERT_TRUE(body) << body.errorText();
        EXPECT_EQ(*body, "iAll there is\t\t\t0\r\n");
        // The body looks just like a complete one, so this flag is what tells the two apart.
        EXPECT_TRUE(load.StoppedShort());
    }
}

TEST(Retrieve, SizeBound) {
    util::ExchangeLimits limits = gopher::kLimits;
    // The bound is inclusive: exactly 100000 bytes are accepted, and one more turns the whole
    // response into an error instead of a shortened body.
    limits.read.maxBytes = 100000;
    {
        ScriptedServer server(answer(std::string(100000, 'a')));
        auto body = gopher::Retrieve("127.0.0.1", server.port(), "/", limits);
        ASSERT_TRUE(body) << body.errorText();
        EXPECT_EQ(body->size(), 100000u);
    }
    {
        ScriptedServer server(answer(std::string(100001, 'a')));
        auto body = gopher::Retrieve("127.0.0.1", server.port(), "/", limits);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.errorText(), "The response is too large: it passed 100000 bytes");
    }
}

}  // namespace
