// The guide built into the program: its pages, the three made from the
// program's tables, the start page and the bookmarks page; and the tables
// the guide and the manual page are made from, held to what the program
// accepts.
#include "help.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "client.h"
#include "commands.h"
#include "defaults.h"
#include "guide.h"
#include "schemes.h"
#include "util/text.h"

namespace {

// Gives null when the outcome is of another kind. The pointer leads into o, so o has to outlive
// it.
const outcome::Show* shown(const Outcome& o) { return std::get_if<outcome::Show>(&o.what); }

// The text of `address` as its handler shows it.
std::string pageOf(std::string_view address, const LoadContext& ctx = {}) {
    auto u = ParseAddress(address);
    // The assertions that stop a test need a function returning void, so this one records the
    // failure and returns an empty text by hand.
    EXPECT_TRUE(u) << address;
    if (!u) return "";
    Outcome o = HandlerOf(*u)(*u, ctx);
    const outcome::Show* s = shown(o);
    EXPECT_NE(s, nullptr) << address;
    // The text is copied into the result here, before the outcome it belongs to goes away.
    return s == nullptr ? "" : s->document.text;
}

// Gives the link addresses in order, link n at index n - 1. A link without an address is kept as
// an empty string so that the later ones do not move. The address passed in has to be one that
// parses.
std::vector<std::string> linksOf(std::string_view address, const LoadContext& ctx = {}) {
    auto u = ParseAddress(address);
    Outcome o = HandlerOf(*u)(*u, ctx);
    std::vector<std::string> out;
    if (const outcome::Show* s = shown(o))
        for (std::size_t n = 1; n <= s->document.linkCount(); ++n)
            out.push_back(s->document.linkAddress(n).value_or(""));
    return out;
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Every command word the dispatcher takes is in the command table, with the
// same short form, and the table names no command it does not take.
TEST(CommandTable, NamesEveryCommandTheDispatcherAccepts) {
    // The two sets are compared in both directions: the second loop finds commands missing from
    // the table, the last one finds rows for commands that do not exist.
    std::set<std::string> listed;
    for (const CommandHelp& c : CommandList()) {
        // insert reports false for a name already in the set, which is how a double row is found.
        EXPECT_TRUE(listed.insert(std::string(c.name)).second) << "listed twice: " << c.name;
        EXPECT_FALSE(c.description.empty()) << c.name;
        EXPECT_TRUE(util::StartsWith(c.usage, c.name)) << c.name;
    }
    std::set<std::string> accepted;
    for (const auto& [name, shortName] : AcceptedCommands()) {
        // The dispatcher's words are in upper case and the table's in lower case, so the name is
        // lowered and the short form raised before they are compared. A command without a short
        // form must have it empty on both sides.
        const std::string lower = util::ToLower(name);
        accepted.insert(lower);
        auto row = std::find_if(CommandList().begin(), CommandList().end(),
                                [&](const CommandHelp& c) { return c.name == lower; });
        ASSERT_NE(row, CommandList().end()) << "not in the command table: " << lower;
        EXPECT_EQ(util::ToUpper(row->shortName), shortName) << lower;
    }
    for (const std::string& name : listed) EXPECT_EQ(accepted.count(name), 1u) << "no such command: " << name;
}

// Goes through the default settings and then through the descriptions, so a setting added to one
// of them without the other fails.
TEST(SettingTable, DescribesEverySettingAndNoOther) {
    for (const auto& [key, value] : defaultOptions()) {
        const SettingDesc* d = DescribeSetting(key);
        ASSERT_NE(d, nullptr) << "not described: " << key;
        EXPECT_FALSE(d->values.empty()) << key;
        EXPECT_FALSE(d->description.empty()) << key;
    }
    for (const SettingDesc& d : SettingDescriptions())
        EXPECT_EQ(defaultOptions().count(std::string(d.key)), 1u) << "no such setting: " << d.key;
}

TEST(Guide, EveryPageOfTheContentsIsThereAndItsLinksLeadToPages) {
    for (std::string_view name : {"getting-started", "keys", "commands", "settings", "addresses",
                                  "trust", "tabs", "subscriptions", "files", "terminal"}) {
        SCOPED_TRACE(std::string(name));
        auto page = std::find_if(GuidePages().begin(), GuidePages().end(),
                                 [&](const GuidePage& p) { return p.name == name; });
        ASSERT_NE(page, GuidePages().end());
        EXPECT_TRUE(util::StartsWith(page->text, "# ")) << "a page begins with its title";
    }
    const std::vector<std::string> contents = linksOf("about:help");
    // Stops the test before contents[0] and contents[1] are read from a list too short to have
    // them.
    ASSERT_GE(contents.size(), 10u);
    EXPECT_EQ(contents[0], "about:help/getting-started");
    EXPECT_EQ(contents[1], "about:help/keys");
    EXPECT_TRUE(has(pageOf("about:help"), "Getting started"));
    // Every page of the guide is reached from the contents, and every link
    // of the guide to one of its pages finds one.
    for (const GuidePage& p : GuidePages()) {
        // The contents need not link to these two pages.
        if (p.name == "index" || p.name == "home") continue;
        EXPECT_NE(std::find(contents.begin(), contents.end(), "about:help/" + std::string(p.name)),
                  contents.end()) << p.name;
        for (const std::string& link : linksOf("about:help/" + std::string(p.name))) {
            // Links to other places are left alone, so the test opens nothing but pages of the
            // guide.
            if (util::StartsWith(link, "about:help")) {
                EXPECT_FALSE(pageOf(link).empty()) << link;
            }
        }
    }
    // The scheme and the name of the page are matched without regard to case. Six characters are
    // the length of "# Keys".
    EXPECT_EQ(pageOf("ABOUT:Help/Keys").substr(0, 6), "# Keys");

    auto nosuch = ParseAddress("about:help/nosuch");
    ASSERT_TRUE(nosuch);
    // An unknown page below about:help still parses as an address; it is the handler that answers,
    // with a message in place of a document. Other unknown about: names already fail in
    // ParseAddress, as a later test checks.
    const Outcome o = HandlerOf(*nosuch)(*nosuch, {});
    const auto* said = std::get_if<outcome::Say>(&o.what);
    ASSERT_NE(said, nullptr);
    EXPECT_EQ(said->text, "There is no page \"about:help/nosuch\" in the guide");
    EXPECT_TRUE(said->isError);
}

// The keys page shows the key map it is given, the user's own bindings
// with it; every action has its line, with or without a key.
TEST(Guide, TheKeysPageShowsTheKeysInUse) {
    LoadContext ctx;
    ctx.keys = DefaultKeyMap();
    std::string page = pageOf("about:help/keys", ctx);
    // The opening bracket after the name keeps an action from being found through a longer name
    // that begins the same way.
    for (const Action& a : Actions()) EXPECT_TRUE(has(page, "* " + std::string(a.name) + " (")) << a.name;
    EXPECT_TRUE(has(page, "scroll-down (j, J, Down): scroll one line down"));
    EXPECT_TRUE(has(page, "command-digit (0 to 9): "));
    EXPECT_TRUE(has(page, "cancel (z, C-g, Esc): "));
    EXPECT_TRUE(has(page, "command-line (:, Space): "));
    EXPECT_TRUE(has(page, "home (no key): "));

    // Gives home its first key and takes from reload the one it had, so the two change places
    // between having a key and "no key". The page has to be made again, as it is text built from
    // the map passed in.
    ctx.keys[cui::KeyEvent::Char(U'x')] = "home";
    ctx.keys.erase(cui::KeyEvent::Char(U'R'));
    page = pageOf("about:help/keys", ctx);
    EXPECT_TRUE(has(page, "home (x): go to the home address"));
    EXPECT_TRUE(has(page, "reload (no key): "));
}

TEST(Guide, TheCommandAndSettingPagesNameEveryRow) {
    const std::string commands = pageOf("about:help/commands");
    for (const CommandHelp& c : CommandList()) {
        // Builds the entry as the page should show it: the name, the short form in brackets if
        // there is one, then the usage and the description on the next line.
        std::string heading = "### " + std::string(c.name);
        if (!c.shortName.empty()) heading += " (" + std::string(c.shortName) + ")";
        EXPECT_TRUE(has(commands, heading + "\n" + std::string(c.usage) + ": " + std::string(c.description)))
            << c.name;
    }
    LoadContext ctx;
    ctx.settings = defaultOptions();
    // The value in use differs from the default here, so the lines "Default: normal" and "Now:
    // color" cannot be mixed up unnoticed.
    ctx.settings["theme"] = "color";
    const std::string settings = pageOf("about:help/settings", ctx);
    for (const auto& [key, value] : defaultOptions()) EXPECT_TRUE(has(settings, "### " + key + "\n")) << key;
    EXPECT_TRUE(has(settings, "### theme\nthe screen's style; color also keeps the colours pages carry.\n"
                              "* Values: normal, inverse, color\n* Default: normal\n* Now: color\n"));
    EXPECT_TRUE(has(settings, "* Default: about:home\n"));
    // An empty default is written as a word, since the line would otherwise end after the colon.
    EXPECT_TRUE(has(settings, "* Default: empty\n"));  // tlscertificate
}

TEST(StartPages, HomeAndBookmarks) {
    LoadContext ctx;
    ctx.keys = DefaultKeyMap();
    // The home page takes the keys it names from the context, so the key map has to be set before
    // the page is made.
    const std::vector<std::string> home = linksOf("about:home", ctx);
    for (const char* page : {"about:help", "about:bookmarks", "about:history"})
        EXPECT_NE(std::find(home.begin(), home.end(), page), home.end()) << page;
    EXPECT_TRUE(has(pageOf("about:home", ctx), "* ?: the guide\n"));

    // The context has no bookmarks yet, so the page says so instead of showing an empty list.
    EXPECT_TRUE(has(pageOf("about:bookmarks", ctx), "There are no bookmarks yet"));
    // A title or an address with blanks and tabs is a link all the same.
    ctx.bookmarks = {{"First one", "gopher://127.0.0.1/7/search\tx y"}, {"Second", "/tmp"}};
    EXPECT_EQ(linksOf("about:bookmarks", ctx),
              (std::vector<std::string>{"gopher://127.0.0.1/7/search\tx y", "/tmp"}));
    const std::string page = pageOf("about:bookmarks", ctx);
    // The page numbers its links from 1, while the b and d commands count bookmarks from 0. The
    // text is compared up to the tab in the address; the links above are compared in full.
    EXPECT_TRUE(has(page, "[1]   First one  gopher://127.0.0.1/7/search"));
    EXPECT_TRUE(has(page, "[2]   Second  /tmp"));
}

// Known pages parse and may be opened as local ones. For the rest the parser itself gives the
// error, so no load is started for them.
TEST(StartPages, OnlyKnownBuiltInPagesAreAddresses) {
    for (std::string_view address : {"about:home", "about:help", "about:help/keys", "about:bookmarks"}) {
        auto u = ParseAddress(address);
        ASSERT_TRUE(u) << address;
        EXPECT_TRUE(MayOpenLocal(*u));
    }
    // Never a host named "about".
    for (std::string_view address : {"about:nosuch", "about:", "about:home/x"}) {
        auto u = ParseAddress(address);
        ASSERT_FALSE(u) << address;
        EXPECT_EQ(u.errorText(), "There is no page " + util::Quote(address));
    }
}

// A retired default is known by its setting and its address together. The old search address under
// homeurl is therefore not one, and neither is an address chosen by the user.
TEST(Defaults, TheStartAndTheSearchNeedNoHostOfOurOwn) {
    EXPECT_EQ(defaultOptions().at("homeurl"), "about:home");
    EXPECT_EQ(defaultOptions().at("searchengine"), "gopher://gopher.floodgap.com/7/v2/vs");
    EXPECT_TRUE(IsRetiredDefault("homeurl", "gopher://gopher.quillmarsh.org:70/1/user-guide.map"));
    EXPECT_TRUE(IsRetiredDefault("searchengine", "gopher://gopher.quillmarsh.org:70/7/v2/vs"));
    EXPECT_FALSE(IsRetiredDefault("homeurl", "gopher://gopher.quillmarsh.org:70/7/v2/vs"));
    EXPECT_FALSE(IsRetiredDefault("homeurl", "gopher://example.org/1/"));
}

// Char(7) is written C-g because a control character is the letter 64 places above it: 7 + 64 is
// 71, G. Tab and Backspace are control characters as well but go by their own names.
TEST(KeyNames, AsTheGuideWritesThem) {
    using cui::Key;
    using cui::KeyEvent;
    struct Case {
        KeyEvent key;
        const char* name;
    } const cases[] = {
        {KeyEvent::Char(U'j'), "j"},          {KeyEvent::Char(U' '), "Space"},
        {KeyEvent::Char(U'\t'), "Tab"},       {KeyEvent::Char(7), "C-g"},
        {KeyEvent::Alt(U'1'), "M-1"},         {KeyEvent::Named(Key::BackTab), "S-Tab"},
        {KeyEvent::Function(5), "F5"},
        {KeyEvent::Char(U'é'), "é"},          {KeyEvent::Named(Key::PageDown), "PgDn"},
        {KeyEvent::Named(Key::Left), "Left"}, {KeyEvent::Char(0x7f), "Backspace"},
    };
    for (const Case& c : cases) EXPECT_EQ(KeyName(c.key), c.name);
}

// The manual page as built: the text of section `name`, up to the next.
std::string manualSection(std::string_view name) {
    std::ifstream in(std::string(QM_BINARY_DIR) + "/quillmarsh.1");
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    // The newline after the name makes the heading match as a whole line, so a longer heading
    // beginning with the same word is not taken.
    const std::string heading = ".SH " + std::string(name) + "\n";
    const std::size_t start = page.find(heading);
    if (start == std::string::npos) return "";
    const std::size_t end = page.find("\n.SH ", start + heading.size());
    // Adding 1 keeps the newline in front of the next heading, so that patterns ending in a
    // newline also match the last line of the section. The last section of the page runs to its
    // end.
    return page.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// The entry of a .TP list whose tag begins with `word` (set in bold).
bool hasEntry(std::string_view section, std::string_view word) {
    // Accepts the word alone, or followed by more text in either of two macros. The newline or
    // blank after it keeps "set" from matching an entry for "settings".
    const std::string w(word);
    return has(section, ".TP\n.B " + w + "\n") || has(section, ".TP\n.BR " + w + " ") ||
           has(section, ".TP\n.B " + w + " ");
}

// Nothing the program takes can be left out of its manual page: a setting,
// a command or an action added to its table needs its entry there too.
TEST(ManualPage, NamesEverySettingCommandAndAction) {
    const std::string settings = manualSection("SETTINGS");
    // A manual page that cannot be read gives an empty section. Stopping here names that cause
    // instead of reporting each setting as missing.
    ASSERT_FALSE(settings.empty()) << "no manual page at " << QM_BINARY_DIR;
    for (const auto& [key, value] : defaultOptions()) EXPECT_TRUE(hasEntry(settings, key)) << key;
    const std::string commands = manualSection("COMMANDS");
    for (const CommandHelp& c : CommandList()) {
        EXPECT_TRUE(hasEntry(commands, c.name)) << c.name;
        if (!c.shortName.empty()) {
            // In the page's source the short form follows the name as a quoted bracket: add with
            // the short form a has to read add " (" a.
            EXPECT_TRUE(has(commands, std::string(c.name) + " \" (\" " + std::string(c.shortName)))
                << c.name << " without its short form";
        }
    }
    // Looser than the other two sections: the name of an action may stand anywhere in the section
    // and needs no entry of its own.
    const std::string keys = manualSection("KEYS");
    for (const Action& a : Actions()) EXPECT_TRUE(has(keys, std::string(a.name))) << a.name;
    for (std::string_view section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES",
                                     "ENVIRONMENT", "EXIT STATUS", "SEE ALSO"})
        EXPECT_FALSE(manualSection(section).empty()) << section;
}

// The package carries the version -v prints.
TEST(Version, IsThePackagesVersion) {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/debian/changelog");
    std::string first;
    std::getline(in, first);
    // Takes the first line up to and including the closing bracket, which leaves the package's
    // name and version. Without a bracket, or without the file, npos + 1 is 0 and the empty text
    // fails the comparison.
    EXPECT_EQ(first.substr(0, first.find(')') + 1), "quillmarsh (" + version + ")");
}

}  // namespace
