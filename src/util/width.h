// Display width: how many terminal cells a text takes, walked by grapheme
// clusters (what the reader sees as one character), so that a cluster is
// never split by a cut. Every place that measures text for the screen asks
// these functions; nobody counts bytes or code points for the screen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// One grapheme cluster of a text: its bytes [begin, end) and its cells.
struct Cluster {
    std::size_t end = 0;
    int cells = 0;
};

// The cluster of `s` that starts at byte `pos` (pos < s.size()). Wide East
// Asian characters and emoji take two cells, East Asian Ambiguous ones and
// everything else printable one, combining marks and other zero-width
// characters nothing; a base with its marks, a ZWJ sequence, a flag or a
// character with an emoji selector is one cluster. An invalid byte is a
// cluster of its own, one cell wide (it is shown as U+FFFD).
Cluster NextCluster(std::string_view s, std::size_t pos);

// The end of the run of printable ASCII that starts at `pos`.
std::size_t PrintableAsciiRun(std::string_view s, std::size_t pos);

// The cells of a whole text.
std::size_t Width(std::string_view s);

// The longest prefix of `s` made of whole clusters that fits in `cells`
// cells: its length in bytes and its cells.
struct Cut {
    std::size_t bytes = 0;
    std::size_t cells = 0;
};
Cut CutToWidth(std::string_view s, std::size_t cells);

// "%-*.*s" by cells: cut to at most n cells, then blanks on the right up to
// n. A wide character that would straddle the end is left out and its
// place filled with a blank.
std::string PadRight(std::string_view s, std::size_t n);
// "%*.*s" by cells: the same with the blanks on the left.
std::string PadLeft(std::string_view s, std::size_t n);

}  // namespace util
