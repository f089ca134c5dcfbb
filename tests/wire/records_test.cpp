// The records as the interface receives them, key by key, for a live, a paused and a finished
// torrent, the add/inspection result and the details' peers; the texts of speeds and durations.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "wire/records.hpp"

namespace velmora::wire {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Keys = std::set<std::string>;

// A set drops the order, so these checks find missing and additional keys only. The order is
// pinned by the byte comparison at the end.
Keys keys(const ordered_json& j) {
  Keys out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// The complete key sets of the records. They are compared for equality, so a key added to a record
// has to be added here as well.
const Keys kSummaryKeys = {"id", "info_hash", "name", "output_folder", "stats", "display_status"};
// "error", "queue_position" and "live" are present even without a value, as null.
const Keys kStatsKeys = {"state", "file_progress", "error", "progress_bytes", "uploaded_bytes", "total_bytes",
                         "finished", "checking", "goal_reached", "queue_position", "live"};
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

// A torrent with fixed numbers in the given state. Live statistics are attached only for the Live
// state, so other states exercise the null case.
engine::TorrentSummary summary(engine::TorrentState state, bool finished) {
  engine::TorrentSummary t;
  t.id = 7;
  t.info_hash = std::string(40, 'a');
  t.name = "movie";
  t.output_folder = "/srv/dl";
  t.stats.state = state;
  t.stats.finished = finished;
  // The three files' progress adds up to the 13 bytes of progress_bytes below, out of 20 in total.
  t.stats.file_progress = {10, 0, 3};
  t.stats.progress_bytes = 13;
  t.stats.total_bytes = 20;
  t.stats.uploaded_bytes = 4;
  if (state == engine::TorrentState::Live) {
    engine::LiveStats live;
    live.snapshot.fetched_bytes = 99;
    // The two counters not named here, not_needed and steals, keep their defaults.
    live.snapshot.peer_stats = {.queued = 1, .connecting = 2, .live = 3, .seen = 9, .dead = 1};
    // A value with a fraction of a second, so that both parts of the written duration are filled:
    // 1 second and 500000000 nanoseconds.
    live.average_piece_download_time = 1500ms;
    live.download_bytes_per_sec = 1.5 * 1048576;
    live.upload_bytes_per_sec = 0;
    live.time_remaining = 754s;
    t.stats.live = live;
  }
  return t;
}

TEST(RecordsJson, SummaryShapes) {
  struct Case {
    const char* name;
    engine::TorrentState state;
    bool finished;
    const char* display_status;
  };
  // Finished outranks the state: a finished torrent shows "completed" whether live or paused. The
  // unfinished ones show a word chosen by their state.
  const Case cases[] = {
      {"live", engine::TorrentState::Live, false, "downloading"},
      {"paused", engine::TorrentState::Paused, false, "paused"},
      {"finished and live", engine::TorrentState::Live, true, "completed"},
      {"finished and paused", engine::TorrentState::Paused, true, "completed"},
      {"initializing", engine::TorrentState::Initializing, false, "preparing"},
      {"error", engine::TorrentState::Error, false, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json j = summary_json(summary(c.state, c.finished));
    // The keys are compared before any is looked up, because operator[] on a non-const object adds
    // a missing key as null, and a later null check would then pass on its own.
    EXPECT_EQ(keys(j), kSummaryKeys);
    EXPECT_EQ(j["id"], 7);
    EXPECT_EQ(j["display_status"], c.display_status);
    const auto& stats = j["stats"];
    EXPECT_EQ(keys(stats), kStatsKeys);
    EXPECT_EQ(stats["state"], engine::state_name(c.state));
    EXPECT_EQ(stats["finished"], c.finished);
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(stats["file_progress"], (ordered_json{10, 0, 3}));
    EXPECT_TRUE(stats["error"].is_null());
    // The remaining checks read inside the live record, which is null for every other state.
    if (c.state != engine::TorrentState::Live) {
      EXPECT_TRUE(stats["live"].is_null());
      continue;
    }
    const auto& live = stats["live"];
    EXPECT_EQ(keys(live), kLiveKeys);
    EXPECT_EQ(keys(live["snapshot"]), kSnapshotKeys);
    EXPECT_EQ(keys(live["snapshot"]["peer_stats"]), kPeerStatsKeys);
    EXPECT_EQ(live["snapshot"]["peer_stats"]["seen"], 9);
    EXPECT_EQ(live["average_piece_download_time"], (ordered_json{{"secs", 1}, {"nanos", 500000000}}));
    EXPECT_EQ(live["download_speed"], (ordered_json{{"mbps", 1.5}, {"human_readable", "1.50 MiB/s"}}));
    EXPECT_EQ(live["upload_speed"], (ordered_json{{"mbps", 0.0}, {"human_readable", "0.00 MiB/s"}}));
    // 754 seconds are 12 minutes and 34 seconds. The record carries the exact duration beside the
    // text.
    EXPECT_EQ(live["time_remaining"],
              (ordered_json{{"duration", {{"secs", 754}, {"nanos", 0}}}, {"human_readable", "12m 34s"}}));
  }
}

// Values that are not known become null, and an error text keeps its line breaks and indentation.
TEST(RecordsJson, LiveWithoutEstimatesAndErrorText) {
  auto t = summary(engine::TorrentState::Live, false);
  t.stats.live->average_piece_download_time.reset();
  t.stats.live->time_remaining.reset();
  t.name.reset();
  ordered_json j = summary_json(t);
  EXPECT_TRUE(j["name"].is_null());
  EXPECT_TRUE(j["stats"]["live"]["average_piece_download_time"].is_null());
  EXPECT_TRUE(j["stats"]["live"]["time_remaining"].is_null());

  auto e = summary(engine::TorrentState::Error, false);
  e.stats.error = "error checking\n\nCaused by:\n    No space left on device";
  // No file progress must still give an array, not null, so that a reader can iterate over it.
  e.stats.file_progress.clear();
  ordered_json ej = summary_json(e);
  EXPECT_EQ(ej["stats"]["error"], "error checking\n\nCaused by:\n    No space left on device");
  EXPECT_EQ(ej["stats"]["file_progress"], ordered_json::array());

  EXPECT_EQ(list_json({}), (ordered_json{{"torrents", ordered_json::array()}}));
  EXPECT_EQ(list_json({t, e})["torrents"].size(), 2u);
}

TEST(RecordsJson, AddAndInspectResults) {
  engine::AddedTorrent a;
  a.info_hash = std::string(40, 'b');
  a.name = "album";
  a.output_folder = "/srv/music";
  // The second entry is a padding file left out of the selection, which sets `included` and the
  // padding attribute apart from their values in the first.
  a.files = {{"album/a.flac", {"album", "a.flac"}, 100, true, {}},
             {"album/.pad/1", {"album", ".pad", "1"}, 5, false, {.hidden = false, .padding = true}}};
  a.seen_peers = std::vector<std::string>{"127.0.0.1:6881", "[::1]:6882"};

  // Without an id the torrent was only inspected: the outer id is null and the details have no id
  // key. With no existing files, that key is absent as well.
  ordered_json inspected = added_json(a);
  EXPECT_EQ(keys(inspected), (Keys{"id", "details", "output_folder", "seen_peers"}));
  EXPECT_TRUE(inspected["id"].is_null());
  EXPECT_EQ(keys(inspected["details"]), (Keys{"info_hash", "name", "output_folder", "files"}));
  // An IPv6 address keeps its brackets, which separate it from the port.
  EXPECT_EQ(inspected["seen_peers"], (ordered_json{"127.0.0.1:6881", "[::1]:6882"}));
  for (const auto& f : inspected["details"]["files"]) {
    EXPECT_EQ(keys(f), kFileKeys);
    EXPECT_EQ(keys(f["attributes"]), kAttributeKeys);
  }
  EXPECT_EQ(inspected["details"]["files"][1]["components"], (ordered_json{"album", ".pad", "1"}));
  EXPECT_EQ(inspected["details"]["files"][1]["attributes"]["padding"], true);
  EXPECT_EQ(inspected["details"]["files"][1]["included"], false);

  // The same record once added: the id now appears both outside and in the details, and peers that
  // were not collected become null instead of an empty list.
  a.id = 12;
  a.seen_peers.reset();
  ordered_json added = added_json(a);
  EXPECT_EQ(added["id"], 12);
  EXPECT_EQ(added["details"]["id"], 12);
  EXPECT_EQ(keys(added["details"]), (Keys{"id", "info_hash", "name", "output_folder", "files"}));
  EXPECT_TRUE(added["seen_peers"].is_null());
  // The output folder stands at the top level as well as in the details.
  EXPECT_EQ(added["output_folder"], "/srv/music");
}

TEST(RecordsJson, DetailsAndPeers) {
  engine::TorrentContents d;
  d.id = 3;
  d.info_hash = std::string(40, 'c');
  d.output_folder = "/x";
  d.files = {{"a.mkv", {"a.mkv"}, 1, true, {}}};
  // The name was not set, yet its key is present, unlike the id of an inspected torrent.
  EXPECT_EQ(keys(details_json(d)), (Keys{"id", "info_hash", "name", "output_folder", "files"}));

  engine::PeerEntry p;
  p.address = "127.0.0.1:4000";
  p.counters.fetched_bytes = 42;
  // Peers form an object keyed by address, not an array, so an entry does not repeat its address.
  ordered_json peers = peers_json({p});
  EXPECT_EQ(keys(peers), Keys{"peers"});
  EXPECT_EQ(keys(peers["peers"]), Keys{"127.0.0.1:4000"});
  const auto& entry = peers["peers"]["127.0.0.1:4000"];
  EXPECT_EQ(keys(entry), (Keys{"counters", "state"}));
  EXPECT_EQ(entry["state"], "live");
  EXPECT_EQ(keys(entry["counters"]), kCounterKeys);
  EXPECT_EQ(entry["counters"]["fetched_bytes"], 42);
  // An empty list of peers keeps the outer object with an empty one inside.
  EXPECT_EQ(peers_json({}), (ordered_json{{"peers", ordered_json::object()}}));
}

TEST(RecordsJson, RemainingTimeAndSpeedTexts) {
  // Text is cut, not rounded, to whole units: 59900 ms gives "59s". From one hour on, seconds are
  // dropped, so 7384 s, or 2 h 3 min 4 s, gives "2h 3m". Hours are the largest unit, so 90000 s
  // reads "25h 0m". A million hours is 3.6e18 ns, which still fits in 64 bits.
  const std::pair<std::chrono::nanoseconds, const char*> times[] = {
      {0s, "0s"},           {59s, "59s"},        {60s, "1m 0s"},         {754s, "12m 34s"},
      {3599s, "59m 59s"},   {3600s, "1h 0m"},    {7384s, "2h 3m"},       {90000s, "25h 0m"},
      {59900ms, "59s"},     {3659999ms, "1h 0m"}, {std::chrono::hours(1000000), "1000000h 0m"},
  };
  for (const auto& [d, text] : times) {
    auto j = remaining_time_json(d);
    EXPECT_EQ(j["human_readable"], text) << d.count();
    // Seconds and nanoseconds together must give back the exact duration, even where the text has
    // lost a part of it.
    EXPECT_EQ(j["duration"]["secs"].get<uint64_t>() * 1'000'000'000 + j["duration"]["nanos"].get<uint64_t>(),
              static_cast<uint64_t>(d.count()));
    // Rules out a split such as 0 seconds and 59900000000 nanoseconds, which would pass the sum
    // above.
    EXPECT_LT(j["duration"]["nanos"].get<uint64_t>(), 1'000'000'000u);
  }
  EXPECT_EQ(remaining_time_json(59900ms)["duration"], (ordered_json{{"secs", 59}, {"nanos", 900000000}}));

  // Speeds are rounded to two decimals, unlike durations: 0.004 becomes 0.00, 0.006 becomes 0.01
  // and 999.999 becomes 1000.00. The unit stays MiB/s at either end, even for 512 bytes per
  // second.
  const std::pair<double, const char*> speeds[] = {
      {1.5 * 1048576, "1.50 MiB/s"}, {0, "0.00 MiB/s"},        {1048576.0 * 0.004, "0.00 MiB/s"},
      {1048576.0 * 0.006, "0.01 MiB/s"}, {1048576.0 * 999.999, "1000.00 MiB/s"}, {512, "0.00 MiB/s"},
  };
  for (const auto& [bps, text] : speeds) {
    auto j = speed_json(bps);
    EXPECT_EQ(j["human_readable"], text) << bps;
    // The number keeps its full precision and divides by 1048576, so "mbps" counts mebibytes per
    // second; only the text is rounded.
    EXPECT_DOUBLE_EQ(j["mbps"].get<double>(), bps / 1048576.0);
  }
}

// The bytes the interface receives, pinned for a live torrent of the list, an add that resumed
// from files on disk and a live torrent in detail: keys, order, number forms and escapes.
engine::TorrentSummary pin_summary() {
  // The name mixes a two-byte UTF-8 character with markup characters. The upload speed is left at
  // its default so that the pinned bytes show how a zero is written.
  engine::TorrentSummary t;
  t.id = 7;
  t.info_hash = std::string(40, 'a');
  t.name = "caf\xc3\xa9 <b>";
  t.output_folder = "/srv/dl";
  t.stats.state = engine::TorrentState::Live;
  t.stats.file_progress = {10, 0, 3};
  t.stats.progress_bytes = 13;
  t.stats.total_bytes = 20;
  t.stats.uploaded_bytes = 4;
  engine::LiveStats live;
  live.snapshot = {.downloaded_and_checked_bytes = 8, .fetched_bytes = 99, .uploaded_bytes = 4,
                   .downloaded_and_checked_pieces = 2, .total_piece_download_ms = 300,
                   .peer_stats = {.queued = 1, .connecting = 2, .live = 3, .seen = 9, .dead = 1}};
  live.average_piece_download_time = std::chrono::milliseconds(1500);
  live.download_bytes_per_sec = 1.5 * 1048576;
  live.time_remaining = std::chrono::seconds(754);
  t.stats.live = live;
  return t;
}
// An added torrent without a name or collected peers, but with a file found on disk. This is what
// makes the existing_files key appear.
engine::AddedTorrent pin_added() {
  engine::AddedTorrent a;
  a.id = 12;
  a.info_hash = std::string(40, 'b');
  a.output_folder = "/srv/music";
  a.files = {{"album/a.flac", {"album", "a.flac"}, 100, true, {}},
             {"album/.pad/1", {"album", ".pad", "1"}, 5, false, {.padding = true}}};
  a.existing_files = {"album/a.flac"};
  return a;
}

TEST(RecordsJson, TheBytesTheInterfaceReceives) {
  // pin_summary()'s statistics, in the list and in the details alike.
  const std::string kLiveStats =
      R"({"state":"live","file_progress":[10,0,3],"error":null,"progress_bytes":13,"uploaded_bytes":4,)"
      R"("total_bytes":20,"finished":false,"checking":false,"goal_reached":false,"queue_position":null,"live":{"snapshot":{"downloaded_and_checked_bytes":8,)"
      R"("fetched_bytes":99,"uploaded_bytes":4,"downloaded_and_checked_pieces":2,)"
      R"("total_piece_download_ms":300,"peer_stats":{"queued":1,"connecting":2,"live":3,"seen":9,"dead":1,)"
      R"("not_needed":0,"steals":0}},"average_piece_download_time":{"secs":1,"nanos":500000000},)"
      R"("download_speed":{"mbps":1.5,"human_readable":"1.50 MiB/s"},"upload_speed":{"mbps":0.0,)"
      R"("human_readable":"0.00 MiB/s"},"time_remaining":{"duration":{"secs":754,"nanos":0},)"
      R"("human_readable":"12m 34s"}}})";
  const auto dump = [](const ordered_json& j) {
    return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);  // as the window's channel
  };
  // The angle brackets of the name pass unescaped, as JSON does not require escaping them.
  EXPECT_EQ(dump(summary_json(pin_summary())),
      R"({"id":7,"info_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"caf\u00e9 <b>",)"
      R"("output_folder":"/srv/dl","stats":)" +
      kLiveStats + R"(,"display_status":"downloading"})");
  EXPECT_EQ(dump(added_json(pin_added())),
      R"({"id":12,"details":{"id":12,"info_hash":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","name":null,)"
      R"("output_folder":"/srv/music","files":[{"name":"album/a.flac","components":["album","a.flac"],)"
      R"("length":100,"included":true,"attributes":{"symlink":false,"hidden":false,"padding":false,)"
      R"("executable":false}},{"name":"album/.pad/1","components":["album",".pad","1"],"length":5,)"
      R"("included":false,"attributes":{"symlink":false,"hidden":false,"padding":true,"executable":false}}]},)"
      R"("output_folder":"/srv/music","seen_peers":null,"existing_files":["album/a.flac"]})");
  // Details built from the pieces above, with one file, one peer and one tracker. Only some
  // options are set, so the rest show their defaults: uploadLimitKbps is 0 and the seed goal's
  // missing minutes are null.
  engine::TorrentDetails detailed{
      .torrent = {.id = 7, .info_hash = std::string(40, 'a'), .output_folder = "/srv/dl", .files = {pin_added().files[0]}},
      .stats = pin_summary().stats,
      .peers = std::vector<engine::PeerEntry>{{.address = "127.0.0.1:4000", .counters = {.fetched_bytes = 42}}},
      .trackers = {"udp://127.0.0.1:6969"},
      .options = {.download_limit_kbps = 250,
                  .sequential = true,
                  .seed_goal = {engine::SeedGoal::Mode::own, {.ratio = 1.5, .minutes = std::nullopt}}}};
  // peer_summary is derived from the live statistics: connected 3 is their `live`, connecting 2
  // and queued 1 keep their names, and known 9 is `seen`. The options use camel-case keys, the
  // other records underscores.
  EXPECT_EQ(dump(torrent_details_json(detailed)),
      R"({"id":7,"info_hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":null,)"
      R"("output_folder":"/srv/dl","files":[{"name":"album/a.flac","components":["album","a.flac"],)"
      R"("length":100,"included":true,"attributes":{"symlink":false,"hidden":false,"padding":false,)"
      R"("executable":false}}],"peer_summary":{"connected":3,"connecting":2,"queued":1,"known":9},"stats":)" +
      kLiveStats +
      R"(,"peers":{"peers":{"127.0.0.1:4000":{"counters":{"incoming_connections":0,"fetched_bytes":42,)"
      R"("total_time_connecting_ms":0,"connection_attempts":0,"connections":0,"errors":0,"fetched_chunks":0,)"
      R"("downloaded_and_checked_pieces":0,"total_piece_download_ms":0,"times_stolen_from_me":0,)"
      R"("times_i_stole":0},"state":"live"}}},"trackers":["udp://127.0.0.1:6969"],)"
      R"("options":{"downloadLimitKbps":250,"uploadLimitKbps":0,"sequential":true,"firstLastPiecesFirst":false,)"
      R"("seedGoal":{"mode":"own","ratio":1.5,"minutes":null},"seedGoalReached":false,"forceStart":false}})");
  // Peers that could not be read are an empty array; no trackers an empty one too.
  detailed.peers.reset();
  detailed.trackers.clear();
  auto j = torrent_details_json(detailed);
  // The shape differs from a peer list that was read and is empty, which is an object holding an
  // empty "peers" object.
  EXPECT_EQ(dump(j["peers"]), "[]");
  EXPECT_EQ(dump(j["trackers"]), "[]");
}

}  // namespace
}  // namespace velmora::wire
