#include "schemes.h"

#include <algorithm>

#include "identities.h"
#include "util/text.h"

namespace {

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

const AboutDesc kAboutPages[] = {
    {"history", handleHistory},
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
    if (address.size() <= kAbout.size() || util::ToLower(address.substr(0, kAbout.size())) != kAbout)
        return nullptr;
    const std::string name = util::ToLower(address.substr(kAbout.size()));
    auto it = std::find_if(std::begin(kAboutPages), std::end(kAboutPages),
                           [&](const AboutDesc& a) { return a.name == name; });
    return it == std::end(kAboutPages) ? nullptr : &*it;
}

Url AboutUrl(const AboutDesc& page) {
    Url u;
    u.Scheme = "about";
    u.Resource = std::string(page.name);
    u.Full = std::string(kAbout) + std::string(page.name);
    return u;
}

util::Result<Url> ParseAddress(std::string_view text) {
    if (const AboutDesc* page = FindAbout(text)) return AboutUrl(*page);
    return MakeUrl(text);
}

namespace {

const AboutDesc* aboutOf(const Url& u) {
    return u.Scheme == "about" ? FindAbout(u.Full) : nullptr;
}

}  // namespace

Handler HandlerOf(const Url& u) {
    if (const AboutDesc* page = aboutOf(u)) return page->handler;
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
        const SchemeDesc* scheme = FindScheme(parsed->Scheme);
        if (scheme != nullptr && scheme->query == QueryForm::AfterTab)
            parsed = ParseAddress(util::ReplaceAll(text, "%09", "\t"));
    }
    return parsed;
}
