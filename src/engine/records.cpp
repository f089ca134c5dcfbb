#include "engine/records.hpp"

namespace velmora::engine {

std::string_view display_status(const TorrentStats& stats) {
  if (stats.finished) return "completed";
  switch (stats.state) {
    case TorrentState::Initializing: return "preparing";
    case TorrentState::Paused: return "paused";
    case TorrentState::Live: return "downloading";
    case TorrentState::Error: return "error";
  }
  return "error";
}

PeerSummary peer_summary(const TorrentStats& stats) {
  // The live figures count only while the torrent is live, as its statistics show them.
  if (stats.state != TorrentState::Live || !stats.live) return {};
  const auto& p = stats.live->snapshot.peer_stats;
  return {.connected = p.live, .connecting = p.connecting, .queued = p.queued, .known = p.seen};
}

}  // namespace velmora::engine
