/*
 * Parses the host part of a URL and appends its serialised form to the caller's string. Bracketed
 * input is read as IPv6 and an opaque host is only checked and escaped. Other input is
 * percent-decoded, mapped to an ASCII domain and, if its last label looks like a number, read
 * again as IPv4. The parsers that append return null on success and a static message on failure.
 * After a failure `out` may already hold part of a host, so the caller must discard what was
 * added.
 */
#include "support/url/host.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace velmora::url::detail {
namespace {

constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainChar = "invalid domain character";
constexpr const char* kInvalidIdn = "invalid international domain name";

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' still present is a literal one: "a%2541" decodes to
// "a%41" and is refused.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Setting bit 0x20 folds the two letters to lower case, so "XN--" matches as well.
bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// The standard's IPv4 number parser; values above 2^32 saturate (they fail later anyway).
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The prefix picks the radix: "0x10" is 16, "010" is 8, and "08" fails because 8 is no octal
  // digit. A bare "0x" leaves no digits and counts as 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (unsigned char c : s) {
    int d = radix == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // The clamp keeps the next multiplication within 64 bits, and 2^40 still exceeds the largest
    // limit that parse_ipv4 allows, 2^32.
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;
  }
  return v;
}

bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    // A single empty part ("" or ".") is not a number.
    if (s.empty()) return false;
  }
  size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (unsigned char c : last) digits = digits && c >= '0' && c <= '9';
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Stops a fifth part before it could be stored past the end of the array.
    if (count == 4) return std::nullopt;
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the others leave: with two parts it may use 24 bits, with
  // four only 8. So "127.1" is 127 << 24 plus 1, which is 127.0.0.1.
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  uint64_t ipv4 = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

void serialize_ipv4(uint32_t ipv4, std::string& out) {
  char buf[16];
  for (int i = 3; i >= 0; --i) {
    int len = std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>((ipv4 >> (8 * i)) & 0xFF));
    out.append(buf, len);
    if (i) out.push_back('.');
  }
}

// Fills eight 16-bit pieces from left to right, with `piece` as the next slot and `compress` as
// the slot just after a "::". The "::" takes up one slot itself, so it always stands for at least
// one zero piece. `out` is written only after the whole address has parsed.
const char* parse_ipv6(std::string_view in, std::string& out) {
  std::array<uint16_t, 8> a{};
  int piece = 0;
  std::optional<int> compress;
  size_t p = 0;
  const size_t n = in.size();
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return kInvalidIpv6;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return kInvalidIpv6;
    if (at(p) == ':') {
      if (compress) return kInvalidIpv6;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(at(p)) >= 0) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return kInvalidIpv6;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so go back and read them
      // as decimal. The tail needs two pieces, hence the limit of 6.
      p -= length;
      if (piece > 6) return kInvalidIpv6;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return kInvalidIpv6;
        }
        if (at(p) < '0' || at(p) > '9') return kInvalidIpv6;
        while (at(p) >= '0' && at(p) <= '9') {
          int d = at(p) - '0';
          // A first digit of 0 allows no further digit, so "01" is refused and cannot be taken for
          // octal.
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return kInvalidIpv6;
          else v4 = v4 * 10 + d;
          if (v4 > 255) return kInvalidIpv6;
          ++p;
        }
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return kInvalidIpv6;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A lone ':' may not end the address. In "1::" the second ':' is still there, and the next
      // round of the loop reads it as the compression.
      if (at(p) == -1) return kInvalidIpv6;
    } else if (at(p) != -1) {
      return kInvalidIpv6;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2", the 2 sits in slot 2 with `compress` 2 and `piece` 3, so one swap takes it to slot
    // 7.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return kInvalidIpv6;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  // Starting best_len at 1 leaves a single zero piece written out, and the strict comparison keeps
  // the first of two equal runs.
  for (int i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  out.push_back('[');
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the start, the piece before has already written its ':', so one more completes the
      // "::".
      out.append(i == 0 ? "::" : ":");
      i += best_len - 1;
      continue;
    }
    int len = std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(a[i]));
    out.append(buf, len);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return nullptr;
}

// C0 controls and everything above '~' are percent-encoded in an opaque host.
const char* parse_opaque_host(std::string_view in, std::string& out) {
  // Checked in full before anything is appended. '%' passes through, so escapes already in the
  // input are kept and never decoded.
  for (unsigned char c : in)
    if (c != '%' && is_forbidden_host(c)) return kInvalidDomainChar;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (c <= 0x1F || c > 0x7E) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return nullptr;
}

// Where the label at the front of `s` ends: the first '.', U+3002, U+FF0E or U+FF61 (all map
// to '.'), or s.size(); `len` gets the separator's length in bytes.
size_t label_end(std::string_view s, size_t& len) {
  // Comparing bytes at every offset cannot match inside a character, because E3 and EF only occur
  // as lead bytes in valid UTF-8.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') { len = 1; return i; }
    std::string_view t = s.substr(i, 3);
    if (t == "\xE3\x80\x82" || t == "\xEF\xBC\x8E" || t == "\xEF\xBD\xA1") { len = 3; return i; }
  }
  len = 0;
  return s.size();
}

