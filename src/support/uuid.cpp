/*
 * Draws 16 random bytes, stamps the version and variant bits into them and writes them as hex. The
 * hyphenated form is the plain form with four hyphens inserted.
 */
#include "support/uuid.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <unistd.h>

namespace velmora {
namespace {

std::array<unsigned char, 16> random_v4() {
  std::array<unsigned char, 16> b{};
  if (::getentropy(b.data(), b.size()) != 0) {
    std::fprintf(stderr, "fatal: secure random source failed: %s\n", std::strerror(errno));
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return b;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string uuid_v4_simple() {
  auto b = random_v4();
  std::string s(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    s[2 * i] = kHex[b[i] >> 4];
    s[2 * i + 1] = kHex[b[i] & 0xF];
  }
  return s;
}

std::string uuid_v4_hyphenated() {
  std::string s = uuid_v4_simple();
  // Inserted from the back: an insertion shifts only what follows it, so 20, 16, 12 and 8 all
  // count in the 32-digit string.
  s.insert(20, 1, '-');
  s.insert(16, 1, '-');
  s.insert(12, 1, '-');
  s.insert(8, 1, '-');
  return s;
}

}  // namespace velmora
