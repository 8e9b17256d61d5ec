/*
 * Builds the start page, the guide and the bookmarks listing from built-in page texts, the
 * program's tables of actions, commands and settings, and what the load context carries. Guide and
 * start pages are put together as gemtext strings and pass through one parse step on their way to
 * an outcome; the bookmarks are laid out line by line as a document instead. A generated page
 * begins with its built-in text and appends its list. The pages that show keys share one routine,
 * which searches the key map from action to keys. Nothing is kept between calls.
 */
#include "help.h"

#include <algorithm>
#include <vector>

#include "commands.h"
#include "defaults.h"
#include "gemini/gemini.h"
#include "guide.h"
#include "util/text.h"

namespace {

constexpr std::string_view kHelp = "help";

// The order of the contents; a page not named here follows them, by name.
// "index" is the contents' own text and "home" the start page's.
constexpr std::string_view kOrder[] = {
    "getting-started", "keys", "commands", "settings", "addresses",
    "trust", "tabs", "subscriptions", "files", "terminal",
};

const GuidePage* findPage(std::string_view name) {
    for (const GuidePage& p : GuidePages())
        if (p.name == name) return &p;
    return nullptr;
}

// A missing page reads as empty text, so a generated page still comes out with its generated part.
std::string_view pageText(std::string_view name) {
    const GuidePage* p = findPage(name);
    return p == nullptr ? std::string_view() : p->text;
}

// A page's title: the text of its first level-one heading, else its name.
std::string titleOf(const GuidePage& p) {
    for (std::string_view line : util::Split(p.text, "\n")) {
        // The blank after the sign matters: "## Keys" does not match, as its second character is
        // another "#".
        if (line.starts_with("# ")) return std::string(util::TrimSpace(line.substr(2)));
    }
    return std::string(p.name);
}

Outcome showGemtext(const Url& u, const std::string& text) {
    return Outcome{outcome::Show{u, gemini::parseGemini(text, u.Full), doc::DocKind::Gemtext, false},
                   false};
}

std::string contents() {
    std::string out(pageText("index"));
    if (!out.empty() && out.back() != '\n') out += '\n';
    std::vector<const GuidePage*> pages;
    // A name with no built-in page behind it is passed over, so the contents never link to a page
    // that is not there.
    for (std::string_view name : kOrder)
        if (const GuidePage* p = findPage(name)) pages.push_back(p);
    // The rest come in the order GuidePages() has them; nothing is sorted here. Names already in
    // kOrder are left out, or they would be listed twice.
    for (const GuidePage& p : GuidePages()) {
        if (p.name == "index" || p.name == "home") continue;
        if (std::find(std::begin(kOrder), std::end(kOrder), p.name) == std::end(kOrder))
            pages.push_back(&p);
    }
    out += "\n";
    for (const GuidePage* p : pages)
        out += "=> about:help/" + std::string(p->name) + " " + titleOf(*p) + "\n";
    return out;
}

// The keys bound to `action`, joined by ", ": letters and signs first (a
// letter before its capital), then Space, Tab and the control keys, then
// the named keys; a run of the ten digits is written "0 to 9".
std::string keysOf(const KeyMap& keys, std::string_view action) {
    struct Named {
        int rank;
        char32_t order;
        std::string name;
    };
    std::vector<Named> found;
    std::string digits;
    for (const auto& [key, bound] : keys) {
        if (bound != action) continue;
        // Only plain digits are set apart: a digit with Alt has another key kind and goes on to
        // the named keys.
        if (key.key == cui::Key::Char && key.ch >= U'0' && key.ch <= U'9') {
            digits += static_cast<char>(key.ch);
            continue;
        }
        // Named keys and Alt combinations all keep rank 2 and order 0, so they tie in the sort
        // below.
        int rank = 2;
        char32_t order = 0;
        if (key.key == cui::Key::Char) {
            const bool control = key.ch <= 0x20 || key.ch == 0x7f;
            rank = control ? 1 : 0;
            const bool capital = key.ch >= U'A' && key.ch <= U'Z';
            // Doubling leaves a free place after each letter for its capital: "j" (106) gives 212,
            // "J" (74 + 32 = 106) gives 213, and "k" gives 214.
            order = capital ? (key.ch + 0x20) * 2 + 1 : key.ch * 2;
        }
        found.push_back({rank, order, KeyName(key)});
    }
    // Stable, so that tied keys stay in the key map's own order.
    std::stable_sort(found.begin(), found.end(), [](const Named& a, const Named& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
    });
    std::vector<std::string> names;
    // Matches only when the map yields all ten digits in ascending order; otherwise each digit is
    // listed by itself. Either way digits come ahead of the sorted names.
    if (digits == "0123456789")
        names.push_back("0 to 9");
    else
        for (char d : digits) names.emplace_back(1, d);
    for (Named& n : found) names.push_back(std::move(n.name));
    return util::Join(names, ", ");
}

}  // namespace

