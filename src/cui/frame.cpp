#include "cui/frame.h"

#include <algorithm>
#include <cstdlib>

namespace cui {

namespace {

// Parameters beyond the flags and colours kept for a row's start, at most.
constexpr std::size_t kMaxOther = 64;

constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

bool isNumber(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int numberOf(std::string_view s) {
    int n = 0;
    for (char c : s) {
        n = n * 10 + (c - '0');
        if (n > 1000) return 1000;
    }
    return n;
}

// The parameters of a sequence one by one, without a copy.
class Tokens {
public:
    explicit Tokens(std::string_view p) : p_(p) {}
    bool done() const { return done_; }
    std::string_view next() {
        const std::size_t semi = p_.find(';', at_);
        std::string_view t = p_.substr(at_, semi == std::string_view::npos ? std::string_view::npos : semi - at_);
        if (semi == std::string_view::npos)
            done_ = true;
        else
            at_ = semi + 1;
        return t;
    }
    // Whether `n` more tokens follow; the first of them in `first`.
    bool ahead(std::size_t n, std::string_view& first) const {
        Tokens copy = *this;
        for (std::size_t i = 0; i < n; ++i) {
            if (copy.done()) return false;
            std::string_view t = copy.next();
            if (i == 0) first = t;
        }
        return true;
    }

private:
    std::string_view p_;
    std::size_t at_ = 0;
    bool done_ = false;
};

}  // namespace

void Attributes::Apply(std::string_view parameters) {
    auto other = [&](std::string_view token) {
        if (!other_.empty()) other_ += ';';
        other_ += token;
        if (other_.size() > kMaxOther) exact_ = false;
    };
    auto reset = [&] {
        const bool exact = exact_;
        *this = Attributes{};
        exact_ = exact;
    };
    Tokens tokens(parameters);
    while (!tokens.done()) {
        const std::string_view t = tokens.next();
        if (t.empty()) {
            reset();
            continue;
        }
        if (!isNumber(t)) {  // "4:3" and the like
            other(t);
            continue;
        }
        const int n = numberOf(t);
        if (n == 0) {
            reset();
        } else if ((n >= 1 && n <= 9) || n == 21 || n == 53) {
            flags_ |= bit(n);
        } else if (n == 22) {
            flags_ &= ~(bit(1) | bit(2));
        } else if (n == 23) {
            flags_ &= ~bit(3);
        } else if (n == 24) {
            flags_ &= ~(bit(4) | bit(21));
        } else if (n == 25) {
            flags_ &= ~(bit(5) | bit(6));
        } else if (n >= 27 && n <= 29) {
            flags_ &= ~bit(n - 20);
        } else if (n == 55) {
            flags_ &= ~bit(53);
        } else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
            foreground_ = t;
        } else if (n == 39) {
            foreground_.clear();
        } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
            background_ = t;
        } else if (n == 49) {
            background_.clear();
        } else if (n == 59) {
            underline_.clear();
        } else if (n == 38 || n == 48 || n == 58) {
            // An indexed (5;n) or direct (2;r;g;b) colour.
            std::string& colour = n == 38 ? foreground_ : n == 48 ? background_ : underline_;
            std::string_view kind;
            const std::size_t take = !tokens.ahead(1, kind) ? 0 : kind == "5" ? 2 : kind == "2" ? 4 : 0;
            if (take == 0 || !tokens.ahead(take, kind)) {
                other(t);
                continue;
            }
            colour = t;
            for (std::size_t k = 0; k < take; ++k) (colour += ';') += tokens.next();
        } else {
            other(t);
        }
    }
}

void Attributes::Follow(std::string_view bytes) {
    for (std::size_t pos = bytes.find('\033'); pos != std::string_view::npos;
         pos = bytes.find('\033', pos + 1)) {
        if (pos + 1 >= bytes.size() || bytes[pos + 1] != '[') continue;
        std::size_t end = pos + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
        if (end >= bytes.size()) return;
        if (bytes[end] == 'm') Apply(bytes.substr(pos + 2, end - pos - 2));
        pos = end;
    }
}

std::string Attributes::Sequence() const {
    std::string out = "\033[0";
    for (int n = 1; n < 64; ++n)
        if (flags_ & bit(n)) (out += ';') += std::to_string(n);
    for (const std::string* s : {&foreground_, &background_, &underline_, &other_})
        if (!s->empty()) (out += ';') += *s;
    out += 'm';
    return out;
}

void PlaceRow(std::string& out, int number) {
    out += "\033[";
    out += std::to_string(number);
    out += ";1H\033[2K";
}

