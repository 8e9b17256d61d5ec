#include "url.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "defaults.h"
#include "util/text.h"

namespace {

std::string cwd() {
    std::vector<char> buf(1 << 16);
    if (getcwd(buf.data(), buf.size()) == nullptr) return "";
    return buf.data();
}

// `base` + "/" + `rel` for a base that may be the root.
std::string under(const std::string& base, std::string_view rel) {
    std::string out = base == "/" ? "" : base;
    out += '/';
    out += rel;
    return out;
}

struct Want {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* mime;
    const char* resource;
    const char* full;
    bool downloadOnly;
    const char* display = nullptr;  // the host as shown, when it is not `host`
    const char* userinfo = "";
};

void expectUrl(const Want& w, std::string_view defaultScheme = "gopher") {
    SCOPED_TRACE(testing::Message() << "text " << ::testing::PrintToString(std::string(w.text)));
    util::Result<Url> u = MakeUrl(w.text, defaultScheme);
    ASSERT_TRUE(u.ok()) << u.errorText();
    EXPECT_EQ(u->Scheme, w.scheme);
    EXPECT_EQ(u->Host, w.host);
    EXPECT_EQ(u->Port, w.port);
    EXPECT_EQ(u->Mime, w.mime);
    EXPECT_EQ(u->Resource, w.resource);
    EXPECT_EQ(u->Full, w.full);
    EXPECT_EQ(u->DownloadOnly, w.downloadOnly);
    EXPECT_EQ(u->DisplayHost, w.display != nullptr ? w.display : w.host);
    EXPECT_EQ(u->UserInfo, w.userinfo);
}

void expectInvalid(std::string_view text, std::string_view message = "Invalid url, unable to parse") {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    util::Result<Url> u = MakeUrl(text, "gopher");
    ASSERT_FALSE(u.ok()) << u->Full;
    EXPECT_EQ(u.errorText(), message);
}

TEST(MakeUrl, NetworkAddresses) {
    const Want cases[] = {
        {"host", "gopher", "host", "70", "1", "", "gopher://host:70/1", false},
        {"gopher://host/", "gopher", "host", "70", "1", "", "gopher://host:70/1", false},
        {"gopher://host:7000/0/a.txt", "gopher", "host", "7000", "0", "/a.txt",
         "gopher://host:7000/0/a.txt", false},
        {"gopher://host/0/", "gopher", "host", "70", "1", "/", "gopher://host:70/1/", false},
        {"gopher://host/docs", "gopher", "host", "70", "1", "docs", "gopher://host:70/1docs", false},
        {"gopher://host/9/f.zip", "gopher", "host", "70", "9", "/f.zip", "gopher://host:70/9/f.zip",
         true},
        {"gopher://host/7/find\tword", "gopher", "host", "70", "1", "/find\tword",
         "gopher://host:70/1/find\tword", false},
        {"GEMINI://host/index.gmi", "gemini", "host", "1965", "", "index.gmi",
         "gemini://host:1965/index.gmi", false},
        {"gemini://host/1.gmi", "gemini", "host", "1965", "", "1.gmi", "gemini://host:1965/1.gmi",
         false},
        {"https://host/a?q=1", "https", "host", "443", "", "a?q=1", "https://host:443/a?q=1", false},
        {"telnet://host", "telnet", "host", "23", "", "", "telnet://host:23/", false},
        {"foo://host/x", "foo", "host", "", "", "x", "foo://host:/x", false},
        {"http://Host.Example/", "http", "Host.Example", "80", "", "", "http://Host.Example:80/",
         false},

        // The type character is taken from the selector whenever it can be.
        {"gopher://host/gemini", "gopher", "host", "70", "g", "emini", "gopher://host:70/gemini",
         false},
        {"gemini://host/gemini", "gemini", "host", "1965", "", "gemini",
         "gemini://host:1965/gemini", false},
        {"gopher://host/2/x", "gopher", "host", "70", "1", "2/x", "gopher://host:70/12/x", false},
        {"gopher://host/I/a.png", "gopher", "host", "70", "I", "/a.png", "gopher://host:70/I/a.png",
         false},
        {"gopher://host/h/x", "gopher", "host", "70", "h", "/x", "gopher://host:70/h/x", false},
        {"gopher://host/s/a.wav", "gopher", "host", "70", "s", "/a.wav", "gopher://host:70/s/a.wav",
         true},
        {"gopher://host/p/a.png", "gopher", "host", "70", "p", "/a.png", "gopher://host:70/p/a.png",
         true},
        {"gopher://host/7/find", "gopher", "host", "70", "7", "/find", "gopher://host:70/7/find",
         false},
        {"gopher://host/7", "gopher", "host", "70", "1", "", "gopher://host:70/1", false},

        // Without a scheme, a ":" followed by anything but a digit ends the
        // host and the rest is the resource; an empty port is the default.
        {"host:abc", "gopher", "host", "70", "1", "abc", "gopher://host:70/1abc", false},
        {"host::x/y", "gopher", "host", "70", "1", ":x/y", "gopher://host:70/1:x/y", false},
        {"host:", "gopher", "host", "70", "1", "", "gopher://host:70/1", false},
        {"gopher://host:/", "gopher", "host", "70", "1", "", "gopher://host:70/1", false},
        {"gemini://host:0070/", "gemini", "host", "0070", "", "", "gemini://host:0070/", false},
        {"gemini://host:1/", "gemini", "host", "1", "", "", "gemini://host:1/", false},
        {"gemini://host:65535/", "gemini", "host", "65535", "", "", "gemini://host:65535/", false},
        {"host?q#f", "gopher", "host", "70", "1", "?q#f", "gopher://host:70/1?q#f", false},

        // IPv6 addresses between brackets, with and without a scheme and a
        // port; the protocols get them bare, the text form keeps brackets.
        {"gemini://[::1]:1965/", "gemini", "::1", "1965", "", "", "gemini://[::1]:1965/", false, "[::1]"},
        {"gemini://[::1]/x", "gemini", "::1", "1965", "", "x", "gemini://[::1]:1965/x", false, "[::1]"},
        {"[::1]:70/0/x", "gopher", "::1", "70", "0", "/x", "gopher://[::1]:70/0/x", false, "[::1]"},
        {"[::1]", "gopher", "::1", "70", "1", "", "gopher://[::1]:70/1", false, "[::1]"},
        {"[::1]:", "gopher", "::1", "70", "1", "", "gopher://[::1]:70/1", false, "[::1]"},
        {"[::1]:abc", "gopher", "::1", "70", "1", "abc", "gopher://[::1]:70/1abc", false, "[::1]"},
        {"finger://[2001:DB8::7]:7979", "finger", "2001:DB8::7", "7979", "", "",
         "finger://[2001:DB8::7]:7979", false, "[2001:DB8::7]"},
        {"gopher://[::ffff:127.0.0.1]/1/x", "gopher", "::ffff:127.0.0.1", "70", "1", "/x",
         "gopher://[::ffff:127.0.0.1]:70/1/x", false, "[::ffff:127.0.0.1]"},

        // The userinfo is what comes before the last "@" of the authority;
        // web and telnet addresses keep theirs. An "@" after the authority
        // is the path's, or the selector's.
        {"http://user:pw@host/x", "http", "host", "80", "", "x", "http://user:pw@host:80/x", false,
         nullptr, "user:pw"},
        {"https://a@b@host/", "https", "host", "443", "", "", "https://a@b@host:443/", false, nullptr,
         "a@b"},
        {"telnet://bbs@host", "telnet", "host", "23", "", "", "telnet://bbs@host:23/", false, nullptr,
         "bbs"},
        {"http://@host/", "http", "host", "80", "", "", "http://host:80/", false},
        {"gopher://host/1/a@b:1", "gopher", "host", "70", "1", "/a@b:1", "gopher://host:70/1/a@b:1",
         false},
        {"gemini://host/x@y", "gemini", "host", "1965", "", "x@y", "gemini://host:1965/x@y", false},

        // Names beyond ASCII are looked up by their A-labels and shown as
        // typed; an ASCII name never goes through IDNA.
        {"gemini://b\xc3\xbc" "cher.example/x", "gemini", "xn--bcher-kva.example", "1965", "", "x",
         "gemini://b\xc3\xbc" "cher.example:1965/x", false, "b\xc3\xbc" "cher.example"},
        {"B\xc3\x9c" "CHER.example", "gopher", "xn--bcher-kva.example", "70", "1", "",
         "gopher://B\xc3\x9c" "CHER.example:70/1", false, "B\xc3\x9c" "CHER.example"},
        {"gemini://fa\xc3\x9f.de/", "gemini", "xn--fa-hia.de", "1965", "", "",
         "gemini://fa\xc3\x9f.de:1965/", false, "fa\xc3\x9f.de"},  // non-transitional
        {"gemini://u\xcc\x88" "ber.de/", "gemini", "xn--ber-goa.de", "1965", "", "",
         "gemini://u\xcc\x88" "ber.de:1965/", false, "u\xcc\x88" "ber.de"},  // NFC first
        {"\xe6\x97\xa5\xe6\x9c\xac.jp", "gopher", "xn--wgv71a.jp", "70", "1", "",
         "gopher://\xe6\x97\xa5\xe6\x9c\xac.jp:70/1", false, "\xe6\x97\xa5\xe6\x9c\xac.jp"},
        {"\xc3\xa9", "gopher", "xn--9ca", "70", "1", "", "gopher://\xc3\xa9:70/1", false, "\xc3\xa9"},
        {"gemini://XN--BCHER-KVA.example/", "gemini", "XN--BCHER-KVA.example", "1965", "", "",
         "gemini://XN--BCHER-KVA.example:1965/", false},

        // The prefixes of the other kinds are exact; in capitals they are
        // schemes like any other, and written in the network form.
        {"FINGER://host", "finger", "host", "", "", "", "finger://host:/", false},
        {"LOCAL://x", "local", "x", "", "", "", "local://x:/", false},

        // Tabs, "%09" and bytes beyond ASCII are ordinary resource text.
        {"host/\tquery", "gopher", "host", "70", "1", "\tquery", "gopher://host:70/1\tquery", false},
        {"gopher://host/1/a b\tc", "gopher", "host", "70", "1", "/a b\tc", "gopher://host:70/1/a b\tc",
         false},
        {"gopher://host/7/find%09word", "gopher", "host", "70", "7", "/find%09word",
         "gopher://host:70/7/find%09word", false},
        {"gopher://host/1/caf\xc3\xa9\xff", "gopher", "host", "70", "1", "/caf\xc3\xa9\xff",
         "gopher://host:70/1/caf\xc3\xa9\xff", false},
        {"h_o.st-/0", "gopher", "h_o.st-", "70", "1", "", "gopher://h_o.st-:70/1", false},
        {"_srv.host", "gopher", "_srv.host", "70", "1", "", "gopher://_srv.host:70/1", false},
    };
    for (const Want& w : cases) expectUrl(w);
}

TEST(MakeUrl, DefaultScheme) {
    expectUrl({"host/x", "gemini", "host", "1965", "", "x", "gemini://host:1965/x", false}, "gemini");
    expectUrl({"host:99/1x", "http", "host", "99", "", "1x", "http://host:99/1x", false}, "http");

    // The one-argument form reads the setting in force.
    OptionMap settings = defaultOptions();
    settings["defaultscheme"] = "gemini";
    UseSettings(&settings);
    util::Result<Url> u = MakeUrl("host/x");
    UseSettings(nullptr);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->Full, "gemini://host:1965/x");
}

