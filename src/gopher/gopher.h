// Gopher: the network exchange and the menu format. Knows nothing of the
// browser; the client turns what these return into pages and messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/doc.h"
#include "util/net.h"
#include "util/result.h"
#include "util/stringlist.h"

namespace gopher {

// A fetched document: display text (one line per menu line for menus) and
// the link addresses in menu order; link n is links[n - 1]. A menu's lines
// are typed: each link line carries its number.
using Document = doc::Document;

// Five seconds to connect; once connected, a server may take its time as
// long as it keeps sending: only 15 seconds without a single byte, or an
// answer past the size bound, end the transfer.
// A menu shows one line per menu line, and a link keeps its address as
// well: a hostile menu of the shortest items could make a page many times
// the response. No real menu comes near this many lines.
inline constexpr std::size_t kMaxMenuLines = 1'000'000;

inline constexpr util::ExchangeLimits kLimits{
    std::chrono::seconds(5), util::ReadLimits{util::kIdleLimit, util::kMaxResponseBytes, true}};

// The raw exchange: selector and a line feed out, everything until the
// server closes back in.
util::Result<std::string> Retrieve(std::string_view host, std::string_view port,
                                   std::string_view resource);
util::Result<std::string> Retrieve(std::string_view host, std::string_view port,
                                   std::string_view resource, const util::ExchangeLimits& limits);

// Fetch and, for type "1", parse as a menu.
util::Result<Document> Visit(std::string_view gophertype, std::string_view host,
                             std::string_view port, std::string_view resource);
util::Result<Document> Visit(std::string_view gophertype, std::string_view host,
                             std::string_view port, std::string_view resource,
                             const util::ExchangeLimits& limits);

// A menu as display lines ("(TXT)  1   About", eleven blanks before
// information text; a line without a tab is information, whole) and the
// addresses of its links.
Document parseMap(std::string_view text);
// The address of one menu item.
std::string buildLink(std::string_view host, std::string_view port, std::string_view gtype,
                      std::string_view resource);
// "URL:address" selectors: (address, true); anything else ("", false).
std::pair<std::string, bool> isWebLink(std::string_view resource);

}  // namespace gopher
