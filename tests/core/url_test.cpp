#include "url.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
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

        // The ":" is taken even without digits, so the port stays empty.
        {"host:abc", "gopher", "host", "70", "1", "abc", "gopher://host:70/1abc", false},
        {"gopher://host:/", "gopher", "host", "70", "1", "", "gopher://host:70/1", false},
        {"gopher://host:7000:8000", "gopher", "host", "7000", "1", ":8000",
         "gopher://host:7000/1:8000", false},
        {"gemini://host:0070/", "gemini", "host", "0070", "", "", "gemini://host:0070/", false},

        // No host follows "://", so the scheme letters become the host.
        {"gopher://", "gopher", "gopher", "70", "1", "/", "gopher://gopher:70/1/", false},
        {"gopher:///x", "gopher", "gopher", "70", "1", "//x", "gopher://gopher:70/1//x", false},
        {"gemini://:1965/x", "gopher", "gemini", "70", "1", "/:1965/x",
         "gopher://gemini:70/1/:1965/x", false},

        // The prefixes of the other kinds are exact; in capitals they are
        // schemes like any other, and written in the network form.
        {"FINGER://host", "finger", "host", "", "", "", "finger://host:/", false},
        {"LOCAL://x", "local", "x", "", "", "", "local://x:/", false},

        // Tabs, "%09" and bytes beyond ASCII are ordinary resource text.
        {"host\tquery", "gopher", "host", "70", "1", "\tquery", "gopher://host:70/1\tquery", false},
        {"gopher://host/7/find%09word", "gopher", "host", "70", "7", "/find%09word",
         "gopher://host:70/7/find%09word", false},
        {"gopher://host/1/caf\xc3\xa9\xff", "gopher", "host", "70", "1", "/caf\xc3\xa9\xff",
         "gopher://host:70/1/caf\xc3\xa9\xff", false},
        {"-h_o.st-/0", "gopher", "-h_o.st-", "70", "1", "", "gopher://-h_o.st-:70/1", false},
    };
    for (const Want& w : cases) expectUrl(w);
}

TEST(MakeUrl, DefaultScheme) {
    expectUrl({"host/x", "gemini", "host", "1965", "", "x", "gemini://host:1965/x", false}, "gemini");
    expectUrl({"host:99/1x", "http", "host", "99", "", "1x", "http://host:99/1x", false}, "http");

    // The one-argument form reads the setting.
    std::string& setting = defaultOptions()["defaultscheme"];
    const std::string saved = setting;
    setting = "gemini";
    util::Result<Url> u = MakeUrl("host/x");
    setting = saved;
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->Full, "gemini://host:1965/x");
}

TEST(MakeUrl, Finger) {
    const Want cases[] = {
        {"finger://user@host", "finger", "host", "79", "", "user", "finger://user@host:79", false},
        {"finger://host:7000", "finger", "host", "7000", "", "", "finger://host:7000", false},
        {"finger://@host", "finger", "host", "79", "", "", "finger://host:79", false},
        {"finger://a@b@c", "finger", "b", "79", "", "a", "finger://a@b:79", false},
        {"finger://a@b:1:2", "finger", "b", "1", "", "a", "finger://a@b:1", false},
        {"finger://user@", "finger", "", "79", "", "user", "finger://user@:79", false},
        {"finger://host:", "finger", "host", "", "", "", "finger://host:", false},
        {"finger://u/x@h/1", "finger", "h/1", "79", "", "u/x", "finger://u/x@h/1:79", false},
    };
    for (const Want& w : cases) expectUrl(w);

    util::Result<Url> u = MakeUrl("finger://", "gopher");
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.errorText(), "Invalid finger address");
    EXPECT_FALSE(parseFinger("host").ok());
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

