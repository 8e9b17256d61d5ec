/*
 * Two constant tables tie the supported schemes and the built-in about: pages to the functions
 * that serve them, and small lookups answer from them. An address enters through ParseTypedAddress
 * or ParseAddress, which settles about: names before the general parser sees them. HandlerOf then
 * picks the handler, while IsLocal and MayOpenLocal answer for local files. The about: pages have
 * no row among the schemes, so some lookups consult both tables.
 */
#include "schemes.h"

#include <algorithm>

#include "feeds/browse.h"
#include "help.h"
#include "identities.h"
#include "util/text.h"

namespace {

// Names are lower-case because FindScheme compares them exactly. The trailing columns, slashes and
// identities, default to true and false; the gemini row spells out the first to reach the second.
const SchemeDesc kSchemes[] = {
    {"gopher", handleGopher, saveGopher, QueryForm::AfterTab, false},
    {"gemini", handleGemini, saveGemini, QueryForm::Query, false, true, true},
    {"finger", handleFinger, nullptr, QueryForm::None, false},
    {"telnet", handleTelnet, nullptr, QueryForm::None, false},
    {"local", handleLocal, nullptr, QueryForm::None, true},
    // "file:" addresses are parsed into local ones; the row is here so that
    // a remote page's link to one is refused as local, not as unknown.
    {"file", handleLocal, nullptr, QueryForm::None, true, false},
    {"http", handleWeb, saveWeb, QueryForm::Visit, false},
    {"https", handleWeb, saveWeb, QueryForm::Visit, false},
};

// The third column, pages, is false unless given. "feeds/all" needs a row of its own because
// "feeds" answers no subpages.
const AboutDesc kAboutPages[] = {
    {"home", handleHome},
    {"help", handleHelp, true},
    {"bookmarks", handleBookmarks},
    {"history", handleHistory},
    {"feeds", handleFeeds},
    {"feeds/all", handleAllFeeds},
    {"subscriptions", handleSubscriptions},
    {"tabs", handleTabs},
    {"identities", handleIdentities},
};

constexpr std::string_view kAbout = "about:";

}  // namespace

std::span<const SchemeDesc> Schemes() { return kSchemes; }

const SchemeDesc* FindScheme(std::string_view name) {
    auto it = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                           [&](const SchemeDesc& s) { return s.name == name; });
    return it == std::end(kSchemes) ? nullptr : &*it;
}

std::span<const AboutDesc> AboutPages() { return kAboutPages; }

const AboutDesc* FindAbout(std::string_view address) {
    // A bare "about:" is too short to name a page and gives null.
    if (address.size() <= kAbout.size() || util::ToLower(address.substr(0, kAbout.size())) != kAbout)
        return nullptr;
    const std::string name = util::ToLower(address.substr(kAbout.size()));
    auto it = std::find_if(std::begin(kAboutPages), std::end(kAboutPages), [&](const AboutDesc& a) {
        if (name == a.name) return true;
        // At least one character must follow the slash: "help/x" matches the help row, while
        // "help/" and "helpful" do not.
        return a.pages && name.size() > a.name.size() + 1 && name.starts_with(a.name) &&
               name[a.name.size()] == '/';
    });
    return it == std::end(kAboutPages) ? nullptr : &*it;
}

Url AboutUrl(std::string_view name) {
    Url u;
    u.Scheme = "about";
    u.Resource = util::ToLower(name);
    u.Full = std::string(kAbout) + u.Resource;
    return u;
}

util::Result<Url> ParseAddress(std::string_view text) {
    if (FindAbout(text) != nullptr) return AboutUrl(text.substr(kAbout.size()));
    // Any other "about:" address names a page there is not: it is never
    // taken for a host called "about".
    if (text.size() >= kAbout.size() && util::ToLower(text.substr(0, kAbout.size())) == kAbout)
        return util::Err("There is no page " + util::Quote(text));
    return MakeUrl(text);
}

namespace {

const AboutDesc* aboutOf(const Url& u) {
    return u.Scheme == "about" ? FindAbout(u.Full) : nullptr;
}

}  // namespace

Handler HandlerOf(const Url& u) {
    if (const AboutDesc* page = aboutOf(u)) return page->handler;
    // FindScheme has no row for "about", so an about: address without a page ends as null here.
    const SchemeDesc* scheme = FindScheme(u.Scheme);
    return scheme == nullptr ? nullptr : scheme->handler;
}

bool IsLocal(const Url& u) {
    const SchemeDesc* scheme = FindScheme(u.Scheme);
    return scheme != nullptr && scheme->local;
}

bool MayOpenLocal(const Url& u) { return IsLocal(u) || aboutOf(u) != nullptr; }

util::Result<Url> ParseTypedAddress(std::string_view text) {
    auto parsed = ParseAddress(text);
    if (parsed) {
        // The scheme is known only after a first parse, so a Gopher address is parsed a second
        // time, with its tab restored.
        const SchemeDesc* scheme = FindScheme(parsed->Scheme);
        if (scheme != nullptr && scheme->query == QueryForm::AfterTab)
            parsed = ParseAddress(util::ReplaceAll(text, "%09", "\t"));
    }
    return parsed;
}
