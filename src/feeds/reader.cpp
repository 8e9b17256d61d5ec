/*
 * Turns the bytes of a subscribed page into a Reading. ReadFeed tries ReadXml first, whatever the
 * format, and goes on to ReadGemtext or ReadGopherMenu when no XML entries come out. In ReadXml,
 * expat calls onStart, onText and onEnd, which share one XmlState and hand over an entry when its
 * element ends; the other two walk the text line by line. All three pass what they find through a
 * Collector into a FoundList, whose dropRepeats runs once the list is complete. In the line
 * readers, undated links count just when there is no dated entry.
 */
#include "feeds/reader.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "feeds/dates.h"
#include "gopher/gopher.h"
#include "url.h"
#include "util/text.h"
#include "util/uri.h"

namespace feeds {

namespace {

constexpr std::string_view kAtomNs = "http://www.w3.org/2005/Atom";

// White space runs made one blank, control characters dropped, the ends
// trimmed: a title as one line, appended to `out`.
void appendOneLine(std::string& out, std::string_view s) {
    const std::size_t from = out.size();
    bool blank = false;
    for (char ch : s) {
        // Without the cast the bytes of UTF-8 letters would be negative where char is signed, and
        // the test against 0x20 would drop them.
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            // A blank is held back until the next character that is kept, so none is written at
            // either end: " a \t b " becomes "a b".
            blank = out.size() != from;
            continue;
        }
        if (c < 0x20 || c == 0x7f) continue;
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(ch);
    }
}

std::string oneLine(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendOneLine(out, s);
    return out;
}

bool isLocalScheme(std::string_view scheme) { return scheme == "local" || scheme == "file"; }

// Collects entries: each address made absolute against the feed's and
// canonical as the title bar shows it; an address that cannot be one and a
// local one in a remote feed are left out, and so is a repeated one (by
// dropRepeats, once the list is whole: cheaper than a set of every
// address seen).
class Collector {
public:
    // An address MakeUrl refuses stays the base as given, and the feed then counts as remote, so
    // its local links are left out.
    explicit Collector(std::string_view feedAddress) : base_(feedAddress) {
        auto u = MakeUrl(feedAddress);
        localFeed_ = u && isLocalScheme(u->Scheme);
        if (u) base_ = u->Full;
    }

    // A reference with a scheme of its own is taken as it stands; others are resolved against
    // base_. Nothing comes back when it is blank, does not resolve or is refused by MakeUrl.
    std::optional<std::string> canonical(std::string_view reference) const {
        reference = util::TrimSpace(reference);
        if (reference.empty()) return std::nullopt;
        std::optional<std::string> absolute = util::SchemeOf(reference).empty()
                                                  ? util::ResolveReference(base_, reference)
                                                  : std::optional<std::string>(std::string(reference));
        if (!absolute) return std::nullopt;
        auto u = MakeUrl(*absolute);
        if (!u || (isLocalScheme(u->Scheme) && !localFeed_)) return std::nullopt;
        return u->Full;
    }

    const std::string& base() const { return base_; }

    // A title that comes out empty is replaced by the reference as the feed wrote it, not by the
    // absolute address. The views handed on last just until push_back has copied them.
    void add(std::string_view reference, std::string_view title, int day, FoundList& to) {
        std::optional<std::string> address = canonical(reference);
        if (!address) return;
        title_.clear();
        appendOneLine(title_, title);
        to.push_back(Found{*address, title_.empty() ? util::TrimSpace(reference) : std::string_view(title_), day});
    }

private:
    std::string base_;
    bool localFeed_ = false;
    // The title being made one line; its room serves entry after entry.
    std::string title_;
};

// About how many lines begin with `start`: room for the entries.
std::size_t linesStarting(std::string_view bytes, std::string_view start) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = bytes.find(start, at)) != std::string_view::npos; at += start.size()) ++n;
    return n;
}

// ---- Atom and RSS through expat.

struct XmlState {
    enum class Root { Unknown, Atom, Rss, Other };
    Root root = Root::Unknown;
    XML_Parser parser = nullptr;
    Collector* collect = nullptr;
    Reading reading;
    // 1 inside the root. onStart raises it first and onEnd lowers it last, so both see the same
    // depth for the same element.
    int depth = 0;
    // The entry (Atom) or item (RSS) being read, at this depth; 0 outside.
    int entryDepth = 0;
    std::string link, altLink, title, updated, published, guid, pubDate;
    bool guidPermaLink = true;
    // The element whose text is collected, at this depth, and where.
    int textDepth = 0;
    // Points at one of this struct's own strings, or is null while text is ignored; the struct
    // must therefore stay in place during parsing.
    std::string* text = nullptr;
    std::string feedTitle;
    bool feedTitleDone = false;