TEST(MakeUrl, Invalid) {
    const std::string_view cases[] = {
        "", ":", ":70/x", "[::1]:70/", "[", " host", "\thost", "@host", "\xc3\xa9", "\xff",
        "host\n", "\n", "gopher://host/1/a\nb", "gopher://\nhost", std::string_view("\0host", 5),
    };
    for (std::string_view text : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        util::Result<Url> u = MakeUrl(text, "gopher");
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.errorText(), "Invalid url, unable to parse");
    }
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
    {
        util::Result<Url> u = MakeUrl("host:" + std::string(n, '7'), "gopher");
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(u->Port.size(), n);
    }
    {
        std::string text(n, 'a');
        text += "://";
        util::Result<Url> u = MakeUrl(text, "gopher");
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(u->Host.size(), n);
        EXPECT_EQ(u->Resource, "/");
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
    {
        util::Result<Url> u = MakeUrl("finger://" + std::string(n, '@'), "gopher");
        ASSERT_TRUE(u.ok());
        EXPECT_EQ(u->Full, "finger://:79");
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
        if (pick(2) == 0) out += "/" + pieces(kTypes, 1);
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
        "a", "Host", "z9", "0", "-", ".", "_", "example.org", "I", "g",
    };
    static inline const std::vector<std::string> kDigits = {"0", "7", "70", "1965", "x", ":"};
    static inline const std::vector<std::string> kTypes = {
        "0", "1", "3", "4", "5", "6", "7", "9", "g", "I", "h", "i", "s", "p", "2", "8", "/", "G",
    };
    std::mt19937 rng_;
};

std::string_view groupOf(const re2::StringPiece& sp) { return {sp.data(), sp.size()}; }

TEST(MatchNetworkAddress, AgreesWithRegexEngine) {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    const RE2 re(
        "^((?P<scheme>[a-zA-Z]+):\\/\\/)?(?P<host>[\\w\\-\\.\\d]+)(?::(?P<port>\\d+)?)?"
        "(?:/(?P<type>[01345679gIhisp])?)?(?P<resource>.*)?$",
        opts);
    ASSERT_TRUE(re.ok()) << re.error();
    const auto& names = re.NamedCapturingGroups();
    const int scheme = names.at("scheme"), host = names.at("host"), port = names.at("port"),
              type = names.at("type"), resource = names.at("resource");
    const int groups = re.NumberOfCapturingGroups() + 1;

    AddressGenerator gen(20240611);
    int matched = 0, withScheme = 0, schemeGivenUp = 0, withPort = 0, withType = 0, failures = 0;
    const int total = 200000;
    for (int i = 0; i < total && failures < 20; ++i) {
        const std::string text = gen.next();
        std::vector<re2::StringPiece> sub(groups);
        bool want = re.Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), groups);
        UrlParts got = matchNetworkAddress(text);

        bool same = got.matched == want;
        if (same && want) {
            same = got.scheme == groupOf(sub[scheme]) && got.host == groupOf(sub[host]) &&
                   got.port == groupOf(sub[port]) && got.type == groupOf(sub[type]) &&
                   got.resource == groupOf(sub[resource]);
        }
        if (!same) {
            ++failures;
            ADD_FAILURE() << "text " << ::testing::PrintToString(text) << " regex " << want << " ["
                          << groupOf(sub[scheme]) << "|" << groupOf(sub[host]) << "|"
                          << groupOf(sub[port]) << "|" << groupOf(sub[type]) << "|"
                          << groupOf(sub[resource]) << "] parser " << got.matched << " ["
                          << got.scheme << "|" << got.host << "|" << got.port << "|" << got.type
                          << "|" << got.resource << "]";
        }
        if (want) {
            ++matched;
            withScheme += !sub[scheme].empty();
            // Letters and "://" that had to become host and resource.
            schemeGivenUp += sub[scheme].empty() && text.find("://") == sub[host].size();
            withPort += !sub[port].empty();
            withType += !sub[type].empty();
        }
    }
    // The texts must reach every branch, or the agreement says little.
    EXPECT_GT(matched, total / 10);
    EXPECT_GT(withScheme, total / 100);
    EXPECT_GT(schemeGivenUp, total / 1000);
    EXPECT_GT(withPort, total / 100);
    EXPECT_GT(withType, total / 100);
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
