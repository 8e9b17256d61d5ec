// The readers of subscribed pages: bytes and the address they came from in,
// the feed's title and its entries out. Pure functions: no network, no
// files, no clock but the TZ that turns instants into local days.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace feeds {

// A feed larger than this is refused.
inline constexpr std::size_t kMaxFeedBytes = std::size_t{4} << 20;

// What a subscribed page turned out to be.
enum class Kind { Atom, Rss, Gemlog, Phlog, Links };
// "Atom", "RSS", "gemlog", "phlog", "new links"; and the word the state
// file stores ("atom", "rss", "gemlog", "phlog", "links").
std::string_view KindLabel(Kind k);
std::string_view KindWord(Kind k);
bool KindFromWord(std::string_view word, Kind& k);

inline constexpr int kUndated = -1;

// One entry as a feed lists it: its absolute address in canonical form,
// its title, and its local day (kUndated when the feed gives none).
struct Found {
    std::string address;
    std::string title;
    int day = kUndated;
};

struct Reading {
    Kind kind = Kind::Links;
    // The feed's own title, empty when it has none.
    std::string title;
    // For Links: every link of the page, undated.
    std::vector<Found> entries;
};

// How the bytes came: a text/gemini document, a Gopher menu, or anything
// else (an Atom or RSS document is recognised whatever it came as).
enum class Format { Gemtext, GopherMenu, Other };

// The first reader that finds entries: Atom, RSS, gemtext, Gopher menu;
// else the page's links as Kind::Links. A document larger than
// kMaxFeedBytes, and an XML document that is not well-formed (an entity
// that expands beyond expat's bounds included), are refused.
util::Result<Reading> ReadFeed(std::string_view bytes, std::string_view address, Format format);

// The readers one by one. The XML ones say nothing when the root is not
// theirs, and fail on a document that is not well-formed.
util::Result<std::optional<Reading>> ReadXml(std::string_view bytes, std::string_view address);
Reading ReadGemtext(std::string_view bytes, std::string_view address);
Reading ReadGopherMenu(std::string_view bytes, std::string_view address);

// The title of a dated label: what follows the date, without the blanks
// and the separators ("-", "–", "—", ":", "|") after it.
std::string TitleAfterDate(std::string_view label);

}  // namespace feeds
