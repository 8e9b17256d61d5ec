// Every line typed on the command line, and every bookmark or link text
// pasted into it, goes through the command parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmdparse/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    util::Result<cmdparse::Command> c = cmdparse::NewParser(text).Parse();
    if (c && (c->Type < cmdparse::GOURL || c->Type > cmdparse::DO)) std::abort();
    return 0;
}
