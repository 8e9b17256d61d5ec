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

// What a byte the charset has no character for becomes: 0xFF, which UTF-8
// never uses, so the result reads as UTF-8 with an invalid byte there and is
// shown as U+FFFD, exactly as an invalid byte of a body sent in UTF-8.
inline constexpr char kUnconvertible = '\xff';

// Converts `text` from `charset` to UTF-8 in place: each byte that does not
// begin a character of the charset (or ends the text in the middle of one)
// becomes kUnconvertible. The conversion takes one pass; a run of such bytes
// costs a few calls into iconv, not one a byte. The result takes the text's
// own buffer while it is no longer than the part read, so a text of ASCII
// or of invalid bytes needs no second copy. False, with `text` unchanged,
// when iconv does not know the charset.
[[nodiscard]] bool ConvertToUtf8(std::string& text, std::string_view charset);

// The same on a copy; nothing when iconv does not know the charset.
std::optional<std::string> ToUtf8(std::string_view text, std::string_view charset);

// The charset parameter of a media type ("text/plain; charset=\"KOI8-R\""),
// without quotes; empty when it has none. Parameter names are matched
// without regard to case.
std::string CharsetOf(std::string_view mediaType);

}  // namespace util