TEST(MakeUrl, Finger) {
    const Want cases[] = {
        {"finger://user@host", "finger", "host", "79", "", "user", "finger://user@host:79", false},
        {"finger://host:7000", "finger", "host", "7000", "", "", "finger://host:7000", false},
        {"finger://@host", "finger", "host", "79", "", "", "finger://host:79", false},
        {"finger://jo@h:790", "finger", "h", "790", "", "jo", "finger://jo@h:790", false},
        // The user is what comes before the last "@": "a@b" is asked of c.
        {"finger://a@b@c", "finger", "c", "79", "", "a@b", "finger://a@b@c:79", false},
        {"finger://host:", "finger", "host", "79", "", "", "finger://host:79", false},
        // The path form asks for the user in the path.
        {"finger://host/user", "finger", "host", "79", "", "user", "finger://user@host:79", false},
        {"finger://host:79/user", "finger", "host", "79", "", "user", "finger://user@host:79", false},
        {"finger://host:7979/bob", "finger", "host", "7979", "", "bob", "finger://bob@host:7979", false},
        {"finger://host/", "finger", "host", "79", "", "", "finger://host:79", false},
        {"finger://host//W", "finger", "host", "79", "", "/W", "finger://host:79//W", false},
        {"finger://u/x@h/1", "finger", "u", "79", "", "x@h/1", "finger://u:79/x@h/1", false},
        {"finger://[::1]/jo", "finger", "::1", "79", "", "jo", "finger://jo@[::1]:79", false, "[::1]"},
        {"finger://b\xc3\xbc" "cher.example", "finger", "xn--bcher-kva.example", "79", "", "",
         "finger://b\xc3\xbc" "cher.example:79", false, "b\xc3\xbc" "cher.example"},
    };
    for (const Want& w : cases) expectUrl(w);

    expectInvalid("finger://", "Invalid finger address");
    EXPECT_FALSE(parseFinger("host").ok());
    for (std::string_view text :
         {"finger://user@", "finger://a@b:1:2", "finger://a@host/b", "finger://@host/b",
          "finger://host?x", "finger://host#x", "finger://-host", "finger://host:0",
          "finger://host:99999", "finger://ho st", "finger://h\x01/", "finger://host/a\r\nb",
          "finger://us er@host", "finger://[::1", "finger://localhost/x\x7f"})
        expectInvalid(text);
}

