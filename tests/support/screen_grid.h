// A screen the tests can read back: enough of a terminal with automatic
// margins off to check what the browser draws.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "util/width.h"

namespace testsupport {

// A terminal with automatic margins off, enough of one to check the frame:
// it follows cursor positions, whole-row erases and text, and notes every
// character that would have gone past the right edge.
struct ScreenGrid {
    int height;
    int width;
    std::vector<std::vector<std::string>> cells;
    int row = 0;
    int col = 0;
    int overflows = 0;

    ScreenGrid(int h, int w) : height(h), width(w), cells(h, std::vector<std::string>(w, " ")) {}

    void feed(std::string_view s) {
        std::size_t pos = 0;
        while (pos < s.size()) {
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
                } else if (final == 'K' && params == "2") {
                    if (row < height) cells[row].assign(width, " ");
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
            for (int i = 1; i < k.cells; ++i) cells[row][col + i] = "";
            col += k.cells;
        }
    }
    std::string line(int r) const {
        std::string out;
        for (const std::string& c : cells[r]) out += c;
        return out;
    }
};

}  // namespace testsupport
