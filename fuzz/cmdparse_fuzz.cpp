// Every line typed on the command line, and every bookmark or link text
// pasted into it, goes through the command parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmdparse/parser.h"
#include "util/text.h"

namespace {

bool validUtf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        if (util::DecodeUtf8(s, pos) == util::kReplacement && pos - start == 1) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    util::Result<cmdparse::Command> c = cmdparse::NewParser(text).Parse();
    if (!c) return 0;
    if (c->Type < cmdparse::GOURL || c->Type > cmdparse::DO) std::abort();
    // Values and targets are what was typed, letter for letter: each one is
    // a piece of the line, in any script and in any case.
    const std::string_view line = text.substr(0, text.find('\0'));
    if (!validUtf8(line)) return 0;
    if (!c->Target.empty() && line.find(c->Target) == std::string_view::npos) std::abort();
    for (const std::string& v : c->Value)
        if (v.empty() || line.find(v) == std::string_view::npos) std::abort();
    if (util::ToUpper(c->Action) != c->Action) std::abort();
    return 0;
}
