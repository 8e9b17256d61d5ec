// Gopher: the network exchange and the menu format. Knows nothing of the
// browser; the client turns what these return into pages and messages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace gopher {

// A fetched document: display text (one line per menu line for menus) and
// the link addresses in menu order; link n is links[n - 1].
struct Document {
    std::string text;
    std::vector<std::string> links;
};

// The raw exchange: selector and a line feed out, everything until the
// server closes back in.
util::Result<std::string> Retrieve(std::string_view host, std::string_view port,
                                   std::string_view resource);

// Fetch and, for type "1", parse as a menu.
util::Result<Document> Visit(std::string_view gophertype, std::string_view host,
                             std::string_view port, std::string_view resource);

Document parseMap(std::string_view text);
std::string buildLink(std::string_view host, std::string_view port, std::string_view gtype,
                      std::string_view resource);
std::pair<std::string, bool> isWebLink(std::string_view resource);

}  // namespace gopher
