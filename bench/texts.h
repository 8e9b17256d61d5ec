// Texts the benchmarks share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bench {

// About `bytes` of text (a line past it at the most) in lines of 70
// characters where every third character is multi-byte: two, three, three
// and four bytes in turn (é, ─, 漢, 🦆).
inline std::string mixedText(std::size_t bytes) {
    static constexpr std::string_view kWide[] = {"\u00e9", "\u2500", "\u6f22", "\U0001F986"};
    static constexpr std::string_view kAscii = "marsh reeds at dawn ";
    std::string text;
    text.reserve(bytes + 200);
    std::size_t wide = 0;
    std::size_t ascii = 0;
    while (text.size() < bytes) {
        for (int col = 0; col < 70; ++col) {
            if (col % 3 == 2) {
                text.append(kWide[wide++ % 4]);
            } else {
                text.push_back(kAscii[ascii++ % kAscii.size()]);
            }
        }
        text.push_back('\n');
    }
    return text;
}

}  // namespace bench
