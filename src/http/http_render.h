// Web addresses: rendering through an external text browser, telling text
// from non-text, and fetching bytes for saving.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "doc/doc.h"
#include "util/result.h"
#include "util/stringlist.h"

namespace http {

// The text browser's page and the addresses of its reference list.
using Page = doc::Document;

// Fetches `url` (http and https only, redirects included) and renders the
// body with the text browser named by `webmode` ("lynx", "w3m" or "elinks")
// at min(width, 80) columns, then splits off its reference list. The text
// browser reads the page on its standard input and is given no address, so
// it makes no request of its own.
util::Result<Page> Visit(std::string_view webmode, std::string_view url, int width);

// The program and arguments Visit runs, or "Invalid webmode setting". The
// charset is passed only when usable: letters, digits and "-_.:".
util::Result<std::vector<std::string>> renderArgv(std::string_view webmode, int width,
                                                  std::string_view charset);

// What Visit hands the text browser for a body of type `contentType` that
// came from `finalUrl`: HTML headed by a <base> naming the address its
// relative links stand for; text that is not HTML goes in escaped inside
// <pre>.
std::string browserInput(std::string_view body, std::string_view contentType,
                         std::string_view finalUrl);

// Whether a HEAD request says the document is text (Content-Type absent,
// empty, containing "text", or XHTML's application/xhtml+xml); a failed
// request counts as non-text.
bool IsTextFile(std::string_view url);

// Splits a text browser's output into the page and its reference list.
Page parseLinks(std::string_view c);

// The whole body of a GET request, whatever the HTTP status; at most
// util::kMaxResponseBytes.
util::Result<std::string> Fetch(std::string_view url);

// Fetch with another bound, so the bound can be tested without huge bodies.
util::Result<std::string> fetchAtMost(std::string_view url, std::size_t maxBytes);

// A body with the address it came from after redirects and its Content-Type
// (empty when the server sent none).
struct Fetched {
    std::string body;
    std::string finalUrl;
    std::string contentType;
};
util::Result<Fetched> fetchDocument(std::string_view url, std::size_t maxBytes);

}  // namespace http
