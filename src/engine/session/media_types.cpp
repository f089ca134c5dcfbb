/*
 * Resolves file names to media types by binary search in a constant sorted table. Names are cut
 * down to their last extension, which is folded to lower case and looked up; the torrent variant
 * first asks the session for the file's path. Returned views point into static data, so they
 * outlive the call.
 */
#include "engine/session/media_types.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "engine/session/session.hpp"

namespace velmora::engine::session {
namespace {

struct Row {
  std::string_view extension;  // lower case
  std::string_view type;
};

// Sorted by extension in byte order (the generator sorts; a unit test checks).
constexpr Row kRows[] = {
#include "media_types_table.inc"
};

// Longest extension we bother to look up; longer ones cannot be in the table.
constexpr std::size_t kMaxExtension = 64;

}  // namespace

std::optional<std::string_view> media_type_for_extension(std::string_view extension) {
  if (extension.empty() || extension.size() > kMaxExtension) return std::nullopt;
  std::array<char, kMaxExtension> buf{};
  // Folds ASCII letters only, whatever the locale; the size check above keeps the writes inside
  // buf.
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(buf.data(), extension.size());
  auto it = std::lower_bound(std::begin(kRows), std::end(kRows), key,
                             [](const Row& r, std::string_view k) { return r.extension < k; });
  // lower_bound may stop at the next greater extension, so equality must be checked.
  if (it == std::end(kRows) || it->extension != key) return std::nullopt;
  return it->type;
}

std::optional<std::string_view> media_type_for_name(std::string_view name) {
  auto slash = name.find_last_of('/');
  // Dropping directories first keeps "a.b/readme" from yielding "b/readme".
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // "x.tar.GZ" looks up "gz"; "x." gives an empty extension, which the lookup rejects.
  return media_type_for_extension(name.substr(dot + 1));
}

std::size_t media_type_count() { return std::size(kRows); }

Result<std::string> media_type(Session& session, uint64_t id, uint64_t file_index) {
  auto loc = session.locate_file(id, file_index);
  if (!loc) {
    if (loc.error().is(ErrorCode::not_found)) return std::unexpected(loc.error());
    return fail("cannot determine mime type for file");
  }
  auto type = media_type_for_name(loc->path.filename().string());
  if (!type) return fail("cannot determine mime type for file");
  return std::string(*type);
}

}  // namespace velmora::engine::session
