/*
 * Decodes UTF-8 strictly, and bases validation and trimming on that one decoder so that they agree
 * on what is malformed. Percent-decoding works on plain bytes, so its result need not be valid
 * UTF-8.
 */
#include "support/text.hpp"

namespace velmora::text {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // 80 to BF are continuation bytes, and C0 and C1 could only start overlong forms, so none of
  // them may lead a sequence.
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  char32_t v = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    const std::size_t n = decode_utf8(s, 0, cp);
    if (n == 0 || !is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Walk back to the start of the last sequence (at most four bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t n = decode_utf8(s, start, cp);
    // The sequence must reach the very end: in a space followed by a stray 80, the space decodes
    // to length 1 of 2, so trimming stops and both bytes stay.
    if (n == 0 || start + n != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

void percent_decode_into(std::string_view in, std::string& out, bool plus_is_space) {
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = in[i];
    // Both digits must lie inside the input, so a final "%4" is copied as it is.
    if (c == '%' && i + 2 < n) {
      const int h = hex_value(in[i + 1]), l = hex_value(in[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    // An escaped plus, "%2B", was handled above and stays '+' even when plus_is_space is set.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
}

std::string percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  percent_decode_into(in, out, plus_is_space);
  return out;
}

}  // namespace velmora::text
