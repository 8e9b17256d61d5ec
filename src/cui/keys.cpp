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

// The function keys as "ESC [ n ~" numbers them (F1 to F4 also as SS3
// P to S), and 0 for any other number.
int functionKey(std::string_view params) {
    static constexpr std::string_view kNumbers[] = {"11", "12", "13", "14", "15", "17",
                                                    "18", "19", "20", "21", "23", "24"};
    for (int i = 0; i < 12; ++i)
        if (params == kNumbers[i]) return i + 1;
    return 0;
}

// What the sequence "ESC [ params final" or "ESC O params final" stands
// for; nothing for the sequences that have no use here (modified keys,
// reports).
std::optional<KeyEvent> sequenceKey(char introducer, std::string_view params, char final) {
    if (params.empty()) {
        if (introducer == 'O' && final >= 'P' && final <= 'S') return KeyEvent::Function(final - 'P' + 1);
        if (introducer == '[' && final == 'Z') return KeyEvent::Named(Key::BackTab);
        if (auto k = cursorKey(final)) return KeyEvent::Named(*k);
        return std::nullopt;
    }
    if (introducer != '[' || final != '~') return std::nullopt;
    if (params == "1" || params == "7") return KeyEvent::Named(Key::Home);
    if (params == "4" || params == "8") return KeyEvent::Named(Key::End);
    if (params == "3") return KeyEvent::Named(Key::Delete);
    if (params == "5") return KeyEvent::Named(Key::PageUp);
    if (params == "6") return KeyEvent::Named(Key::PageDown);
    if (int f = functionKey(params)) return KeyEvent::Function(f);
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
                out.push_back(*key);
            pos = end + 1;
            continue;
        }
        if (introducer == kEsc) {
            out.push_back(KeyEvent::Named(Key::Esc));  // and a sequence after it
            ++pos;
            continue;
        }
        // Alt (or Meta) and a character.
        if (!startsWholeChar(s, pos + 1)) break;
        ++pos;
        out.push_back(KeyEvent::Alt(util::DecodeUtf8(s, pos)));
    }
    held_.erase(0, pos);
}

bool KeyDecoder::EscapePending() const { return !held_.empty() && held_[0] == kEsc; }

void KeyDecoder::Flush(std::vector<KeyEvent>& out) {
    if (held_ == "\033")
        out.push_back(KeyEvent::Named(Key::Esc));
    else if (held_ == "\033[" || held_ == "\033O")
        out.push_back(KeyEvent::Alt(static_cast<unsigned char>(held_[1])));
    else if (!held_.empty() && !EscapePending())
        out.push_back(KeyEvent::Char(util::kReplacement));
    held_.clear();
}

// ---- LineEditor.

namespace {

// A grapheme cluster longer than this many code points (a letter buried
// under marks) is taken in pieces of this length, each a character of its
// own, so that no edit or redraw has to walk an unbounded cluster. Every
// real character is far shorter: the longest emoji sequences have ten.
constexpr std::size_t kMaxPieceChars = 32;

std::size_t charLength(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// The end of the character of `s` that starts at `pos`, as the editor
// takes it; `cut` when a longer cluster goes on after it. Only the bytes of
// one more code point than a piece may hold are looked at.
std::size_t pieceEnd(std::string_view s, std::size_t pos, bool& cut) {
    const std::size_t end = util::NextCluster(s.substr(0, pos + (kMaxPieceChars + 1) * 4), pos).end;
    std::size_t p = pos;
    for (std::size_t n = 0; p < end && n < kMaxPieceChars; ++n) p += charLength(static_cast<unsigned char>(s[p]));
    p = std::min(p, end);
    cut = p < end;
    return p;
}

// Whether a character has to be shown as pictures: it holds a C0 or C1
// control character or DEL (only a tab can be typed).
bool needsPictures(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
    }
    return false;
}

// Control characters are shown as pictures, which join the characters
// around them as any symbol does (a mark after a tab's picture sits on it,
// an emoji selector makes it two cells wide). So the line's characters are
// found, and measured, in a copy where each control character is a symbol
// of the same length with the same cells and the same way of joining as
// its picture: "x" for C0 and DEL, "é" for C1 (whose picture is U+FFFD).
void standIn(char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) {
            s[i] = 'x';
        } else if (b == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            s[i] = '\xC3';
            s[++i] = '\xA9';
        }
    }
}

