// Whatever the program accepts into its configuration comes back from the
// file as it went in; whatever it could not write readably was refused.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "client.h"
#include "cui/cui.h"
#include "settings.h"

namespace {

std::string randomText(std::mt19937& rng, std::size_t maxLen) {
    // The pieces mix plain text with what a line-based key=value file could trip over: separators,
    // brackets, line ends, blanks at either end, control bytes and a byte that is invalid UTF-8.
    static const std::vector<std::string> pieces = {
        "a", "Z", "0", "9", " ", "  ", "\t", "=", "[", "]", "\n", "\r", ":", "/", ".", "-", "_",
        "#", ";", "\"", "\\", "é", "漢", "\xc2\xa0", "\xff", "\x1b", "\x7f", "gopher://h/1/",
        "~", "%09", "true", "false", "color", "GEMINI", "w3m",
        // Letters, marks and signs of other scripts, and the characters
        // beyond ASCII that can start no key.
        "П", "ривет", "курс", "東京", "\u0301", "\U0001f44d", "\u3000", "\u202e", "\u200d",
        "\xc2\x9b", "\ue000", "\xef\xbf\xbd",
    };
    std::uniform_int_distribution<std::size_t> len(0, maxLen);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string out;
    for (std::size_t i = len(rng); i > 0; --i) out += pieces[pick(rng)];
    return out;
}

// Twenty pairs of hex digits with a colon before each but the first, so always 59 characters.
std::string randomFingerprint(std::mt19937& rng) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 20; ++i) {
        if (i) out += ':';
        out += hex[rng() % 16];
        out += hex[rng() % 16];
    }
    return out;
}

std::string randomHost(std::mt19937& rng) {
    static const char chars[] = "abcXYZ019.-_";
    std::string out;
    // The modulus is the number of characters in chars without its closing NUL, so it must change
    // with the string. Lengths run from 1 to 12, so a host is never empty.
    for (int i = 1 + static_cast<int>(rng() % 12); i > 0; --i) out += chars[rng() % 12];
    return out;
}

TEST(ConfigurationRoundTrip, AcceptedStateComesBackEqual) {
    char tmpl[] = "/tmp/qm-roundtrip-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    const OptionMap pristine = defaultOptions();
    cui::SetOutputFd(open("/dev/null", O_WRONLY));
    // The fixed seed makes a build repeat the same rounds on each run, so the round number in a
    // failure's trace is enough to find it again.
    std::mt19937 rng(20261221);
    const std::vector<std::string> keys = {"defaultscheme", "feedinterval", "homeurl",     "layout",
                                           "maxwidth",      "savelocation", "searchengine",
                                           "showimages",    "telnetcommand", "theme",
                                           "tlscertificate", "tlskey",      "webmode"};
    int accepted = 0;
    int refused = 0;
    int beyondAscii = 0;  // accepted titles that begin beyond ASCII
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        OptionMap settings = pristine;
        // A directory of its own for each round, so that the first start reads nothing an earlier
        // round saved.
        settings["configlocation"] = root + "/c" + std::to_string(round);
        ASSERT_FALSE(initClient(settings));
        client& c = *quillmarsh;

        // Enter state the way the commands do: validated, lower-cased, and
        // refused when the file could not carry it.
        for (int i = static_cast<int>(rng() % 6); i > 0; --i) {
            const std::string& key = keys[rng() % keys.size()];
            std::string value = randomText(rng, 6);
            if (!validateOpt(key, value)) continue;
            // Lower-cased before the storability check, so the value checked is the very one
            // stored. A value validateOpt turns down counts as neither accepted nor refused.
            value = lowerCaseOpt(key, value);
            if (unstorableValue(value)) {
                ++refused;
                continue;
            }
            c.Options[key] = value;
            ++accepted;
        }
        for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
            std::string title = randomText(rng, 5);
            std::string address = randomText(rng, 5);
            if (unstorableTitle(title) || unstorableValue(address)) {
                ++refused;
                continue;
            }
            ASSERT_TRUE(c.BookMarks.Add({address, title}).ok());
            ++accepted;
            // An empty title would be read here as NUL and not counted.
            if (static_cast<unsigned char>(title[0]) >= 0x80) ++beyondAscii;
        }
        // Pins skip the storability check: their alphabets hold no "=", blank or line end.
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) c.Certs.Add(randomHost(rng), randomFingerprint(rng));

        // Copies taken before the second start, so the comparison rests on nothing the client
        // holds afterwards.
        const OptionMap wantOptions = c.Options;
        const std::vector<std::string> wantTitles = c.BookMarks.Titles;
        const std::vector<std::string> wantLinks = c.BookMarks.Links;
        const std::map<std::string, std::string> wantPins = c.Certs.Pins();
        auto saved = saveConfig(quillmarsh->records());
        ASSERT_TRUE(saved.ok()) << saved.errorText();

        // A new start reads the file back.
        ASSERT_FALSE(initClient(settings));
        client& d = *quillmarsh;
        // Fatal, so a file that failed to load is reported as that and not as four mismatches.
        ASSERT_EQ(configLoadError(), "");
        EXPECT_EQ(d.Options, wantOptions);
        EXPECT_EQ(d.BookMarks.Titles, wantTitles);
        EXPECT_EQ(d.BookMarks.Links, wantLinks);
        EXPECT_EQ(d.Certs.Pins(), wantPins);
        // Leaves the loop instead of the test, so the directory is still removed below.
        if (HasFailure()) break;
    }
    // The generator reaches both sides of the rule.
    EXPECT_GT(accepted, 300);
    EXPECT_GT(refused, 100);
    EXPECT_GT(beyondAscii, 20);
    // With an error code remove_all reports failure without throwing, so a failed cleanup does not
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
