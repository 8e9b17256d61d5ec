#include "page.h"

#include <algorithm>
#include <cstring>

#include "defaults.h"
#include "tdiv/tdiv.h"
#include "util/text.h"

Lines::Lines(const std::vector<std::string>& lines) {
    std::size_t total = 0;
    for (const std::string& l : lines) total += l.size() + 1;
    buf_.reserve(total);
    starts_.reserve(lines.size() + 1);
    for (const std::string& l : lines) {
        starts_.push_back(buf_.size());
        buf_ += l;
        buf_ += '\n';
    }
    starts_.push_back(buf_.size());
}

void Lines::assignSplit(std::string text) {
    buf_ = std::move(text);
    buf_ += '\n';
    starts_.clear();
    starts_.reserve(buf_.size() / 48 + 2);
    starts_.push_back(0);
    const char* base = buf_.data();
    const char* p = base;
    const char* end = base + buf_.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        starts_.push_back(static_cast<std::size_t>(nl - base) + 1);
        p = nl + 1;
    }
}

std::size_t Lines::lineOf(std::size_t offset) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

std::vector<std::string> Lines::toVector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
}

Page MakePage(Url url, std::string content, util::StringList links) {
    Page p;
    p.Location = std::move(url);
    p.RawContent = std::move(content);
    p.Links = std::move(links);
    return p;
}

Page MakePage(Url url, doc::Document document) {
    Page p = MakePage(std::move(url), std::move(document.text), std::move(document.links));
    p.TypedLines = std::move(document.lines);
    p.References = std::move(document.references);
    p.Base = std::move(document.base);
    return p;
}

namespace {

constexpr std::string_view kMenuIndent = "           ";  // eleven blanks
constexpr std::string_view kTooManyLines =
    "\n[The rest of this document is not shown: it has more than 10000000 lines.]";

bool isAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// ESC "[" digits and semicolons "m": the only sequences a page may carry to
// the terminal. Anything else that happens to end in "m" (an operating
// system command, a private mode) is dropped.
bool isColourSequence(std::string_view seq) {
    if (seq.size() < 3 || seq[0] != '\033' || seq[1] != '[' || seq.back() != 'm') return false;
    for (std::size_t i = 2; i + 1 < seq.size(); ++i)
        if (!((seq[i] >= '0' && seq[i] <= '9') || seq[i] == ';')) return false;
    return true;
}

}  // namespace

std::string LayOut(std::string_view raw, int width, bool color, bool localEscapes, bool menu) {
    const long w = width;
    std::string out;
    out.reserve(raw.size() + raw.size() / 16 + 16);
    bool escape = false;
    std::string esc;
    long counter = 0;
    std::size_t pos = 0;
    const std::size_t n = raw.size();

    // Each line costs its index entry as well as its text, so a document
    // of nothing but line feeds would take many times its size: past a
    // bound no real document reaches, the rest is left out with a note.
    std::size_t lines = 1;
    auto newLine = [&] {
        out.push_back('\n');
        ++lines;
    };
    auto breakLine = [&] {
        newLine();
        if (menu) {
            out.append(kMenuIndent);
            counter = 11;
        } else {
            counter = 0;
        }
    };

    while (pos < n) {
        if (lines > kMaxLines) {
            out.append(kTooManyLines);
            break;
        }
        auto b = static_cast<unsigned char>(raw[pos]);
        // The common case: a run of printable ASCII outside a sequence,
        // appended a line's worth at a time.
        if (!escape && b >= 0x20 && b < 0x7F) {
            std::size_t end = pos + 1;
            while (end < n && static_cast<unsigned char>(raw[end]) >= 0x20 &&
                   static_cast<unsigned char>(raw[end]) < 0x7F)
                ++end;
            while (pos < end) {
                if (counter > w) breakLine();
                // A character is still placed while the column equals W.
                const long room = std::max(w + 1 - counter, 1L);
                const std::size_t take = std::min(static_cast<std::size_t>(room), end - pos);
                out.append(raw.data() + pos, take);
                counter += static_cast<long>(take);
                pos += take;
            }
            continue;
        }
        std::size_t start = pos;
        char32_t c = util::DecodeUtf8(raw, pos);
        if (escape) {
            if (color) esc.append(raw.substr(start, pos - start));
            if (isAsciiLetter(c)) {
                escape = false;
                if (color && c == 'm' && isColourSequence(esc)) out.append(esc);
                esc.clear();
            }
            continue;
        }
        switch (c) {
            case 7: case 8: case 11: case 12: case 13:
                continue;
            case '\t':
                if (counter + 4 < w) {
                    out.append("    ");
                    counter += 4;
                } else {
                    newLine();
                    counter = 0;
                }
                continue;
            case '\n':
                newLine();
                counter = 0;
                continue;
            case 27:
                if (localEscapes) {
                    if (counter + 4 >= w) {
                        newLine();
                        counter = 0;
                    }
                    out.append("\\033");
                    counter += 4;
                } else {
                    if (color) {
                        esc.clear();
                        esc.push_back('\033');
                    }
                    escape = true;
                }
                continue;
            default:
                break;
        }
        if (counter > w) breakLine();
        char32_t picture = util::ControlPicture(c);
        util::AppendUtf8(out, picture ? picture : c);
        ++counter;
    }
    return out;
}

void Page::WrapContent(int width, bool color) {
    if (FileType == "image") {
        RenderImage(width);
        Color = color;
        return;
    }
    WrappedContent.assignSplit(
        LayOut(RawContent, width, color, Location.Scheme == "local", Location.Mime == "1"));
    WrapWidth = width;
    Color = color;
    HighlightFoundText();
}

void Page::RenderImage(int width) {
    int dots = std::min(2 * (width - 5), 300);
    WrappedContent = Lines(tdiv::Render(RawContent, dots));
    WrapWidth = width;
}

void Page::markTerm(bool record) {
    // A term never spans lines (a line holds no line feed), so the whole
    // text is searched at once and rebuilt in one piece.
    if (SearchTerm.empty() || SearchTerm.find('\n') != std::string::npos) return;
    std::string_view buf = WrappedContent.buffer();
    std::size_t at = buf.find(SearchTerm);
    if (at == std::string_view::npos) return;
    const bool inverse = Setting("theme") == "inverse";
    std::string marked(inverse ? "\033[27m" : "\033[7m");
    marked.append(SearchTerm);
    marked.append(inverse ? "\033[7m" : "\033[27m");
    std::string out;
    out.reserve(buf.size() + 64 * marked.size());
    std::size_t copied = 0;
    long lastLine = -1;
    while (at != std::string_view::npos) {
        out.append(buf.substr(copied, at - copied));
        out.append(marked);
        copied = at + SearchTerm.size();
        if (record) {
            auto line = static_cast<long>(WrappedContent.lineOf(at));
            if (line != lastLine) FoundLinkLines.push_back(static_cast<int>(line));
            lastLine = line;
        }
        at = buf.find(SearchTerm, copied);
    }
    out.append(buf.substr(copied));
    out.pop_back();  // the last line's line feed, which assignSplit adds back
    WrappedContent.assignSplit(std::move(out));
}

void Page::FindText() {
    FoundLinkLines.clear();
    SearchIndex = 0;
    markTerm(true);
}

void Page::HighlightFoundText() { markTerm(false); }
