// Small text helpers shared by every layer: UTF-8 validation and decoding, Unicode white-space
// trimming, hex digits and percent-decoding. Pure functions of their arguments: safe from any
// thread. Bytes are std::string_view; nothing here allocates but the decoders' results.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::text {

// Decodes the well-formed UTF-8 sequence that starts at s[i] (i < s.size()) into `cp` and returns
// its length (1 to 4); returns 0 for a malformed one: a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF or a sequence cut short by the end of `s`.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// True when every byte of `s` belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view s);

// The Unicode White_Space property (ASCII blanks, NEL, NBSP, the general-punctuation spaces, ...).
bool is_white_space(char32_t cp);

// `s` without the Unicode white space at either end. A malformed sequence stops the trimming
// there, so bytes that are not UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view s);

// The value of a hex digit (either case), or -1.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `in` as bytes, appending to `out`: "%XX" becomes the byte XX, while a '%' not
// followed by two hex digits stays as it is; with plus_is_space, '+' becomes a space.
void percent_decode_into(std::string_view in, std::string& out, bool plus_is_space = false);
std::string percent_decode(std::string_view in, bool plus_is_space = false);

}  // namespace velmora::text
