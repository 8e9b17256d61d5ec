// The configuration file is read at every start; a damaged or hand-edited
// one must give an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Whole plain lines are taken in one step; the result must be what
    // reading every line token by token gives.
    auto fast = config::NewParser(text).Parse();
    auto slow = config::Parser(text, false).Parse();
    if (fast.ok() != slow.ok()) __builtin_trap();
    if (fast.ok()) {
        if (fast->Settings != slow->Settings || fast->Certs != slow->Certs ||
            fast->Bookmarks.Titles != slow->Bookmarks.Titles ||
            fast->Bookmarks.Links != slow->Bookmarks.Links)
            __builtin_trap();
    } else if (fast.errorText() != slow.errorText()) {
        __builtin_trap();
    }
    return 0;
}
