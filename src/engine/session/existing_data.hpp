// Files that already lie under a torrent's destination before it is added: ours to resume from,
// or someone else's that must not be touched.
//
// A selected file that exists is the torrent's own when its content agrees with the metainfo:
// it is a regular file no longer than the torrent's file, every piece whose bytes all lie in data
// already on disk (of this and the neighbouring files; holes of sparse files and missing tails do
// not count) hashes right, and at least one such piece covers it when it holds any data (a file
// we cannot check is not ours). Then libtorrent may add the torrent over it: it checks the data
// itself and downloads only what is missing. Otherwise the add is refused and the file stays as it
// is. Only selected files count: libtorrent never writes to unselected ones.
//
// Thread safety: a pure function over the file system; run it off the session's strand, since it
// reads and hashes the existing data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/torrent_info.hpp>

#include "support/error.hpp"

namespace velmora::engine::session {

// Indices of the selected files already on disk holding this torrent's data (empty when none
// exists). Fails with "file already exists with other data: PATH" (or "...: PATH is not a regular
// file") for the first selected file that exists but is not the torrent's, and with the system's
// text when an existing file cannot be read.
Result<std::vector<uint64_t>> existing_torrent_files(const lt::torrent_info& ti, const std::filesystem::path& folder,
                                                     const std::optional<std::vector<uint64_t>>& only_files);

}  // namespace velmora::engine::session
