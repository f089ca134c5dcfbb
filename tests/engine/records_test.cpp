// What the torrent records say beyond their fields.
#include <string>

#include <gtest/gtest.h>

#include "engine/records.hpp"

namespace velmora::engine {
namespace {

// Finished outranks the state: all four states give "completed" once it is set, even Error. Only
// unfinished torrents are told apart by state.
TEST(Records, DisplayStatus) {
  struct Case {
    TorrentState state;
    bool finished;
    const char* expected;
  };
  const Case cases[] = {
      {TorrentState::Live, true, "completed"},
      {TorrentState::Paused, true, "completed"},
      {TorrentState::Error, true, "completed"},
      {TorrentState::Initializing, true, "completed"},
      {TorrentState::Initializing, false, "preparing"},
      {TorrentState::Paused, false, "paused"},
      {TorrentState::Live, false, "downloading"},
      {TorrentState::Error, false, "error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(display_status({.state = c.state, .finished = c.finished}), c.expected)
        << state_name(c.state) << (c.finished ? " finished" : "");
}

TEST(Records, PeerSummary) {
  LiveStats live;
  // The figures all differ, so a swapped field would show: live 5 becomes connected and seen 11
  // becomes known, while dead 1 appears nowhere in the summary.
  live.snapshot.peer_stats = {.queued = 3, .connecting = 2, .live = 5, .seen = 11, .dead = 1};
  EXPECT_EQ(peer_summary({.state = TorrentState::Live, .live = live}),
            (PeerSummary{.connected = 5, .connecting = 2, .queued = 3, .known = 11}));

  const PeerSummary zeros;
  EXPECT_EQ(peer_summary({.state = TorrentState::Paused}), zeros);
  EXPECT_EQ(peer_summary({.state = TorrentState::Live}), zeros);  // no live figures yet
  // Figures left over from a live run count only while the torrent is live.
  EXPECT_EQ(peer_summary({.state = TorrentState::Paused, .live = live}), zeros);
  LiveStats two;
  // Only live is set, and known still comes out as 0: it is taken from seen, not added up from the
  // connected, connecting and queued peers.
  two.snapshot.peer_stats.live = 2;
  EXPECT_EQ(peer_summary({.state = TorrentState::Live, .live = two}),
            (PeerSummary{.connected = 2, .connecting = 0, .queued = 0, .known = 0}));
}

}  // namespace
}  // namespace velmora::engine