// Named keys return at once; only Char and Alt reach the character part below, where Alt has
// already put "M-" in front, so Alt with a blank becomes "M-Space".
std::string KeyName(const cui::KeyEvent& key) {
    using cui::Key;
    std::string out;
    switch (key.key) {
        case Key::Up: return "Up";
        case Key::Down: return "Down";
        case Key::Left: return "Left";
        case Key::Right: return "Right";
        case Key::Home: return "Home";
        case Key::End: return "End";
        case Key::PageUp: return "PgUp";
        case Key::PageDown: return "PgDn";
        case Key::Esc: return "Esc";
        case Key::BackTab: return "S-Tab";
        case Key::Delete: return "Delete";
        case Key::F: return "F" + std::to_string(key.ch);
        case Key::Ended: return "";
        case Key::Alt: out = "M-"; break;
        case Key::Char: break;
    }
    const char32_t c = key.ch;
    if (c == U' ') return out + "Space";
    if (c == U'\t') return out + "Tab";
    // Tab, Enter and Esc are codes below 0x20 too, so they must be tested before the general
    // control case, which would call Tab "C-i".
    if (c == U'\r' || c == U'\n') return out + "Enter";
    if (c == 0x7f) return out + "Backspace";
    if (c == 0x1b) return out + "Esc";
    // Adding 0x60 turns codes 1 to 26 into small letters: 7 becomes 0x67, "g", hence "C-g".
    if (c < 0x20) return out + "C-" + static_cast<char>(c + 0x60);
    util::AppendUtf8(out, c);
    return out;
}

std::string KeysPage(const KeyMap& keys) {
    std::string out(pageText("keys"));
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n## Every action and its keys\n\n";
    out += "The keys as they are bound now, the keys file included, written as the keys file "
           "writes them (C-g is Ctrl-G, M-1 is Alt-1). An action without a key is reached "
           "through its command, or by binding a key to it.\n\n";
    for (const Action& a : Actions()) {
        std::string bound = keysOf(keys, a.name);
        out += "* " + std::string(a.name) + " (" + (bound.empty() ? "no key" : bound) +
               "): " + std::string(a.description) + "\n";
    }
    return out;
}

std::string CommandsPage() {
    std::string out(pageText("commands"));
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n## Every command\n\n";
    for (const CommandHelp& c : CommandList()) {
        out += "### " + std::string(c.name);
        if (!c.shortName.empty()) out += " (" + std::string(c.shortName) + ")";
        out += "\n" + std::string(c.usage) + ": " + std::string(c.description) + "\n\n";
    }
    return out;
}