TEST(MakeUrl, LocalPaths) {
    const std::string dir = cwd();
    ASSERT_FALSE(dir.empty());
    const std::string home = homePath();
    std::string parent = dir.substr(0, dir.rfind('/'));
    if (parent.empty()) parent = "/";

    struct Case {
        const char* text;
        std::string path;
    };
    const Case cases[] = {
        {"/", "/"},
        {"/etc/hosts", "/etc/hosts"},
        {"/a//b/./c/../d/", "/a/b/d"},
        {"/..", "/"},
        {"/../../x/..", "/"},
        {"/a/~/b", "/a/~/b"},
        {"/a/b\tc/\xc3\xa9", "/a/b\tc/\xc3\xa9"},
        {".", dir},
        {"..", parent},
        {"./a/../b", under(dir, "b")},
        {".hidden", under(dir, ".hidden")},
        {"local:///etc/hosts", "/etc/hosts"},
        {"local://rel/x/", under(dir, "rel/x")},
        {"local://", under(dir, "local:")},
        {"~", home.empty() ? dir : home},
        {"~/notes.txt", under(home, "notes.txt")},
        {"local://~/notes.txt", under(home, "notes.txt")},
        // "file:" addresses, percent-decoded; their query and fragment go.
        {"file:///etc/hosts", "/etc/hosts"},
        {"file:/etc/hosts", "/etc/hosts"},
        {"file://localhost/etc/hosts", "/etc/hosts"},
        {"FILE://LocalHost/etc/hosts", "/etc/hosts"},
        {"file:///a%20b/%C3%A9%2f.txt", "/a b/\xc3\xa9/.txt"},
        {"file:///a/../b/?q=1#top", "/b"},
        {"file:///~/x", "/~/x"},
        {"file:///", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        util::Result<Url> u = MakeUrl(c.text, "gopher");
        ASSERT_TRUE(u.ok()) << u.errorText();
        Url want;
        want.Scheme = "local";
        want.Resource = c.path;
        want.Full = "local://" + c.path;
        EXPECT_EQ(*u, want);
    }
}

// With the working directory gone, a relative path has nothing to be
// resolved against; an absolute one still works.
TEST(MakeUrl, LocalPathWithoutWorkingDirectory) {
    const std::string dir = cwd();
    char tmpl[] = "/tmp/qm-url-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    ASSERT_EQ(rmdir(tmpl), 0);
    util::Result<Url> rel = MakeUrl("./x", "gopher");
    util::Result<Url> abs = MakeUrl("/x/../y", "gopher");
    ASSERT_EQ(chdir(dir.c_str()), 0);

    ASSERT_FALSE(rel.ok());
    EXPECT_EQ(rel.errorText(), "Invalid path, unable to parse");
    ASSERT_TRUE(abs.ok());
    EXPECT_EQ(abs->Resource, "/y");
}

// Every text whose authority is not one is refused before anything could be
// looked up: nothing reaches a resolver with a piece of a scheme, a control
// character or an option for a name.
TEST(MakeUrl, Invalid) {
    const std::string_view cases[] = {
        "", ":", ":70/x", "[", " host", "\thost", "\xff", "host\n", "\n", "gopher://host/1/a\nb",
        "gopher://\nhost", std::string_view("\0host", 5), std::string_view("gopher://h\0/", 13),
        // An empty host after a scheme, a port that is not one.
        "gopher://", "gopher:///x", "gemini://:1965/x", "gemini://?x", "gopher://host:7000:8000",
        "gopher://host:abc", "host:12abc", "gemini://127.0.0.1:0/", "gemini://127.0.0.1:65536/",
        "gemini://127.0.0.1:99999/", "host:0", "host:00000",
        // Userinfo where the scheme has no use for one.
        "gemini://127.0.0.1@127.0.0.2:1/q", "gopher://u@host/", "user@host", "@host", "FINGER://u@host",
        "http://us er@host/", "http://u\x01@host/", "http://u%zz@host/", "http://u%4@host/",
        // Hosts that are no names: control characters (C0, DEL, C1), blanks,
        // other punctuation, a leading "-".
        "gopher://ho\x01st/", "gopher://host\x7f/", "gopher://h\xc2\x85/", "gopher://ho st/",
        "host x", "host\tquery", "gopher://h%41/", "gopher://h!/", "gopher://h,x/", "-oProxyCommand",
        "gopher://-oProxyCommand=x/", "gemini://-h/", "\xe2\x82\xac", "gemini://\xef\xbf\xbd/",
        // Names IDNA refuses.
        "gemini://\xc3\xbc-/", "\xd9\xa1\xd9\xa2\xd9\xa3.com",
        // Brackets that hold no IPv6 address, or something after them.
        "[::1", "[::1]x", "[1.2.3.4]", "[v1.x]", "[::1]:99999", "gemini://[]/", "gemini://[::1%25eth0]/",
        "gemini://[::1]]/", "gemini://x[::1]/", std::string_view("[::\0\0" "1]", 7),
        // "file:" names a local file or nothing.
        "file://otherhost/x", "file://127.0.0.1/x", "file:relative", "file:", "file://", "file://localhost",
        "file:///a%zz", "file:///a%00b", "file:///a%", "file:///a%4", "file:?x",
    };
    for (std::string_view text : cases) expectInvalid(text);
}

// Huge addresses are handled in one pass; none of these may take long or
// run out of stack.
TEST(MakeUrl, HugeAddresses) {
    const std::size_t n = 10 << 20;
    {
        util::Result<Url> u = MakeUrl(std::string(n, 'a'), "gopher");
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(u->Host.size(), n);
    }
    {
        util::Result<Url> u = MakeUrl("gopher://host:70/0" + std::string(n, '/'), "gopher");
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(u->Resource.size(), n);
        EXPECT_EQ(u->Mime, "0");
    }
    EXPECT_FALSE(MakeUrl("host:" + std::string(n, '7'), "gopher").ok());
    EXPECT_FALSE(MakeUrl(std::string(n, 'a') + "://", "gopher").ok());
    EXPECT_FALSE(MakeUrl("gemini://" + std::string(n, '@') + "h/", "gopher").ok());
    {
        std::string name;
        while (name.size() < n) name += "\xc3\xa9";
        EXPECT_FALSE(MakeUrl("gemini://" + name + "/", "gopher").ok());
    }
    {
        std::string text = "gopher://host/" + std::string(n, 'x') + "\n";
        EXPECT_FALSE(MakeUrl(text, "gopher").ok());
    }
    {
        std::string text;
        for (std::size_t i = 0; text.size() < n; ++i) text += i % 3 == 0 ? "/.." : "/a/./";
        util::Result<Url> u = MakeUrl(text, "gopher");
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(u->Resource.front(), '/');
    }
    EXPECT_FALSE(MakeUrl("finger://" + std::string(n, '@'), "gopher").ok());
    {
        util::Result<Url> u = MakeUrl("finger://h/" + std::string(n, 'u'), "gopher");
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(u->Resource.size(), n);
    }
}

// Texts built from the pieces that steer the grammar, plus bytes of every
// kind. Half are free sequences of pieces; half follow the shape of an
// address, scheme, host, port, type and rest, each part sometimes left out,
// cut short or spoilt, so that every optional part is reached both ways.
class AddressGenerator {
public:
    explicit AddressGenerator(unsigned seed) : rng_(seed) {}

    std::string next() {
        if (pick(2) == 0) return pieces(kAny, 12);
        std::string out = kPrefixes[pick(kPrefixes.size())];
        out += pieces(kHost, 4);
        if (pick(2) == 0) out += ":" + pieces(kDigits, 3);
        if (pick(4) != 0) out += "/" + pieces(kTypes, 1);
        out += pieces(kAny, 4);
        return out;
    }

private:
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    // Up to `most` pieces of `from`; a slot past its end is a random byte.
    std::string pieces(const std::vector<std::string>& from, std::size_t most) {
        std::string out;
        for (std::size_t i = pick(most + 1); i > 0; --i) {
            std::size_t k = pick(from.size() + 1);
            out += k == from.size() ? std::string(1, static_cast<char>(pick(256))) : from[k];
        }
        return out;
    }

    static inline const std::vector<std::string> kAny = {
        ":", ":", "/", "/", "//", "://", "://", "0", "1", "7", "9", "42", "2", "8",
        "g", "I", "h", "i", "s", "p", "a", "Z", "x", "q", "gopher", "GEMINI", "Http",
        "-", ".", "_", "\t", "\n", "\r", " ", "@", "?", "~", "[", "]", "%09", std::string(1, '\0'),
        "\xc3\xa9", "\xe2\x82\xac", "\xc3", "\xff", "\x80", "\xf0\x9f\x98", "\xed\xa0\x80",
    };
    static inline const std::vector<std::string> kPrefixes = {
        "", "", "gopher://", "GEMINI://", "a://", "Zz://", "x:/", "ab:", "://", "gopher:/",
        "gopher//", "9://", "a-b://", "\xc3\xa9://", "\t", "finger://", "local://",
    };
    static inline const std::vector<std::string> kHost = {
        "a", "Host", "z9", "0", "-", ".", "_", "example.org", "I", "g", "@", "u@", "[::1]", "\xc3\xbc",
    };
    static inline const std::vector<std::string> kDigits = {"0", "7", "70", "1965", "x", ":",
                                                            "65535", "65536", "99999"};
    static inline const std::vector<std::string> kTypes = {
        "0", "1", "3", "4", "5", "6", "7", "9", "g", "I", "h", "i", "s", "p", "2", "8", "/", "G",
    };
    std::mt19937 rng_;
};

std::string_view groupOf(const re2::StringPiece& sp) { return {sp.data(), sp.size()}; }

bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The split the expression of the old grammar gives, with a verdict on
// whether the authority rule leaves the text alone: its authority, as an
// independent expression cuts it, is exactly the expression's host (and
// ":" and port), the host does not begin with "-", the port is 1 to 65535 or
// empty, and a scheme before "://" is the expression's own. Without a
// scheme the authority may also go on after "host:" with a non-digit (the
// "host:abc" form). An "@" anywhere in it is a userinfo, which is new.
class OldGrammar {
public:
    OldGrammar() {
        RE2::Options opts;
        opts.set_encoding(RE2::Options::EncodingLatin1);
        re_ = std::make_unique<RE2>(
            "^((?P<scheme>[a-zA-Z]+):\\/\\/)?(?P<host>[\\w\\-\\.\\d]+)(?::(?P<port>\\d+)?)?"
            "(?:/(?P<type>[01345679gIhisp])?)?(?P<resource>.*)?$",
            opts);
        authority_ = std::make_unique<RE2>("^(?:([a-zA-Z]+)://)?([^/?#]*)", opts);
        const auto& names = re_->NamedCapturingGroups();
        scheme_ = names.at("scheme");
        host_ = names.at("host");
        port_ = names.at("port");
        type_ = names.at("type");
        resource_ = names.at("resource");
    }
    bool ok() const { return re_->ok() && authority_->ok(); }

    struct Split {
        bool matched = false;
        bool leftAlone = false;
        std::string_view scheme, host, port, type, resource;
    };

    Split split(std::string_view text) const {
        Split out;
        const int groups = re_->NumberOfCapturingGroups() + 1;
        std::vector<re2::StringPiece> sub(groups);
        out.matched = re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                 RE2::UNANCHORED, sub.data(), groups);
        if (!out.matched) return out;
        out.scheme = groupOf(sub[scheme_]);
        out.host = groupOf(sub[host_]);
        out.port = groupOf(sub[port_]);
        out.type = groupOf(sub[type_]);
        out.resource = groupOf(sub[resource_]);

        re2::StringPiece scheme, authority;
        RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *authority_, &scheme, &authority);
        const std::string_view a = groupOf(authority);
        const std::string hostPort = std::string(out.host) + ":" + std::string(out.port);
        const bool hostAbc = scheme.empty() && out.port.empty() && a.size() > hostPort.size() &&
                             a.substr(0, hostPort.size()) == hostPort &&
                             !std::isdigit(static_cast<unsigned char>(a[hostPort.size()]));
        out.leftAlone = (a == out.host || a == hostPort || hostAbc) &&
                        a.find('@') == std::string_view::npos && groupOf(scheme) == out.scheme &&
                        out.host.front() != '-' && portInRange(out.port);
        return out;
    }

