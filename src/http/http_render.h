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

// Renders `url` with the text browser named by `webmode` ("lynx", "w3m" or
// "elinks") at min(width, 80) columns and splits off its reference list.
util::Result<Page> Visit(std::string_view webmode, std::string_view url, int width);

// The program and arguments Visit runs, or "Invalid webmode setting".
util::Result<std::vector<std::string>> renderArgv(std::string_view webmode, std::string_view url,
                                                  int width);

// Whether a HEAD request says the document is text (Content-Type absent,
// empty or containing "text"); a failed request counts as non-text.
bool IsTextFile(std::string_view url);

// Splits a text browser's output into the page and its reference list.
Page parseLinks(std::string_view c);

// The whole body of a GET request, whatever the HTTP status; at most
// util::kMaxResponseBytes.
util::Result<std::string> Fetch(std::string_view url);

// Fetch with another bound, so the bound can be tested without huge bodies.
util::Result<std::string> fetchAtMost(std::string_view url, std::size_t maxBytes);

}  // namespace http