std::string SettingsPage(const OptionMap& current) {
    std::string out(pageText("settings"));
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n## Every setting\n\n";
    // Goes by the defaults, so a key found only in `current` does not appear on the page.
    for (const auto& [key, fallback] : defaultOptions()) {
        const SettingDesc* d = DescribeSetting(key);
        auto now = current.find(key);
        out += "### " + key + "\n";
        if (d != nullptr) out += std::string(d->description) + ".\n";
        out += "* Values: " + std::string(d != nullptr ? d->values : "any text") + "\n";
        out += "* Default: " + (fallback.empty() ? std::string("empty") : fallback) + "\n";
        // A setting absent from `current` gets no "Now" line, while one set to nothing is shown as
        // "empty".
        if (now != current.end())
            out += "* Now: " + (now->second.empty() ? std::string("empty") : now->second) + "\n";
        out += "\n";
    }
    return out;
}

Outcome handleHelp(const Url& u, const LoadContext& ctx) {
    std::string_view name = u.Resource;
    if (name == kHelp) return showGemtext(u, contents());
    // Drops "help/", five characters, so "help/keys" leaves "keys". The resource must be at least
    // that long, since remove_prefix does not check; callers must route only "help" and "help/..."
    // here.
    name.remove_prefix(kHelp.size() + 1);
    // The generated pages are matched before findPage, which would give only their built-in text
    // without the list. "index" likewise goes through contents() to get its links.
    if (name == "keys") return showGemtext(u, KeysPage(ctx.keys));
    if (name == "commands") return showGemtext(u, CommandsPage());
    if (name == "settings") return showGemtext(u, SettingsPage(ctx.settings));
    if (name == "index") return showGemtext(u, contents());
    if (const GuidePage* p = findPage(name)) return showGemtext(u, std::string(p->text));
    return Said("There is no page " + util::Quote(u.Full) + " in the guide", true);
}

Outcome handleHome(const Url& u, const LoadContext& ctx) {
    std::string out(pageText("home"));
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "\n## Keys to begin with\n\n";
    struct Begin {
        std::string_view action, what;
    } const begin[] = {
        {"command-line", "type a command or an address; a number follows that link"},
        {"command-digit", "follow a link: its number, then Enter"},
        {"scroll-down", "scroll down"},
        {"scroll-up", "scroll up"},
        {"back", "go back"},
        {"bookmarks", "the bookmarks panel"},
        {"help", "the guide"},
        {"quit", "quit"},
    };
    for (const Begin& b : begin) {
        std::string bound = keysOf(ctx.keys, b.action);
        // An action with no key is left out here, whereas the keys page lists it as "no key".
        if (!bound.empty()) out += "* " + bound + ": " + std::string(b.what) + "\n";
    }
    return showGemtext(u, out);
}

Outcome handleBookmarks(const Url& u, const LoadContext& ctx) {
    // Made as a directory listing is, not as text/gemini: a title or an
    // address may hold anything the configuration file keeps, blanks and
    // tabs included.
    doc::Document d;
    d.addLine("Bookmarks");
    d.addLine("");
    if (ctx.bookmarks.empty()) d.addLine("There are no bookmarks yet: \"add . TITLE\" adds the page shown.");
    else
        d.addLine("Link N here is bookmark N - 1 of the panel and of \"bookmarks N\" and \"delete N\".");
    d.addLine("");
    for (const auto& [title, address] : ctx.bookmarks) {
        // The address is added before the count is taken, so link numbers start at 1.
        d.links.push_back(address);
        const auto n = static_cast<std::uint32_t>(d.links.size());
        std::string text = "[" + std::to_string(n) + "]";
        while (text.size() < 5) text += ' ';
        text += ' ';
        // The label starts after the padded number: "[7]" is filled to five columns and a blank
        // follows, giving 6; "[1000]" is already six long, giving 7.
        const auto label = static_cast<std::uint32_t>(text.size());
        text += title + "  " + address;
        d.addLine(text, n, label);
    }
    // Closes the document with an empty last line that starts at the end of the text, as the
    // history page does.
    d.lines.push_back(doc::Line{d.text.size(), 0, 0, 0, doc::Kind::Text, 0});
    return Outcome{outcome::Show{u, std::move(d), doc::DocKind::Directory, false}, false};
}
