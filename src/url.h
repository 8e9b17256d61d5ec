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