private:
    static bool portInRange(std::string_view port) {
        if (port.empty()) return true;
        const std::size_t first = port.find_first_not_of('0');
        if (first == std::string_view::npos || port.size() - first > 5) return false;
        return std::stoul(std::string(port.substr(first))) <= 65535;
    }

    std::unique_ptr<RE2> re_, authority_;
    int scheme_, host_, port_, type_, resource_;
};

// The parser against the grammar's own expression, on texts the authority
// rule leaves alone: there it gives exactly the expression's parts. Every
// other text is refused with "Invalid url, unable to parse", but for the
// forms the rule adds (a userinfo, an IPv6 address, a name beyond ASCII).
TEST(SplitNetworkAddress, AgreesWithTheGrammarWhereTheAuthorityRuleLeavesTheTextAlone) {
    const OldGrammar old;
    ASSERT_TRUE(old.ok());

    AddressGenerator gen(20240611);
    int leftAlone = 0, withScheme = 0, withPort = 0, withType = 0, refused = 0, newForms = 0,
        failures = 0;
    const int total = 200000;
    for (int i = 0; i < total && failures < 20; ++i) {
        const std::string text = gen.next();
        const OldGrammar::Split want = old.split(text);
        util::Result<UrlParts> got = SplitNetworkAddress(text);
        const bool plain = got && !got->hasUserinfo && !got->ipv6 && isAscii(got->host);

        std::string problem;
        if (want.leftAlone != plain) {
            problem = want.leftAlone ? "refused or changed" : "accepted";
        } else if (plain && (got->scheme != want.scheme || got->host != want.host ||
                             got->port != want.port || got->type != want.type ||
                             got->resource != want.resource)) {
            problem = "split differently";
        } else if (!got && got.errorText() != "Invalid url, unable to parse") {
            problem = "refused with " + got.errorText();
        }
        if (!problem.empty()) {
            ++failures;
            ADD_FAILURE() << problem << ": text " << ::testing::PrintToString(text) << " expression "
                          << want.matched << " [" << want.scheme << "|" << want.host << "|"
                          << want.port << "|" << want.type << "|" << want.resource << "] parser "
                          << got.ok();
            if (got)
                ADD_FAILURE() << "  parser [" << got->scheme << "|" << got->host << "|" << got->port
                              << "|" << got->type << "|" << got->resource << "]";
        }
        if (want.leftAlone) {
            ++leftAlone;
            withScheme += !want.scheme.empty();
            withPort += !want.port.empty();
            withType += !want.type.empty();
        } else if (want.matched && !got) {
            ++refused;
        }
        if (got && !plain) ++newForms;
    }
    // The texts must reach every branch, or the agreement says little.
    EXPECT_GT(leftAlone, total / 10);
    EXPECT_GT(withScheme, total / 100);
    EXPECT_GT(withPort, total / 400);
    EXPECT_GT(withType, total / 100);
    EXPECT_GT(refused, total / 100);
    EXPECT_GT(newForms, total / 1000);
}

