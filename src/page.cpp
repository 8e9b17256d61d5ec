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

std::vector<std::string> Lines::toVector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
}

Page MakePage(Url url, std::string content, std::vector<std::string> links) {
    Page p;
    p.Location = std::move(url);
    p.RawContent = std::move(content);
    p.Links = std::move(links);
    return p;
}

namespace {

constexpr std::string_view kMenuIndent = "           ";  // eleven blanks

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

    auto breakLine = [&] {
        out.push_back('\n');
        if (menu) {
            out.append(kMenuIndent);
            counter = 11;
        } else {
            counter = 0;
        }
    };

    while (pos < n) {
        auto b = static_cast<unsigned char>(raw[pos]);
        // The common case: a printable ASCII character outside a sequence.
        if (!escape && b >= 0x20 && b < 0x7F) {
            if (counter > w) breakLine();
            out.push_back(static_cast<char>(b));
            ++counter;
            ++pos;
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
                    out.push_back('\n');
                    counter = 0;
                }
                continue;
            case '\n':
                out.push_back('\n');
                counter = 0;
                continue;
            case 27:
                if (localEscapes) {
                    if (counter + 4 >= w) {
                        out.push_back('\n');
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
    if (SearchTerm.empty()) return;
    const bool inverse = Setting("theme") == "inverse";
    std::string marked(inverse ? "\033[27m" : "\033[7m");
    marked.append(SearchTerm);
    marked.append(inverse ? "\033[7m" : "\033[27m");
    std::vector<std::string> lines;
    bool any = false;
    const std::size_t count = WrappedContent.size();
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view line = WrappedContent[i];
        if (line.find(SearchTerm) == std::string_view::npos) continue;
        if (!any) {
            lines = WrappedContent.toVector();
            any = true;
        }
        lines[i] = util::ReplaceAll(line, SearchTerm, marked);
        if (record) FoundLinkLines.push_back(static_cast<int>(i));
    }
    if (any) WrappedContent = Lines(lines);
}

void Page::FindText() {
    FoundLinkLines.clear();
    SearchIndex = 0;
    markTerm(true);
}

void Page::HighlightFoundText() { markTerm(false); }