std::uint8_t cellsOf(std::string_view shown) {
    if (shown.size() == 1) return 1;  // printable ASCII, or a control character's picture
    return static_cast<std::uint8_t>(std::min<std::size_t>(util::Width(shown), 0xFF));
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view kJoiner = "\u200D";

// To `column` of the row, wherever the cursor is in it.
void moveTo(std::string& out, std::size_t column) {
    out += '\r';
    if (column > 0) out += "\033[" + std::to_string(column) + "C";
}

}  // namespace

LineEditor::State LineEditor::Feed(const KeyEvent& key) {
    const std::size_t n = clusters_.size();
    const std::size_t at = cursor_.cluster;
    switch (key.key) {
        case Key::Char: break;
        case Key::Esc: return State::Closed;
        case Key::Left:
            if (at > 0) MoveTo(at - 1);
            return State::Editing;
        case Key::Right:
            if (at < n) MoveTo(at + 1);
            return State::Editing;
        case Key::Home: MoveTo(0); return State::Editing;
        case Key::End: MoveTo(n); return State::Editing;
        case Key::Delete: EraseForward(); return State::Editing;
        case Key::Up:
            if (recall_ != nullptr && recallAt_ > 0) {
                if (recallAt_ == recall_->size()) draft_ = Text();
                --recallAt_;
                Replace((*recall_)[recallAt_]);
            }
            return State::Editing;
        case Key::Down:
            if (recall_ != nullptr && recallAt_ < recall_->size()) {
                ++recallAt_;
                Replace(recallAt_ == recall_->size() ? draft_ : (*recall_)[recallAt_]);
            }
            return State::Editing;
        default: return State::Editing;
    }
    switch (key.ch) {
        case U'\r':
        case U'\n':
            return State::Entered;
        case 0x7F:
        case 0x08:
            EraseBack();
            return State::Editing;
        case 0x15:
            EraseToStart();
            return State::Editing;
        case 0x17:
            EraseWordBack();
            return State::Editing;
        case 0x07:  // Ctrl-G
            return State::Closed;
        case 0x04:
            if (Empty()) return State::Closed;
            EraseForward();
            return State::Editing;
        case 0x01: MoveTo(0); return State::Editing;
        case 0x05: MoveTo(n); return State::Editing;
        case 0x02:
            if (at > 0) MoveTo(at - 1);
            return State::Editing;
        case 0x06:
            if (at < n) MoveTo(at + 1);
            return State::Editing;
        case U'\t':
            Insert("\t");
            return State::Editing;
        default:
            if (util::ControlPicture(key.ch) == 0) Insert(util::EncodeUtf8(key.ch));
            return State::Editing;
    }
}

void LineEditor::Recall(const std::vector<std::string>* lines) {
    recall_ = lines;
    recallAt_ = lines == nullptr ? 0 : lines->size();
    draft_.clear();
}

std::string LineEditor::Text() const {
    std::string out;
    out.reserve(bytes_.size());
    bytes_.copy(0, bytes_.size(), out);
    return out;
}

void LineEditor::Insert(std::string_view text) {
    if (!text.empty()) splice(cursor_, cursor_, text, true);
}

void LineEditor::EraseBack() {
    if (cursor_.cluster > 0) splice(before(cursor_), cursor_, {}, false);
}

