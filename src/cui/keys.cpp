#include "cui/keys.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "util/text.h"
#include "util/width.h"

namespace cui {

namespace {

constexpr char kEsc = '\033';

// The bytes of a control sequence: parameters and intermediates, then one
// final byte.
bool inSequence(unsigned char b) { return b >= 0x20 && b <= 0x3F; }
bool isFinal(unsigned char b) { return b >= 0x40 && b <= 0x7E; }

std::optional<Key> cursorKey(char final) {
    switch (final) {
        case 'A': return Key::Up;
        case 'B': return Key::Down;
        case 'C': return Key::Right;
        case 'D': return Key::Left;
        case 'H': return Key::Home;
        case 'F': return Key::End;
        default: return std::nullopt;
    }
}

// What the sequence "ESC [ params final" or "ESC O params final" stands
// for; nothing for the sequences that have no use here (modified keys,
// function keys, reports).
std::optional<Key> sequenceKey(char introducer, std::string_view params, char final) {
    if (params.empty()) return cursorKey(final);
    if (introducer != '[' || final != '~') return std::nullopt;
    if (params == "1") return Key::Home;
    if (params == "4") return Key::End;
    if (params == "5") return Key::PageUp;
    if (params == "6") return Key::PageDown;
    return std::nullopt;
}

bool startsWholeChar(std::string_view s, std::size_t pos) {
    return util::HasCompleteChar(s.substr(pos));
}

}  // namespace

// ---- KeyDecoder.

void KeyDecoder::Feed(std::string_view bytes, std::vector<KeyEvent>& out) {
    held_.append(bytes);
    const std::string_view s = held_;
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (s[pos] != kEsc) {
            if (!startsWholeChar(s, pos)) break;
            out.push_back(KeyEvent::Char(util::DecodeUtf8(s, pos)));
            continue;
        }
        if (pos + 1 == s.size()) break;
        const char introducer = s[pos + 1];
        if (introducer == '[' || introducer == 'O') {
            std::size_t end = pos + 2;
            while (end < s.size() && inSequence(static_cast<unsigned char>(s[end]))) ++end;
            if (end == s.size()) break;
            if (!isFinal(static_cast<unsigned char>(s[end]))) {
                // Broken off by a byte that cannot be in a sequence: what
                // came before it is dropped, the byte itself is a key.
                pos = end;
                continue;
            }
            if (auto key = sequenceKey(introducer, s.substr(pos + 2, end - pos - 2), s[end]))
                out.push_back(KeyEvent::Named(*key));
            pos = end + 1;
            continue;
        }
        if (introducer == kEsc) {
            ++pos;  // the Esc key, and a sequence after it
            continue;
        }
        // Meta and a character.
        if (!startsWholeChar(s, pos + 1)) break;
        ++pos;
        (void)util::DecodeUtf8(s, pos);
    }
    held_.erase(0, pos);
}

bool KeyDecoder::EscapePending() const { return !held_.empty() && held_[0] == kEsc; }

void KeyDecoder::Flush(std::vector<KeyEvent>& out) {
    if (!held_.empty() && !EscapePending()) out.push_back(KeyEvent::Char(util::kReplacement));
    held_.clear();
}

// ---- LineEditor.

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The byte where the last character (grapheme cluster) of `s` begins.
std::size_t lastCharStart(std::string_view s) {
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < s.size(); pos = util::NextCluster(s, pos).end) start = pos;
    return start;
}

std::string cursorBack(std::size_t cells) {
    if (cells == 0) return {};
    return "\033[" + std::to_string(cells) + "D";
}

}  // namespace

LineEditor::State LineEditor::Feed(const KeyEvent& key) {
    if (key.key != Key::Char) return State::Editing;
    switch (key.ch) {
        case U'\r':
        case U'\n':
            return State::Entered;
        case 0x7F:
        case 0x08:
            text_.erase(lastCharStart(text_));
            return State::Editing;
        case 0x15:
            text_.clear();
            return State::Editing;
        case 0x17: {
            std::size_t end = text_.size();
            while (end > 0 && isBlank(text_[end - 1])) --end;
            while (end > 0 && !isBlank(text_[end - 1])) --end;
            text_.erase(end);
            return State::Editing;
        }
        case 0x04:
            return text_.empty() ? State::Ended : State::Editing;
        case U'\t':
            text_ += '\t';
            return State::Editing;
        default:
            if (util::ControlPicture(key.ch) == 0) util::AppendUtf8(text_, key.ch);
            return State::Editing;
    }
}

