/*
 * Picks the client identity that goes with a request, asks for one when a server demands it, and
 * carries out the identity command and its listing page. ChooseIdentity records the address and
 * the chosen identity in the LoadRequest; IdentityFailure later reads those fields to decide
 * whether to report, ask or leave the failure to its caller. The question and the name prompt are
 * Steps whose callbacks run once the user answers; a successful answer ends in useAndRepeat, which
 * loads the request again. The new, use and stop subcommands work from the scope of the page on
 * screen, and the store they change is the one ChooseIdentity consults, c.Identities.
 */
#include "identities.h"

#include <algorithm>

#include "client.h"
#include "gemini/gemini.h"
#include "identity/identity.h"
#include "schemes.h"
#include "util/text.h"

namespace {

constexpr std::string_view kOnGeminiOnly = "Identities are used on Gemini pages only";

// A scheme that FindScheme does not know counts as one without identities.
bool sendsIdentities(const Url& u) {
    const SchemeDesc* scheme = FindScheme(u.Scheme);
    return scheme != nullptr && scheme->identities;
}

// The request again, once, to go with the identity just put in place.
Step repeated(const LoadRequest& r) {
    LoadRequest again = r;
    again.id = 0;
    again.url.reset();
    again.identity.clear();
    again.identityWarning.clear();
    // This keeps the retry to a single round: if the server asks for a certificate again and no
    // identity went along, IdentityFailure sees the flag and returns nullopt instead of asking
    // once more.
    again.identityAnswered = true;
    return Step::Load(std::move(again));
}

// The use has to be in place before the request is repeated, because ChooseIdentity looks the
// identity up afresh by address. If it cannot be added, the error is reported and nothing is
// loaded.
Step useAndRepeat(client& c, const LoadRequest& r, const identity::Scope& dir, const std::string& name) {
    if (util::Status used = c.Identities.AddUse(dir, name); !used) {
        c.report(used.errorText(), true);
        return {};
    }
    return repeated(r);
}

// The callback runs after this function has returned, so it holds its own copies of the request,
// the failure text and the scope, and gets the client as an argument. A cancelled or blank line
// shows `failure`, the server's original message.
Step namePrompt(const LoadRequest& r, std::string failure, identity::Scope dir) {
    Step s;
    s.kind = Step::Kind::Line;
    s.prompt = "Name of the new identity (the server sees it): ";
    s.onLine = [r, failure = std::move(failure), dir = std::move(dir)](client& c,
                                                                      util::Result<std::string> line) {
        if (!line || isBlank(*line)) {
            c.report(failure, true);
            return Step{};
        }
        const std::string name(util::TrimSpace(*line));
        // Making comes first, since a use refers to an identity by name. If adding the use then
        // fails, nothing here removes the new identity.
        if (util::Status made = c.Identities.Make(name); !made) {
            c.report(made.errorText(), true);
            return Step{};
        }
        return useAndRepeat(c, r, dir, name);
    };
    return s;
}

// Offers the keys u, y, t and n. `station` is the name LastOnHost gives for this scope; it is
// looked up now and kept in the callback, so the u key applies exactly the name the question
// showed.
Step identityQuestion(client& c, const LoadRequest& r, std::string failure, identity::Scope dir) {
    std::optional<std::string> station = c.Identities.LastOnHost(dir);
    Step s;
    s.kind = Step::Kind::Key;
    s.question = "Identity for " + dir.text() + "? " + (station ? "u: use " + *station + ", " : "") +
                 "y: new, t: temporary, n: none";
    // `dir` is moved into the callback here, so the lookup and the question text above must be
    // finished with it first.
    s.onKey = [r, failure = std::move(failure), dir = std::move(dir), station](client& cl,
                                                                              cui::KeyEvent key) {
        if (key.is(U'y') || key.is(U'Y')) return namePrompt(r, failure, dir);
        if (key.is(U't') || key.is(U'T')) {
            util::Result<std::string> name = cl.Identities.MakeTemporary();
            if (!name) {
                cl.report(name.errorText(), true);
                return Step{};
            }
            return useAndRepeat(cl, r, dir, *name);
        }
        // Without a station, u was not offered and falls through to the refusal below.
        if (station && (key.is(U'u') || key.is(U'U'))) return useAndRepeat(cl, r, dir, *station);
        // "n", and any other key: no identity, and what the server said.
        cl.report(failure, true);
        return Step{};
    };
    return s;
}

// The Gemini address of the page on screen, or the message why there is none.
util::Result<identity::Scope> pageScope(const client& c) {
    const Page* p = c.page();
    if (p == nullptr || !sendsIdentities(p->Location)) return util::Err(std::string(kOnGeminiOnly));
    std::optional<identity::Scope> s = identity::ScopeOf(p->Location.Full);
    if (!s) return util::Err(std::string(kOnGeminiOnly));
    return *s;
}

Step usage(client& c, std::string_view text) {
    c.report("Usage: " + std::string(text), true);
    return {};
}

constexpr std::string_view kUsage =
    "identity, identity new NAME [DAYS], identity use NAME [page|host], identity stop, "
    "identity forget NAME or identity import NAME CERTFILE KEYFILE";

// Parses a day count from 1 to 36500, digits only, so a sign or a blank gives nullopt. The limit
// of five characters keeps n at 99999 or less, which cannot overflow the int: "36500" passes,
// "36501" and "0" fail the range check, and "100000" is refused unread.
std::optional<int> days(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + (ch - '0');
    }
    if (n < 1 || n > 36500) return std::nullopt;
    return n;
}

