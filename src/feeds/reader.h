// The readers of subscribed pages: bytes and the address they came from in,
// the feed's title and its entries out. Pure functions: no network, no
// files, no clock but the TZ that turns instants into local days.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
// its title, and its local day (kUndated when the feed gives none). The
// texts are views: into the FoundList that holds them, or into whatever
// they were made from.
struct Found {
    std::string_view address;
    std::string_view title;
    int day = kUndated;
};

// The entries of a reading, in their order, their texts kept end to end in
// one buffer: a feed of thousands of entries costs little more than its
// addresses and titles, not two blocks of the heap for each. What it yields
// points into it: valid while it is neither changed nor gone.
class FoundList {
public:
    FoundList() = default;
    FoundList(std::initializer_list<Found> found);
    FoundList(const std::vector<Found>& found);

    std::size_t size() const { return spans_.size(); }
    bool empty() const { return spans_.empty(); }
    Found operator[](std::size_t i) const {
        const Span& s = spans_[i];
        const std::string_view text(text_);
        return Found{text.substr(s.at, s.addressSize), text.substr(s.at + s.addressSize, s.titleSize), s.day};
    }

    class Iterator {
    public:
        Iterator(const FoundList* list, std::size_t i) : list_(list), i_(i) {}
        Found operator*() const { return (*list_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iterator&) const = default;

    private:
        const FoundList* list_;
        std::size_t i_;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, spans_.size()); }

    // Room for this many entries and bytes of their texts.
    void reserve(std::size_t entries, std::size_t textBytes);
    // Copies the texts in; an entry that would take the texts past 4 GiB
    // is left out.
    void push_back(const Found& found);
    // Keeps the first entry of each address, in their order.
    void dropRepeats();

private:
    struct Span {
        std::uint32_t at;
        std::uint32_t addressSize;
        std::uint32_t titleSize;
        int day;
    };
    std::string text_;
    std::vector<Span> spans_;
};

struct Reading {
    Kind kind = Kind::Links;
    // The feed's own title, empty when it has none.
    std::string title;
    // For Links: every link of the page, undated.
    FoundList entries;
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
