// Text helpers shared by every module: UTF-8 walking, quoting for messages,
// and making outside text safe for the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/width.h"  // padding and cutting by display cells

namespace util {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point of `s` starting at `pos` and advances `pos`.
// A byte sequence that is not valid UTF-8 yields U+FFFD and consumes one byte.
char32_t DecodeUtf8(std::string_view s, std::size_t& pos);

// Whether `s` starts with at least one complete UTF-8 sequence (or an invalid
// byte that can never become one).
bool HasCompleteChar(std::string_view s);

void AppendUtf8(std::string& out, char32_t c);
std::string EncodeUtf8(char32_t c);

// Number of code points, counting each invalid byte as one.
std::size_t CharCount(std::string_view s);

// Byte offset just after the first `n` characters of `s` (or s.size()).
std::size_t ByteOffsetOfChar(std::string_view s, std::size_t n);

// Printable in the sense the quoting below uses.
bool IsPrint(char32_t c);

// "%q" of a text: double quotes, backslash escapes for quotes, backslashes,
// control characters, invalid bytes and unprintable characters.
std::string Quote(std::string_view s);
// "%q" of a single character: between single quotes.
std::string QuoteRune(char32_t c);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);

// Removes every character of `chars` from both ends.
std::string_view Trim(std::string_view s, std::string_view chars);
// Removes ASCII and Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Makes text from outside inert on its way to the terminal: every C0 control
// character becomes its visible picture (U+2400 + code), DEL becomes U+2421,
// C1 controls and invalid bytes become U+FFFD. Tabs are expected to have been
// escaped as "%09" already; a remaining one is shown as its picture too.
std::string Inert(std::string_view s);

// The character shown in place of a control character, or 0 when `c` is not
// one (C0 other than those the caller handles, DEL, C1).
char32_t ControlPicture(char32_t c);

// Whether `s` holds a control character: C0 (a tab too), DEL or C1 (in
// UTF-8 the byte 0xC2 and one of 0x80 to 0x9F).
bool HoldsControl(std::string_view s);

// The text of errno value `err`, as the platform reports it.
std::string ErrnoText(int err);

}  // namespace util