// Parsing `Full` again gives the same record, for everything the network
// grammar, the finger form and local paths accept.
TEST(MakeUrl, FullIsStable) {
    AddressGenerator gen(7);
    int checked = 0, failures = 0;
    std::vector<std::string> texts;
    for (int i = 0; i < 100000; ++i) texts.push_back(gen.next());
    for (int i = 0; i < 2000; ++i) texts.push_back("finger://" + texts[i]);
    for (int i = 0; i < 2000; ++i) texts.push_back("/" + texts[i]);
    for (const std::string& text : texts) {
        if (failures >= 20) break;
        util::Result<Url> u = MakeUrl(text, "gopher");
        if (!u.ok()) continue;
        // An address whose scheme only looks like "finger" or "local" when
        // lower-cased reads as that kind the second time.
        if (!util::StartsWith(text, "finger://") && !util::StartsWith(text, "/") &&
            (u->Scheme == "finger" || u->Scheme == "local"))
            continue;
        ++checked;
        util::Result<Url> again = MakeUrl(u->Full, "gemini");
        if (!again.ok() || !(*again == *u)) {
            ++failures;
            ADD_FAILURE() << "text " << ::testing::PrintToString(text) << " full "
                          << ::testing::PrintToString(u->Full);
        }
    }
    EXPECT_GT(checked, 10000);
}