Step newIdentity(client& c, const std::vector<std::string>& w) {
    if (w.size() < 2 || w.size() > 3) return usage(c, "identity new NAME [DAYS]");
    std::optional<int> valid = identity::kDefaultDays;
    if (w.size() == 3) valid = days(w[2]);
    if (!valid) return usage(c, "identity new NAME [DAYS]");
    std::optional<identity::Scope> dir;
    // The page is checked before anything is made, so on a page that takes no identities the
    // command fails without leaving one behind. With no page at all, the identity is made but
    // given no use.
    if (c.page() != nullptr) {
        util::Result<identity::Scope> at = pageScope(c);
        if (!at) {
            c.report(at.errorText(), true);
            return {};
        }
        dir = identity::DirectoryOf(*at);
    }
    if (util::Status made = c.Identities.Make(w[1], *valid); !made) {
        c.report(made.errorText(), true);
        return {};
    }
    if (!dir) {
        c.report("Identity " + w[1] + " made", false);
        return {};
    }
    if (util::Status used = c.Identities.AddUse(*dir, w[1]); !used) {
        c.report(used.errorText(), true);
        return {};
    }
    c.report("Identity " + w[1] + " made and used on " + dir->text(), false);
    return {};
}

Step useIdentity(client& c, const std::vector<std::string>& w) {
    constexpr std::string_view shape = "identity use NAME [page|host]";
    if (w.size() < 2 || w.size() > 3) return usage(c, shape);
    const std::string where = w.size() == 3 ? util::ToLower(w[2]) : std::string();
    if (!where.empty() && where != "page" && where != "host") return usage(c, shape);
    util::Result<identity::Scope> at = pageScope(c);
    if (!at) {
        c.report(at.errorText(), true);
        return {};
    }
    if (!c.Identities.Exists(w[1])) {
        c.report("No identity named " + util::Quote(w[1]), true);
        return {};
    }
    // "page" covers the page's own scope, "host" the root of its host, and leaving the word out
    // takes the directory, the same scope that newIdentity and the certificate question use.
    const identity::Scope scope = where == "page"   ? *at
                                  : where == "host" ? identity::RootOf(*at)
                                                    : identity::DirectoryOf(*at);
    if (util::Status used = c.Identities.AddUse(scope, w[1]); !used) {
        c.report(used.errorText(), true);
        return {};
    }
    c.report("Identity " + w[1] + " is used on " + scope.text(), false);
    return {};
}

Step stopIdentity(client& c, const std::vector<std::string>& w) {
    if (w.size() != 1) return usage(c, "identity stop");
    util::Result<identity::Scope> at = pageScope(c);
    if (!at) {
        c.report(at.errorText(), true);
        return {};
    }
    // The result has two layers: an error if stopping failed, otherwise an optional that is empty
    // when no use applied. The final message names the address of the use that was stopped, not
    // the page's.
    auto stopped = c.Identities.StopUse(*at);
    if (!stopped) {
        c.report(stopped.errorText(), true);
        return {};
    }
    if (!*stopped) {
        c.report("No identity is used on " + at->text(), false);
        return {};
    }
    c.report("Identity " + (*stopped)->name + " is no longer used on " + (*stopped)->address, false);
    return {};
}

Step forgetIdentity(client& c, const std::vector<std::string>& w) {
    if (w.size() != 2) return usage(c, "identity forget NAME");
    const std::string name = w[1];
    if (!c.Identities.Exists(name)) {
        c.report("No identity named " + util::Quote(name), true);
        return {};
    }
    // The question is reported here and s.question stays empty; the certificate question instead
    // carries its text in the Step, because it may have to wait for its tab.
    c.report("Forget identity " + name + " and its " + std::to_string(c.Identities.UseCount(name)) +
                 " uses? (y/n)",
             false);
    Step s;
    s.kind = Step::Kind::Key;
    // The name is captured by value because the key arrives after the command's words are gone. A
    // key other than y keeps the identity.
    s.onKey = [name](client& cl, cui::KeyEvent key) {
        if (!key.is(U'y') && !key.is(U'Y')) {
            cl.report("Identity " + name + " kept", false);
            return Step{};
        }
        if (util::Status forgotten = cl.Identities.Forget(name); !forgotten) {
            cl.report(forgotten.errorText(), true);
            return Step{};
        }
        cl.report("Identity " + name + " forgotten", false);
        return Step{};
    };
    return s;
}

