/*
 * Supplies the default settings, the checks on a typed value and the lookup the program reads
 * settings by. The defaults are built once, from the environment and the user database, so a later
 * change of HOME does not reach them. UseSettings installs a table by pointer, and Setting falls
 * back to the defaults while none is installed. validateOpt judges a value, and lowerCaseOpt gives
 * it the spelling that ReadTypedSettings compares with.
 */
#include "defaults.h"

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "util/text.h"

std::string accountHome() {
    struct passwd pw;
    struct passwd* found = nullptr;
    // getpwuid_r stores the entry's strings here and pw_dir points into them, so the path is
    // copied into the returned string before the buffer goes. A user without an entry gives a
    // result of 0 with found still null, which is why both are tested.
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return "";
    return found->pw_dir;
}

std::string homePath() {
    // The user may have pointed HOME elsewhere (a shared account, a test, a
    // sandbox): every other program honours it, so this one does too.
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    return accountHome();
}

// With the account's home at /home/u and HOME=/tmp/t, a stored /home/u gives true. With HOME unset
// both paths are the same and the answer is false, since the value then equals the present
// default.
bool IsAccountHomeDefault(std::string_view saveLocation) {
    const std::string account = accountHome();
    return !account.empty() && saveLocation == account && homePath() != account;
}

std::string xdgConfigPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg != '\0') return xdg;
    std::string home = homePath();
    // Without a home directory the configuration lives in the working
    // directory's ".config", which at least is a place the user can see.
    return (home.empty() ? std::string(".") : home) + "/.config";
}

std::string xdgStatePath() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && *xdg != '\0') return xdg;
    std::string home = homePath();
    return (home.empty() ? std::string(".") : home) + "/.local/state";
}

const OptionMap& defaultOptions() {
    static const OptionMap table = [] {
        std::string home = homePath();
        return OptionMap{
            {"configlocation", xdgConfigPath()},
            {"defaultscheme", "gopher"},
            {"feedinterval", "4"},
            {"homeurl", std::string(kHomeAddress)},
            {"layout", "plain"},
            {"maxwidth", "0"},
            {"savelocation", home.empty() ? std::string(".") : home},
            {"searchengine", std::string(kSearchEngine)},
            {"session", "restore"},
            {"showimages", "true"},
            {"telnetcommand", "telnet"},
            {"theme", "normal"},
            {"tlscertificate", ""},
            {"tlskey", ""},
            {"webmode", "none"},
        };
    }();
    return table;
}

namespace {

// A new setting needs a row here as well as in defaultOptions; the accepted values named here are
// for reading, and validateOpt enforces them separately.
const SettingDesc kSettingDescriptions[] = {
    {"configlocation", "read only",
     "the directory of the configuration file: XDG_CONFIG_HOME, else ~/.config"},
    {"defaultscheme", "gopher, gemini, http, https",
     "the scheme of an address typed without one"},
    {"feedinterval", "a number of hours, 0 for checks by hand only",
     "the time between checks of the feeds subscribed to"},
    {"homeurl", "an address, or unset",
     "the first page when no address is given, and where home goes"},
    {"layout", "plain, styled",
     "plain cuts rows where they are full and shows Gemini's markers; styled wraps between "
     "words and lays Gemini pages out by their kinds of line"},
    {"maxwidth", "a number of cells, 0 for the terminal's width",
     "the widest column of text in the styled layout"},
    {"savelocation", "a directory", "where saved documents go"},
    {"searchengine", "a Gopher search (type 7), Gemini or web address",
     "the search service that search queries"},
    {"session", "restore, off",
     "whether the tabs come back when the browser starts again"},
    {"showimages", "true, false",
     "whether Gopher and Gemini pictures are drawn in braille or saved"},
    {"telnetcommand", "a program", "the program telnet addresses are handed to"},
    {"theme", "normal, inverse, color",
     "the screen's style; color also keeps the colours pages carry"},
    {"tlscertificate", "a PEM file, or empty",
     "the client certificate offered to Gemini servers that ask for one"},
    {"tlskey", "a PEM file, or empty", "the private key of that certificate"},
    {"webmode", "none, gui, lynx, w3m, elinks",
     "what happens to web addresses: refused, handed to the desktop's browser, or shown as "
     "text through lynx, w3m or elinks"},
};

// The defaults of earlier versions, on a host that never answered.
const std::pair<std::string_view, std::string_view> kRetiredDefaults[] = {
    {"homeurl", "gopher://gopher.quillmarsh.org:70/1/user-guide.map"},
    {"searchengine", "gopher://gopher.quillmarsh.org:70/7/v2/vs"},
};

}  // namespace

