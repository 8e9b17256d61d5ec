// What the browser knows of each scheme it handles, and of its built-in
// about: pages: one row each. Adding a protocol or a page is adding a row.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "handlers.h"
#include "url.h"
#include "util/result.h"

// How the answer to a query joins the address that asked it.
enum class QueryForm {
    None,         // no queries
    AfterTab,     // after a tab, as a Gopher search selector has it
    Query,        // percent-encoded as the query, replacing any it had
    Visit,        // the address is visited as it is (a web search page)
};

struct SchemeDesc {
    std::string_view name;
    Handler handler;
    // Fetches an address to be saved; null where saving is not supported.
    SaveHandler saver;
    QueryForm query;
    // Its addresses are local: its pages may open local files, and no
    // remote page may open them.
    bool local;
    // A page's reference to it is only an address with "//" after the
    // scheme ("file:/path" needs none).
    bool slashes = true;
    // Its requests may carry a client certificate (an identity).
    bool identities = false;
};

// The row of a scheme (lower-case), or null when it is not supported.
const SchemeDesc* FindScheme(std::string_view name);
std::span<const SchemeDesc> Schemes();

// A built-in page, "about:NAME". Its links may open local files, as a
// local page's may, and no remote page can lead to it. A row with `pages`
// also answers "about:NAME/PAGE" (the guide's pages).
struct AboutDesc {
    std::string_view name;
    Handler handler;
    bool pages = false;
};

// The row of "about:NAME" or "about:NAME/PAGE" (in any case), or null.
const AboutDesc* FindAbout(std::string_view address);
std::span<const AboutDesc> AboutPages();
// The address of a built-in page: scheme "about", the name (and page) in
// lower case as resource.
Url AboutUrl(std::string_view name);

// Parses an address as typed: a built-in page's (which the address parser
// would take for a host), or any other.
util::Result<Url> ParseAddress(std::string_view text);
// An address as the title bar writes it, with "%09" for the tab before a
// Gopher search's words: in any other address it is an encoded tab and
// stays.
util::Result<Url> ParseTypedAddress(std::string_view text);
// The handler of a parsed address, or null when its scheme is not supported.
Handler HandlerOf(const Url& u);
// The pages of `u` may open local files: a local page, or a built-in one.
bool MayOpenLocal(const Url& u);
// `u` is a local address, which no remote page may open.
bool IsLocal(const Url& u);
