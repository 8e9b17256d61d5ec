// Addresses: every text the browser visits becomes a Url with one canonical
// text form, `Full`, which history, title bar, reload and bookmarks use.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

struct Url {
    std::string Scheme;
    std::string Host;
    std::string Port;
    std::string Resource;
    std::string Full;
    std::string Mime;
    bool DownloadOnly = false;

    bool operator==(const Url&) const = default;
};

// Parses with the "defaultscheme" setting for texts without a scheme.
util::Result<Url> MakeUrl(std::string_view text);
// The same with the default scheme given; what the one above calls.
util::Result<Url> MakeUrl(std::string_view text, std::string_view defaultScheme);
util::Result<Url> parseFinger(std::string_view text);

// The raw split of a network address, before the scheme is lower-cased and
// before any default or item-type rule: exactly the groups that
//   ^((?P<scheme>[a-zA-Z]+):\/\/)?(?P<host>[\w\-\.\d]+)(?::(?P<port>\d+)?)?
//   (?:/(?P<type>[01345679gIhisp])?)?(?P<resource>.*)?$
// (one expression, byte-wise, leftmost-first) gives for `text`. A group that
// took nothing is empty. The views point into `text`. MakeUrl builds on it;
// it is declared here so the grammar can be checked against a regex engine.
struct UrlParts {
    bool matched = false;
    std::string_view scheme, host, port, type, resource;
};
UrlParts matchNetworkAddress(std::string_view text);

// The address one level up from `u`, for the "up" command: the directory
// the page is in, its query and fragment dropped (for Gopher, the search
// words after the tab), as a menu (item type 1) for Gopher; the parent
// directory for a local path. At the root, and for addresses without a
// path (Finger, telnet, the history page), "There is no parent address".
util::Result<std::string> ParentAddress(const Url& u);
