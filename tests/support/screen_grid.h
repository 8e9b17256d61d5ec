// A screen the tests can read back: enough of a terminal with automatic
// margins off to check what the browser draws.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/width.h"

namespace testsupport {

// A terminal with automatic margins off, enough of one to check the frame:
// it follows cursor positions (absolute, and by column), whole-row erases,
// the scroll region and lines deleted and inserted in it, the video
// attributes each cell is
// written with, and text, and notes every character that would have gone
// past the right edge.
struct ScreenGrid {
    int height;
    int width;
    std::vector<std::vector<std::string>> cells;
    // Each cell's attributes, as "b" bold, "d" dim, "r" reverse, "f"/"g"
    // with the foreground and background colour parameters.
    std::vector<std::vector<std::string>> looks;
    int row = 0;
    int col = 0;
    int overflows = 0;
    int top = 0;  // the scroll region, from 0
    int bottom;
    bool bold = false;
    bool dim = false;
    bool reverse = false;
    std::string fg;
    std::string bg;

    ScreenGrid(int h, int w)
        : height(h), width(w), cells(h, std::vector<std::string>(w, " ")),
          looks(h, std::vector<std::string>(w, "")), bottom(h - 1) {}

    std::string look() const {
        std::string l;
        if (bold) l += 'b';
        if (dim) l += 'd';
        if (reverse) l += 'r';
        if (!fg.empty()) l += "f" + fg;
        if (!bg.empty()) l += "g" + bg;
        return l;
    }
    // An erased cell keeps only the background.
    std::string blankLook() const { return bg.empty() ? "" : "g" + bg; }

    void sgr(std::string_view params) {
        std::vector<std::string> p;
        std::string cur;
        for (char c : params) {
            if (c == ';') {
                p.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        p.push_back(cur);
        for (std::size_t i = 0; i < p.size(); ++i) {
            const int n = p[i].empty() ? 0 : std::atoi(p[i].c_str());
            if (n == 0) {
                bold = dim = reverse = false;
                fg.clear();
                bg.clear();
            } else if (n == 1) {
                bold = true;
            } else if (n == 2) {
                dim = true;
            } else if (n == 7) {
                reverse = true;
            } else if (n == 22) {
                bold = dim = false;
            } else if (n == 27) {
                reverse = false;
            } else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
                fg = p[i];
            } else if (n == 39) {
                fg.clear();
            } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
                bg = p[i];
            } else if (n == 49) {
                bg.clear();
            } else if ((n == 38 || n == 48) && i + 1 < p.size()) {
                std::string& colour = n == 38 ? fg : bg;
                const std::size_t take = p[i + 1] == "5" ? 2 : p[i + 1] == "2" ? 4 : 0;
                colour = p[i];
                for (std::size_t k = 1; k <= take && i + k < p.size(); ++k) colour += ";" + p[i + k];
                i += take;
            }
        }
    }
    void scrollRegion(int by) {  // up when positive
        for (int n = 0; n < std::abs(by); ++n) {
            if (by > 0) {
                cells.erase(cells.begin() + top);
                looks.erase(looks.begin() + top);
                cells.insert(cells.begin() + bottom, std::vector<std::string>(width, " "));
                looks.insert(looks.begin() + bottom, std::vector<std::string>(width, blankLook()));
            } else {
                cells.erase(cells.begin() + bottom);
                looks.erase(looks.begin() + bottom);
                cells.insert(cells.begin() + top, std::vector<std::string>(width, " "));
                looks.insert(looks.begin() + top, std::vector<std::string>(width, blankLook()));
            }
        }
    }

    void feed(std::string_view s) {
        std::size_t pos = 0;
        while (pos < s.size()) {
            if (s[pos] == '\033' && (pos + 1 >= s.size() || s[pos + 1] != '[')) {
                pos += 2;  // ESC 7, ESC 8: the cursor saved and restored, not followed
                continue;
            }
            if (static_cast<unsigned char>(s[pos]) < 0x20 && s[pos] != '\033') {
                ++pos;  // the bell
                continue;
            }
            if (s[pos] == '\033') {
                std::size_t end = pos + 2;
                while (end < s.size() && !std::isalpha(static_cast<unsigned char>(s[end]))) ++end;
                std::string_view params = s.substr(pos + 2, end - pos - 2);
                char final = end < s.size() ? s[end] : 0;
                if (final == 'H') {
                    int r = 1;
                    int c = 1;
                    std::sscanf(std::string(params).c_str(), "%d;%d", &r, &c);
                    row = std::max(r, 1) - 1;
                    col = std::max(c, 1) - 1;
                } else if (final == 'G') {
                    col = std::max(std::atoi(std::string(params).c_str()), 1) - 1;
                } else if (final == 'K' && params == "2") {
                    if (row < height) {
                        cells[row].assign(width, " ");
                        looks[row].assign(width, blankLook());
                    }
                } else if (final == 'm') {
                    sgr(params);
                } else if (final == 'r') {
                    int t = 1;
                    int b = height;
                    if (!params.empty()) std::sscanf(std::string(params).c_str(), "%d;%d", &t, &b);
                    top = std::clamp(t, 1, height) - 1;
                    bottom = std::clamp(b, 1, height) - 1;
                    if (top >= bottom) {
                        top = 0;
                        bottom = height - 1;
                    }
                    row = col = 0;
                } else if ((final == 'M' || final == 'L') && row >= top && row <= bottom) {
                    // Lines deleted or inserted at the cursor's row, within the region.
                    const int n = params.empty() ? 1 : std::atoi(std::string(params).c_str());
                    const int saved = top;
                    top = row;
                    scrollRegion(final == 'M' ? n : -n);
                    top = saved;
                }
                pos = end + 1;
                continue;
            }
            util::Cluster k = util::NextCluster(s, pos);
            std::string text(s.substr(pos, k.end - pos));
            pos = k.end;
            if (col + k.cells > width) {
                ++overflows;
                continue;
            }
            if (row >= height) continue;
            if (k.cells == 0) {
                if (col > 0) cells[row][col - 1] += text;
                continue;
            }
            cells[row][col] = text;
            looks[row][col] = look();
            for (int i = 1; i < k.cells; ++i) {
                cells[row][col + i] = "";
                looks[row][col + i] = look();
            }
            col += k.cells;
        }
    }
    // Row r with each cell's attributes after it, where it has any.
    std::string styledLine(int r) const {
        std::string out;
        for (int c = 0; c < width; ++c) {
            out += cells[r][c];
            if (!looks[r][c].empty()) out += "{" + looks[r][c] + "}";
        }
        return out;
    }
    std::string line(int r) const {
        std::string out;
        for (const std::string& c : cells[r]) out += c;
        return out;
    }
};

}  // namespace testsupport
