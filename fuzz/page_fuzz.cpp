// Page text comes straight from servers and files. Laying it out must never
// let a control character or a control sequence through to the terminal
// (only colour sequences, and only with colour on), nothing of a sequence
// may reach a row and nothing around one may be lost, and finding text in
// it must work on whatever the layout made. The sequence reader also gives
// the same for the text fed in two pieces.
//
// The last two bytes of an input choose the width and the flags (the layout,
// whether the text is read as text/gemini); the rest is the search term (up
// to the first line feed) and the page text.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "defaults.h"
#include "gemini/gemini.h"
#include "page.h"
#include "util/sequence.h"
#include "util/text.h"
#include "util/width.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view line) {
    std::fprintf(stderr, "WrapContent: %s in line \"%.*s\"\n", what, static_cast<int>(line.size()),
                 line.data());
    std::abort();
}

// Strict UTF-8 with no C0, DEL or C1 control; ESC only as the start of
// "\033[" digits, ";" and ":" "m", and only when `color` allows it.
void checkLine(std::string_view line, bool color) {
    std::size_t i = 0;
    while (i < line.size()) {
        auto b = static_cast<unsigned char>(line[i]);
        if (b == 0x1B) {
            if (!color) fail("escape without colour", line);
            std::size_t j = i + 1;
            if (j >= line.size() || line[j] != '[') fail("escape that is not a CSI", line);
            ++j;
            while (j < line.size() &&
                   ((line[j] >= '0' && line[j] <= '9') || line[j] == ';' || line[j] == ':'))
                ++j;
            if (j >= line.size() || line[j] != 'm') fail("escape that is not a colour", line);
            i = j + 1;
            continue;
        }
        if (b < 0x20 || b == 0x7F) fail("control character", line);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || b > 0xF4 || (b & 0xFE) == 0xC0 || i + len > line.size())
            fail("broken UTF-8", line);
        char32_t cp = b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(line[i + k]);
            if ((c & 0xC0) != 0x80) fail("broken UTF-8", line);
            cp = (cp << 6) | (c & 0x3F);
        }
        const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("broken UTF-8", line);
        if (cp >= 0x80 && cp < 0xA0) fail("C1 control", line);
        i += len;
    }
}

// The characters a text shows, blanks and line ends left out, by the
// rules for control sequences written out once more, character by
// character, apart from the parser: what the rows must hold, no more and
// no less. A local file's text has no sequences; its ESC shows as "\033".
std::u32string expectedCharacters(std::string_view s, bool local) {
    enum { Ground, Escape, Intermediates, Csi, String, StringEscape } state = Ground;
    std::u32string out;
    auto show = [&](char32_t c) {
        if (c == 0x1B) {
            out += U"\\033";
        } else if (c == ' ' || c == '\t' || c == '\n' || c == 7 || c == 8 || c == 11 || c == 12 ||
                   c == 13) {
            // blanks, line ends and the controls the layout drops
        } else if (char32_t picture = util::ControlPicture(c)) {
            out += picture;
        } else {
            out += c;
        }
    };
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t c = util::DecodeUtf8(s, pos);
        for (bool again = true; again;) {
            again = false;
            switch (state) {
                case Ground:
                    if (local) show(c);
                    else if (c == 0x1B) state = Escape;
                    else if (c == 0x9B) state = Csi;
                    else if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) state = String;
                    else show(c);
                    break;
                case Escape:
                case Intermediates:
                    if (c >= 0x20 && c <= 0x2F) state = Intermediates;
                    else if (state == Escape && c == '[') state = Csi;
                    else if (state == Escape && (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_'))
                        state = String;
                    else if (c >= 0x30 && c <= 0x7E) state = Ground;
                    else state = Ground, again = true;
                    break;
                case Csi:
                    if (c >= 0x40 && c <= 0x7E) state = Ground;
                    else if (c < 0x20 || c > 0x3F) state = Ground, again = true;
                    break;
                case String:
                    if (c == 7 || c == 0x9C) state = Ground;
                    else if (c == '\n') state = Ground, again = true;
                    else if (c == 0x1B) state = StringEscape;
                    break;
                case StringEscape:
                    if (c == '\\') state = Ground;
                    else if (c != 0x1B) state = String, again = true;
                    break;
            }
        }
    }
    return out;
}

std::u32string shownCharacters(std::string_view row) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < row.size()) {
        const char32_t c = util::DecodeUtf8(row, pos);
        if (c != ' ') out += c;
    }
    return out;
}

