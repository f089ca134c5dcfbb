// SessionEngine against real libtorrent sessions on 127.0.0.1: a seeding session holds the
// content, the engine under test leeches it. DHT, LSD, UPnP and NAT-PMP are off on both sides.
#include <utility>  // first: boost 1.74 asio needs std::exchange declared

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace velmora::engine {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Keys = std::set<std::string>;

using testing::as_json;

// Collects the member names of a JSON object, without their order, so that comparing two sets
// fails on a missing field as well as on an extra one. A null value gives an empty set.
Keys keys(const ordered_json& j) {
  Keys out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// A folder "pack" of four files under DIR/seed, its v1 metainfo (16 KiB pieces) and that
// metainfo written to DIR/pack.torrent. `seed` varies the bytes, and with them the info hash.
struct Content {
  std::filesystem::path root;  // holds "pack"
  test::TorrentFile torrent;
  std::filesystem::path torrent_file;

  explicit Content(const std::filesystem::path& dir, uint32_t seed = 1, std::vector<std::string> trackers = {})
      : root(dir / "seed") {
    // The files must exist before make_torrent runs, since the metainfo is built from their bytes.
    // Only `seed` varies those bytes: two Content objects with the same seed in different folders
    // share an info hash, and different seeds give different torrents that are all named "pack".
    test::make_content(root / "pack",
                       {{"a.mkv", 200000}, {"b.mp4", 70000}, {"c.alac", 30000}, {"noext", 5000}}, seed);
    torrent = test::make_torrent(root / "pack", trackers, 16384);
    torrent_file = dir / "pack.torrent";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // when the constructor returns.
    std::ofstream(torrent_file, std::ios::binary) << torrent.bytes;
  }
};

class SessionEngineTest : public testing::LoopbackEngineTest {
 protected:

  // Returns the listing in its wire form. A failure is recorded with EXPECT, because ASSERT cannot
  // be used in a function that returns a value, and the caller then gets a null JSON value.
  ordered_json list() {
    auto r = rt.run(engine->list());
    EXPECT_TRUE(r) << r.error().chain_text();
    return r ? wire::list_json(*r) : ordered_json();
  }
  ordered_json summary_of(uint64_t id) {
    // The listing needs a name of its own: looping directly over list()["torrents"] would walk
    // through a temporary that is already destroyed. An id that is not listed gives null, which
    // wait_for takes as "not yet".
    const ordered_json all = list();
    for (const auto& t : all["torrents"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  // Polls the list until `pred` holds for the torrent (bounded: 30 s).
  template <class Pred>
  ordered_json wait_for(uint64_t id, Pred pred) {
    for (int i = 0; i < 300; ++i) {
      ordered_json t = summary_of(id);
      if (!t.is_null() && pred(t)) return t;
      std::this_thread::sleep_for(100ms);
    }
    // A time-out is recorded but does not end the test. The caller gets the latest summary, which
    // is null if the torrent is not listed.
    ADD_FAILURE() << "torrent " << id << " never reached the awaited state: " << summary_of(id).dump();
    return summary_of(id);
  }
  // The destination is passed on as given, so a test can also hand in a relative path. Leaving out
  // `idx` sends an empty selection, which for a new torrent means every file.
  Result<ordered_json> add(const TorrentSource& s, const std::filesystem::path& dest, std::vector<uint64_t> idx = {}) {
    return as_json(rt.run(engine->add(AddRequest{s, dest.string(), std::move(idx)})));
  }
};

// Finds a file by the last component of its path, so that tests need not assume the order of files
// in the torrent. Gives -1 if there is none.
int index_of(const ordered_json& files, const std::string& leaf) {
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i]["components"].back() == leaf) return static_cast<int>(i);
  return -1;
}

TEST_F(SessionEngineTest, InspectFileAddsNothing) {
  Content c(dir.path);
  auto r = as_json(rt.run(engine->inspect({SourceKind::File, c.torrent_file.string()}, (dir.path / "d").string())));
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_TRUE((*r)["id"].is_null());
  // The two ids differ in form: the outer one is present and null, while the one inside the
  // details is left out altogether.
  EXPECT_FALSE((*r)["details"].contains("id"));
  EXPECT_EQ((*r)["details"]["info_hash"], c.torrent.info_hash);
  EXPECT_EQ((*r)["details"]["name"], "pack");
  EXPECT_EQ((*r)["output_folder"], (dir.path / "d").string());
  EXPECT_TRUE((*r)["seen_peers"].is_array());
  ASSERT_EQ((*r)["details"]["files"].size(), 4u);
  for (const auto& f : (*r)["details"]["files"]) EXPECT_EQ(f["included"], true) << f.dump();
  EXPECT_EQ(list()["torrents"], ordered_json::array());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "d"));
}

TEST_F(SessionEngineTest, InspectMagnetFetchesMetadataThroughTracker) {
  // The tracker must know the info hash before the torrent exists: make it once to learn it.
  const std::string info_hash = Content(dir.path / "probe").torrent.info_hash;
  test::OpenTracker tracker({info_hash});
  Content c(dir.path, 1, {tracker.announce_url()});
  // The probe was made in another folder and without a tracker. The hash still has to match,
  // because it covers only the info dictionary and the announce URL lies outside it.
  ASSERT_EQ(c.torrent.info_hash, info_hash);
  test::Seeder seeder(c.torrent, c.root);
  // Let the tracker list the seeder first, so that our announce is answered with it.
  ASSERT_TRUE(test::wait_until([&] { return tracker.has_seeder(info_hash); }, 30s));
  // The spaces in front and the newline at the end check that a magnet link with white space
  // around it is accepted.
  const std::string magnet = "   " + test::magnet_of(c.torrent, {tracker.announce_url()}) + "\n";
  auto r = as_json(rt.run(engine->inspect({SourceKind::Magnet, magnet}, (dir.path / "d").string())));
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_TRUE((*r)["id"].is_null());
  EXPECT_FALSE((*r)["details"].contains("id"));
  EXPECT_EQ((*r)["details"]["info_hash"], info_hash);
  EXPECT_EQ((*r)["details"]["name"], "pack");
  EXPECT_EQ((*r)["output_folder"], (dir.path / "d").string());
  EXPECT_EQ((*r)["details"]["files"].size(), 4u);
  for (const auto& f : (*r)["details"]["files"]) EXPECT_EQ(f["included"], true);
  // The braces build an array of one element, so the seeder must be the one and only peer
  // reported.
  EXPECT_EQ((*r)["seen_peers"], (ordered_json{seeder.endpoint()}));
  EXPECT_EQ(list()["torrents"], ordered_json::array());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "d"));
}