std::string Frame::Text() const {
    std::size_t size = head.size();
    for (const Row& r : rows) size += r.bytes.size() + 12;
    std::string out;
    out.reserve(size);
    out += head;
    for (const Row& r : rows) {
        PlaceRow(out, r.number);
        out += r.bytes;
    }
    return out;
}

void Drawn::ForgetRow(int number) {
    if (number >= 1 && number <= static_cast<int>(rows_.size())) rows_[number - 1].reset();
}

std::string Drawn::Update(Frame next, const Scroll& scroll) {
    // What each row begins with, as the whole frame would leave it.
    std::vector<Attributes> entries;
    entries.reserve(next.rows.size());
    Attributes state;
    state.Follow(next.head);
    bool exact = state.exact();
    for (const Frame::Row& r : next.rows) {
        entries.push_back(state);
        state.Follow(r.bytes);
        exact = exact && state.exact();
    }
    auto inFrame = [&](int number) { return number >= 1 && number <= next.height; };

    if (!known_ || !exact || next.height != height_ || next.width != width_) {
        std::string out = next.Text();
        known_ = exact;
        height_ = next.height;
        width_ = next.width;
        rows_.assign(static_cast<std::size_t>(std::max(next.height, 0)), std::nullopt);
        for (std::size_t i = 0; i < next.rows.size(); ++i) {
            Frame::Row& r = next.rows[i];
            if (inFrame(r.number))
                rows_[static_cast<std::size_t>(r.number - 1)] = Shown{entries[i], std::move(r.bytes)};
        }
        return out;
    }

    std::vector<const Shown*> wanted(static_cast<std::size_t>(height_), nullptr);
    std::vector<Shown> shown;
    shown.reserve(next.rows.size());
    for (std::size_t i = 0; i < next.rows.size(); ++i) {
        shown.push_back(Shown{entries[i], std::move(next.rows[i].bytes)});
    }
    for (std::size_t i = 0; i < next.rows.size(); ++i)
        if (inFrame(next.rows[i].number)) wanted[static_cast<std::size_t>(next.rows[i].number - 1)] = &shown[i];

    std::string out;
    // A scroll of the page's rows, when more of them would then be in place
    // than are now.
    const int top = std::max(scroll.top, 1);
    const int bottom = std::min(scroll.bottom, height_);
    const int shift = scroll.shift;
    if (shift != 0 && top < bottom && std::abs(shift) <= bottom - top) {
        auto same = [&](int row, int from) {
            const auto& old = rows_[static_cast<std::size_t>(from - 1)];
            const Shown* want = wanted[static_cast<std::size_t>(row - 1)];
            return old && want != nullptr && *old == *want;
        };
        int staying = 0;
        int moving = 0;
        for (int r = top; r <= bottom; ++r) {
            if (same(r, r)) ++staying;
            if (r + shift >= top && r + shift <= bottom && same(r, r + shift)) ++moving;
        }
        if (moving > staying) {
            // Lines deleted (or inserted) at the top of a scroll region of
            // the page's rows: what every terminal since the VT102 does.
            out += "\033[" + std::to_string(top) + ';' + std::to_string(bottom) + 'r';
            out += "\033[" + std::to_string(top) + ";1H";
            out += "\033[" + std::to_string(std::abs(shift)) + (shift > 0 ? 'M' : 'L');
            out += "\033[r";
            std::vector<std::optional<Shown>> moved(static_cast<std::size_t>(bottom - top + 1));
            for (int r = top; r <= bottom; ++r)
                if (r + shift >= top && r + shift <= bottom)
                    moved[static_cast<std::size_t>(r - top)] = std::move(rows_[static_cast<std::size_t>(r + shift - 1)]);
            for (int r = top; r <= bottom; ++r)
                rows_[static_cast<std::size_t>(r - 1)] = std::move(moved[static_cast<std::size_t>(r - top)]);
        }
    }

    // The rows that differ, each given its attributes unless the row written
    // before it left them.
    std::optional<Attributes> current;
    for (std::size_t i = 0; i < next.rows.size(); ++i) {
        const int number = next.rows[i].number;
        if (!inFrame(number)) continue;
        std::optional<Shown>& old = rows_[static_cast<std::size_t>(number - 1)];
        Shown& want = shown[i];
        if (old && *old == want) continue;
        if (!current || !(*current == want.entry)) out += want.entry.Sequence();
        PlaceRow(out, number);
        out += want.bytes;
        current = want.entry;
        current->Follow(want.bytes);
        old = std::move(want);
    }
    return out;
}

}  // namespace cui