std::string LineEditor::Show(std::size_t room) {
    const std::string all = util::Inert(text_);
    std::size_t cells = util::Width(all);
    std::size_t from = 0;
    while (cells > room && from < all.size()) {
        util::Cluster c = util::NextCluster(all, from);
        cells -= static_cast<std::size_t>(c.cells);
        from = c.end;
    }
    std::string visible = all.substr(from);
    if (visible == shown_) return {};

    std::string out;
    if (visible.starts_with(shown_)) {
        out = visible.substr(shown_.size());  // typed at the end
    } else if (shown_.starts_with(visible) && shownCells_ > cells) {
        const std::size_t gone = shownCells_ - cells;  // taken back at the end
        out = cursorBack(gone) + std::string(gone, ' ') + cursorBack(gone);
    } else {
        out = cursorBack(shownCells_) + visible;
        if (shownCells_ > cells) {
            const std::size_t gone = shownCells_ - cells;
            out += std::string(gone, ' ') + cursorBack(gone);
        }
    }
    shown_ = std::move(visible);
    shownCells_ = cells;
    return out;
}

// ---- CursorColumn.

namespace {

// Parameter `index` (from 0) of "n;m;...", 0 when it is missing.
int parameter(std::string_view params, int index) {
    for (int i = 0; i < index; ++i) {
        std::size_t semi = params.find(';');
        if (semi == std::string_view::npos) return 0;
        params.remove_prefix(semi + 1);
    }
    int n = 0;
    for (char c : params) {
        if (c < '0' || c > '9') break;
        n = std::min(n * 10 + (c - '0'), 100000);
    }
    return n;
}

bool isControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

}  // namespace

void CursorColumn::Written(std::string_view s) {
    // Text is measured only when the column after it is needed: most of a
    // screen is followed by the placement of the next row.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    auto settle = [&] {
        for (auto [from, to] : runs) column_ += static_cast<int>(util::Width(s.substr(from, to - from)));
        runs.clear();
    };
    auto place = [&](int column) {
        runs.clear();
        column_ = std::max(column, 0);
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == kEsc && i + 1 < s.size()) {
            const char next = s[i + 1];
            if (next == '[') {
                std::size_t end = i + 2;
                while (end < s.size() && !isFinal(static_cast<unsigned char>(s[end]))) ++end;
                if (end == s.size()) break;
                const std::string_view params = s.substr(i + 2, end - i - 2);
                switch (s[end]) {
                    case 'H':
                    case 'f': place(std::max(parameter(params, 1), 1) - 1); break;
                    case 'G': place(std::max(parameter(params, 0), 1) - 1); break;
                    case 'C':
                        settle();
                        column_ += std::max(parameter(params, 0), 1);
                        break;
                    case 'D':
                        settle();
                        column_ = std::max(column_ - std::max(parameter(params, 0), 1), 0);
                        break;
                    default: break;
                }
                i = end + 1;
                continue;
            }
            if (next == ']') {  // a title: up to BEL or ESC backslash
                std::size_t end = i + 2;
                while (end < s.size() && s[end] != '\a' && s[end] != kEsc) ++end;
                i = std::min(end + (end < s.size() && s[end] == kEsc ? 2 : 1), s.size());
                continue;
            }
            if (next == '7') {
                settle();
                saved_ = column_;
            } else if (next == '8') {
                place(saved_);
            } else if (next == 'c') {
                place(0);
            }
            i += 2;
            continue;
        }
        if (b == '\r' || b == '\n') {
            place(0);
        } else if (b == '\b') {
            settle();
            column_ = std::max(column_ - 1, 0);
        }
        if (isControl(b)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < s.size() && !isControl(static_cast<unsigned char>(s[end]))) ++end;
        runs.emplace_back(i, end);
        i = end;
    }
    settle();
}

}  // namespace cui
