#include "util/sequence.h"

#include <bit>
#include <cstring>

namespace util {

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kC1Lead = 0xC2;  // the first byte of U+0080-U+00BF

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The second byte of a C1 control that begins a sequence: CSI, or a string.
bool beginsSequence(unsigned char c1) {
    return c1 == 0x9B || c1 == 0x9D || c1 == 0x90 || c1 == 0x98 || c1 == 0x9E || c1 == 0x9F;
}

bool sgrParameter(unsigned char b) { return (b >= '0' && b <= '9') || b == ';' || b == ':'; }

// Bit 7 of each byte of the result is set where that byte of `x` is zero.
constexpr std::uint64_t zeroBytes(std::uint64_t x) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The first ESC or C1 lead byte at or after `pos`, or the end. Most text
// has neither, so it is looked for eight bytes at a time.
std::size_t nextCandidate(std::string_view s, std::size_t pos) {
    const std::size_t n = s.size();
    const char* p = s.data();
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        while (pos + 8 <= n) {
            std::uint64_t v;
            std::memcpy(&v, p + pos, 8);
            const std::uint64_t hit = zeroBytes(v ^ (kOnes * kEsc)) | zeroBytes(v ^ (kOnes * kC1Lead));
            if (hit != 0) return pos + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
            pos += 8;
        }
    }
    while (pos < n && byteAt(s, pos) != kEsc && byteAt(s, pos) != kC1Lead) ++pos;
    return pos;
}

}  // namespace

void SequenceParser::Feed(std::string_view piece, SequenceSink& sink) {
    const std::size_t n = piece.size();
    std::size_t pos = Pending() ? Skip(piece, 0, sink) : 0;
    // Text goes to the sink in runs as long as the piece allows: a
    // character of U+0080-U+00BF that is text does not cut one.
    std::size_t run = pos;
    while (pos < n) {
        pos = nextCandidate(piece, pos);
        if (pos == n) break;
        if (byteAt(piece, pos) == kC1Lead && pos + 1 < n && !beginsSequence(byteAt(piece, pos + 1))) {
            ++pos;  // a character of U+0080-U+00BF that is text
            continue;
        }
        if (pos > run) sink.Text(piece.substr(run, pos - run));
        pos = Skip(piece, pos, sink);
        run = pos;
    }
    if (n > run) sink.Text(piece.substr(run));
}

void SequenceParser::End(SequenceSink& sink) {
    if (heldLead_ && state_ == State::Ground) sink.Text(std::string_view("\xC2", 1));
    heldLead_ = false;
    switch (state_) {
        case State::Ground: break;
        case State::Escape: finish(sink, SequenceKind::Broken, 0); break;
        case State::Csi: finish(sink, SequenceKind::Csi, 0); break;
        case State::String:
        case State::StringEscape: finish(sink, SequenceKind::String, 0); break;
    }
    held_.clear();
}

std::size_t SequenceParser::Skip(std::string_view piece, std::size_t pos, SequenceSink& sink) {
    const std::size_t n = piece.size();
    if (pos >= n) return pos;
    const unsigned char b = byteAt(piece, pos);
    if (heldLead_) {
        heldLead_ = false;
        if (state_ == State::Ground) {
            if (beginsSequence(b)) {
                beginC1(b);
                ++pos;
            } else if (b >= 0x80 && b <= 0xBF) {
                // The character is whole again: one run, as if never cut.
                pair_[0] = static_cast<char>(kC1Lead);
                pair_[1] = static_cast<char>(b);
                sink.Text(std::string_view(pair_, 2));
                return pos + 1;
            } else {
                sink.Text(std::string_view("\xC2", 1));  // an invalid byte; b is read afresh
                return pos;
            }
        } else if (b == 0x9C) {  // ST ends the string the lead byte was in
            finish(sink, SequenceKind::String, 0);
            return pos + 1;
        }
    } else if (state_ == State::Ground) {
        if (b == kEsc) {
            state_ = State::Escape;
            intermediates_ = false;
            ++pos;
        } else if (b == kC1Lead) {
            if (pos + 1 == n) {  // the rest of the character comes with the next piece
                heldLead_ = true;
                return n;
            }
            if (!beginsSequence(byteAt(piece, pos + 1))) return pos;
            beginC1(byteAt(piece, pos + 1));
            pos += 2;
        } else {
            return pos;
        }
    }
    csiStart_ = pos;
    while (pos < n && state_ != State::Ground) {
        switch (state_) {
            case State::Ground: break;
            case State::Escape: pos = escape(piece, pos, sink); break;
            case State::Csi: pos = csi(piece, pos, sink); break;
            case State::String:
            case State::StringEscape: pos = string(piece, pos, sink); break;
        }
    }
    // What an unfinished colour sequence has so far is kept, so that it can
    // be passed on whole.
    if (state_ == State::Csi && sgrShape_) held_.append(piece.substr(csiStart_));
    return pos;
}