    // Called with the entry's own element already counted in `depth`. Without the clearing, an
    // entry that lacks a date or link would show that of the one before.
    void startEntry() {
        entryDepth = depth;
        link.clear(), altLink.clear(), title.clear(), updated.clear(), published.clear();
        guid.clear(), pubDate.clear();
        guidPermaLink = true;
    }
    void collectInto(std::string* s) {
        text = s;
        textDepth = depth;
    }
};

// Names come as "NAMESPACE LOCAL", or "LOCAL" without a namespace.
std::string_view localName(std::string_view name, std::string_view& ns) {
    auto sp = name.rfind(' ');
    if (sp == std::string_view::npos) {
        ns = {};
        return name;
    }
    ns = name.substr(0, sp);
    return name.substr(sp + 1);
}

// expat passes names and values by turns, ending with a null name. A missing attribute and an
// empty one both give an empty view.
std::string_view attribute(const XML_Char** atts, std::string_view name) {
    for (int i = 0; atts[i] != nullptr; i += 2)
        if (name == atts[i]) return atts[i + 1];
    return {};
}

int dayOfInstant(std::optional<std::time_t> t) { return t ? LocalDay(*t) : kUndated; }

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto& s = *static_cast<XmlState*>(data);
    ++s.depth;
    std::string_view ns;
    const std::string_view local = localName(name, ns);
    if (s.depth == 1) {
        if (local == "feed" && ns == kAtomNs) {
            s.root = XmlState::Root::Atom;
            s.reading.kind = Kind::Atom;
        } else if (local == "rss" && ns.empty()) {
            s.root = XmlState::Root::Rss;
            s.reading.kind = Kind::Rss;
        } else {
            s.root = XmlState::Root::Other;
            // XML_FALSE ends the parse for good, and XML_Parse then returns an error; ReadXml
            // looks at the root first, so this is not taken for broken XML.
            XML_StopParser(s.parser, XML_FALSE);
        }
        return;
    }
    if (s.root == XmlState::Root::Atom) {
        if (ns != kAtomNs) return;
        if (s.entryDepth == 0) {
            if (s.depth == 2 && local == "entry") s.startEntry();
            else if (s.depth == 2 && local == "title" && !s.feedTitleDone) s.collectInto(&s.feedTitle);
            return;
        }
        // Direct children alone count: with the entry at depth 2 its title is at 3, while the
        // title of an Atom source inside it is at 4 and is passed over.
        if (s.depth != s.entryDepth + 1) return;
        if (local == "link") {
            const std::string_view rel = attribute(atts, "rel");
            const std::string_view href = attribute(atts, "href");
            // The first link without a rel or with "alternate" is preferred in onEnd, then the
            // first link of any kind. With "self" before "alternate", `link` holds the former and
            // altLink the latter, and altLink is used.
            if ((rel.empty() || rel == "alternate") && s.altLink.empty()) s.altLink = href;
            if (s.link.empty()) s.link = href;
        } else if (local == "title") {
            s.collectInto(&s.title);
        } else if (local == "updated") {
            s.collectInto(&s.updated);
        } else if (local == "published") {
            s.collectInto(&s.published);
        }
        return;
    }
    if (s.root == XmlState::Root::Rss) {
        if (!ns.empty()) return;
        if (s.entryDepth == 0) {
            // One level deeper than in Atom, since a channel stands between: rss is at 1, channel
            // at 2, item and the channel's title at 3.
            if (s.depth == 3 && local == "item") s.startEntry();
            else if (s.depth == 3 && local == "title" && !s.feedTitleDone) s.collectInto(&s.feedTitle);
            return;
        }
        if (s.depth != s.entryDepth + 1) return;
        if (local == "link") {
            s.collectInto(&s.link);
        } else if (local == "title") {
            s.collectInto(&s.title);
        } else if (local == "guid") {
            s.guidPermaLink = attribute(atts, "isPermaLink") != "false";
            s.collectInto(&s.guid);
        } else if (local == "pubDate") {
            s.collectInto(&s.pubDate);
        }
    }
}

