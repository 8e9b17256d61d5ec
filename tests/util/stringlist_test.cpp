#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/stringlist.h"

namespace util {
namespace {

// Strings of every size around the buffer's first capacity and its
// doublings, empty ones among them, built both ways.
StringList sample(std::vector<std::string>& want) {
    StringList list;
    for (std::size_t n = 0; n < 300; n += 7) {
        std::string s(n, static_cast<char>('a' + n % 26));
        want.push_back(s);
        if (n % 2 == 0) {
            list.push_back(s);
        } else {
            std::memcpy(list.extend(s.size()), s.data(), s.size());
            list.finish();
        }
        want.emplace_back();
        list.push_back("");
    }
    return list;
}

TEST(StringList, KeepsEveryStringWhole) {
    std::vector<std::string> want;
    const StringList list = sample(want);
    ASSERT_EQ(list.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(list[i], want[i]) << i;
    EXPECT_EQ(list, want);
    EXPECT_EQ(list.back(), "");
    std::size_t bytes = 0;
    for (const std::string& s : want) bytes += s.size();
    EXPECT_EQ(list.bytes(), bytes);
}

TEST(StringList, CopiesAndMovesStandAlone) {
    std::vector<std::string> want;
    StringList original = sample(want);
    StringList copy = original;
    StringList assigned{"x"};
    assigned = copy;
    StringList moved = std::move(original);
    EXPECT_EQ(copy, want);
    EXPECT_EQ(assigned, want);
    EXPECT_EQ(moved, want);
    EXPECT_EQ(copy, moved);
    // What was moved from is an empty list that can be used again.
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move)
    original.push_back("again");
    EXPECT_EQ(original, (std::vector<std::string>{"again"}));
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved, want);
    EXPECT_NE(moved, StringList{"other"});
}

}  // namespace
}  // namespace util
