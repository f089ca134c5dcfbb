#include "engine/stream/media_types.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace velmora::engine::stream {
namespace {

struct Row {
  std::string_view extension;  // lower case
  std::string_view type;
};

// Sorted by extension in byte order (the generator sorts; a unit test checks).
constexpr Row kRows[] = {
#include "media_types_table.inc"
};

struct KindRow {
  std::string_view extension;  // lower case
  MediaKind kind;
};

// The player's list, sorted by extension (the generator sorts).
constexpr KindRow kKinds[] = {
#include "media_kinds_table.inc"
};

// Longest extension we bother to look up; longer ones cannot be in the table.
constexpr std::size_t kMaxExtension = 64;

// Finds the lower-cased extension in a table sorted by extension.
template <class R, std::size_t N>
const R* find_extension(const R (&rows)[N], std::string_view extension) {
  if (extension.empty() || extension.size() > kMaxExtension) return nullptr;
  std::array<char, kMaxExtension> buf{};
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(buf.data(), extension.size());
  auto it = std::lower_bound(std::begin(rows), std::end(rows), key,
                             [](const R& r, std::string_view k) { return r.extension < k; });
  if (it == std::end(rows) || it->extension != key) return nullptr;
  return it;
}

// The text after the last dot of the last component; nullopt without one.
std::optional<std::string_view> extension_of(std::string_view name) {
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::optional<std::string_view> media_type_for_extension(std::string_view extension) {
  const Row* row = find_extension(kRows, extension);
  if (!row) return std::nullopt;
  return row->type;
}

std::optional<std::string_view> media_type_for_name(std::string_view name) {
  auto ext = extension_of(name);
  if (!ext) return std::nullopt;
  return media_type_for_extension(*ext);
}

std::optional<MediaKind> media_kind_for_name(std::string_view name) {
  auto ext = extension_of(name);
  const KindRow* row = ext ? find_extension(kKinds, *ext) : nullptr;
  if (!row) return std::nullopt;
  return row->kind;
}

bool is_playable(std::string_view name) {
  auto kind = media_kind_for_name(name);
  return kind == MediaKind::audio || kind == MediaKind::video;
}

std::size_t media_type_count() { return std::size(kRows); }

}  // namespace velmora::engine::stream