void SequenceParser::beginC1(unsigned char c1) {
    if (c1 == 0x9B) {
        state_ = State::Csi;
        sgrShape_ = true;
        held_.clear();
    } else {
        state_ = State::String;
    }
}

std::size_t SequenceParser::escape(std::string_view piece, std::size_t pos, SequenceSink& sink) {
    for (; pos < piece.size(); ++pos) {
        const unsigned char b = byteAt(piece, pos);
        if (b >= 0x20 && b <= 0x2F) {
            intermediates_ = true;
            continue;
        }
        if (!intermediates_ && b == '[') {
            state_ = State::Csi;
            sgrShape_ = true;
            held_.clear();
            csiStart_ = pos + 1;
            return pos + 1;
        }
        if (!intermediates_ && (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_')) {
            state_ = State::String;
            return pos + 1;
        }
        if (b >= 0x30 && b <= 0x7E) {
            finish(sink, SequenceKind::Escape, static_cast<char>(b));
            return pos + 1;
        }
        // A control, another ESC, DEL or a character beyond ASCII: no
        // sequence, and the byte is read again as text.
        finish(sink, SequenceKind::Broken, 0);
        return pos;
    }
    return pos;
}

std::size_t SequenceParser::csi(std::string_view piece, std::size_t pos, SequenceSink& sink) {
    for (; pos < piece.size(); ++pos) {
        const unsigned char b = byteAt(piece, pos);
        if (b >= 0x20 && b <= 0x3F) {
            if (sgrShape_ && !sgrParameter(b)) {
                sgrShape_ = false;
                held_.clear();
            }
            continue;
        }
        if (b >= 0x40 && b <= 0x7E) {
            Sequence s;
            s.kind = SequenceKind::Csi;
            s.final = static_cast<char>(b);
            if (sgrShape_ && b == 'm') {
                s.sgr = true;
                const std::string_view here = piece.substr(csiStart_, pos - csiStart_);
                if (held_.empty()) {
                    s.parameters = here;
                } else {
                    held_.append(here);
                    s.parameters = held_;
                }
            }
            state_ = State::Ground;
            sink.Control(s);
            held_.clear();
            return pos + 1;
        }
        // Any other byte ends the sequence without belonging to it.
        finish(sink, SequenceKind::Csi, 0);
        return pos;
    }
    return pos;
}

std::size_t SequenceParser::string(std::string_view piece, std::size_t pos, SequenceSink& sink) {
    const std::size_t n = piece.size();
    while (pos < n) {
        if (state_ == State::StringEscape) {
            const unsigned char b = byteAt(piece, pos);
            if (b == '\\') {
                finish(sink, SequenceKind::String, 0);
                return pos + 1;
            }
            if (b == kEsc) {
                ++pos;
                continue;
            }
            state_ = State::String;  // the byte is the string's, or ends it
        }
        std::size_t i = pos;
        while (i < n) {
            const unsigned char b = byteAt(piece, i);
            if (b == 0x07 || b == '\n' || b == kEsc || b == kC1Lead) break;
            ++i;
        }
        if (i == n) return n;
        const unsigned char b = byteAt(piece, i);
        if (b == 0x07) {
            finish(sink, SequenceKind::String, 0);
            return i + 1;
        }
        if (b == '\n') {  // the end of the line ends it; the line feed is text
            finish(sink, SequenceKind::String, 0);
            return i;
        }
        if (b == kEsc) {
            state_ = State::StringEscape;
            pos = i + 1;
            continue;
        }
        if (i + 1 == n) {
            heldLead_ = true;
            return n;
        }
        if (byteAt(piece, i + 1) == 0x9C) {
            finish(sink, SequenceKind::String, 0);
            return i + 2;
        }
        pos = i + 1;
    }
    return n;
}

void SequenceParser::finish(SequenceSink& sink, SequenceKind kind, char final) {
    state_ = State::Ground;
    held_.clear();
    Sequence s;
    s.kind = kind;
    s.final = final;
    sink.Control(s);
}

}  // namespace util