void LineEditor::EraseWordBack() {
    Mark m = cursor_;
    while (m.cluster > 0 && blankAt(before(m))) m = before(m);
    while (m.cluster > 0 && !blankAt(before(m))) m = before(m);
    if (m.cluster < cursor_.cluster) splice(m, cursor_, {}, false);
}

void LineEditor::EraseToStart() {
    if (cursor_.cluster > 0) splice(Mark{}, cursor_, {}, false);
}

void LineEditor::EraseForward() {
    if (cursor_.cluster < clusters_.size()) splice(cursor_, next(cursor_), {}, false);
}

void LineEditor::Replace(std::string_view text) {
    splice(Mark{}, Mark{clusters_.size(), bytes_.size()}, text, true);
}

void LineEditor::MoveTo(std::size_t cluster) {
    const std::size_t n = clusters_.size();
    cluster = std::min(cluster, n);
    // Walked from the nearest of the start, the cursor and the end.
    auto distance = [cluster](const Mark& m) {
        return m.cluster > cluster ? m.cluster - cluster : cluster - m.cluster;
    };
    Mark m = cursor_;
    if (cluster < distance(m)) m = Mark{};
    if (n - cluster < distance(m)) m = Mark{n, bytes_.size()};
    while (m.cluster < cluster) m = next(m);
    while (m.cluster > cluster) m = before(m);
    cursor_ = m;
}

LineEditor::Mark LineEditor::before(Mark m) const {
    return Mark{m.cluster - 1, m.byte - clusters_[m.cluster - 1].bytes};
}

LineEditor::Mark LineEditor::next(Mark m) const {
    return Mark{m.cluster + 1, m.byte + clusters_[m.cluster].bytes};
}

bool LineEditor::blankAt(Mark m) const {
    return clusters_[m.cluster].bytes == 1 && isBlank(bytes_[m.byte]);
}

void LineEditor::focus(Mark m) {
    bytes_.moveGap(m.byte);
    clusters_.moveGap(m.cluster);
}

void LineEditor::splice(Mark from, Mark to, std::string_view text, bool after) {
    focus(to);
    clusters_.eraseBefore(to.cluster - from.cluster);
    bytes_.eraseBefore(to.byte - from.byte);
    bytes_.insertBefore(std::span<const char>(text.data(), text.size()));

    // The character before the change is segmented again with the new
    // text (a mark typed after a letter joins it), and so are the ones
    // after it until the boundaries are those of before the change again.
    // Every boundary is found from the one before it alone, so once a new
    // boundary falls on an old one, the rest of the line is as it was.
    Mark start = from;
    if (from.cluster > 0) {
        start = before(from);
        clusters_.eraseBefore(1);
    }
    const std::span<const char> head = bytes_.before().subspan(start.byte);
    scratch_.assign(head.begin(), head.end());
    standIn(scratch_.data(), scratch_.size());
    const std::size_t changed = scratch_.size();  // where the old characters after it begin
    oldEnds_.assign(1, changed);
    const std::span<const Piece> rest = clusters_.after();
    const std::span<const char> restBytes = bytes_.after();
    std::size_t taken = 0;
    std::size_t takenBytes = 0;
    auto pull = [&] {
        if (taken == rest.size()) return false;
        const std::size_t n = rest[taken++].bytes;
        scratch_.append(restBytes.data() + takenBytes, n);
        standIn(scratch_.data() + scratch_.size() - n, n);
        takenBytes += n;
        oldEnds_.push_back(scratch_.size());
        return true;
    };
    made_.clear();
    std::size_t pos = 0;
    std::size_t old = 0;
    while (true) {
        while (old < oldEnds_.size() && oldEnds_[old] < pos) ++old;
        if (old < oldEnds_.size() && oldEnds_[old] == pos) break;
        bool cut = false;
        std::size_t end = pieceEnd(scratch_, pos, cut);
        // A character that reaches the end of what is taken may go on in
        // the next old one.
        while (end == scratch_.size() && !cut && pull()) end = pieceEnd(scratch_, pos, cut);
        const std::string_view piece = std::string_view(scratch_).substr(pos, end - pos);
        made_.push_back(Piece{static_cast<std::uint8_t>(piece.size()), cellsOf(piece)});
        pos = end;
    }

    // The cursor: at the end of the new text, or at the nearest boundary
    // after (or before) it where the text joined a neighbour.
    std::size_t q = 0;
    std::size_t k = 0;
    while (k < made_.size() && (after ? q < changed : q + made_[k].bytes <= changed)) q += made_[k++].bytes;

    // The old characters after the change that were segmented again; one
    // taken only to look at its start is left as it was.
    const std::size_t replaced = old;
    const std::size_t oldEnd = to.cluster + replaced;
    clusters_.eraseAfter(replaced);
    clusters_.insertBefore(std::span<const Piece>(made_.data(), k));
    clusters_.insertAfter(std::span<const Piece>(made_.data() + k, made_.size() - k));
    bytes_.moveGap(start.byte + q);
    cursor_ = Mark{start.cluster + k, start.byte + q};

    // The window keeps its first character where the change left it alone.
    if (view_.cluster <= start.cluster) return;
    if (view_.cluster >= oldEnd) {
        view_.cluster = view_.cluster - oldEnd + start.cluster + made_.size();
        view_.byte = view_.byte - to.byte + from.byte + text.size();
    } else {
        view_ = start;
    }
}

