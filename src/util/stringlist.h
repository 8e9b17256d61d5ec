// A list of strings kept in one buffer, with the end of each in an index.
//
// A page's links are read a handful at a time but made by the thousand: a
// string apiece costs an allocation per link, which for a large menu is most
// of the time spent reading it. Here adding a link is a copy into the end of
// the buffer and one index entry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class StringList {
public:
    StringList() = default;
    StringList(std::initializer_list<std::string_view> items) {
        for (std::string_view s : items) push_back(s);
    }
    StringList(const std::vector<std::string>& items) {  // NOLINT: a list converts freely
        for (const std::string& s : items) push_back(s);
    }
    StringList(const StringList& other) { *this = other; }
    StringList(StringList&& other) noexcept { swap(other); }
    StringList& operator=(StringList&& other) noexcept {
        StringList gone(std::move(other));
        swap(gone);
        return *this;
    }
    void swap(StringList& other) noexcept {
        std::swap(buffer_, other.buffer_);
        std::swap(bytes_, other.bytes_);
        std::swap(capacity_, other.capacity_);
        std::swap(ends_, other.ends_);
    }
    StringList& operator=(const StringList& other) {
        if (this == &other) return *this;
        bytes_ = 0;
        ends_ = other.ends_;
        grow(other.bytes_);
        if (other.bytes_ != 0) std::memcpy(buffer_.get(), other.buffer_.get(), other.bytes_);
        bytes_ = other.bytes_;
        return *this;
    }

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // The bytes of all the strings together.
    std::size_t bytes() const { return bytes_; }

    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {buffer_.get() + begin, ends_[i] - begin};
    }
    std::string_view back() const { return (*this)[size() - 1]; }

    // Room for `count` more strings of `bytes` bytes in all.
    void reserve(std::size_t count, std::size_t bytes) {
        ends_.reserve(ends_.size() + count);
        grow(bytes_ + bytes);
    }

    void push_back(std::string_view s) {
        if (!s.empty()) std::memcpy(extend(s.size()), s.data(), s.size());
        finish();
    }
    void emplace_back(std::string_view s) { push_back(s); }

    // A string written in place: extend() hands out room for `n` more bytes
    // of the string being built, finish() ends it. The room is only good
    // until the next call.
    char* extend(std::size_t n) {
        grow(bytes_ + n);
        char* at = buffer_.get() + bytes_;
        bytes_ += n;
        return at;
    }
    void finish() { ends_.push_back(bytes_); }

    void clear() {
        ends_.clear();
        bytes_ = 0;
    }

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        const_iterator(const StringList* list, std::size_t i) : list_(list), i_(i) {}
        std::string_view operator*() const { return (*list_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++i_;
            return old;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }

    private:
        const StringList* list_ = nullptr;
        std::size_t i_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::string_view;

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    friend bool operator==(const StringList& a, const StringList& b) {
        return a.ends_ == b.ends_ &&
               std::string_view(a.buffer_.get(), a.bytes_) == std::string_view(b.buffer_.get(), b.bytes_);
    }
    friend bool operator==(const StringList& a, const std::vector<std::string>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    void grow(std::size_t need) {
        if (need <= capacity_) return;
        const std::size_t capacity = std::max({need, capacity_ * 2, std::size_t{64}});
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (bytes_ != 0) std::memcpy(bigger.get(), buffer_.get(), bytes_);
        buffer_ = std::move(bigger);
        capacity_ = capacity;
    }

    // Text is written past bytes_ only through extend(), so the buffer is
    // never initialised ahead of use.
    std::unique_ptr<char[]> buffer_;
    std::size_t bytes_ = 0;
    std::size_t capacity_ = 0;
    std::vector<std::size_t> ends_;
};

}  // namespace util
