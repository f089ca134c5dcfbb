#include "engine/validate_source.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "support/url/url.hpp"

namespace velmora::engine {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or {-1, 1} if invalid.
std::pair<int32_t, size_t> decode_utf8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {-1, 1};
  int32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, len};
}

// The Unicode White_Space property.
bool is_unicode_space(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8(s, i);
    if (cp < 0) return false;
    i += len;
  }
  return true;
}

// The extension of the last path component, the way path libraries split it: none for a name
// without a dot, for a name that is only a leading dot-word (".torrent") or for "..".
std::optional<std::string_view> extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

Status validate_file(const std::string& path) {
  constexpr const char* kBadPath = "Select an absolute .torrent file path";
  if (path.empty() || path.front() != '/') return fail(kBadPath);
  auto ext = extension_of(path);
  if (!ext || !is_valid_utf8(*ext) || *ext != "torrent") return fail(kBadPath);

  // A NUL byte would make the system call look at a shorter path than the one we checked.
  if (path.find('\0') != std::string::npos)
    return fail("Torrent file is not readable", "file name contained an unexpected NUL byte");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail("Torrent file is not readable", system_error_text(errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxTorrentFileBytes)
    return fail("Torrent metadata exceeds the 10 MB safety limit");
  return {};
}

Status validate_magnet(std::string_view link) {
  if (link.size() > kMaxMagnetBytes) return fail("Magnet link is too long");
  auto parsed = url::parse(trim_magnet(link));
  if (!parsed) return fail(parsed.error().context("Invalid magnet link"));
  constexpr const char* kNoXt = "Magnet link must contain an xt info hash";
  if (parsed->scheme() != "magnet") return fail(kNoXt);
  for (const auto& [name, value] : parsed->query_pairs())
    if (name == "xt") return {};
  return fail(kNoXt);
}

}  // namespace

std::string_view trim_magnet(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode_utf8(s, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto [cp, len] = decode_utf8(s, start);
    if (cp < 0 || start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

Status validate_source(const TorrentSource& source) {
  return source.kind == SourceKind::File ? validate_file(source.value) : validate_magnet(source.value);
}

Status check_destination(std::string_view destination) {
  if (destination.empty() || destination.front() != '/')
    return fail("Download destination must be an absolute path");
  if (destination.find('\0') != std::string_view::npos)
    return fail("Download destination must not contain NUL characters");
  size_t pos = 0;
  while (pos <= destination.size()) {
    size_t next = destination.find('/', pos);
    if (next == std::string_view::npos) next = destination.size();
    if (destination.substr(pos, next - pos) == "..")
      return fail("Download destination cannot contain parent traversal");
    pos = next + 1;
  }
  return {};
}

}  // namespace velmora::engine