// What the sequence reader hands over, adjacent text runs joined.
class Events : public util::SequenceSink {
public:
    std::vector<std::pair<int, std::string>> list;
    void Text(std::string_view bytes) override {
        if (!list.empty() && list.back().first < 0) list.back().second.append(bytes);
        else list.emplace_back(-1, std::string(bytes));
    }
    void Control(const util::Sequence& s) override {
        list.emplace_back(static_cast<int>(s.kind) * 256 + static_cast<unsigned char>(s.final),
                          s.sgr ? "m" + std::string(s.parameters) : std::string());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const int width = fdp.ConsumeIntegralInRange<int>(-1, 254);
    const auto flags = fdp.ConsumeIntegral<std::uint8_t>();
    std::string rest = fdp.ConsumeRemainingBytesAsString();

    const bool local = flags & 1;
    const bool menu = flags & 2;
    const bool color = flags & 4;

    std::string term;
    std::string content = rest;
    if (flags & 16) {
        std::size_t nl = rest.find('\n');
        if (nl != std::string::npos) {
            term = rest.substr(0, nl);
            content = rest.substr(nl + 1);
        }
    }

    const bool styled = flags & 32;
    const bool gemtext = flags & 64;
    Url url;
    url.Scheme = gemtext ? "gemini" : local ? "local" : "gopher";
    url.Mime = menu && !gemtext ? "1" : "0";
    const doc::DocKind kind = gemtext ? doc::DocKind::Gemtext
                              : menu  ? doc::DocKind::Menu
                                      : doc::DocKind::PlainText;
    Page p = gemtext ? MakePage(url, gemini::parseGemini(content, "gemini://h/a/b"), kind)
                     : MakePage(url, std::move(content), {}, kind, local);
    p.Styled = styled;
    p.WrapContent(width, color);
    if (flags & 128) p.ShiftPreformatted(width % 23 + 1);
    for (std::size_t i = 0; i < p.rowCount(); ++i) checkLine(p.RowText(i), color);
    // Every character of the text and nothing of a sequence is in the rows,
    // and a line feed never belongs to a sequence: the text keeps its lines
    // (the styled layout of text/gemini leaves its markers and toggle lines
    // out).
    if (!(styled && gemtext)) {
        const auto lineFeeds = std::count(p.RawContent.begin(), p.RawContent.end(), '\n');
        if (p.row(p.rowCount() - 1).line != static_cast<std::uint32_t>(lineFeeds))
            fail("lines lost", p.RawContent);
        std::u32string shown;
        for (std::size_t i = 0; i < p.rowCount(); ++i) shown += shownCharacters(p.RowText(i));
        if (shown != expectedCharacters(p.RawContent, local && !gemtext))
            fail("rows that are not the text without its sequences", p.RawContent);
    }
    {
        const std::string_view all = p.RawContent;
        const std::size_t cut = static_cast<std::size_t>(std::max(width, 0)) % (all.size() + 1);
        util::SequenceParser whole;
        util::SequenceParser pieces;
        Events one;
        Events two;
        whole.Feed(all, one);
        whole.End(one);
        pieces.Feed(all.substr(0, cut), two);
        pieces.Feed(all.substr(cut), two);
        pieces.End(two);
        if (one.list != two.list) fail("sequences read otherwise in two pieces", all);
    }

    p.SearchTerm = term;
    const bool found = p.FindText(static_cast<int>(flags % 7));
    const std::vector<int> rows = p.MatchRows();
    if (found != !rows.empty()) std::abort();
    for (int line : rows)
        if (line < 0 || line >= p.lineCount()) std::abort();
    // Stepping from the first match to the last and back meets every row
    // with a match, in order.
    if (p.FindText(0)) {
        std::vector<int> forward{p.MatchRow()};
        while (p.StepMatch(1)) forward.push_back(p.MatchRow());
        if (forward != rows) std::abort();
        std::vector<int> back{p.MatchRow()};
        while (p.StepMatch(-1)) back.insert(back.begin(), p.MatchRow());
        if (back != rows) std::abort();
        if (p.CountMatches().index != 1 || p.CountMatches().total < rows.size()) std::abort();
    }
    // Drawn with the search marks and heading styles, a row is no wider
    // than asked and still holds nothing but text and colour sequences.
    const bool inverse = flags & 8;
    const std::size_t cells = static_cast<std::size_t>(std::max(width, 0)) % 97 + 1;
    for (std::size_t i = 0; i < p.rowCount() && i < 64; ++i) {
        std::string row;
        p.AppendRow(row, i, cells, inverse);
        std::string plain;    // without the search marks
        std::string visible;  // without any sequence
        for (std::size_t k = 0; k < row.size(); ++k) {
            if (row[k] == '\033') {
                std::size_t m = row.find('m', k);
                if (m == std::string::npos) fail("unfinished sequence", row);
                std::string_view seq(row.data() + k, m + 1 - k);
                // The program's own: search marks and the styles of headings.
                const bool mark = seq == "\033[7m" || seq == "\033[27m" || seq == "\033[1m" ||
                                  seq == "\033[22m" || seq == "\033[1;36m" || seq == "\033[1;32m" ||
                                  seq == "\033[1;33m" || seq == "\033[22;39m";
                if (!mark) plain.append(seq);
                k = m;
                continue;
            }
            plain.push_back(row[k]);
            visible.push_back(row[k]);
        }
        checkLine(plain, color);
        if (util::Width(visible) > cells) fail("drawn row wider than asked", row);
    }
    // A new width keeps the display text; a new colour flag makes it again.
    p.Reflow(width / 2 + 1);
    p.Styled = !styled;
    p.Reflow(width / 3 + 1);
    for (std::size_t i = 0; i < p.rowCount() && i < 64; ++i) {
        std::string row;
        p.AppendRow(row, i, 40, false);
    }
    p.WrapContent(width / 2 + 1, !color);
    return 0;
}
