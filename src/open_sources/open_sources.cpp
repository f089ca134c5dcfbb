/*
 * Holds the queue of sources waiting to be opened and decides what may enter it: magnet links, and
 * paths whose last component ends in .torrent. enqueue runs each item through normalize, adds the
 * results under the state's lock and notifies the shell if the queue gained something. The event
 * carries no items; take_pending_open_sources hands them over and leaves the queue empty.
 */
#include "open_sources/open_sources.hpp"

#include <algorithm>
#include <cstdint>

#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/url/url.hpp"

namespace velmora::open_sources {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::string> path_item(std::string_view path, const std::optional<std::filesystem::path>& cwd) {
  if (!path.empty() && path.front() == '/') return torrent_path(path);
  // With `cwd` "/home/a", "b.torrent" becomes "/home/a/b.torrent"; without a directory it becomes
  // "./b.torrent".
  std::filesystem::path joined = cwd ? *cwd : std::filesystem::path(".");
  joined /= std::filesystem::path(std::string(path));
  return torrent_path(joined.native());
}

}  // namespace

std::size_t OpenSourceState::add(std::span<const std::string> items) {
  std::lock_guard lock(mu_);
  std::size_t added = 0;
  for (const auto& item : items) {
    // Compares exact bytes with what is still pending, including items added earlier in this call;
    // once taken, the same item can be queued again.
    if (std::ranges::find(pending_, item) != pending_.end()) continue;
    pending_.push_back(item);
    ++added;
  }
  return added;
}

std::vector<std::string> OpenSourceState::take_all() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps the lock short: the strings are moved out after it is released, and a
    // concurrent add lands either in this batch or in the next.
    taken.swap(pending_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::optional<std::string> torrent_path(std::string_view original) {
  // The last component, ignoring trailing separators; "." and ".." have no extension.
  std::string_view path = original;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A leading dot does not start an extension, so a file named just ".torrent" is refused.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 7 || !text::is_valid_utf8(ext) || !equals_ignore_ascii_case(ext, "torrent")) return std::nullopt;
  return fs::lossy_utf8(original);
}

std::optional<std::string> normalize(std::string_view item, const std::optional<std::filesystem::path>& cwd) {
  std::string_view text = velmora::text::trim_white_space(item);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  // "C:…" reads as a URL with a one-letter scheme; it is a drive-style path instead.
  if (text.size() >= 2 && text[1] == ':' && is_ascii_letter(text[0])) return torrent_path(text);

  // Text without a scheme, such as "b.torrent", does not parse and is taken as a path. Text that
  // parses is judged by its scheme alone, so an http link gives nothing even if it ends in
  // .torrent.
  auto parsed = url::parse(text);
  if (!parsed) return path_item(text, cwd);

  std::string_view scheme = parsed->scheme();
  if (equals_ignore_ascii_case(scheme, "magnet")) return fs::lossy_utf8(text);
  if (equals_ignore_ascii_case(scheme, "file")) {
    auto host = parsed->host();
    if (host && !host->empty() && *host != "localhost") return std::nullopt;
    // A segment that decodes to '/' or NUL would name another file than the URL shows.
    std::string_view raw_path = parsed->pathname();
    for (std::string_view bad : {"%2F", "%2f", "%00"}) {
      if (raw_path.find(bad) != std::string_view::npos) return std::nullopt;
    }
    std::filesystem::path path = url::file_url_to_path(*parsed);
    if (path.empty()) return std::nullopt;
    return torrent_path(path.native());
  }
  return std::nullopt;
}

void enqueue(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> items,
             const std::optional<std::filesystem::path>& cwd) {
  std::vector<std::string> normalized;
  normalized.reserve(items.size());
  for (const auto& item : items) {
    if (auto n = normalize(item, cwd)) normalized.push_back(std::move(*n));
  }
  // Items are stored before the event goes out, so that a receiver asking at once can find them.
  // If all were rejected or already pending, nothing is emitted and the window is not raised.
  if (normalized.empty() || state.add(normalized) == 0) return;
  shell.emit(kOpenSourceAvailableEvent, nullptr);
  shell.raise_main_window();
}

nlohmann::json take_pending_open_sources(OpenSourceState& state) {
  // Starts as an array so that an empty queue gives [] and not null.
  auto json = nlohmann::json::array();
  for (auto& item : state.take_all()) json.push_back(std::move(item));
  return json;
}

}  // namespace velmora::open_sources