std::span<const SettingDesc> SettingDescriptions() { return kSettingDescriptions; }

const SettingDesc* DescribeSetting(std::string_view key) {
    for (const SettingDesc& d : kSettingDescriptions)
        if (d.key == key) return &d;
    return nullptr;
}

bool IsRetiredDefault(std::string_view key, std::string_view value) {
    for (const auto& [k, v] : kRetiredDefaults)
        if (k == key && v == value) return true;
    return false;
}

TypedSettings ReadTypedSettings(const OptionMap& options) {
    // A missing key reads as empty text, which the lines below turn into the normal theme, the
    // plain layout, no width limit and pictures shown.
    auto value = [&](const char* key) -> std::string_view {
        auto it = options.find(key);
        return it == options.end() ? std::string_view() : std::string_view(it->second);
    };
    TypedSettings t;
    const std::string_view theme = value("theme");
    t.theme = theme == "inverse" ? Theme::Inverse : theme == "color" ? Theme::Color : Theme::Normal;
    t.styled = value("layout") == "styled";
    // Digits only (the setting is checked); a figure past any terminal's
    // width limits nothing.
    long cells = 0;
    for (char c : value("maxwidth")) {
        if (c < '0' || c > '9') break;
        // Capping at every digit keeps the product far from overflow and the result within an int:
        // 120 goes 1, 12, 120, while 9999999 ends at 1048576 and stays there however many digits
        // follow.
        cells = std::min(cells * 10 + (c - '0'), 1L << 20);
    }
    t.maxWidth = static_cast<int>(cells);
    t.showImages = value("showimages") != "false";
    return t;
}

// Case is ignored, so a value that passes may still need lowerCaseOpt before it is stored. An
// option without a test here, even an unknown name, is answered with true: this does not tell
// whether an option exists.
bool validateOpt(std::string_view opt, std::string_view val) {
    std::string o = util::ToLower(opt);
    std::string v = util::ToLower(val);
    auto oneOf = [&](std::initializer_list<std::string_view> accepted) {
        for (std::string_view a : accepted)
            if (v == a) return true;
        return false;
    };
    if (o == "webmode") return oneOf({"none", "gui", "lynx", "w3m", "elinks"});
    if (o == "theme") return oneOf({"normal", "inverse", "color"});
    if (o == "defaultscheme") return oneOf({"gopher", "gemini", "http", "https"});
    if (o == "showimages") return oneOf({"true", "false"});
    if (o == "layout") return oneOf({"plain", "styled"});
    if (o == "session") return oneOf({"restore", "off"});
    if (o == "maxwidth" || o == "feedinterval")
        return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
    return true;
}

// Addresses, paths and program names keep their case, where it can matter. The option name is
// compared as given and has to be in lower case.
std::string lowerCaseOpt(std::string_view opt, std::string_view val) {
    if (opt == "theme" || opt == "webmode" || opt == "showimages" || opt == "defaultscheme" ||
        opt == "layout" || opt == "session")
        return util::ToLower(val);
    return std::string(val);
}

namespace {

std::atomic<const OptionMap*> inForce{nullptr};

}  // namespace

// Keeps the pointer, not a copy: the table has to outlive its use here, and changes made to it
// show in the next Setting call.
void UseSettings(const OptionMap* table) { inForce = table; }

// The reference points into the table, or to a static empty string for an unknown key, so it is
// good until that entry is changed or removed. The pointer is loaded once so that the test and the
// lookup see the same table.
const std::string& Setting(std::string_view key) {
    static const std::string empty;
    const OptionMap* current = inForce.load();
    const OptionMap& table = current != nullptr ? *current : defaultOptions();
    auto it = table.find(std::string(key));
    return it == table.end() ? empty : it->second;
}