TEST(ParentAddress, OneLevelUp) {
    const std::string none = "There is no parent address";
    struct Case {
        const char* address;
        std::string want;  // the parent's address, or the error
    } const cases[] = {
        {"gemini://h/a/b/", "gemini://h:1965/a/"},
        {"gemini://h/a/b", "gemini://h:1965/a/"},
        {"gemini://h/a/b?q=1/2", "gemini://h:1965/a/"},
        {"gemini://h/a/b/#part", "gemini://h:1965/a/"},
        {"gemini://h:1966/a", "gemini://h:1966/"},
        {"gemini://h/", none},
        {"gemini://h", none},
        {"gemini://h/?q", none},
        {"https://h/docs/x.html?y#z", "https://h:443/docs/"},
        {"http://h/a/", "http://h:80/"},
        {"gopher://h/1/a/b/", "gopher://h:70/1/a/"},
        {"gopher://h/0/a/b", "gopher://h:70/1/a/"},
        {"gopher://h/I/a/pic.png", "gopher://h:70/1/a/"},
        {"gopher://h/0/a?b#c", "gopher://h:70/1/"},  // "?" and "#" are a selector's own
        {"gopher://h/1/find\tsome/words", "gopher://h:70/1/"},
        {"gopher://h/1/", none},
        {"gopher://h/", none},
        {"gopher://h", none},
        {"/a/b/c.txt", "local:///a/b"},
        {"/a", "local:///"},
        {"/", none},
        {"finger://user@h", none},
        {"telnet://h:23", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto u = MakeUrl(c.address, "gopher");
        ASSERT_TRUE(u);
        auto parent = ParentAddress(*u);
        EXPECT_EQ(parent ? *parent : parent.errorText(), c.want);
        // A parent is an address in its canonical form.
        if (parent) {
            EXPECT_EQ(MakeUrl(*parent, "gopher")->Full, *parent);
        }
    }
}

}  // namespace
