#pragma once
// Helpers that reproduce the message verbs the product's texts are written
// with: %q (double-quoted string with escapes), %v of booleans, byte lists.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovrelinth::util {

// Double-quoted with Go-style escapes: \" \\ \a \b \f \n \r \t \v, \xNN for
// bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable code
// points; printable Unicode is kept as it is.
std::string Quote(std::string_view s);

// "true" / "false".
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

// "[12 34 56]": decimal values separated by blanks, in brackets.
std::string FormatBytes(std::span<const std::uint8_t> bytes);

// Trims ASCII/Unicode-ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view TrimSpace(std::string_view s);

// ASCII lower/upper case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// Percent-decodes a URL path; nullopt when a '%' is not followed by two hex
// digits (as the URL parsers of browsers and servers reject it).
std::optional<std::string> PercentDecode(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Decodes one UTF-8 code point at s[i]; returns the code point and sets len
// (1 with code point 0xFFFD for an invalid byte).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);

// Appends the UTF-8 form of a code point.
void AppendRune(std::string& out, char32_t r);

}  // namespace dovrelinth::util
