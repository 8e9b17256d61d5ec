// A sequence kept with a gap at one place, where the editing happens: what
// is inserted or removed at the gap costs what it adds or removes, and
// moving the gap costs the distance it moves, so edits at one place of a
// long sequence never shift the rest of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace cui {

template <class T>
class GapBuffer {
public:
    std::size_t size() const { return buf_.size() - (end_ - gap_); }
    bool empty() const { return size() == 0; }
    // Elements before the gap.
    std::size_t gap() const { return gap_; }

    const T& operator[](std::size_t i) const { return i < gap_ ? buf_[i] : buf_[i + (end_ - gap_)]; }

    std::span<const T> before() const { return {buf_.data(), gap_}; }
    std::span<const T> after() const { return {buf_.data() + end_, buf_.size() - end_}; }

    // Appends the elements [from, to) to `out`, on both sides of the gap.
    template <class Out>
    void copy(std::size_t from, std::size_t to, Out& out) const {
        if (from < gap_) {
            const std::size_t stop = std::min(to, gap_);
            out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(from),
                       buf_.begin() + static_cast<std::ptrdiff_t>(stop));
            from = stop;
        }
        if (from < to) {
            const std::size_t shift = end_ - gap_;
            out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(from + shift),
                       buf_.begin() + static_cast<std::ptrdiff_t>(to + shift));
        }
    }

    // Moves the gap so that `at` elements precede it.
    void moveGap(std::size_t at) {
        if (at < gap_) {
            const std::size_t n = gap_ - at;
            std::move_backward(buf_.begin() + static_cast<std::ptrdiff_t>(at),
                               buf_.begin() + static_cast<std::ptrdiff_t>(gap_),
                               buf_.begin() + static_cast<std::ptrdiff_t>(end_));
            gap_ -= n;
            end_ -= n;
        } else if (at > gap_) {
            const std::size_t n = at - gap_;
            std::move(buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                      buf_.begin() + static_cast<std::ptrdiff_t>(end_ + n),
                      buf_.begin() + static_cast<std::ptrdiff_t>(gap_));
            gap_ += n;
            end_ += n;
        }
    }

    // Inserts before the gap (the gap then follows them) or after it.
    void insertBefore(std::span<const T> items) {
        reserveGap(items.size());
        std::copy(items.begin(), items.end(), buf_.begin() + static_cast<std::ptrdiff_t>(gap_));
        gap_ += items.size();
    }
    void insertAfter(std::span<const T> items) {
        reserveGap(items.size());
        end_ -= items.size();
        std::copy(items.begin(), items.end(), buf_.begin() + static_cast<std::ptrdiff_t>(end_));
    }

    // Removes `n` elements just before or just after the gap.
    void eraseBefore(std::size_t n) { gap_ -= n; }
    void eraseAfter(std::size_t n) { end_ += n; }

private:
    // Makes the gap hold at least `n` elements; the buffer at least doubles,
    // so a long run of insertions costs each element a constant.
    void reserveGap(std::size_t n) {
        if (end_ - gap_ >= n) return;
        const std::size_t tail = buf_.size() - end_;
        const std::size_t grown = std::max({buf_.size() * 2, size() + n, std::size_t{64}});
        buf_.resize(grown);
        const std::size_t newEnd = grown - tail;
        std::move_backward(buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                           buf_.begin() + static_cast<std::ptrdiff_t>(end_ + tail),
                           buf_.end());
        end_ = newEnd;
    }

    std::vector<T> buf_;
    std::size_t gap_ = 0;  // the gap is [gap_, end_)
    std::size_t end_ = 0;
};

}  // namespace cui