void LineEditor::drawnForm() {
    std::string shown;
    std::size_t from = 0;
    for (auto& [end, cells] : nowPieces_) {
        std::string_view piece = std::string_view(now_).substr(from, end - from);
        from = end;
        // A joiner that ends a character (an emoji sequence not finished
        // yet) shows nothing, and tmux takes the next emoji written
        // anywhere for its continuation and misplaces it: it is not drawn.
        while (piece.ends_with(kJoiner) && piece.size() > kJoiner.size()) piece.remove_suffix(kJoiner.size());
        if (piece == kJoiner) piece = {};
        if (needsPictures(piece))
            shown += util::Inert(piece);
        else
            shown += piece;
        end = shown.size();
    }
    now_.swap(shown);
}

void LineEditor::scroll(std::size_t room) {
    const std::size_t n = clusters_.size();
    const std::size_t c = cursor_.cluster;
    if (view_.cluster > c) view_ = cursor_;

    // The cursor is in view when the characters from the window's start up
    // to it, and the one under it, fit the room. The characters in view are
    // counted too, since some take no cells at all.
    const std::size_t upto = c < n ? c + 1 : c;
    bool fits = upto - view_.cluster <= room;
    std::size_t cells = 0;
    for (std::size_t i = view_.cluster; fits && i < upto; ++i) {
        cells += clusters_[i].cells;
        fits = cells <= room;
    }
    if (!fits) {
        // As little as it takes: the cursor's character at the right edge.
        Mark m = cursor_;
        cells = c < n ? clusters_[c].cells : 0;
        std::size_t count = upto - c;
        while (m.cluster > 0) {
            const std::size_t w = clusters_[m.cluster - 1].cells;
            if (count + 1 > room || cells + w > room) break;
            ++count;
            cells += w;
            m = before(m);
        }
        view_ = m;
    }

    // No room is left free at the right while part of the line is hidden
    // at the left.
    if (view_.cluster == 0) return;
    cells = 0;
    std::size_t count = 0;
    for (std::size_t i = view_.cluster; i < n; ++i) {
        cells += clusters_[i].cells;
        if (++count > room || cells > room) return;
    }
    while (view_.cluster > 0) {
        const std::size_t w = clusters_[view_.cluster - 1].cells;
        if (count + 1 > room || cells + w > room) break;
        ++count;
        cells += w;
        view_ = before(view_);
    }
}

