// Addresses: every text the browser visits becomes a Url with one canonical
// text form, `Full`, which history, title bar, reload and bookmarks use.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

struct Url {
    std::string Scheme;
    // The host as the protocols use it: looked up, dialled, named to TLS and
    // written into a Gemini request. A name beyond ASCII is its A-label form
    // ("xn--..."), an IPv6 address comes without its brackets; any other
    // host is as written (case kept).
    std::string Host;
    std::string Port;
    std::string Resource;
    // The canonical text form: history, title bar, reload and bookmarks.
    // Its host is DisplayHost.
    std::string Full;
    std::string Mime;
    bool DownloadOnly = false;
    // The host as the address shows it: a name as typed, an IPv6 address in
    // brackets ("[::1]").
    std::string DisplayHost;
    // What came before the "@" of the authority, for the web and telnet
    // addresses that may carry one; empty for every other address.
    std::string UserInfo;

    bool operator==(const Url&) const = default;
};

// Parses with the "defaultscheme" setting for texts without a scheme.
util::Result<Url> MakeUrl(std::string_view text);
// The same with the default scheme given; what the one above calls.
util::Result<Url> MakeUrl(std::string_view text, std::string_view defaultScheme);
util::Result<Url> parseFinger(std::string_view text);

// The split of a network address before the scheme is lower-cased and
// before any default, item-type or per-scheme rule (which schemes may carry
// a userinfo, IDNA). The authority runs from after "letters://" (or from the
// start of a text without a scheme) to the first "/", "?" or "#", and is
// split as RFC 3986 section 3.2 has it: the userinfo before its last "@",
// then a bracketed IPv6 address, or a name (letters of any script, digits,
// "-", "_" and ".", never beginning with "-"; IPv4 addresses among them),
// then ":" and a port of 1 to 65535, or nothing for the default port. In a
// text without a scheme a ":" followed by anything but a digit ends the host
// and the rest of the text is the resource ("host:abc"). What follows the
// authority is read as
//   (?:/(?P<type>[01345679gIhisp])?)?(?P<resource>.*)
// once did for the whole text. A line feed anywhere, or an authority of any
// other form, is "Invalid url, unable to parse". The views point into `text`.
struct UrlParts {
    std::string_view scheme;
    bool hasUserinfo = false;
    std::string_view userinfo;
    std::string_view host;  // an IPv6 address without its brackets
    bool ipv6 = false;
    std::string_view port;
    std::string_view type;
    std::string_view resource;
};
util::Result<UrlParts> SplitNetworkAddress(std::string_view text);

// The address one level up from `u`, for the "up" command: the directory
// the page is in, its query and fragment dropped (for Gopher, the search
// words after the tab), as a menu (item type 1) for Gopher; the parent
// directory for a local path. At the root, and for addresses without a
// path (Finger, telnet, the history page), "There is no parent address".
util::Result<std::string> ParentAddress(const Url& u);
