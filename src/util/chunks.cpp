#include "util/chunks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace util {

namespace {

// The first block, and the largest: a short answer takes little, a long one
// a bounded surplus.
constexpr std::size_t kFirstBlock = std::size_t{16} << 10;
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

}  // namespace

// Blocks are mapped from the system rather than taken from the heap, so that
// one given back while the text is joined leaves the process at once.
void Chunks::Block::Unmap::operator()(char* p) const { munmap(p, bytes); }

std::span<char> Chunks::Room(std::size_t most) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity) {
        const std::size_t capacity =
            blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity * 2, kLargestBlock);
        void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        Block b;
        b.data = std::unique_ptr<char, Block::Unmap>(static_cast<char*>(p), Block::Unmap{capacity});
        b.capacity = capacity;
        blocks_.push_back(std::move(b));
    }
    Block& b = blocks_.back();
    return {b.data.get() + b.used, std::min(b.capacity - b.used, std::max<std::size_t>(most, 1))};
}

void Chunks::Commit(std::size_t n) {
    blocks_.back().used += n;
    size_ += n;
}

void Chunks::Append(std::string_view bytes) {
    while (!bytes.empty()) {
        std::span<char> room = Room(bytes.size());
        std::memcpy(room.data(), bytes.data(), room.size());
        Commit(room.size());
        bytes.remove_prefix(room.size());
    }
}

char Chunks::at(std::size_t i) const {
    for (const Block& b : blocks_) {
        if (i < b.used) return b.data.get()[i];
        i -= b.used;
    }
    return 0;
}

std::string Chunks::Prefix(std::size_t n) const {
    std::string out;
    for (const Block& b : blocks_) {
        if (out.size() >= n) break;
        out.append(b.data.get(), std::min(b.used, n - out.size()));
    }
    return out;
}

std::string Chunks::Take() {
    std::string out;
    out.reserve(size_);
    for (Block& b : blocks_) {
        out.append(b.data.get(), b.used);
        b.data.reset();
    }
    blocks_.clear();
    size_ = 0;
    return out;
}

}  // namespace util