std::string LineEditor::Show(std::size_t column, std::size_t room) {
    scroll(room);

    // The window: from its first character, as many as fit. Characters
    // without cells at its start are not drawn: on the screen they would
    // join the cell before the window, which is not the line's.
    nowPieces_.clear();
    std::size_t cells = 0;
    std::size_t cursorCells = 0;
    bool cursorSeen = false;
    Mark m = view_;
    Mark drawn = view_;  // the first character drawn
    std::size_t count = 0;
    bool joinerAtEnd = false;
    while (m.cluster < clusters_.size() && count < room) {
        const Piece p = clusters_[m.cluster];
        if (cells + p.cells > room) break;
        if (m.cluster == cursor_.cluster) {
            cursorCells = cells;
            cursorSeen = true;
        }
        ++count;
        if (nowPieces_.empty() && p.cells == 0) {
            drawn = next(m);
        } else {
            cells += p.cells;
            nowPieces_.emplace_back(m.byte + p.bytes - drawn.byte, p.cells);
            const std::size_t last = m.byte + p.bytes;
            joinerAtEnd = joinerAtEnd || (p.bytes >= kJoiner.size() && bytes_[last - 1] == kJoiner[2] &&
                                          bytes_[last - 2] == kJoiner[1] && bytes_[last - 3] == kJoiner[0]);
        }
        m = next(m);
    }
    if (!cursorSeen) cursorCells = cells;
    now_.clear();
    bytes_.copy(drawn.byte, m.byte, now_);
    if (joinerAtEnd || needsPictures(now_)) drawnForm();

    // A new room means the terminal was resized: where it left the cursor,
    // and what is left of the row, are not known.
    const bool whole = shownOnce_ && room != shownRoom_;
    std::size_t same = 0;  // characters as they were
    std::size_t sameCells = 0;
    std::size_t sameBytes = 0;
    std::size_t oldCells = 0;
    for (const auto& [end, w] : shownPieces_) oldCells += w;
    if (!whole) {
        while (same < nowPieces_.size() && same < shownPieces_.size()) {
            const auto [nowEnd, nowCells] = nowPieces_[same];
            const auto [oldEnd, oldW] = shownPieces_[same];
            if (nowEnd != oldEnd || nowCells != oldW ||
                std::string_view(now_).substr(sameBytes, nowEnd - sameBytes) !=
                    std::string_view(shown_).substr(sameBytes, oldEnd - sameBytes))
                break;
            sameBytes = nowEnd;
            sameCells += nowCells;
            ++same;
        }
        // A character without cells that goes (a mark, a joiner) is part of
        // the cell before it on the screen: that cell is written again.
        while (same > 0 && same < shownPieces_.size() && shownPieces_[same].second == 0) {
            --same;
            sameCells -= shownPieces_[same].second;
            sameBytes = same > 0 ? shownPieces_[same - 1].first : 0;
        }
    }

    // Every update begins at an absolute column: where a terminal draws a
    // character wider or narrower than counted, the row is wrong only while
    // that character is in view, and the cursor never drifts.
    std::string out;
    const bool changed = whole || same < nowPieces_.size() || same < shownPieces_.size();
    if (changed) {
        moveTo(out, column + sameCells);
        out.append(now_, sameBytes);
        std::size_t end = cells;  // where the cursor is left
        if (whole) {
            // To the end of the row, which may have grown; the cursor stays
            // in its last column, wherever that is now.
            out.append(room + 1 - std::min(cells, room + 1), ' ');
        } else if (oldCells > cells) {
            out.append(oldCells - cells, ' ');
            end = oldCells;
        }
        if (whole || end != cursorCells) moveTo(out, column + cursorCells);
    } else if (cursorCells != shownCursor_) {
        moveTo(out, column + cursorCells);
    }
    shown_.swap(now_);
    shownPieces_.swap(nowPieces_);
    shownCursor_ = cursorCells;
    shownRoom_ = room;
    shownOnce_ = true;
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
