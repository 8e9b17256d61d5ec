// Page text comes straight from servers and files. Laying it out must never
// let a control character or an escape sequence through to the terminal
// (only well-formed colour sequences, and only with colour on), and finding
// text in it must work on whatever the layout made.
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

#include "defaults.h"
#include "gemini/gemini.h"
#include "page.h"
#include "util/width.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view line) {
    std::fprintf(stderr, "WrapContent: %s in line \"%.*s\"\n", what, static_cast<int>(line.size()),
                 line.data());
    std::abort();
}

// Strict UTF-8 with no C0, DEL or C1 control; ESC only as the start of
// "\033[" digits and semicolons "m", and only when `color` allows it.
void checkLine(std::string_view line, bool color) {
    std::size_t i = 0;
    while (i < line.size()) {
        auto b = static_cast<unsigned char>(line[i]);
        if (b == 0x1B) {
            if (!color) fail("escape without colour", line);
            std::size_t j = i + 1;
            if (j >= line.size() || line[j] != '[') fail("escape that is not a CSI", line);
            ++j;
            while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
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

    p.SearchTerm = term;
    p.FindText();
    for (int line : p.FoundLinkLines)
        if (line < 0 || line >= p.lineCount()) std::abort();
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
