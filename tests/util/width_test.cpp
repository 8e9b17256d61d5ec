// Display cells, grapheme clusters, and cutting and padding by cells.
#include "util/width.h"

#include <gtest/gtest.h>

namespace {

// Three emoji held together by two joiners: 3 × 4 + 2 × 3 = 18 bytes, yet one cluster of two
// cells.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
const std::string kThumb = "\U0001F44D\U0001F3FD";
// Two regional indicators, which form one flag as a pair.
const std::string kFlag = "\U0001F1EF\U0001F1F5";

TEST(Width, CellsOfTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t cells;
        std::size_t clusters;
    } cases[] = {
        {"empty", "", 0, 0},
        {"ASCII", "abc", 3, 3},
        {"CJK", "漢字", 4, 2},
        {"fullwidth form", "\uFF21", 2, 1},
        {"Hangul jamo make one syllable", "\u1100\u1161", 2, 1},
        {"precomposed accent", "\u00E9", 1, 1},
        {"combining accent", "e\u0301", 1, 1},
        {"many marks on one base", "a\u0301\u0302\u0303\u0304", 1, 1},
        {"East Asian Ambiguous counts one", "\u03B1\u2500\u00A1", 3, 3},
        {"emoji", "\U0001F986", 2, 1},
        {"ZWJ family", kFamily, 2, 1},
        {"skin-tone modifier", kThumb, 2, 1},
        {"flag", kFlag, 2, 1},
        {"emoji presentation selector", "\u2764\uFE0F", 2, 1},
        {"keycap", "1\uFE0F\u20E3", 2, 1},
        {"zero width space", "a\u200Bb", 2, 3},
        {"invalid byte", "a\xff" "b", 3, 3},
        {"replacement characters", "\uFFFD\uFFFD\uFFFDa\uFFFD", 5, 5},
        {"a mark on a replacement character", "\uFFFD\u0301\uFFFD", 2, 2},
        {"a replacement character cut short", "\uFFFD\xef\xbf", 3, 3},
        {"control pictures", "\u241B\u2409", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::Width(c.text), c.cells);
        std::size_t clusters = 0;
        // Walks the text by starting each cluster where the one before it ended.
        for (std::size_t pos = 0; pos < c.text.size(); ++clusters) {
            util::Cluster k = util::NextCluster(c.text, pos);
            // A cluster must take at least one byte, even at an invalid one; without this check a
            // cluster that did not advance would keep the loop running for ever.
            ASSERT_GT(k.end, pos);
            pos = k.end;
        }
        EXPECT_EQ(clusters, c.clusters);
    }
}

// Both functions cut as well as pad, and the side they pad on makes no difference to a pure cut.
TEST(Width, CutAndPadByCells) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t n;
        std::string right;
        std::string left;
    } cases[] = {
        {"ASCII pads", "ab", 4, "ab  ", "  ab"},
        {"ASCII cuts", "abcdef", 4, "abcd", "abcd"},
        {"exact", "漢字", 4, "漢字", "漢字"},
        {"wide character does not straddle", "漢字", 3, "漢 ", " 漢"},
        {"CJK pads by cells", "漢字", 6, "漢字  ", "  漢字"},
        {"marks stay with their base", "e\u0301x", 1, "e\u0301", "e\u0301"},
        {"a cluster is never split", kFamily + "a", 1, " ", " "},
        {"zero", "abc", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::PadRight(c.text, c.n), c.right);
        EXPECT_EQ(util::PadLeft(c.text, c.n), c.left);
        // The result fills exactly n cells even where a wide character does not fit: "漢字" at 3
        // keeps the first character's two cells, drops the second, and makes up the third cell
        // with a space.
        EXPECT_EQ(util::Width(util::PadRight(c.text, c.n)), c.n);
    }
    // "a" takes 1 byte and 1 cell, "漢" 3 bytes and 2 cells; "字" would reach cell 5. The cut
    // therefore stops at 4 bytes and reports the 3 cells used, leaving any padding to the caller.
    util::Cut cut = util::CutToWidth("a漢字", 4);
    EXPECT_EQ(cut.bytes, 4u);
    EXPECT_EQ(cut.cells, 3u);
}

}  // namespace
