// The request records as the interface writes them in JSON: the one place that reads them.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/sources.hpp"
#include "support/error.hpp"

namespace velmora::wire {

// Strict readers used by the command bridge: a missing key, a wrong JSON type or an unknown kind
// is an Error whose message is the reason (the bridge wraps it in its rejection text), e.g.
// "missing field `kind`", "invalid type for `value`: expected a string, found integer",
// "unknown variant `url` for `kind`, expected `magnet` or `file`". Keys not listed are ignored.
Result<engine::TorrentSource> read_torrent_source(const nlohmann::json& j);
// As above; a bad nested source reads "invalid `source`: <reason>"; `fileIndices` entries must be
// non-negative integers (fractions and negatives are refused with their position).
Result<engine::AddRequest> read_add_request(const nlohmann::json& j);

// Some of a torrent's options: `downloadLimitKbps`, `uploadLimitKbps` (unsigned integers, 0 = no
// limit), `sequential`, `firstLastPiecesFirst`, `forceStart` (booleans), `seedGoal` ({mode, ratio,
// minutes}), each optional. Unlike the records above,
// an unknown key is refused: a misspelt option must not answer success.
Result<engine::TorrentOptionsChange> read_options_change(const nlohmann::json& j);
// "top", "up", "down", "bottom".
Result<engine::QueueMove> read_queue_move(const nlohmann::json& j);

}  // namespace velmora::wire
