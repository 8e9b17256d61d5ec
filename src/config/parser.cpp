#include "config/parser.h"

#include "util/text.h"

namespace config {

namespace {

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// util::TrimSpace in place. Keys and values nearly always end in ASCII, so
// the Unicode-aware walk is only needed when a non-ASCII byte is at an end.
void trimSpace(std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isAsciiSpace(s[b])) ++b;
    while (e > b && isAsciiSpace(s[e - 1])) --e;
    if (b < e && (static_cast<unsigned char>(s[b]) >= 0x80 ||
                  static_cast<unsigned char>(s[e - 1]) >= 0x80)) {
        std::string_view t = util::TrimSpace(std::string_view(s).substr(b, e - b));
        b = static_cast<std::size_t>(t.data() - s.data());
        e = b + t.size();
    }
    s.erase(e);
    s.erase(0, b);
}

}  // namespace

Token& Parser::scan() {
    if (size_ == 1) {
        size_ = 0;
        return buffer_;
    }
    buffer_ = s_.scan();
    return buffer_;
}

util::Result<KeyValue> Parser::parseKeyValue() {
    // The texts are moved out of the buffer: neither token is handed out
    // again once the pair is read.
    KeyValue kv;
    kv.Key = std::move(scan().val);
    trimSpace(kv.Key);

    Token& value = scan();
    if (value.kind != TOK_VALUE)
        return util::Err("Got non-value expected VALUE on row " + std::to_string(row_));
    kv.Value = std::move(value.val);
    trimSpace(kv.Value);

    const Token& end = scan();
    if (end.kind != TOK_NEWLINE)
        return util::Err("Expected NEWLINE, got " + util::Quote(end.val) + " on row " +
                         std::to_string(row_));
    ++row_;
    return kv;
}

util::Result<Config> Parser::Parse() {
    Config cfg;
    std::string section;
    for (;;) {
        const Token& t = scan();
        switch (t.kind) {
            case TOK_SECTION:
                section = util::ToUpper(t.val);
                break;
            case TOK_KEY: {
                unscan();
                auto kv = parseKeyValue();
                if (!kv) return kv.error();
                if (section == "SETTINGS") {
                    cfg.Settings.push_back(std::move(*kv));
                } else if (section == "CERTS") {
                    cfg.Certs.push_back(std::move(*kv));
                } else if (section == "BOOKMARKS") {
                    cfg.Bookmarks.Titles.push_back(std::move(kv->Key));
                    cfg.Bookmarks.Links.push_back(std::move(kv->Value));
                }
                break;
            }
            case TOK_NEWLINE:
                ++row_;
                break;
            case TOK_EOF:
                return cfg;
            case TOK_ERROR:
                return util::Err("Error on row " + std::to_string(row_) + ": " + t.val);
            default:
                // A value with no key, from a line that begins with "=".
                break;
        }
    }
}

Parser NewParser(std::string_view input) { return Parser(input); }

}  // namespace config