// Closes the text first and the entry second, both by depth, so the end of a nested element closes
// neither. At the entry's own end its fields are complete and go to the Collector.
void XMLCALL onEnd(void* data, const XML_Char*) {
    auto& s = *static_cast<XmlState*>(data);
    if (s.text != nullptr && s.depth == s.textDepth) {
        if (s.text == &s.feedTitle) s.feedTitleDone = true;
        s.text = nullptr;
    }
    if (s.entryDepth != 0 && s.depth == s.entryDepth) {
        s.entryDepth = 0;
        if (s.root == XmlState::Root::Atom) {
            const std::string& when = !util::TrimSpace(s.updated).empty() ? s.updated : s.published;
            s.collect->add(s.altLink.empty() ? s.link : s.altLink, s.title,
                           dayOfInstant(Rfc3339Time(when)), s.reading.entries);
        } else {
            std::string_view link = util::TrimSpace(s.link);
            // An item without a link may give its address as its guid, unless isPermaLink is
            // "false". With neither, `link` stays empty and add leaves the item out.
            if (link.empty() && s.guidPermaLink) link = util::TrimSpace(s.guid);
            s.collect->add(link, s.title, dayOfInstant(Rfc822Time(s.pubDate)), s.reading.entries);
        }
    }
    --s.depth;
}

// expat may deliver one element's text in several pieces, so they are appended. The 64 KiB limit
// is tested beforehand: a piece that begins below it is taken whole, later ones are dropped.
void XMLCALL onText(void* data, const XML_Char* text, int len) {
    auto& s = *static_cast<XmlState*>(data);
    // Text anywhere inside the element (an XHTML title's own elements too).
    if (s.text != nullptr && s.text->size() < (std::size_t{64} << 10))
        s.text->append(text, static_cast<std::size_t>(len));
}

// An external entity is never fetched: the document fails instead.
int XMLCALL onExternal(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

bool looksLikeXml(std::string_view bytes) {
    std::size_t i = 0;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    return i < bytes.size() && bytes[i] == '<';
}

// ---- Gemtext and Gopher menus.

bool isSeparatorAt(std::string_view s, std::size_t i, std::size_t& len) {
    static const std::string_view seps[] = {" ", "\t", "-", ":", "|", "\u2013", "\u2014"};
    for (std::string_view sep : seps)
        if (s.substr(i, sep.size()) == sep) {
            len = sep.size();
            return true;
        }
    return false;
}

// What follows the date of a dated label, without the blanks and the
// separators after it.
std::string_view afterDate(std::string_view label) {
    // The date is taken to fill the first ten bytes. With " - Spring" after it, i goes from 10 to
    // 11, 12 and 13, and "Spring" is left.
    std::size_t i = 10, len = 0;
    while (i < label.size() && isSeparatorAt(label, i, len)) i += len;
    // A label shorter than ten bytes gives an empty view; substr would throw on a start past the
    // end.
    return label.substr(std::min(i, label.size()));
}

}  // namespace

std::string_view KindLabel(Kind k) {
    switch (k) {
        case Kind::Atom: return "Atom";
        case Kind::Rss: return "RSS";
        case Kind::Gemlog: return "gemlog";
        case Kind::Phlog: return "phlog";
        case Kind::Links: return "new links";
    }
    return "";
}

// KindFromWord looks for these words in a stored state file, so changing one makes the kinds saved
// under it unknown.
std::string_view KindWord(Kind k) {
    switch (k) {
        case Kind::Atom: return "atom";
        case Kind::Rss: return "rss";
        case Kind::Gemlog: return "gemlog";
        case Kind::Phlog: return "phlog";
        case Kind::Links: return "links";
    }
    return "";
}

bool KindFromWord(std::string_view word, Kind& k) {
    for (Kind c : {Kind::Atom, Kind::Rss, Kind::Gemlog, Kind::Phlog, Kind::Links})
        if (KindWord(c) == word) {
            k = c;
            return true;
        }
    return false;
}

FoundList::FoundList(std::initializer_list<Found> found) {
    for (const Found& f : found) push_back(f);
}

FoundList::FoundList(const std::vector<Found>& found) {
    for (const Found& f : found) push_back(f);
}

void FoundList::reserve(std::size_t entries, std::size_t textBytes) {
    spans_.reserve(entries);
    text_.reserve(textBytes);
}

void FoundList::push_back(const Found& found) {
    const std::size_t at = text_.size();
    // This test keeps `at` within 32 bits, so the subtraction cannot wrap. The views must not
    // point into this list: the first append may move text_ before the title is read.
    if (found.address.size() + found.title.size() > UINT32_MAX - at) return;
    text_.append(found.address).append(found.title);
    spans_.push_back(Span{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(found.address.size()),
                          static_cast<std::uint32_t>(found.title.size()), found.day});
}

