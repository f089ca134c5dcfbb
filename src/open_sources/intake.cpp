/*
 * Turns what arrives on a command line, from the desktop or from another process into a list of
 * texts and passes that list to enqueue, which normalises and queues it. Opened URLs are parsed
 * and re-serialised first and carry no working directory; other command-line arguments are passed
 * on as written, with the directory that relative paths are resolved against. No state is kept
 * here: the queue and the shell handle are only handed through.
 */
#include "open_sources/intake.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/url/url.hpp"

namespace velmora::open_sources {

namespace {

bool starts_with_magnet(std::string_view arg) { return arg.starts_with("magnet:"); }

// The serialised form of an opened URL, or nothing when the text is not an absolute URL.
std::optional<std::string> serialised(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  return parsed->href();
}

}  // namespace

std::optional<std::filesystem::path> current_dir() {
  // getcwd reports ERANGE when the buffer is too short, so the buffer doubles from 4096 up to
  // 524288 bytes over the eight attempts; any other error gives up at once.
  std::string buf(4096, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::getcwd(buf.data(), buf.size())) {
      // Cuts the buffer at getcwd's terminating NUL; otherwise the padding zeros would become part
      // of the path.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return std::filesystem::path(buf);
    }
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

void from_launch_arguments(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> args,
                           const std::optional<std::filesystem::path>& cwd) {
  enqueue(state, shell, args, cwd);
}

void from_startup(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> args,
                  std::span<const std::string> launch_urls) {
  from_launch_arguments(state, shell, args, current_dir());
  if (!launch_urls.empty()) from_opened_urls(state, shell, launch_urls);
}

void from_opened_urls(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> urls) {
  std::vector<std::string> items;
  for (const auto& text : urls) {
    if (auto s = serialised(text)) items.push_back(std::move(*s));
  }
  enqueue(state, shell, items, std::nullopt);
}

void from_opened_urls_payload(OpenSourceState& state, ShellHandle& shell, std::string_view payload) {
  // With exceptions off, unreadable text yields a discarded value, which is not an array and so
  // fails the next check.
  auto json = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& element : json) {
    if (!element.is_string()) return;
    urls.push_back(element.get<std::string>());
  }
  from_opened_urls(state, shell, urls);
}

void from_second_launch(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> argv,
                        const std::optional<std::filesystem::path>& cwd) {
  std::vector<std::string> items;
  for (const auto& arg : argv) {
    // The program path needs no special case: normalize drops it unless its name ends in .torrent.
    if (!starts_with_magnet(arg)) items.push_back(arg);
  }
  enqueue(state, shell, items, cwd);
}

void from_forwarded_launch(OpenSourceState& state, ShellHandle& shell, std::span<const std::string> argv,
                           const std::optional<std::filesystem::path>& cwd) {
  // A magnet item ignores the working directory, so both kinds share one enqueue.
  std::vector<std::string> items;
  for (const auto& arg : argv) {
    if (!starts_with_magnet(arg)) {
      items.push_back(arg);
    } else if (auto s = serialised(arg)) {
      items.push_back(std::move(*s));
    }
  }
  enqueue(state, shell, items, cwd);
}

}  // namespace velmora::open_sources
