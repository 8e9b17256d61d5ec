// Addresses as RFC 3986 writes them: the five components of a reference,
// resolving a reference against a base (section 5.2), and percent-encoding
// a query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// The components of a URI reference (RFC 3986 appendix B). A component
// that is absent differs from one that is present and empty ("a?" has an
// empty query, "a" none).
struct UriParts {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

// Splits a reference into its components. A scheme is only taken when it is
// one by RFC 3986's syntax (a letter, then letters, digits, "+", "-", "."),
// so "1:2" is a path.
UriParts SplitUri(std::string_view reference);

// The scheme of `reference` lower-cased, or empty when it has none.
std::string SchemeOf(std::string_view reference);

// Whether `s` holds a control character (C0, DEL) or a blank, which no
// address may.
bool UnusableInAddress(std::string_view s);

// Section 5.2.4: "." and ".." segments taken out of a path.
std::string RemoveDotSegments(std::string_view path);

// Section 5.2.2: the target of `reference` seen from `base` (which must have
// a scheme), or nothing when either holds a control character or a blank,
// which no address may.
std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference);

// `address` without its fragment ("#..."), which is never sent.
std::string_view WithoutFragment(std::string_view address);

// Whether `c` may stand in a host name beyond ASCII: a letter of any script,
// a mark (many scripts cannot write a word without their vowel signs and
// accents), or a decimal digit of any script.
bool IsNameLetter(char32_t c);

// The name `name` as the resolver, a TLS server name and a Gemini request
// want it: a name with characters beyond ASCII converted by IDNA 2008
// (UTS #46 non-transitional processing of its NFC form, so "faß" keeps its
// "ß"), each label that needs it as an A-label ("xn--..."). An all-ASCII
// name comes back unchanged and is never passed through IDNA. Nothing when
// IDNA refuses the name.
std::optional<std::string> AsciiHostName(std::string_view name);

// Every "%XX" of `text` as the byte it stands for; nothing when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// as "%XX": a text of any script, blanks, "#", "%", "?" and "&" included,
// safe to send as a query.
std::string PercentEncode(std::string_view text);

}  // namespace util