Step importIdentity(client& c, const std::vector<std::string>& w) {
    if (w.size() != 4) return usage(c, "identity import NAME CERTFILE KEYFILE");
    if (util::Status imported = c.Identities.Import(w[1], w[2], w[3]); !imported) {
        c.report(imported.errorText(), true);
        return {};
    }
    c.report("Identity " + w[1] + " imported", false);
    return {};
}

}  // namespace

// Fills in `r` and `ctx` for the address about to be dialled. The old identity and warning are
// cleared first, so a request that moves on to another address does not keep those of the previous
// one, and a scheme without identities gets a null certificate.
void ChooseIdentity(client& c, const Url& u, LoadRequest& r, LoadContext& ctx) {
    r.dialled = u.Full;
    r.identity.clear();
    r.identityWarning.clear();
    if (!sendsIdentities(u)) {
        ctx.clientCert = nullptr;
        return;
    }
    identity::Choice choice = c.Identities.ForRequest(u.Full, c.ClientCert);
    ctx.clientCert = std::move(choice.cert);
    r.identity = std::move(choice.name);
    r.identityWarning = std::move(choice.warning);
}

// Returns nullopt when the failure is not handled here, and a Step, possibly empty, when it has
// been reported or turned into a question.
std::optional<Step> IdentityFailure(client& c, Tab& tab, const LoadRequest& r, const std::string& text,
                                    util::ErrorKind kind) {
    using util::ErrorKind;
    if (kind != ErrorKind::CertificateRequired && kind != ErrorKind::NotAuthorised &&
        kind != ErrorKind::CertificateNotValid)
        return std::nullopt;
    // An identity did go along and was still refused, so the user is told which one, as in "...
    // (identity work)", and no new one is offered.
    if (!r.identity.empty()) {
        c.report(text + " (identity " + r.identity + ")", true);
        return Step{};
    }
    // Only a demand for a certificate leads to the question; the other two kinds, with no identity
    // sent, go back to the caller.
    if (kind != ErrorKind::CertificateRequired || r.identityAnswered) return std::nullopt;
    // An identity covers the address but could not go: why is what to fix.
    if (!r.identityWarning.empty()) {
        c.report(r.identityWarning, true);
        return Step{};
    }
    // The scope comes from the address ChooseIdentity recorded, so the new use covers the address
    // that was actually asked.
    std::optional<identity::Scope> at = identity::ScopeOf(r.dialled);
    if (!at) return std::nullopt;
    Step question = identityQuestion(c, r, text, identity::DirectoryOf(*at));
    if (&tab != &c.tab()) {
        // Asked once the tab is on screen.
        tab.question = std::move(question);
        return Step{};
    }
    c.report(question.question, false);
    return question;
}

// Only the subcommand is lowercased; names keep their case. The subcommand stays in `words`, so
// the size checks count it: "new work 30" is three words, with the name at index 1.
Step IdentityCommand(client& c, std::vector<std::string> words) {
    if (words.empty()) return Step::Visit("about:identities");
    const std::string sub = util::ToLower(words[0]);
    if (sub == "new") return newIdentity(c, words);
    if (sub == "use") return useIdentity(c, words);
    if (sub == "stop") return stopIdentity(c, words);
    if (sub == "forget") return forgetIdentity(c, words);
    if (sub == "import") return importIdentity(c, words);
    return usage(c, kUsage);
}

// Builds the listing as gemtext and parses it like a fetched page. A null store in the context
// reads as an empty list.
Outcome handleIdentities(const Url& u, const LoadContext& ctx) {
    std::string text = "# Identities\n\n";
    const std::vector<identity::Info> all =
        ctx.identities == nullptr ? std::vector<identity::Info>{} : ctx.identities->List();
    if (all.empty()) text += "There are no identities. \"identity new NAME\" makes one.\n";
    for (const identity::Info& i : all) {
        text += "## " + i.name + "\n";
        text += "SHA-256 " + i.fingerprint + "\n";
        text += "expires " + i.expires + (i.temporary ? ", temporary" : "") + "\n";
        if (i.uses.empty()) text += "used nowhere\n";
        // The address serves as both link target and label.
        for (const std::string& use : i.uses) text += "=> " + use + " " + use + "\n";
        text += "\n";
    }
    return Outcome{outcome::Show{u, gemini::parseGemini(text, u.Full), doc::DocKind::Gemtext}, false};
}
