// A subscribed page of any kind: the Atom and RSS readers (through expat),
// the gemtext reader and the Gopher menu reader, each entry's address
// resolved and made canonical against the feed's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "feeds/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)feeds::ReadFeed(bytes, "gemini://example.org:1965/log/atom.xml", feeds::Format::Other);
    (void)feeds::ReadFeed(bytes, "gemini://example.org:1965/log/", feeds::Format::Gemtext);
    (void)feeds::ReadFeed(bytes, "gopher://example.org:70/1/phlog", feeds::Format::GopherMenu);
    (void)feeds::TitleAfterDate(bytes);
    return 0;
}
