#include "util/charset.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

#include "util/text.h"

namespace util {

namespace {

struct IconvClose {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

bool IsUtf8Charset(std::string_view charset) {
    const std::string c = ToLower(charset);
    return c == "utf-8" || c == "utf8" || c == "us-ascii" || c == "ascii";
}

std::optional<std::string> ToUtf8(std::string_view text, std::string_view charset) {
    const std::string name(charset);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::unique_ptr<void, IconvClose> owner(cd);
    std::string out;
    out.reserve(text.size() + text.size() / 2 + 16);
    char buf[16384];
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    auto flush = [&](char* end) { out.append(buf, static_cast<std::size_t>(end - buf)); };
    while (inLeft > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        std::size_t rc = iconv(cd, &in, &inLeft, &dst, &room);
        flush(dst);
        if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        // An invalid or incomplete sequence: one replacement character, and
        // on from the next byte.
        AppendUtf8(out, kReplacement);
        ++in;
        --inLeft;
    }
    // A stateful charset may owe the bytes that end its shift state.
    char* dst = buf;
    std::size_t room = sizeof buf;
    iconv(cd, nullptr, nullptr, &dst, &room);
    flush(dst);
    return out;
}

std::string CharsetOf(std::string_view mediaType) {
    std::size_t semi = mediaType.find(';');
    while (semi != std::string_view::npos) {
        std::string_view rest = mediaType.substr(semi + 1);
        std::size_t next = rest.find(';');
        std::string_view param = Trim(rest.substr(0, next), " \t");
        if (auto eq = param.find('='); eq != std::string_view::npos) {
            if (ToLower(Trim(param.substr(0, eq), " \t")) == "charset") {
                std::string_view value = Trim(param.substr(eq + 1), " \t");
                if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                    value.back() == value.front())
                    value = value.substr(1, value.size() - 2);
                return std::string(value);
            }
        }
        semi = next == std::string_view::npos ? next : semi + 1 + next;
    }
    return "";
}

}  // namespace util
