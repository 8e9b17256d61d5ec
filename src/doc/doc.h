// The one document type of the browser: display text in one piece, its
// lines typed (text, link, and the line kinds of text/gemini), the links'
// addresses and references, and the address the page was read from.
//
// The text is what the plain layout shows, line by line, exactly as each
// protocol prescribes it ("(TXT)  1   About", "[1]   Label"); a line record
// tells what the line is and where its parts begin, so another rendering
// can be made from the same document without parsing it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/stringlist.h"

namespace doc {

enum class Kind : std::uint8_t {
    Text,
    Link,             // a numbered link
    Heading,          // "#", "##" or "###" (level 1 to 3)
    ListItem,         // "* "
    Quote,            // ">"
    PreformatToggle,  // a "```" line that is shown (it carries alt text)
    Preformatted,     // a line between two toggles
};

// What a whole document is, which decides how it is laid out: a menu's long
// items continue under its indent, a web page was laid out by its text
// browser, an image is drawn.
enum class DocKind : std::uint8_t {
    PlainText,
    Gemtext,
    Menu,
    Directory,
    Web,
    Image,
};

// One line in 16 bytes: a document has one for every line of its text.
struct Line {
    std::uint64_t start : 40 = 0;  // first byte in Document::text
    Kind kind : 8 = Kind::Text;
    std::uint8_t level : 8 = 0;    // a heading's level
    std::uint8_t label : 8 = 0;    // bytes of the number prefix before a link's label (at most 255)
    std::uint32_t length = 0;      // bytes, without the line feed
    std::uint32_t link = 0;        // a link's number (from 1), else 0

    Line() = default;
    Line(std::size_t start, std::uint32_t length, std::uint32_t link, std::uint32_t label, Kind kind,
         std::uint8_t level)
        : start(start), kind(kind), level(level), label(static_cast<std::uint8_t>(label < 255 ? label : 255)),
          length(length), link(link) {}
};
static_assert(sizeof(Line) == 16);

// Link n's address (from 1): the reference as written when it has a scheme
// of its own, else the reference resolved against `base`; where a document
// keeps no references, the address in `links`. Nothing when the reference
// cannot be an address (it holds blanks or control characters).
std::optional<std::string> ResolveLink(const util::StringList& links,
                                       const util::StringList& references, std::string_view base,
                                       std::size_t n);

struct Document {
    std::string text;
    // One record per line of `text`, in order. Empty when every line is
    // plain text (a text file, a Finger answer), which costs nothing.
    std::vector<Line> lines;
    // Link n's address is links[n - 1], ready to visit, for documents whose
    // links are absolute (Gopher menus, directories, the web's reference
    // lists).
    util::StringList links;
    // Link n's reference as the document wrote it, for documents whose links
    // are relative to `base` (text/gemini). They are resolved when used, so
    // a page's links cost what they weigh, not a copy of the address each.
    util::StringList references;
    // The address relative references are resolved against.
    std::string base;

    std::string_view lineText(const Line& l) const {
        return std::string_view(text).substr(l.start, l.length);
    }
    std::size_t linkCount() const { return references.empty() ? links.size() : references.size(); }
    std::optional<std::string> linkAddress(std::size_t n) const {
        return ResolveLink(links, references, base, n);
    }
    // A link line's label: its text after the number prefix.
    std::string_view label(const Line& l) const { return lineText(l).substr(l.label); }
    // Appends one line of text, a line feed and its record: a link line
    // when `link` (its number) is not 0, its label starting `label` bytes in.
    void addLine(std::string_view line, std::uint32_t link = 0, std::uint32_t label = 0);
};

}  // namespace doc
