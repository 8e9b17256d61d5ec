// The browser's side of identities: choosing one for each request as it is
// dialled, the question a server's status 60 leads to, the `identity`
// commands and the page "about:identities". The store itself is
// identity::Store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "outcome.h"
#include "tab.h"
#include "url.h"
#include "util/result.h"

struct client;

// Chooses the identity a request for `u` goes with and puts its certificate
// into `ctx`; `r` keeps what was chosen (the name, or why one that covers
// the address was not sent). Only schemes whose row says so send one.
// Under the client lock.
void ChooseIdentity(client& c, const Url& u, LoadRequest& r, LoadContext& ctx);

// What a failure of kind `kind` of request `r` in `tab` comes to, when it
// is one about client certificates: a server that asks for one of a request
// sent without one leads to the identity question (kept in the tab until it
// is on screen); a refusal of one that was sent says which. Nothing when the
// failure is shown as any other. Under the client lock.
std::optional<Step> IdentityFailure(client& c, Tab& tab, const LoadRequest& r,
                                    const std::string& text, util::ErrorKind kind);

// The command `identity` (`id`) with its words: none shows about:identities;
// new, use, stop, forget and import. Under the client lock.
Step IdentityCommand(client& c, std::vector<std::string> words);

// "about:identities": every identity with its fingerprint, expiry and uses.
Outcome handleIdentities(const Url& u, const LoadContext& ctx);
