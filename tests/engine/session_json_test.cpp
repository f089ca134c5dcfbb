// The records as the interface receives them, key by key, for a live, a paused and a finished
// torrent, the add/inspection result and the details' peers.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/embedded/session_json.hpp"

namespace velmora::engine::embedded {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Keys = std::set<std::string>;

// Collects an object's member names into a set, so a comparison ignores their order but fails on a
// missing key as well as an extra one. A null or empty value gives an empty set. A non-empty array
// throws, because nlohmann iterators have a key() only on objects.
Keys keys(const ordered_json& j) {
  Keys out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

const Keys kSummaryKeys = {"id", "info_hash", "name", "output_folder", "stats", "display_status"};
const Keys kStatsKeys = {"state", "file_progress", "error", "progress_bytes", "uploaded_bytes", "total_bytes",
                         "finished", "live"};
const Keys kLiveKeys = {"snapshot", "average_piece_download_time", "download_speed", "upload_speed",
                        "time_remaining"};
const Keys kSnapshotKeys = {"downloaded_and_checked_bytes", "fetched_bytes", "uploaded_bytes",
                            "downloaded_and_checked_pieces", "total_piece_download_ms", "peer_stats"};
const Keys kPeerStatsKeys = {"queued", "connecting", "live", "seen", "dead", "not_needed", "steals"};
const Keys kFileKeys = {"name", "components", "length", "included", "attributes"};
const Keys kAttributeKeys = {"symlink", "hidden", "padding", "executable"};
const Keys kCounterKeys = {"incoming_connections", "fetched_bytes", "total_time_connecting_ms",
                           "connection_attempts", "connections", "errors", "fetched_chunks",
                           "downloaded_and_checked_pieces", "total_piece_download_ms", "times_stolen_from_me",
                           "times_i_stole"};

// Builds the record the summary tests start from. The file progress adds up to progress_bytes (10
// + 0 + 3 = 13) and stays below the total of 20 even when `finished` is true, so a "completed"
// status has to come from the flag and not from comparing bytes.
session::TorrentSummary summary(session::TorrentState state, bool finished) {
  session::TorrentSummary t;
  t.id = 7;
  t.info_hash = std::string(40, 'a');
  t.name = "movie";
  t.output_folder = "/srv/dl";
  t.stats.state = state;
  t.stats.finished = finished;
  t.stats.file_progress = {10, 0, 3};
  t.stats.progress_bytes = 13;
  t.stats.total_bytes = 20;
  t.stats.uploaded_bytes = 4;
  // The live part is filled for the Live state alone; for the other states the optional stays
  // empty and must come out as JSON null.
  if (state == session::TorrentState::Live) {
    session::LiveStats live;
    live.snapshot.fetched_bytes = 99;
    // Designated initializers have to follow the declaration order of the struct. The two counters
    // not named here keep their defaults.
    live.snapshot.peer_stats = {.queued = 1, .connecting = 2, .live = 3, .seen = 9, .dead = 1};
    // Not a whole number of seconds, so that both halves of the duration are exercised: 1500 ms
    // becomes secs 1 and nanos 500000000.
    live.average_piece_download_time = 1500ms;
    // 1.5 * 1048576 = 1572864 bytes per second, which the record shows as "mbps" 1.5 and "1.50
    // MiB/s". The unit is therefore 1048576 bytes, not a million bits.
    live.download_bytes_per_sec = 1.5 * 1048576;
    live.upload_bytes_per_sec = 0;
    live.time_remaining = 754s;
    t.stats.live = live;
  }
  return t;
}

// Runs one record through each listed state and compares whole key sets, so a field added to or
// dropped from the JSON fails here until the sets above are changed too.
TEST(SessionJson, SummaryShapes) {
  struct Case {
    const char* name;
    session::TorrentState state;
    bool finished;
    const char* display_status;
  };
  // Being finished outranks the state: Paused gives "paused" while unfinished but "completed" once
  // finished, and Live moves from "downloading" to "completed" in the same way.
  const Case cases[] = {
      {"live", session::TorrentState::Live, false, "downloading"},
      {"paused", session::TorrentState::Paused, false, "paused"},
      {"finished and live", session::TorrentState::Live, true, "completed"},
      {"finished and paused", session::TorrentState::Paused, true, "completed"},
      {"initializing", session::TorrentState::Initializing, false, "preparing"},
      {"error", session::TorrentState::Error, false, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json j = summary_json(summary(c.state, c.finished));
    EXPECT_EQ(keys(j), kSummaryKeys);
    EXPECT_EQ(j["id"], 7);
    EXPECT_EQ(j["display_status"], c.display_status);
    const auto& stats = j["stats"];
    EXPECT_EQ(keys(stats), kStatsKeys);
    EXPECT_EQ(stats["state"], session::state_name(c.state));
    EXPECT_EQ(stats["finished"], c.finished);
    // The parentheses keep the preprocessor from splitting the braced list at its commas into
    // extra macro arguments.
    EXPECT_EQ(stats["file_progress"], (ordered_json{10, 0, 3}));
    EXPECT_TRUE(stats["error"].is_null());
    // A record that is not live holds null here, so the loop moves on before reading members that
    // do not exist.
    if (c.state != session::TorrentState::Live) {
      EXPECT_TRUE(stats["live"].is_null());
      continue;
    }
    const auto& live = stats["live"];
    EXPECT_EQ(keys(live), kLiveKeys);
    EXPECT_EQ(keys(live["snapshot"]), kSnapshotKeys);
    EXPECT_EQ(keys(live["snapshot"]["peer_stats"]), kPeerStatsKeys);
    EXPECT_EQ(live["snapshot"]["peer_stats"]["seen"], 9);
    // nlohmann turns a list made up of pairs that start with a string into an object, so this is
    // {"secs": 1, "nanos": 500000000} and not an array of arrays.
    EXPECT_EQ(live["average_piece_download_time"], (ordered_json{{"secs", 1}, {"nanos", 500000000}}));
    EXPECT_EQ(live["download_speed"], (ordered_json{{"mbps", 1.5}, {"human_readable", "1.50 MiB/s"}}));
    EXPECT_EQ(live["upload_speed"], (ordered_json{{"mbps", 0.0}, {"human_readable", "0.00 MiB/s"}}));
    // 754 s is 12 * 60 + 34, hence "12m 34s" next to the exact duration.
    EXPECT_EQ(live["time_remaining"],
              (ordered_json{{"duration", {{"secs", 754}, {"nanos", 0}}}, {"human_readable", "12m 34s"}}));
  }
}

// Covers the optional fields when they are empty, and an error text whose line breaks must come
// through unchanged.
TEST(SessionJson, LiveWithoutEstimatesAndErrorText) {
  auto t = summary(session::TorrentState::Live, false);
  // Dereferencing `live` is valid only because summary() filled it for the Live state.
  t.stats.live->average_piece_download_time.reset();
  t.stats.live->time_remaining.reset();
  t.name.reset();
  ordered_json j = summary_json(t);
  EXPECT_TRUE(j["name"].is_null());
  EXPECT_TRUE(j["stats"]["live"]["average_piece_download_time"].is_null());
  EXPECT_TRUE(j["stats"]["live"]["time_remaining"].is_null());

  auto e = summary(session::TorrentState::Error, false);
  e.stats.error = "error checking\n\nCaused by:\n    No space left on device";
  // With no files known the progress must still be an empty array, not null, so that a reader can
  // iterate over it without a check.
  e.stats.file_progress.clear();
  ordered_json ej = summary_json(e);
  EXPECT_EQ(ej["stats"]["error"], "error checking\n\nCaused by:\n    No space left on device");
  EXPECT_EQ(ej["stats"]["file_progress"], ordered_json::array());

  // An empty list keeps its "torrents" key with an empty array as the value.
  EXPECT_EQ(list_json({}), (ordered_json{{"torrents", ordered_json::array()}}));
  EXPECT_EQ(list_json({t, e})["torrents"].size(), 2u);
}

// Sends one record through added_json twice: first without an id, as an inspection result, then
// with id 12, as an added torrent.
TEST(SessionJson, AddAndInspectResults) {
  session::AddedTorrent a;
  a.info_hash = std::string(40, 'b');
  a.name = "album";
  a.output_folder = "/srv/music";
  // The second entry is a padding file that is not included; it shows that nested components and
  // both flags reach the JSON.
  a.files = {{"album/a.flac", {"album", "a.flac"}, 100, true, {}},
             {"album/.pad/1", {"album", ".pad", "1"}, 5, false, {.hidden = false, .padding = true}}};
  a.seen_peers = std::vector<std::string>{"127.0.0.1:6881", "[::1]:6882"};

  ordered_json inspected = added_json(a);
  // The key set is compared before members are read. On a non-const json, operator[] inserts null
  // for an absent key, so is_null() alone could not tell a missing key from a null one.
  EXPECT_EQ(keys(inspected), (Keys{"id", "details", "output_folder", "seen_peers"}));
  EXPECT_TRUE(inspected["id"].is_null());
  EXPECT_EQ(keys(inspected["details"]), (Keys{"info_hash", "name", "output_folder", "files"}));
  EXPECT_EQ(inspected["seen_peers"], (ordered_json{"127.0.0.1:6881", "[::1]:6882"}));
  for (const auto& f : inspected["details"]["files"]) {
    EXPECT_EQ(keys(f), kFileKeys);
    EXPECT_EQ(keys(f["attributes"]), kAttributeKeys);
  }
  EXPECT_EQ(inspected["details"]["files"][1]["components"], (ordered_json{"album", ".pad", "1"}));
  EXPECT_EQ(inspected["details"]["files"][1]["attributes"]["padding"], true);
  EXPECT_EQ(inspected["details"]["files"][1]["included"], false);

  // Setting the id changes the shape in two places: the top-level "id" turns from null to 12, and
  // "details" gains an "id" key that it lacks altogether for an inspection.
  a.id = 12;
  a.seen_peers.reset();
  ordered_json added = added_json(a);
  EXPECT_EQ(added["id"], 12);
  EXPECT_EQ(added["details"]["id"], 12);
  EXPECT_EQ(keys(added["details"]), (Keys{"id", "info_hash", "name", "output_folder", "files"}));
  EXPECT_TRUE(added["seen_peers"].is_null());
  EXPECT_EQ(added["output_folder"], "/srv/music");
}

// The name is left unset on purpose of the key check: "name" is still expected among the detail
// keys.
TEST(SessionJson, DetailsAndPeers) {
  session::TorrentDetails d;
  d.id = 3;
  d.info_hash = std::string(40, 'c');
  d.output_folder = "/x";
  d.files = {{"a.mkv", {"a.mkv"}, 1, true, {}}};
  EXPECT_EQ(keys(details_json(d)), (Keys{"id", "info_hash", "name", "output_folder", "files"}));

  session::PeerEntry p;
  p.address = "127.0.0.1:4000";
  p.counters.fetched_bytes = 42;
  ordered_json peers = peers_json({p});
  EXPECT_EQ(keys(peers), Keys{"peers"});
  // Peers form an object keyed by their address rather than an array, so the address is not
  // repeated inside the entry.
  EXPECT_EQ(keys(peers["peers"]), Keys{"127.0.0.1:4000"});
  const auto& entry = peers["peers"]["127.0.0.1:4000"];
  EXPECT_EQ(keys(entry), (Keys{"counters", "state"}));
  EXPECT_EQ(entry["state"], "live");
  EXPECT_EQ(keys(entry["counters"]), kCounterKeys);
  EXPECT_EQ(entry["counters"]["fetched_bytes"], 42);
  // Without peers the value is an empty object, the same type as when there are some.
  EXPECT_EQ(peers_json({}), (ordered_json{{"peers", ordered_json::object()}}));
}

}  // namespace
}  // namespace velmora::engine::embedded
