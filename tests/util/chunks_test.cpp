// Bytes kept in blocks as they arrive, and joined or handed on once.
#include "util/chunks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
    return s;
}

// Sizes around the blocks' ends (16 KiB, doubling to 1 MiB), pieces of
// several sizes: the bytes come out as they went in, whole or handed on
// from any byte.
TEST(Chunks, TheBytesComeOutAsTheyWentIn) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16 << 10},
                             std::size_t{(16 << 10) + 1}, std::size_t{3'000'017}}) {
        for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}}) {
            SCOPED_TRACE(std::to_string(size) + " by " + std::to_string(piece));
            const std::string in = bytes(size);
            auto fill = [&] {
                util::Chunks c;
                for (std::size_t at = 0; at < size; at += piece)
                    c.Append(std::string_view(in).substr(at, piece));
                return c;
            };
            util::Chunks c = fill();
            EXPECT_EQ(c.size(), size);
            EXPECT_EQ(c.Prefix(5000), in.substr(0, 5000));
            if (size > 20000) {
                EXPECT_EQ(c.at(20000), in[20000]);
            }
            EXPECT_TRUE(c.Take() == in);
            EXPECT_TRUE(c.empty());
            for (std::size_t from : {std::size_t{0}, std::size_t{3}, size / 2, size}) {
                util::Chunks d = fill();
                std::string out;
                d.Drain(from, [&](std::string_view p) { out.append(p); });
                EXPECT_TRUE(out == in.substr(std::min(from, size)));
                EXPECT_TRUE(d.empty());
            }
        }
    }
    // Room is given at most as asked, and at least a byte.
    util::Chunks c;
    EXPECT_EQ(c.Room(10).size(), 10u);
    EXPECT_EQ(c.Room(0).size(), 1u);
    EXPECT_GT(c.Room().size(), 1000u);
}

}  // namespace
