// Text in a named character set turned into UTF-8, with whatever glibc's
// iconv knows (ISO-8859-*, windows-125x, KOI8-R, CP437, the EBCDIC pages,
// UTF-16 and UTF-32 of either byte order, Shift_JIS, EUC-JP, GBK, Big5, ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// Whether `charset` names UTF-8 (or US-ASCII, which is part of it), in any
// case.
bool IsUtf8Charset(std::string_view charset);

// `text` in `charset` as UTF-8; a byte sequence that is not valid in the
// charset becomes U+FFFD. Nothing when iconv does not know the charset.
std::optional<std::string> ToUtf8(std::string_view text, std::string_view charset);

// The charset parameter of a media type ("text/plain; charset=\"KOI8-R\""),
// without quotes; empty when it has none. Parameter names are matched
// without regard to case.
std::string CharsetOf(std::string_view mediaType);

}  // namespace util