TEST_F(SessionEngineTest, AddSelectsExactlyTheGivenIndicesAndKeepsTheFirstFolder) {
  Content c(dir.path);
  TorrentSource src{SourceKind::File, c.torrent_file.string()};
  // The indices are given out of order on purpose: the selection is a set of positions, so files 0
  // and 2 are included and 1 and 3 are not.
  auto first = add(src, dir.path / "first", {2, 0});
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_TRUE((*first)["id"].is_number_unsigned());
  EXPECT_EQ((*first)["details"]["id"], (*first)["id"]);
  EXPECT_TRUE((*first)["seen_peers"].is_null());
  const auto& files = (*first)["details"]["files"];
  ASSERT_EQ(files.size(), 4u);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i]["included"], i == 0 || i == 2) << i;

  // The same metainfo again, with another folder and an empty selection. For a new torrent that
  // would select every file, but here the existing torrent comes back with its id, folder and
  // selection unchanged.
  auto second = add(src, dir.path / "second", {});
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ((*second)["id"], (*first)["id"]);
  EXPECT_EQ((*second)["output_folder"], (dir.path / "first").string());
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ((*second)["details"]["files"][i]["included"], i == 0 || i == 2) << i;
  EXPECT_EQ(list()["torrents"].size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "second"));

  // Empty selection: every file.
  Content other(dir.path / "other", 2);
  // Seed 2 gives another info hash, so this is a new torrent and not a repeat of the first one.
  auto all = add({SourceKind::File, other.torrent_file.string()}, dir.path / "third", {});
  ASSERT_TRUE(all) << all.error().chain_text();
  for (const auto& f : (*all)["details"]["files"]) EXPECT_EQ(f["included"], true);
}