// UTS 46 mappings revised after the Unicode tables of libidn2 2.3.3 (Unicode 15.1 brought
// capital letters whose lower case was added later into the mapped set, and made two format
// characters ignored). Applied before libidn2 so that these resolve as the current table says.
struct MappingUpdate {
  char32_t from;
  char32_t to;  // 0: ignored (removed)
};
constexpr MappingUpdate kMappingUpdates[] = {
    {0x04C0, 0x04CF}, {0x180E, 0}, {0x1E9E, 0x00DF}, {0x206A, 0}, {0x206B, 0}, {0x206C, 0},
    {0x206D, 0},      {0x206E, 0}, {0x206F, 0},      {0x2183, 0x2184}, {0x2F868, 0x36FC},
};

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `s` is valid UTF-8.
std::string apply_mapping_updates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    // The lead byte alone sets the length, with no bounds check, which is why the input must be
    // valid UTF-8; parse_host repairs it beforehand.
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const MappingUpdate* hit = nullptr;
    for (const auto& m : kMappingUpdates)
      if (m.from == cp) hit = &m;
    if (!hit) out.append(s.substr(i, n));
    else if (hit->to) append_utf8(out, hit->to);
    i += n;
  }
  return out;
}

// libidn2 allocates the result, so it must be released with the library's own idn2_free.
struct Idn2Free {
  void operator()(void* p) const { idn2_free(p); }
};

}  // namespace

std::string utf8_repaired(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char b = bytes[i];
    if (b < 0x80) { out.push_back(static_cast<char>(b)); ++i; continue; }
    int need;
    // The narrowed range holds for the second byte only and shuts out overlong forms, surrogates
    // and values past U+10FFFF: F4 90 fails at once because 90 is above 8F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) { need = 2; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
    else if (b >= 0xF0 && b <= 0xF4) { need = 3; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
    else { out.append(kReplacement); ++i; continue; }
    int k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) break;
      unsigned char c = bytes[i + k];
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
    }
    if (k > need) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      // The maximal invalid prefix becomes one U+FFFD; the offending byte is looked at again.
      out.append(kReplacement);
      // `k` counts the lead byte plus the continuation bytes accepted, so E2 82 41 skips two bytes
      // and then reads 'A'. It is at least 1, so the loop always moves on.
      i += k;
    }
  }
  return out;
}

const char* domain_to_ascii_into(std::string_view domain, std::string& out) {
  // `out` may already hold earlier text, so the checks at the end look only at what is appended
  // from here.
  const size_t start = out.size();
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    // An ASCII domain maps to its lower-case form; its Punycode labels are taken as they stand.
    for (unsigned char c : domain) out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c));
  } else {
    // Done on the whole domain before it is split, so that a label is judged ASCII or not by its
    // updated characters.
    const std::string mapped = apply_mapping_updates(domain);
    std::string_view rest = mapped;
    // Label by label, so that ASCII labels escape IDNA2008's hyphen and length rules, which the
    // standard leaves off (CheckHyphens and VerifyDnsLength are false).
    while (true) {
      size_t len = 0;
      size_t sep = label_end(rest, len);
      std::string_view label = rest.substr(0, sep);
      bool label_ascii = true;
      for (unsigned char c : label) label_ascii = label_ascii && c < 0x80;
      if (label_ascii && !starts_with_xn(label)) {
        for (unsigned char c : label) out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c));
      } else {
        // The copy supplies the terminating NUL that libidn2 expects and a view into the middle of
        // `mapped` lacks.
        std::string z(label);
        uint8_t* res = nullptr;
        int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(z.c_str()), &res,
                                IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        // Takes ownership before the result code is tested, so both paths free the buffer.
        std::unique_ptr<uint8_t, Idn2Free> holder(res);
        if (rc != IDN2_OK) return kInvalidIdn;
        out.append(reinterpret_cast<const char*>(res));
      }
      if (sep == rest.size()) break;
      // Each separator form is written as a plain '.'. A trailing one leaves `rest` empty for a
      // last, empty label, so the final dot is kept.
      out.push_back('.');
      rest.remove_prefix(sep + len);
    }
  }
  // Also catches a domain made up only of characters that the mapping removes.
  if (out.size() == start) return kInvalidIdn;
  // Runs on the final text because decoding can bring in forbidden characters: "a%2Fb" arrives
  // here as "a/b" and is refused.
  for (size_t i = start; i < out.size(); ++i)
    if (is_forbidden_domain(static_cast<unsigned char>(out[i]))) return kInvalidDomainChar;
  return nullptr;
}

const char* parse_host(std::string_view input, bool not_special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return kInvalidIpv6;
    return parse_ipv6(input.substr(1, input.size() - 2), out);
  }
  if (not_special) return parse_opaque_host(input, out);

  // The domain is the UTF-8 decoding of the percent-decoded input; decode only when needed.
  bool plain = true;
  for (unsigned char c : input) plain = plain && c != '%' && c < 0x80;
  std::string decoded;
  std::string_view domain = input;
  if (!plain) {
    decoded.reserve(input.size());
    percent_decode_into(input, decoded);
    // Repair comes after decoding, since one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!is_valid_utf8(decoded)) decoded = utf8_repaired(decoded);
    domain = decoded;
  }
  const size_t start = out.size();
  if (const char* err = domain_to_ascii_into(domain, out)) return err;
  std::string_view ascii(out.data() + start, out.size() - start);
  // Tested on the mapped text, so "0X7F.1" is seen as "0x7f.1" and ends up as 127.0.0.1.
  if (ends_in_a_number(ascii)) {
    auto ipv4 = parse_ipv4(ascii);
    // `ascii` views this buffer, so the address is read out before the domain text is cut off and
    // replaced by the dotted form.
    out.resize(start);
    if (!ipv4) return kInvalidIpv4;
    serialize_ipv4(*ipv4, out);
  }
  return nullptr;
}

}  // namespace velmora::url::detail
