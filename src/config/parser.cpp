#include "config/parser.h"

#include <utility>

#include "util/text.h"

namespace config {

namespace {

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// trimSpace of `s` (trimmed of ASCII white space) that begins or ends
// beyond ASCII: only its first and last characters need a look, and the
// Unicode-aware walk is left for those that begin or end in white space
// beyond ASCII or in bytes that are not UTF-8.
[[gnu::noinline]] std::string_view trimBeyondAscii(std::string_view s) {
    if (static_cast<unsigned char>(s.front()) >= 0x80) {
        std::size_t next = 0;
        const char32_t c = util::DecodeUtf8(s, next);
        if ((c == util::kReplacement && next == 1) || wideSpace(c)) return util::TrimSpace(s);
    }
    if (static_cast<unsigned char>(s.back()) >= 0x80) {
        // The last character begins at the last byte that is not a
        // continuation byte: no character read from the front can take
        // that byte in, so the walk from the front has the same boundary.
        std::size_t last = s.size() - 1;
        while (last > 0 && s.size() - last < 4 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80)
            --last;
        std::size_t next = last;
        const char32_t c = util::DecodeUtf8(s, next);
        if (next != s.size() || (c == util::kReplacement && next - last == 1) || wideSpace(c))
            return util::TrimSpace(s);
    }
    return s;
}

// util::TrimSpace. Keys and values nearly always end in ASCII.
std::string_view trimSpace(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isAsciiSpace(s[b])) ++b;
    while (e > b && isAsciiSpace(s[e - 1])) --e;
    s = s.substr(b, e - b);
    if (!s.empty() &&
        (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
        return trimBeyondAscii(s);
    }
    return s;
}

// Where the key lines of the current section go.
enum class Target { none, settings, bookmarks, certs };

Target targetOf(std::string_view section) {
    const std::string upper = util::ToUpper(section);
    if (upper == "SETTINGS") return Target::settings;
    if (upper == "BOOKMARKS") return Target::bookmarks;
    if (upper == "CERTS") return Target::certs;
    return Target::none;
}

}  // namespace

Token& Parser::scan() {
    if (size_ == 1) {
        size_ = 0;
        return buffer_;
    }
    s_.scan(buffer_);
    return buffer_;
}

std::string_view Parser::keep(const Token& t) {
    const std::string_view text = trimSpace(t.val);
    if (!t.copied) return text;
    return *cfg_->Copies.emplace_back(std::make_unique<std::string>(text));
}

util::Status Parser::parseKeyValue(std::string_view& key, std::string_view& value) {
    key = keep(scan());

    const Token& v = scan();
    if (v.kind != TOK_VALUE)
        return util::Err("Got non-value expected VALUE on row " + std::to_string(row_));
    value = keep(v);

    const Token& end = scan();
    if (end.kind != TOK_NEWLINE)
        return util::Err("Expected NEWLINE, got " + util::Quote(end.val) + " on row " +
                         std::to_string(row_));
    ++row_;
    return {};
}

util::Result<Config> Parser::Parse() {
    // Keys and values are views of the text rather than strings of their
    // own: a file of many lines would otherwise cost an allocation per key
    // and value.
    Config cfg;
    cfg_ = &cfg;
    Target target = Target::none;
    KeyValue dropped;  // lines of other sections are read into this and forgotten
    // Where the next key line goes: straight into the list it belongs to
    // (on an error the whole result is dropped anyway).
    auto slots = [&]() -> std::pair<std::string_view&, std::string_view&> {
        switch (target) {
            case Target::settings: {
                KeyValue& kv = cfg.Settings.emplace_back();
                return {kv.Key, kv.Value};
            }
            case Target::certs: {
                KeyValue& kv = cfg.Certs.emplace_back();
                return {kv.Key, kv.Value};
            }
            case Target::bookmarks:
                return {cfg.Bookmarks.Titles.emplace_back(), cfg.Bookmarks.Links.emplace_back()};
            case Target::none:
                break;
        }
        return {dropped.Key, dropped.Value};
    };
    for (;;) {
        std::string_view key, value;
        if (plainLines_ && size_ == 0 && s_.plainLine(key, value)) {
            // Plain ASCII: trimmed at its ASCII blanks.
            auto [k, v] = slots();
            k = trimSpace(key);
            v = trimSpace(value);
            ++row_;
            continue;
        }
        const Token& t = scan();
        switch (t.kind) {
            case TOK_SECTION:
                target = targetOf(t.val);
                break;
            case TOK_KEY: {
                unscan();
                auto [k, v] = slots();
                if (util::Status read = parseKeyValue(k, v); !read) return read.error();
                break;
            }
            case TOK_NEWLINE:
                ++row_;
                break;
            case TOK_EOF:
                return cfg;
            case TOK_ERROR:
                return util::Err("Error on row " + std::to_string(row_) + ": " + std::string(t.val));
            default:
                // A value with no key, from a line that begins with "=".
                break;
        }
    }
}

Parser NewParser(std::string_view input) { return Parser(input); }

util::Result<Config> ParseText(std::string text) {
    // The string is put where it will stay before it is parsed: moving a
    // short string moves its characters, which the views point at.
    auto owned = std::make_unique<const std::string>(std::move(text));
    auto parsed = NewParser(*owned).Parse();
    if (parsed) parsed->Text = std::move(owned);
    return parsed;
}

}  // namespace config
