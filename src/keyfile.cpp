/*
 * Turns the text of the keys file into changes to a KeyMap. LoadKeyFile reads the file and passes
 * its text to ApplyKeyLines, which cuts each line into words, has KeysNamed turn the key word into
 * key events, and sets or erases one map entry per event. Lines act in order on the caller's map,
 * so a later line overrides an earlier one for the same key. Problems come back as a single
 * message for the caller to show.
 */
#include "keyfile.h"

#include <algorithm>

#include "defaults.h"
#include "local/local.h"
#include "util/text.h"

namespace {

using cui::Key;
using cui::KeyEvent;

// The terminal's own keys: Ctrl-C, Ctrl-Z and Ctrl-\ stop or end the
// program through the terminal, whatever is bound.
bool unbindable(const KeyEvent& k) {
    return k.key == Key::Char && (k.ch == 0x03 || k.ch == 0x1A || k.ch == 0x1C);
}

// The control character of Ctrl and `c`, or nothing.
std::optional<char32_t> control(char32_t c) {
    // The letter's place in the alphabet: C-i gives 9, which is Tab.
    if (c >= U'a' && c <= U'z') return c - U'a' + 1;
    if (c >= U'@' && c <= U'_') return c - U'@';  // C-@ to C-_, capitals among them
    if (c == U'?') return 0x7F;
    return std::nullopt;
}

// The one character `s` holds, or nothing.
std::optional<char32_t> single(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t pos = 0;
    const char32_t c = util::DecodeUtf8(s, pos);
    // Bytes left after one decoded character mean `s` holds more than one.
    if (pos != s.size()) return std::nullopt;
    return c;
}

// Enter and Backspace each yield two events, so one line binds or unbinds both forms. Escape
// becomes the named key, which makes C-[ the same as Esc: '[' less '@' is 0x1B.
std::vector<KeyEvent> ofChar(char32_t c) {
    if (c == U'\r' || c == U'\n') return {KeyEvent::Char(U'\r'), KeyEvent::Char(U'\n')};
    if (c == 0x7F || c == 0x08) return {KeyEvent::Char(0x7F), KeyEvent::Char(0x08)};
    if (c == 0x1B) return {KeyEvent::Named(Key::Esc)};
    return {KeyEvent::Char(c)};
}

}  // namespace

std::string KeysPath() { return xdgConfigPath() + "/quillmarsh/keys"; }

std::vector<KeyEvent> KeysNamed(std::string_view name) {
    // Tested before lowercasing, so "A" and "a" stay different keys.
    if (std::optional<char32_t> c = single(name)) return {KeyEvent::Char(*c)};
    const std::string lower = util::ToLower(name);
    static const std::pair<std::string_view, Key> kNamed[] = {
        {"up", Key::Up},         {"down", Key::Down},         {"left", Key::Left},
        {"right", Key::Right},   {"pgup", Key::PageUp},       {"pgdn", Key::PageDown},
        {"home", Key::Home},     {"end", Key::End},           {"s-tab", Key::BackTab},
        {"esc", Key::Esc},       {"delete", Key::Delete},
    };
    for (const auto& [n, k] : kNamed)
        if (lower == n) return {KeyEvent::Named(k)};
    if (lower == "tab") return {KeyEvent::Char(U'\t')};
    if (lower == "enter") return ofChar(U'\r');
    if (lower == "space") return {KeyEvent::Char(U' ')};
    if (lower == "backspace") return ofChar(0x7F);
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < lower.size(); ++i) {
            if (lower[i] < '0' || lower[i] > '9') return {};
            n = n * 10 + (lower[i] - '0');
        }
        // Refuses a leading zero, so "f05" names no key although its number is in range.
        if (n >= 1 && n <= 12 && lower[1] != '0') return {KeyEvent::Function(n)};
        return {};
    }
    // Uses `name` rather than `lower`: M-X and M-x are different keys. What follows the hyphen
    // must be one character, so "C-Up" names nothing.
    if (name.size() > 2 && name[1] == '-') {
        const std::optional<char32_t> c = single(name.substr(2));
        if (!c) return {};
        if (name[0] == 'C' || name[0] == 'c') {
            std::optional<char32_t> ctl = control(*c);
            if (!ctl) return {};
            return ofChar(*ctl);
        }
        if (name[0] == 'M' || name[0] == 'm') return {KeyEvent::Alt(*c)};
    }
    return {};
}

std::optional<std::string> ApplyKeyLines(std::string_view text, KeyMap& keys) {
    std::optional<std::string> first;
    int more = 0;
    int number = 0;
    for (std::string_view line : util::Split(text, "\n")) {
        // Blank and comment lines count too, so the number in a message is the line's place in the
        // file.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = util::TrimSpace(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        std::vector<std::string_view> words;
        for (std::string_view w : util::Split(trimmed, " "))
            for (std::string_view piece : util::Split(w, "\t"))
                if (!piece.empty()) words.push_back(piece);
        std::optional<std::string> reason;
        const bool bind = words[0] == "bind" && words.size() == 3;
        const bool unbind = words[0] == "unbind" && words.size() == 2;
        std::vector<KeyEvent> events;
        const Action* action = nullptr;
        // The first test that fails gives the reason. The conditions also fill `events` and
        // `action`, so past this chain `events` is not empty and, for a bind, `action` is not
        // null.
        if (!bind && !unbind) {
            reason = "expected bind KEY ACTION or unbind KEY";
        } else if (events = KeysNamed(words[1]); events.empty()) {
            reason = "unknown key " + util::Quote(words[1]);
        } else if (std::any_of(events.begin(), events.end(), unbindable)) {
            reason = std::string(words[1]) + " cannot be bound";
        } else if (bind && (action = FindAction(words[2])) == nullptr) {
            reason = "unknown action " + util::Quote(words[2]);
        }
        if (reason) {
            if (first)
                ++more;
            else
                first = "keys line " + std::to_string(number) + ": " + *reason;
            continue;
        }
        for (const KeyEvent& k : events) {
            if (bind)
                keys[k] = std::string(action->name);
            else
                keys.erase(k);
        }
    }
    // With three bad lines, the first is described and " (and 2 more)" follows.
    if (first && more > 0) *first += " (and " + std::to_string(more) + " more)";
    return first;
}

// A file that does not exist gives no message, and any other read failure gives its error text;
// `keys` stays as it was in both cases. A message from ApplyKeyLines does not undo the lines that
// were applied.
std::optional<std::string> LoadKeyFile(KeyMap& keys) {
    const std::string path = KeysPath();
    bool missing = false;
    util::Result<std::string> text = local::ReadRegularFile(path, &missing);
    if (!text) {
        if (missing) return std::nullopt;
        return text.errorText();
    }
    return ApplyKeyLines(*text, keys);
}
