// File-system helpers shared by the settings store, the session store and the torrent creator.
// All functions are safe to call from any thread; none keeps state.
// Errors carry the operating system's text (system_error_text) as their message.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velmora::fs {

// Creates `dir` and every missing ancestor with mode 0777 less the umask. An existing folder
// is fine; an existing non-folder fails with ENOTDIR's text.
Status create_dirs(const std::filesystem::path& dir);

// Forces a file's data to stable storage (F_FULLFSYNC on Apple, fsync elsewhere).
Status sync_fd(int fd);

// Creates or truncates `path`, writes all of `bytes` and forces them to stable storage. The file
// gets `mode` (less the umask when it is created; exactly `mode` when it is not 0666).
Status write_synced(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

// Renames `from` over `to` in one step, then forces the folder entry of `to` to stable storage.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Atomic replace: write_synced to `tmp` (a path in the same folder as `target`), then
// rename_synced over `target`, which then has `tmp`'s `mode`. On failure `target` is untouched
// and `tmp` is removed.
Status atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                      const std::filesystem::path& tmp, mode_t mode = 0666);
// The same with a unique temporary name beside the target ("NAME.UUID.tmp").
Status atomic_replace(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Text of a path for messages and JSON: bytes that are not valid UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velmora::fs
