// The scheme handlers: from an address (and what the load was given) to an
// outcome. They never touch the client; the network and the programs they
// run are their only effects.
#pragma once

#include <string>

#include "outcome.h"
#include "url.h"

Outcome handleGopher(const Url& u, const LoadContext& ctx);
Outcome handleGemini(const Url& u, const LoadContext& ctx);
Outcome handleFinger(const Url& u, const LoadContext& ctx);
Outcome handleTelnet(const Url& u, const LoadContext& ctx);
Outcome handleLocal(const Url& u, const LoadContext& ctx);
Outcome handleWeb(const Url& u, const LoadContext& ctx);
// The history page, "about:history": the history file read afresh.
Outcome handleHistory(const Url& u, const LoadContext& ctx);
// about:tabs, as the client made it when the load started.
Outcome handleTabs(const Url& u, const LoadContext& ctx);

// What a Gemini response to `u` comes to.
Outcome geminiOutcome(const Url& u, gemini::Capsule cap, const LoadContext& ctx);

// Fetching `u` to be saved under `name` (the WRITE command), per scheme.
Outcome saveGopher(const Url& u, const std::string& name, const LoadContext& ctx);
Outcome saveGemini(const Url& u, const std::string& name, const LoadContext& ctx);
Outcome saveWeb(const Url& u, const std::string& name, const LoadContext& ctx);

// The last "/"-separated piece of an address's resource, trimmed: the name
// a download is saved under.
std::string lastPiece(std::string_view resource);

using Handler = Outcome (*)(const Url&, const LoadContext&);
using SaveHandler = Outcome (*)(const Url&, const std::string&, const LoadContext&);
