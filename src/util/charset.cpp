#include "util/charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "util/text.h"

namespace util {

namespace {

struct IconvClose {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Converter = std::unique_ptr<void, IconvClose>;

constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

Converter openToUtf8(std::string_view charset) {
    const std::string name(charset);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return Converter(cd);
}

iconv_t handle(const Converter& c) { return static_cast<iconv_t>(c.get()); }

// Whether the converter, from its first state, takes `bytes` and then
// refuses the byte after them, whatever follows that.
bool refusesAfter(const Converter& cd, std::string_view bytes, char b) {
    iconv(handle(cd), nullptr, nullptr, nullptr, nullptr);
    std::string text(bytes);
    text.push_back(b);
    char* in = text.data();
    std::size_t inLeft = text.size();
    char out[64];
    char* dst = out;
    std::size_t room = sizeof out;
    const std::size_t rc = iconv(handle(cd), &in, &inLeft, &dst, &room);
    return rc == kFailed && errno == EILSEQ && inLeft == 1;
}

// The bytes a charset refuses as the first byte of a character whatever
// follows, found by converting each byte alone: a run of them is passed
// over without asking iconv about each. A byte that the converter takes
// without showing anything changes its state (the shift-out of the
// stateful EBCDIC pages, a letter held back for a combining mark), and what
// one state refuses another may take; such bytes are refused only if every
// state one byte leads to refuses them too.
class RefusedBytes {
public:
    explicit RefusedBytes(std::string_view charset) {
        Converter cd = openToUtf8(charset);
        if (!cd) return;
        std::string shifts;
        for (int b = 0; b < 256; ++b) {
            iconv(handle(cd), nullptr, nullptr, nullptr, nullptr);
            char byte = static_cast<char>(b);
            char* in = &byte;
            std::size_t inLeft = 1;
            char out[16];
            char* dst = out;
            std::size_t room = sizeof out;
            const std::size_t rc = iconv(handle(cd), &in, &inLeft, &dst, &room);
            if (rc == kFailed && errno == EILSEQ) refused_[static_cast<std::size_t>(b)] = true;
            if (rc != kFailed && dst == out) shifts.push_back(byte);
        }
        for (std::size_t b = 0; b < refused_.size(); ++b)
            for (char shift : shifts)
                if (refused_[b] && !refusesAfter(cd, std::string_view(&shift, 1), static_cast<char>(b)))
                    refused_[b] = false;
    }
    bool operator()(char b) const { return refused_[static_cast<unsigned char>(b)]; }

private:
    std::array<bool, 256> refused_{};
};

// Places where the converter, in the state it is in now, refused to begin,
// by the bytes from there (more than any character takes): garbage that
// repeats itself costs a call per pattern, not per byte. Good only while
// the state stays, so it is emptied whenever a call takes or gives
// anything.
class RefusedPlaces {
public:
    bool has(const char* p, std::size_t left) const {
        return !places_.empty() && places_.count(key(p, left)) != 0;
    }
    void add(const char* p, std::size_t left) {
        if (places_.size() >= 256) places_.clear();
        places_.insert(key(p, left));
    }
    void clear() { places_.clear(); }

private:
    // Short enough to stay inside the string (no allocation).
    static std::string key(const char* p, std::size_t left) {
        return std::string(p, std::min<std::size_t>(left, 15));
    }
    std::unordered_set<std::string> places_;
};

}  // namespace

bool IsUtf8Charset(std::string_view charset) {
    const std::string c = ToLower(charset);
    return c == "utf-8" || c == "utf8" || c == "us-ascii" || c == "ascii";
}

bool ConvertToUtf8(std::string& text, std::string_view charset) {
    Converter cd = openToUtf8(charset);
    if (!cd) return false;
    char* const base = text.data();
    char* in = base;
    std::size_t inLeft = text.size();

    // The output goes over the input already read for as long as it fits
    // there; the first piece that would overtake the input moves it all to
    // a string of its own.
    std::size_t written = 0;
    std::string spill;
    bool inPlace = true;
    auto fits = [&](std::size_t n) {
        if (inPlace && written + n <= static_cast<std::size_t>(in - base)) return true;
        if (inPlace) {
            spill.reserve(written + n + inLeft + inLeft / 2 + 16);
            spill.assign(base, written);
            inPlace = false;
        }
        return false;
    };
    auto put = [&](const char* p, std::size_t n) {
        if (fits(n)) {
            std::memcpy(base + written, p, n);
            written += n;
        } else {
            spill.append(p, n);
        }
    };
    auto putUnconvertible = [&](std::size_t n) {
        if (fits(n)) {
            std::memset(base + written, kUnconvertible, n);
            written += n;
        } else {
            spill.append(n, kUnconvertible);
        }
    };

    std::optional<RefusedBytes> refused;
    RefusedPlaces failed;
    char buf[16384];
    while (inLeft > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        const char* const from = in;
        const std::size_t rc = iconv(handle(cd), &in, &inLeft, &dst, &room);
        put(buf, static_cast<std::size_t>(dst - buf));
        if (rc != kFailed || errno == E2BIG) continue;
        // A byte that begins no character (or a character cut off by the
        // end of the text): it is unconvertible, and so is every byte after
        // it that the converter is known to refuse in the same state.
        if (in != from || dst != buf) failed.clear();
        failed.add(in, inLeft);
        if (!refused) refused.emplace(charset);
        std::size_t skip = 1;
        while (skip < inLeft && ((*refused)(in[skip]) || failed.has(in + skip, inLeft - skip))) ++skip;
        in += skip;
        inLeft -= skip;
        putUnconvertible(skip);
    }
    // A stateful charset may owe the bytes that end its shift state.
    char* dst = buf;
    std::size_t room = sizeof buf;
    iconv(handle(cd), nullptr, nullptr, &dst, &room);
    put(buf, static_cast<std::size_t>(dst - buf));
    if (inPlace)
        text.resize(written);
    else
        text = std::move(spill);
    return true;
}

std::optional<std::string> ToUtf8(std::string_view text, std::string_view charset) {
    std::string out(text);
    if (!ConvertToUtf8(out, charset)) return std::nullopt;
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