// Sorting positions by address finds the repeats without a set of every
// address; the texts of those kept then close up in place.
void FoundList::dropRepeats() {
    const std::string_view text(text_);
    auto address = [&](std::uint32_t i) { return text.substr(spans_[i].at, spans_[i].addressSize); };
    std::vector<std::uint32_t> order(spans_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    // Stable: the first of equal addresses leads.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return address(a) < address(b); });
    // Marked by place in the list, not by sorted place. For the addresses b, a, b the order is 1,
    // 0, 2; positions 0 and 2 meet as neighbours and 2 is marked.
    std::vector<bool> repeated(spans_.size(), false);
    bool any = false;
    for (std::size_t i = 1; i < order.size(); ++i)
        if (address(order[i]) == address(order[i - 1])) any = repeated[order[i]] = true;
    if (!any) return;
    // `kept` and `to` are where the next kept entry and its text go. The texts lie in the order of
    // the spans, so neither runs ahead of what is being read and nothing unread is overwritten.
    std::size_t kept = 0, to = 0;
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        if (repeated[i]) continue;
        Span s = spans_[i];
        const std::size_t size = std::size_t{s.addressSize} + s.titleSize;
        // The old and new places may overlap, hence memmove. With texts of 10, 5 and 8 bytes and
        // the second repeated, the third moves from 15 to 10 and 18 bytes remain.
        if (to != s.at) std::memmove(text_.data() + to, text_.data() + s.at, size);
        s.at = static_cast<std::uint32_t>(to);
        to += size;
        spans_[kept++] = s;
    }
    spans_.resize(kept);
    text_.resize(to);
}

std::string TitleAfterDate(std::string_view label) { return oneLine(afterDate(label)); }

util::Result<std::optional<Reading>> ReadXml(std::string_view bytes, std::string_view address) {
    if (!looksLikeXml(bytes)) return std::optional<Reading>();
    // The blank given here is the separator localName splits at; the two have to agree.
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, ' '));
    if (!parser) return util::Err("There is not enough memory for this feed");
    Collector collect(address);
    XmlState s;
    s.parser = parser.get();
    s.collect = &collect;
    XML_SetUserData(parser.get(), &s);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetExternalEntityRefHandler(parser.get(), onExternal);
    // Parameter entities, an outside DTD among them, are passed over without a call to onExternal,
    // so naming a DTD does not by itself fail a feed.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // Fed in pieces, as it would arrive; expat's int lengths stay small.
    constexpr std::size_t piece = 1 << 16;
    XML_Status status = XML_STATUS_OK;
    for (std::size_t at = 0; status == XML_STATUS_OK;) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        // expat has to be told which piece is the last, or it could not report a document that
        // breaks off. 100000 bytes go as 65536 and then 34464 with `last` set.
        const bool last = at + n == bytes.size();
        status = XML_Parse(parser.get(), bytes.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
        at += n;
        if (last) break;
    }
    // Comes before the test of `status`: onStart stopped the parser for this root, and XML_Parse
    // returns an error for that too.
    if (s.root == XmlState::Root::Other) return std::optional<Reading>();
    if (status != XML_STATUS_OK) {
        if (s.root == XmlState::Root::Unknown && XML_GetErrorCode(parser.get()) == XML_ERROR_SYNTAX)
            return std::optional<Reading>();  // "<" began something that is no XML at all
        return util::Err("The feed is not well-formed XML: " +
                         std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
    if (s.root == XmlState::Root::Unknown) return std::optional<Reading>();
    s.reading.title = oneLine(s.feedTitle);
    s.reading.entries.dropRepeats();
    return std::optional<Reading>(std::move(s.reading));
}

// A link whose label begins with a date is an entry, and the first level-one heading is the title.
// One pass gathers the dated entries and, until one is accepted, the undated links.
Reading ReadGemtext(std::string_view bytes, std::string_view address) {
    Collector collect(address);
    Reading dated;
    dated.kind = Kind::Gemlog;
    // Room for every link to be a dated entry: an address is at most the
    // feed's and the reference together, with a port, and a title at most
    // its label. What is not used is never touched.
    const std::size_t linkLines = linesStarting(bytes, "\n=>") + 1;
    dated.entries.reserve(linkLines, bytes.size() + linkLines * (collect.base().size() + 8));
    // Until a dated entry turns up, the links as they are written.
    std::vector<Found> links;
    bool pre = false;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t nl = bytes.find('\n', at);
        if (nl == std::string_view::npos) nl = bytes.size();
        std::string_view line = bytes.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 3) == "```") {
            pre = !pre;
            continue;
        }
        if (pre) continue;
        if (dated.title.empty() && line.size() > 1 && line[0] == '#' && line[1] != '#') {
            dated.title = oneLine(line.substr(1));
            continue;
        }
        if (line.substr(0, 2) != "=>") continue;
        // For "=>  /log/1  Frost" `rest` starts with two blanks: i is 2, j stops at 8 and then at
        // 10, giving "/log/1" and "Frost".
        std::string_view rest = line.substr(2);
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
        std::string_view ref = rest.substr(i, j - i);
        while (j < rest.size() && (rest[j] == ' ' || rest[j] == '\t')) ++j;
        std::string_view label = rest.substr(j);
        if (std::optional<int> day = LeadingDate(label)) {
            collect.add(ref, afterDate(label), *day, dated.entries);
        } else if (dated.entries.empty()) {
            // Views into `bytes`, not yet resolved: that work would be for nothing if a dated
            // entry follows.
            links.push_back(Found{ref, label, kUndated});
        }
    }
    if (!dated.entries.empty()) {
        dated.entries.dropRepeats();
        return dated;
    }
    // No dated entries: the page's links, each resolved once.
    Collector all(address);
    Reading out;
    out.title = dated.title;
    std::size_t written = 0;
    for (const Found& f : links) written += f.address.size() + f.title.size() + all.base().size() + 8;
    out.entries.reserve(links.size(), written);
    for (const Found& f : links) all.add(f.address, f.title, kUndated, out.entries);
    out.entries.dropRepeats();
    return out;
}