TEST_F(SessionEngineTest, SelectionLimitIsCheckedBeforeTheFileIsRead) {
  // A folder named like a torrent passes the metadata checks and fails only when read.
  std::filesystem::create_directories(dir.path / "folder.torrent");
  TorrentSource src{SourceKind::File, (dir.path / "folder.torrent").string()};
  // The limit counts entries, not distinct files: index 0 repeated 100001 times is one too many.
  // Getting this text and not the read error shows that the folder was not read first.
  auto too_many = add(src, dir.path / "d", std::vector<uint64_t>(100001, 0));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().chain_text(), "Too many selected files");
  // Exactly 100000 entries pass the limit, so the call goes on to read the source and fails there.
  auto at_limit = add(src, dir.path / "d", std::vector<uint64_t>(100000, 0));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().chain_text(), "Could not read torrent file: Is a directory");

  // The destination is checked after the source and before the limit.
  auto dest = add(src, "relative", std::vector<uint64_t>(100001, 0));
  // Both the destination and the count are wrong here, and the destination is the one reported.
  EXPECT_EQ(dest.error().chain_text(), "Download destination must be an absolute path");

  // What the engine itself refuses comes back in its own layout.
  std::ofstream(dir.path / "junk.torrent") << "not bencode";
  auto junk = add({SourceKind::File, (dir.path / "junk.torrent").string()}, dir.path / "d");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().chain_text(), "error adding torrent\n\nCaused by:\n    error decoding torrent");
  // The "Caused by" part is already inside the message, so the list of causes has to stay empty or
  // chain_text would not match the expected text.
  EXPECT_TRUE(junk.error().causes.empty());
}

