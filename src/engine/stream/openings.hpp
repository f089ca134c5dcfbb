// What a player reads first, and how a new torrent fetches it before its other pieces.
//
// Pure functions over libtorrent's file layout, except lead_with_media_openings, which queues one
// call on a torrent handle. Safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <libtorrent/download_priority.hpp>
#include <libtorrent/fwd.hpp>

#include "engine/stream/deadlines.hpp"

namespace velmora::engine::stream {

// Pieces right at a reader get short deadlines this far apart, at most this many of them.
inline constexpr int kCriticalStepMs = 100;
inline constexpr int kMaxCritical = 8;
// What a player reads before it can start.
inline constexpr int64_t kOpeningBytes = 1 << 20;

// What a player reads first in a file at `offset` of `length` bytes (pieces of `piece_length`):
// the pieces under its first MiB (at least one, at most 8), in file order with deadlines 100 ms
// apart. Only these: every piece with a deadline is a top-priority pick for the engine, in no
// particular order among them, so each further one could be fetched ahead of the first.
// Torrent-wide piece indices; empty for an empty file.
std::vector<PieceDeadline> opening_deadlines(int64_t offset, int64_t length, int piece_length);

// The pieces of the first MiB (what a player reads first) of every playable file (is_playable,
// by its name) that `priorities` (one per file) selects: torrent-wide indices, ascending, each once.
std::vector<int> media_openings(const lt::torrent_info& ti, const std::vector<lt::download_priority_t>& priorities);

// Has a new torrent fetch media_openings() before its other pieces (the engine's top priority):
// otherwise it starts with pieces picked at random, and play pressed while it downloads waits for
// the file's first bytes behind them. No deadlines: nothing asked of the peers is withdrawn.
// Changing a file's selection later sets every piece's priority from its file again. Queued for
// the network thread after the calls already made on the handle; waits for nothing. The session's
// `on_files_known` hook (SessionOptions) in the product.
void lead_with_media_openings(const lt::torrent_handle& h, const lt::torrent_info& ti,
                              const std::vector<lt::download_priority_t>& priorities);

}  // namespace velmora::engine::stream