// Unlike ReadGemtext, this resolves undated items as it goes: their address is built in `target`,
// which lasts for one line, so views of it cannot be kept for later.
Reading ReadGopherMenu(std::string_view bytes, std::string_view address) {
    Collector collect(address), all(address);
    Reading dated, links;
    dated.kind = Kind::Phlog;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t nl = bytes.find('\n', at);
        if (nl == std::string_view::npos) nl = bytes.size();
        std::string_view line = bytes.substr(at, nl - at);
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == ".") break;
        if (line.empty()) continue;
        const char type = line[0];
        std::vector<std::string_view> fields = util::Split(line.substr(1), "\t");
        const std::string_view display = fields[0];
        if (type == 'i') {
            if (dated.title.empty() && !util::TrimSpace(display).empty()) dated.title = oneLine(display);
            continue;
        }
        if (type == '3' || fields.size() < 3) continue;
        const std::string_view selector = fields[1];
        const std::string_view host = fields[2];
        // 70 is Gopher's standard port. It stands in for a missing field here and for a blank one
        // below.
        const std::string_view port = fields.size() > 3 ? util::TrimSpace(fields[3]) : "70";
        std::string target;
        if (auto [web, isWeb] = gopher::isWebLink(selector); isWeb) target = web;
        else target = gopher::buildLink(host, port.empty() ? "70" : port, std::string_view(&type, 1), selector);
        if (std::optional<int> day = LeadingDate(display))
            collect.add(target, afterDate(display), *day, dated.entries);
        else
            all.add(target, display, kUndated, links.entries);
    }
    if (!dated.entries.empty()) {
        dated.entries.dropRepeats();
        return dated;
    }
    links.entries.dropRepeats();
    links.title = dated.title;
    return links;
}

// The size is tested before any parsing. With Format::Other and no feed recognised, the result is
// an empty Reading of kind Links, not an error.
util::Result<Reading> ReadFeed(std::string_view bytes, std::string_view address, Format format) {
    if (bytes.size() > kMaxFeedBytes)
        return util::Err("The feed is larger than 4 MiB: " + std::string(address), util::ErrorKind::TooLarge);
    util::Result<std::optional<Reading>> xml = ReadXml(bytes, address);
    if (!xml) return xml.error();
    std::optional<Reading> none;
    // A feed without entries is not returned here but goes on to the line readers, which may find
    // links in it.
    if (*xml && !(*xml)->entries.empty()) return std::move(**xml);
    Reading r;
    if (format == Format::Gemtext) r = ReadGemtext(bytes, address);
    else if (format == Format::GopherMenu) r = ReadGopherMenu(bytes, address);
    if (*xml) {
        // An Atom or RSS document without entries yet: its title is kept.
        r.kind = Kind::Links;
        r.title = (*xml)->title;
    }
    return r;
}

}  // namespace feeds
