/*
 * Turns a link's number into an address and appends lines so that text and line records grow
 * together.
 */
#include "doc/doc.h"

#include <algorithm>

#include "util/uri.h"

namespace doc {

std::optional<std::string> ResolveLink(const util::StringList& links,
                                       const util::StringList& references, std::string_view base,
                                       std::size_t n) {
    if (references.empty()) {
        if (n < 1 || n > links.size()) return std::nullopt;
        return std::string(links[n - 1]);
    }
    if (n < 1 || n > references.size()) return std::nullopt;
    // Numbers start at 1, so link 1 is index 0; the test above refuses 0, whose subtraction would
    // wrap.
    std::string_view ref = references[n - 1];
    if (!util::SchemeOf(ref).empty()) {  // absolute: as written
        if (util::UnusableInAddress(ref)) return std::nullopt;
        return std::string(ref);
    }
    return util::ResolveReference(base, ref);
}

void Document::addLine(std::string_view line, std::uint32_t link, std::uint32_t label) {
    Line l;
    // Taken before the append below, so it is the offset of the line's first byte.
    l.start = text.size();
    l.length = static_cast<std::uint32_t>(line.size());
    if (link != 0) {
        l.kind = Kind::Link;
        l.link = link;
        l.label = static_cast<std::uint8_t>(std::min<std::uint32_t>(label, 255));
    }
    lines.push_back(l);
    text.append(line).push_back('\n');
}

}  // namespace doc
