/*
 * Turns passwords into salted PBKDF2 strings of the form scheme$iterations$salt$hash and checks
 * passwords against them. Creating and verifying share derive(), while verifying and the format
 * check share parse(), which is strict about each field. The iteration count and salt travel in
 * the string, so a check repeats exactly the derivation that made it.
 */
#include "storage/settings/password.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace velmora::settings {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// A verification costs tens of milliseconds: slow for guessing, fine for a login (the remote
// server remembers the last credentials that passed, so polling clients do not pay it per call).
constexpr unsigned kIterations = 100'000;
// Used only for new hashes; parse() accepts a salt of any other length except zero.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr unsigned kMaxIterations = 10'000'000;  // a hash from a file cannot make us spin for ever

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // High four bits first: 0xAF gives "a", then "f".
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 0xF];
  }
  return s;
}

// Accepts lower-case digits only, as to_hex() writes them: "3f" gives 63, "3F" gives nullopt.
// Empty input gives an empty vector, so the caller must check for that.
std::optional<std::vector<unsigned char>> from_hex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<unsigned char> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(s[2 * i]), lo = digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

struct Parsed {
  unsigned iterations = 0;
  std::vector<unsigned char> salt, hash;
};

std::optional<Parsed> parse(std::string_view stored) {
  std::array<std::string_view, 4> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto sep = stored.find('$');
    // A separator must be missing exactly at the fourth part. "a$b$c" fails at the third part,
    // which has none, and a fifth field fails at the fourth, which still has one.
    if ((sep == std::string_view::npos) != (i == parts.size() - 1)) return std::nullopt;
    parts[i] = stored.substr(0, sep);
    if (sep != std::string_view::npos) stored.remove_prefix(sep + 1);
  }
  if (parts[0] != kScheme) return std::nullopt;
  Parsed p;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), p.iterations);
  // The whole field must be a number: "1000x" stops early, and an overflow sets ec.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || p.iterations == 0 ||
      p.iterations > kMaxIterations)
    return std::nullopt;
  auto salt = from_hex(parts[2]);
  auto hash = from_hex(parts[3]);
  // The hash length must be exact, because verify_password() compares that many bytes.
  if (!salt || !hash || salt->empty() || hash->size() != kHashBytes) return std::nullopt;
  p.salt = std::move(*salt);
  p.hash = std::move(*hash);
  return p;
}

std::array<unsigned char, kHashBytes> derive(std::string_view plain, const unsigned char* salt, std::size_t salt_len,
                                             unsigned iterations) {
  std::array<unsigned char, kHashBytes> out{};
  if (PKCS5_PBKDF2_HMAC(plain.data(), static_cast<int>(plain.size()), salt, static_cast<int>(salt_len),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    // Ending the process keeps an unfinished hash from being stored or compared.
    std::fprintf(stderr, "fatal: PBKDF2 failed\n");
    std::abort();
  }
  return out;
}

}  // namespace

// A fresh salt each time makes equal passwords give different strings. With the current constants
// the result is 118 characters: 13 + 6 + 32 + 64 and three separators.
std::string hash_password(std::string_view plain) {
  std::array<unsigned char, kSaltBytes> salt{};
  if (::getentropy(salt.data(), salt.size()) != 0) {
    std::fprintf(stderr, "fatal: secure random source failed: %s\n", std::strerror(errno));
    std::abort();
  }
  auto hash = derive(plain, salt.data(), salt.size(), kIterations);
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" + to_hex(salt.data(), salt.size()) + "$" +
         to_hex(hash.data(), hash.size());
}

bool verify_password(std::string_view plain, std::string_view stored) {
  auto p = parse(stored);
  if (!p) return false;
  // Uses the stored count, not kIterations, so changing that constant leaves existing hashes
  // valid.
  auto hash = derive(plain, p->salt.data(), p->salt.size(), p->iterations);
  // Unlike memcmp, this takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(hash.data(), p->hash.data(), hash.size()) == 0;
}

// Checks the format only, without deriving anything.
bool is_password_hash(std::string_view stored) { return parse(stored).has_value(); }

}  // namespace velmora::settings
