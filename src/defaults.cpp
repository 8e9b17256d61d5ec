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
        std::string host(kGuideHost);
        return OptionMap{
            {"configlocation", xdgConfigPath()},
            {"defaultscheme", "gopher"},
            {"homeurl", "gopher://" + host + ":70/1/user-guide.map"},
            {"layout", "plain"},
            {"maxwidth", "0"},
            {"savelocation", home.empty() ? std::string(".") : home},
            {"searchengine", "gopher://" + host + ":70/7/v2/vs"},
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

TypedSettings ReadTypedSettings(const OptionMap& options) {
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
        cells = std::min(cells * 10 + (c - '0'), 1L << 20);
    }
    t.maxWidth = static_cast<int>(cells);
    t.showImages = value("showimages") != "false";
    return t;
}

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
    if (o == "maxwidth")
        return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
    return true;
}

std::string lowerCaseOpt(std::string_view opt, std::string_view val) {
    if (opt == "theme" || opt == "webmode" || opt == "showimages" || opt == "defaultscheme" ||
        opt == "layout" || opt == "session")
        return util::ToLower(val);
    return std::string(val);
}

namespace {

std::atomic<const OptionMap*> inForce{nullptr};

}  // namespace

void UseSettings(const OptionMap* table) { inForce = table; }

const std::string& Setting(std::string_view key) {
    static const std::string empty;
    const OptionMap* current = inForce.load();
    const OptionMap& table = current != nullptr ? *current : defaultOptions();
    auto it = table.find(std::string(key));
    return it == table.end() ? empty : it->second;
}