TEST_F(SessionEngineTest, ListAndDetailsShapesForLivePausedAndFinished) {
  Content c(dir.path);
  // Live and never finishing: no peer knows of it.
  Content lonely(dir.path / "lonely", 2);
  auto live = add({SourceKind::File, lonely.torrent_file.string()}, dir.path / "lonely-dl");
  ASSERT_TRUE(live) << live.error().chain_text();
  const uint64_t live_id = (*live)["id"];
  // Paused.
  Content paused_content(dir.path / "paused", 3);
  auto paused = add({SourceKind::File, paused_content.torrent_file.string()}, dir.path / "paused-dl");
  ASSERT_TRUE(paused) << paused.error().chain_text();
  const uint64_t paused_id = (*paused)["id"];
  // Waiting for "live" gives the pause a known starting state, as adding a torrent returns before
  // it is necessarily running.
  wait_for(paused_id, [](const ordered_json& t) { return t["stats"]["state"] == "live"; });
  ASSERT_TRUE(rt.run(engine->pause(paused_id)));
  // Finished: fetched from the seeder.
  test::Seeder seeder(c.torrent, c.root);
  auto done = add({SourceKind::File, c.torrent_file.string()}, dir.path / "done-dl");
  ASSERT_TRUE(done) << done.error().chain_text();
  const uint64_t done_id = (*done)["id"];
  wait_for(done_id, [](const ordered_json& t) { return t["stats"]["state"] == "live"; });
  // This torrent has no tracker and local discovery is off, so the two sides meet only because the
  // seeder is told the engine's port.
  seeder.handle().connect_peer({boost::asio::ip::make_address("127.0.0.1"), engine_port()});
  ordered_json finished = wait_for(done_id, [](const ordered_json& t) { return t["stats"]["finished"] == true; });

  // The key sets are exact: adding, renaming or dropping a field of the wire format means changing
  // them here too.
  const Keys summary_keys = {"id", "info_hash", "name", "output_folder", "stats", "display_status"};
  const Keys stats_keys = {"state", "file_progress", "error", "progress_bytes", "uploaded_bytes", "total_bytes",
                           "finished", "checking", "goal_reached", "queue_position", "live"};
  const Keys live_keys = {"snapshot", "average_piece_download_time", "download_speed", "upload_speed",
                          "time_remaining"};
  const Keys detail_keys = {"id", "info_hash", "name", "output_folder", "files", "stats", "peer_summary", "peers",
                            "trackers", "options"};

  ordered_json l = wait_for(live_id, [](const ordered_json& t) { return t["stats"]["state"] == "live"; });
  ordered_json p = summary_of(paused_id);
  struct Case {
    const char* name;
    ordered_json summary;
    const char* state;
    const char* display_status;
    bool finished;
  };
  // The rows hold summaries taken earlier, while the details are fetched anew inside the loop. A
  // finished torrent still has the state "live"; it is display_status that turns to "completed".
  const Case cases[] = {
      {"live", l, "live", "downloading", false},
      {"paused", p, "paused", "paused", false},
      {"finished", finished, "live", "completed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& s = c.summary;
    EXPECT_EQ(keys(s), summary_keys);
    EXPECT_EQ(keys(s["stats"]), stats_keys);
    EXPECT_EQ(s["stats"]["state"], c.state);
    EXPECT_EQ(s["display_status"], c.display_status);
    EXPECT_EQ(s["stats"]["finished"], c.finished);
    EXPECT_EQ(s["name"], "pack");
    EXPECT_TRUE(s["stats"]["error"].is_null());
    if (std::string(c.state) == "live") {
      EXPECT_EQ(keys(s["stats"]["live"]), live_keys);
      // The unit is fixed and does not scale with the value: the lonely torrent, which receives
      // nothing, must show MiB/s as well.
      EXPECT_TRUE(s["stats"]["live"]["download_speed"]["human_readable"].get<std::string>().ends_with(" MiB/s"));
    } else {
      // The "live" key itself stays, as stats_keys requires it for all three cases; only its value
      // becomes null.
      EXPECT_TRUE(s["stats"]["live"].is_null());
    }

    auto d = as_json(rt.run(engine->details(s["id"].get<uint64_t>())));
    ASSERT_TRUE(d) << d.error().chain_text();
    EXPECT_EQ(keys(*d), detail_keys);
    EXPECT_EQ(keys((*d)["peer_summary"]), (Keys{"connected", "connecting", "queued", "known"}));
    EXPECT_EQ(keys((*d)["stats"]), stats_keys);
    EXPECT_EQ((*d)["files"].size(), 4u);
    EXPECT_TRUE((*d)["trackers"].is_array());
    if (std::string(c.state) == "paused") {
      // The shape depends on the state: a paused torrent has a plain empty array here, a live one
      // an object with a single "peers" member.
      EXPECT_EQ((*d)["peers"], ordered_json::array());
      EXPECT_EQ((*d)["peer_summary"], (ordered_json{{"connected", 0}, {"connecting", 0}, {"queued", 0}, {"known", 0}}));
    } else {
      EXPECT_EQ(keys((*d)["peers"]), Keys{"peers"});
    }
  }
  EXPECT_EQ(finished["stats"]["progress_bytes"], finished["stats"]["total_bytes"]);
  // The sum of the four files: 200000 + 70000 + 30000 + 5000.
  EXPECT_EQ(finished["stats"]["total_bytes"], 305000);

  // Complete stays "completed" while paused.
  ASSERT_TRUE(rt.run(engine->pause(done_id)));
  // A fresh summary is needed, because `finished` is a copy from before the pause.
  const ordered_json paused_done = summary_of(done_id);
  EXPECT_EQ(paused_done["stats"]["state"], "paused");
  EXPECT_EQ(paused_done["display_status"], "completed");

  // Removal with files takes the data and the folders it made; without, the data stays.
  ASSERT_TRUE(std::filesystem::exists(dir.path / "done-dl" / "pack" / "a.mkv"));
  auto deleted = rt.run(engine->remove(done_id, true));
  ASSERT_TRUE(deleted) << deleted.error().chain_text();
  EXPECT_FALSE(std::filesystem::exists(dir.path / "done-dl" / "pack"));
  auto forgotten = rt.run(engine->remove(paused_id, false));
  ASSERT_TRUE(forgotten) << forgotten.error().chain_text();
  const ordered_json left = list();
  ASSERT_EQ(left["torrents"].size(), 1u);
  EXPECT_EQ(left["torrents"][0]["id"], live_id);
}

TEST_F(SessionEngineTest, ControlErrorsAreTheEngineTexts) {
  Content c(dir.path);
  auto added = add({SourceKind::File, c.torrent_file.string()}, dir.path / "d");
  ASSERT_TRUE(added) << added.error().chain_text();
  const uint64_t id = (*added)["id"];
  wait_for(id, [](const ordered_json& t) { return t["stats"]["state"] == "live"; });
  // Far above the ids a new session with one torrent hands out, so it matches nothing.
  const uint64_t unknown = 987654321;

  // Turns success into "ok", so that one string comparison serves both the calls that succeed and
  // those that fail.
  auto text = [](const Status& s) { return s ? std::string("ok") : s.error().chain_text(); };
  struct Case {
    const char* name;
    std::function<Status()> op;
    std::string expected;
  };
  // The rows depend on their order, since they all act on the same torrent: it starts live, is
  // paused, is resumed and is finally forgotten. "pause paused" gets its error only because "pause
  // live" ran just before it, and "forget again" needs "forget" in the same way.
  const Case cases[] = {
      {"resume live", [&] { return rt.run(engine->resume(id)); },
       "error unpausing torrent\n\nCaused by:\n    torrent is already live"},
      {"pause live", [&] { return rt.run(engine->pause(id)); }, "ok"},
      {"pause paused", [&] { return rt.run(engine->pause(id)); },
       "error pausing torrent\n\nCaused by:\n    torrent is already paused"},
      {"resume paused", [&] { return rt.run(engine->resume(id)); }, "ok"},
      {"pause unknown", [&] { return rt.run(engine->pause(unknown)); }, "torrent 987654321 not found"},
      {"resume unknown", [&] { return rt.run(engine->resume(unknown)); }, "torrent 987654321 not found"},
      {"details unknown",
       [&]() -> Status {
         // This call returns details on success and not a bare Status, so the value is dropped and
         // only the error is passed on for comparison.
         auto d = rt.run(engine->details(unknown));
         if (d) return {};
         return fail(d.error());
       },
       "torrent 987654321 not found"},
      {"media url unknown",
       [&]() -> Status {
         // Called directly and not through rt.run, since it returns its result at once and not as
         // a coroutine.
         auto u = engine->media_stream_url(unknown, 0);
         if (u) return {};
         return fail(u.error());
       },
       "torrent 987654321 not found"},
      {"forget unknown", [&] { return rt.run(engine->remove(unknown, false)); },
       "error forgetting torrent\n\nCaused by:\n    no such torrent in db"},
      {"delete unknown", [&] { return rt.run(engine->remove(unknown, true)); },
       "error deleting torrent with files\n\nCaused by:\n    no such torrent in db"},
      {"forget", [&] { return rt.run(engine->remove(id, false)); }, "ok"},
      {"forget again", [&] { return rt.run(engine->remove(id, false)); },
       "error forgetting torrent\n\nCaused by:\n    no such torrent in db"},
  };
  // EXPECT lets the loop go on after a mismatch, so later rows still run, though a wrong state may
  // then make them fail too.
  for (const auto& c : cases) EXPECT_EQ(text(c.op()), c.expected) << c.name;
  EXPECT_EQ(list()["torrents"], ordered_json::array());
}

TEST_F(SessionEngineTest, MediaStreamUrls) {
  Content c(dir.path);
  auto added = add({SourceKind::File, c.torrent_file.string()}, dir.path / "d");
  ASSERT_TRUE(added) << added.error().chain_text();
  const uint64_t id = (*added)["id"];
  const auto& files = (*added)["details"]["files"];

  // regex_match has to match the whole string, so nothing may follow the 32 hex digits. The port
  // is left open because it can differ from run to run.
  EXPECT_TRUE(std::regex_match(engine->base_url(), std::regex("http://127\\.0\\.0\\.1:[0-9]+/media/[0-9a-f]{32}")))
      << engine->base_url();
  // A stream address is the base URL, the torrent id and the file index. With id 1 and index 0 it
  // ends in "/1/0".
  const std::string prefix = engine->base_url() + "/" + std::to_string(id) + "/";
  // The result depends on the file extension: the two video files get an address, while ".alac"
  // and a name without an extension give the error.
  const std::pair<const char*, std::string> cases[] = {
      {"a.mkv", prefix + std::to_string(index_of(files, "a.mkv"))},
      {"b.mp4", prefix + std::to_string(index_of(files, "b.mp4"))},
      {"c.alac", "cannot determine mime type for file"},
      {"noext", "cannot determine mime type for file"},
  };
  for (const auto& [leaf, expected] : cases) {
    auto u = engine->media_stream_url(id, index_of(files, leaf));
    EXPECT_EQ(u ? *u : u.error().chain_text(), expected) << leaf;
  }
  // The four files have the indices 0 to 3, so 4 is the first one past the end. It gives the same
  // text as a file of unknown type.
  auto past = engine->media_stream_url(id, 4);
  EXPECT_EQ(past ? *past : past.error().chain_text(), "cannot determine mime type for file");
}

// Creation itself is under test, so each case builds its own folder, runtime and options and does
// not use the fixture with its ready engine.
TEST(SessionEngineCreate, FailuresReachTheCaller) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* output;                 // relative to the test folder
    std::string expected_chain;  // a part of the chain text
    // In the first case the folder must not exist, so the bad output path has to fail before
    // anything is created for the session. In the second, `prepare` makes the folder itself, and
    // the check shows that the failure leaves it in place.
    bool session_folder_made;
  };
  const Case cases[] = {
      {"output folder under a file", [](const auto& d) { std::ofstream(d / "file") << "x"; }, "file/downloads",
       "Not a directory",
       false},
      {"damaged session database",
       [](const auto& d) {
         std::filesystem::create_directories(d / "session");
         // The JSON breaks off inside the array, so it cannot be parsed.
         std::ofstream(d / "session" / "session.json") << "{\"torrents\": [";
       },
       "downloads", "error deserializing session database", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Locals are destroyed in reverse order, so the result and the runtime are gone before the
    // folder object is.
    TestDir dir;
    c.prepare(dir.path);
    test::Runtime rt;
    session::SessionOptions o = testing::loopback_options(dir.path);
    o.output_folder = dir.path / c.output;
    auto r = rt.run(SessionEngine::create(std::move(o), velmora::media_stream::start));
    ASSERT_FALSE(r);
    // Only a part of the text is compared, because outer messages may stand around the cause.
    EXPECT_NE(r.error().chain_text().find(c.expected_chain), std::string::npos) << r.error().chain_text();
    EXPECT_EQ(std::filesystem::exists(dir.path / "session"), c.session_folder_made);
  }
}

}  // namespace
}  // namespace velmora::engine
