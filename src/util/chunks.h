// Bytes that arrive a piece at a time, kept in blocks of their own so that
// nothing is copied while the whole grows, and joined once into the text a
// document keeps, each block given back as soon as it is copied. A response
// of N bytes so takes N and at most a block more at its highest, where a
// string grown by doubling takes up to three times N while it grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class Chunks {
public:
    Chunks() = default;
    Chunks(const Chunks&) = delete;
    Chunks& operator=(const Chunks&) = delete;
    Chunks(Chunks&&) = default;
    Chunks& operator=(Chunks&&) = default;

    // Room for the next bytes, at least one byte and at most `most`; throws
    // std::bad_alloc when no block can be had.
    std::span<char> Room(std::size_t most = ~std::size_t{0});
    // The first `n` bytes of the room are now held.
    void Commit(std::size_t n);
    // Appends a copy of `bytes`.
    void Append(std::string_view bytes);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Byte `i` (below size()).
    char at(std::size_t i) const;
    // A copy of the first `n` bytes (fewer when there are fewer).
    std::string Prefix(std::size_t n) const;
    // The bytes in one text, the blocks given back on the way; empty after.
    std::string Take();
    // Hands the bytes from byte `from` on to `use`, a block at a time, each
    // block given back once it was used; empty after.
    template <class Use>
    void Drain(std::size_t from, Use&& use) {
        for (Block& b : blocks_) {
            if (from < b.used) use(std::string_view(b.data.get() + from, b.used - from));
            from -= std::min(from, b.used);
            b.data.reset();
        }
        blocks_.clear();
        size_ = 0;
    }

private:
    struct Block {
        struct Unmap {
            std::size_t bytes;
            void operator()(char* p) const;
        };
        std::unique_ptr<char, Unmap> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };
    std::vector<Block> blocks_;
    std::size_t size_ = 0;
};

}  // namespace util
