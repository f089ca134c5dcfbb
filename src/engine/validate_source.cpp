/*
 * Screens torrent sources and download folders by their text, plus one stat call for file sources.
 * validate_source sends a source to validate_file or validate_magnet by its kind, while
 * check_destination stands alone. Each check returns at its first failure, so the order of the
 * tests decides which message is shown.
 */
#include "engine/validate_source.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "support/text.hpp"
#include "support/url/url.hpp"

namespace velmora::engine {
namespace {

// The extension of the last path component, the way path libraries split it: none for a name
// without a dot, for a name that is only a leading dot-word (".torrent") or for "..".
std::optional<std::string_view> extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  // A trailing dot gives an empty extension rather than none: "a." yields "", while "a" and
  // ".torrent" yield nullopt.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

Status validate_file(const std::string& path) {
  constexpr const char* kBadPath = "Select an absolute .torrent file path";
  if (path.empty() || path.front() != '/') return fail(kBadPath);
  auto ext = extension_of(path);
  // The comparison is case-sensitive, so "/a.TORRENT" is refused. A NUL after the extension also
  // ends here, because it becomes part of *ext; one earlier in the path gets as far as the NUL
  // test below.
  if (!ext || !text::is_valid_utf8(*ext) || *ext != "torrent") return fail(kBadPath);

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
  // The size is tested on the untrimmed link, so surrounding white space counts towards the limit
  // and an oversized link is never parsed.
  if (link.size() > kMaxMagnetBytes) return fail("Magnet link is too long");
  auto parsed = url::parse(trim_magnet(link));
  if (!parsed) return fail(parsed.error().context("Invalid magnet link"));
  constexpr const char* kNoXt = "Magnet link must contain an xt info hash";
  if (parsed->scheme() != "magnet") return fail(kNoXt);
  // The presence of an xt parameter is enough; its value is not looked at here.
  for (const auto& [name, value] : parsed->query_pairs())
    if (name == "xt") return {};
  return fail(kNoXt);
}

}  // namespace

std::string_view trim_magnet(std::string_view s) { return text::trim_white_space(s); }

Status validate_source(const TorrentSource& source) {
  return source.kind == SourceKind::File ? validate_file(source.value) : validate_magnet(source.value);
}

Status check_destination(std::string_view destination) {
  if (destination.empty() || destination.front() != '/')
    return fail("Download destination must be an absolute path");
  if (destination.find('\0') != std::string_view::npos)
    return fail("Download destination must not contain NUL characters");
  size_t pos = 0;
  // Compares whole components, so "/a/../b" is refused but "/a..b" passes. The last component sets
  // next to the size, which moves pos past the end and stops the loop. With a trailing slash pos
  // first equals the size, where substr is still valid and yields an empty component.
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
