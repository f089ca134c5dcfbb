// SessionEngine against real libtorrent sessions on 127.0.0.1: a seeding session holds the
// content, the engine under test leeches it. DHT, LSD, UPnP and NAT-PMP are off on both sides.
#include <utility>  // first: boost 1.74 asio needs std::exchange declared

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/embedded/session_engine.hpp"
#include "test_dir.hpp"

namespace velmora::engine {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using Keys = std::set<std::string>;

Keys keys(const ordered_json& j) {
  Keys out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// Awaits `op` on the pool; a hang fails the test instead of blocking the suite.
template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> op) {
  auto fut = asio::co_spawn(pool, std::move(op), asio::use_future);
  if (fut.wait_for(90s) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not complete within 90 s";
    std::abort();
  }
  return fut.get();
}

// A port that was free a moment ago (bound to 0 and released).
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void write_bytes(const std::filesystem::path& p, size_t size, char seed) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(seed + i * 7));
}

// A folder "pack" of four files and its v1 metainfo (16 KiB pieces).
struct Content {
  std::filesystem::path root;  // holds "pack"
  std::string metainfo;
  std::string info_hash;
  std::filesystem::path torrent_file;

  explicit Content(const std::filesystem::path& dir) : root(dir / "seed") {
    write_bytes(root / "pack" / "a.mkv", 200000, 1);
    write_bytes(root / "pack" / "b.mp4", 70000, 2);
    write_bytes(root / "pack" / "c.alac", 30000, 3);
    write_bytes(root / "pack" / "noext", 5000, 4);
    lt::file_storage fs;
    lt::add_files(fs, (root / "pack").string());
    lt::create_torrent ct(fs, 16384, lt::create_torrent::v1_only);
    lt::set_piece_hashes(ct, root.string());
    lt::bencode(std::back_inserter(metainfo), ct.generate());
    lt::torrent_info ti(metainfo, lt::from_span);
    std::ostringstream hex;
    hex << ti.info_hashes().v1;
    info_hash = hex.str();
    torrent_file = dir / "pack.torrent";
    std::ofstream(torrent_file, std::ios::binary) << metainfo;
  }
};

lt::settings_pack loopback_settings() {
  lt::settings_pack p;
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  return p;
}

// A session seeding `content` on 127.0.0.1.
struct Seeder {
  lt::session ses{lt::session_params(loopback_settings())};
  lt::torrent_handle handle;

  explicit Seeder(const Content& c) {
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(c.metainfo, lt::from_span);
    atp.save_path = c.root.string();
    atp.flags |= lt::torrent_flags::seed_mode;
    atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    handle = ses.add_torrent(std::move(atp));
    for (int i = 0; i < 500 && ses.listen_port() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  int port() const { return ses.listen_port(); }
  void connect_to(uint16_t port) { handle.connect_peer({boost::asio::ip::make_address("127.0.0.1"), port}); }
};

class SessionEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session::SessionOptions o;
    o.output_folder = dir.path / "downloads";
    o.session_folder = dir.path / "session";
    o.first_port = free_port();
    o.enable_dht = false;
    o.dht_bootstrap_nodes = "";
    o.enable_lsd = false;
    auto created = run(pool, SessionEngine::create(std::move(o)));
    ASSERT_TRUE(created) << created.error().chain_text();
    engine = *created;
  }
  void TearDown() override {
    // The media server's loop holds the session on the pool for good: stop the pool, then its
    // destruction frees what the loop held.
    engine.reset();
    pool.stop();
    pool.join();
  }

  ordered_json list() {
    auto r = run(pool, engine->list());
    EXPECT_TRUE(r) << r.error().chain_text();
    return r ? *r : ordered_json();
  }
  ordered_json summary_of(uint64_t id) {
    for (const auto& t : list()["torrents"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  // Polls the list until `pred` holds for the torrent (bounded: 60 s).
  template <class Pred>
  ordered_json wait_for(uint64_t id, Pred pred) {
    for (int i = 0; i < 600; ++i) {
      ordered_json t = summary_of(id);
      if (!t.is_null() && pred(t)) return t;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "torrent " << id << " never reached the awaited state: " << summary_of(id).dump();
    return summary_of(id);
  }
  Result<ordered_json> add(const TorrentSource& s, const std::filesystem::path& dest, std::vector<uint64_t> idx = {}) {
    return run(pool, engine->add(AddRequest{s, dest.string(), std::move(idx)}));
  }
  uint16_t engine_port() { return engine->session()->listen_port(); }

  TestDir dir;  // declared first: removed after the pool has let go of the session
  asio::thread_pool pool{2};
  std::shared_ptr<SessionEngine> engine;
};

int index_of(const ordered_json& files, const std::string& leaf) {
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i]["components"].back() == leaf) return static_cast<int>(i);
  return -1;
}

TEST_F(SessionEngineTest, InspectFileAddsNothing) {
  Content c(dir.path);
  auto r = run(pool, engine->inspect({SourceKind::File, c.torrent_file.string()}, (dir.path / "d").string()));
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_TRUE((*r)["id"].is_null());
  EXPECT_FALSE((*r)["details"].contains("id"));
  EXPECT_EQ((*r)["details"]["info_hash"], c.info_hash);
  EXPECT_EQ((*r)["details"]["name"], "pack");
  EXPECT_EQ((*r)["output_folder"], (dir.path / "d").string());
  EXPECT_TRUE((*r)["seen_peers"].is_array());
  ASSERT_EQ((*r)["details"]["files"].size(), 4u);
  for (const auto& f : (*r)["details"]["files"]) EXPECT_EQ(f["included"], true) << f.dump();
  EXPECT_EQ(list()["torrents"], ordered_json::array());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "d"));
}

TEST_F(SessionEngineTest, InspectMagnetFetchesMetadataFromPeer) {
  Content c(dir.path);
  Seeder seeder(c);
  ASSERT_NE(seeder.port(), 0);
  std::string magnet = "  magnet:?xt=urn:btih:" + c.info_hash + "&x.pe=127.0.0.1:" + std::to_string(seeder.port()) + " ";
  auto r = run(pool, engine->inspect({SourceKind::Magnet, magnet}, (dir.path / "d").string()));
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_TRUE((*r)["id"].is_null());
  EXPECT_FALSE((*r)["details"].contains("id"));
  EXPECT_EQ((*r)["details"]["name"], "pack");
  EXPECT_EQ((*r)["details"]["files"].size(), 4u);
  for (const auto& f : (*r)["details"]["files"]) EXPECT_EQ(f["included"], true);
  EXPECT_EQ((*r)["seen_peers"], (ordered_json{"127.0.0.1:" + std::to_string(seeder.port())}));
  EXPECT_EQ(list()["torrents"], ordered_json::array());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "d"));
}

TEST_F(SessionEngineTest, AddSelectsExactlyTheGivenIndicesAndKeepsTheFirstFolder) {
  Content c(dir.path);
  TorrentSource src{SourceKind::File, c.torrent_file.string()};
  auto first = add(src, dir.path / "first", {2, 0});
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_TRUE((*first)["id"].is_number_unsigned());
  EXPECT_EQ((*first)["details"]["id"], (*first)["id"]);
  EXPECT_TRUE((*first)["seen_peers"].is_null());
  const auto& files = (*first)["details"]["files"];
  ASSERT_EQ(files.size(), 4u);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i]["included"], i == 0 || i == 2) << i;

  auto second = add(src, dir.path / "second", {});
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ((*second)["id"], (*first)["id"]);
  EXPECT_EQ((*second)["output_folder"], (dir.path / "first").string());
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ((*second)["details"]["files"][i]["included"], i == 0 || i == 2) << i;
  EXPECT_EQ(list()["torrents"].size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "second"));

  // Empty selection: every file.
  Content other(dir.path / "other");
  auto all = add({SourceKind::File, other.torrent_file.string()}, dir.path / "third", {});
  ASSERT_TRUE(all) << all.error().chain_text();
  for (const auto& f : (*all)["details"]["files"]) EXPECT_EQ(f["included"], true);
}

TEST_F(SessionEngineTest, SelectionLimitIsCheckedBeforeTheFileIsRead) {
  // A folder named like a torrent passes the metadata checks and fails only when read.
  std::filesystem::create_directories(dir.path / "folder.torrent");
  TorrentSource src{SourceKind::File, (dir.path / "folder.torrent").string()};
  auto too_many = add(src, dir.path / "d", std::vector<uint64_t>(100001, 0));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().chain_text(), "Too many selected files");
  auto at_limit = add(src, dir.path / "d", std::vector<uint64_t>(100000, 0));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().chain_text(), "Could not read torrent file: Is a directory");

  // The destination is checked after the source and before the limit.
  auto dest = add(src, "relative", std::vector<uint64_t>(100001, 0));
  EXPECT_EQ(dest.error().chain_text(), "Download destination must be an absolute path");

  // What the engine itself refuses comes back in its own layout.
  std::ofstream(dir.path / "junk.torrent") << "not bencode";
  auto junk = add({SourceKind::File, (dir.path / "junk.torrent").string()}, dir.path / "d");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().chain_text(), "error adding torrent\n\nCaused by:\n    error decoding torrent");
  EXPECT_TRUE(junk.error().causes.empty());
}

TEST_F(SessionEngineTest, ListAndDetailsShapesForLivePausedAndFinished) {
  Content c(dir.path);
  // Live and never finishing: no peer knows of it.
  Content lonely(dir.path / "lonely");
  auto live = add({SourceKind::File, lonely.torrent_file.string()}, dir.path / "lonely-dl");
  ASSERT_TRUE(live) << live.error().chain_text();
  const uint64_t live_id = (*live)["id"];
  // Paused.
  Content paused_content(dir.path / "paused");
  auto paused = add({SourceKind::File, paused_content.torrent_file.string()}, dir.path / "paused-dl");
  ASSERT_TRUE(paused) << paused.error().chain_text();
  const uint64_t paused_id = (*paused)["id"];
  wait_for(paused_id, [](const ordered_json& t) { return t["stats"]["state"] == "live"; });
  ASSERT_TRUE(run(pool, engine->pause(paused_id)));
  // Finished: fetched from the seeder.
  Seeder seeder(c);
  auto done = add({SourceKind::File, c.torrent_file.string()}, dir.path / "done-dl");
  ASSERT_TRUE(done) << done.error().chain_text();
  const uint64_t done_id = (*done)["id"];
  wait_for(done_id, [](const ordered_json& t) { return t["stats"]["state"] == "live"; });
  seeder.connect_to(engine_port());
  ordered_json finished = wait_for(done_id, [](const ordered_json& t) { return t["stats"]["finished"] == true; });

  const Keys summary_keys = {"id", "info_hash", "name", "output_folder", "stats", "display_status"};
  const Keys stats_keys = {"state", "file_progress", "error", "progress_bytes", "uploaded_bytes", "total_bytes",
                           "finished", "live"};
  const Keys live_keys = {"snapshot", "average_piece_download_time", "download_speed", "upload_speed",
                          "time_remaining"};
  const Keys detail_keys = {"id", "info_hash", "name", "output_folder", "files", "stats", "peer_summary", "peers",
                            "trackers"};

  ordered_json l = wait_for(live_id, [](const ordered_json& t) { return t["stats"]["state"] == "live"; });
  ordered_json p = summary_of(paused_id);
  struct Case {
    const char* name;
    ordered_json summary;
    const char* state;
    const char* display_status;
    bool finished;
  };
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
      EXPECT_TRUE(s["stats"]["live"]["download_speed"]["human_readable"].get<std::string>().ends_with(" MiB/s"));
    } else {
      EXPECT_TRUE(s["stats"]["live"].is_null());
    }

    auto d = run(pool, engine->details(s["id"].get<uint64_t>()));
    ASSERT_TRUE(d) << d.error().chain_text();
    EXPECT_EQ(keys(*d), detail_keys);
    EXPECT_EQ(keys((*d)["peer_summary"]), (Keys{"connected", "connecting", "queued", "known"}));
    EXPECT_EQ(keys((*d)["stats"]), stats_keys);
    EXPECT_EQ((*d)["files"].size(), 4u);
    EXPECT_TRUE((*d)["trackers"].is_array());
    if (std::string(c.state) == "paused") {
      EXPECT_EQ((*d)["peers"], ordered_json::array());
      EXPECT_EQ((*d)["peer_summary"], (ordered_json{{"connected", 0}, {"connecting", 0}, {"queued", 0}, {"known", 0}}));
    } else {
      EXPECT_EQ(keys((*d)["peers"]), Keys{"peers"});
    }
  }
  EXPECT_EQ(finished["stats"]["progress_bytes"], finished["stats"]["total_bytes"]);
  EXPECT_EQ(finished["stats"]["total_bytes"], 305000);
}

TEST_F(SessionEngineTest, ControlErrorsAreTheEngineTexts) {
  Content c(dir.path);
  auto added = add({SourceKind::File, c.torrent_file.string()}, dir.path / "d");
  ASSERT_TRUE(added) << added.error().chain_text();
  const uint64_t id = (*added)["id"];
  wait_for(id, [](const ordered_json& t) { return t["stats"]["state"] == "live"; });
  const uint64_t unknown = 987654321;

  auto text = [](const Status& s) { return s ? std::string("ok") : s.error().chain_text(); };
  struct Case {
    const char* name;
    std::function<Status()> op;
    std::string expected;
  };
  const Case cases[] = {
      {"resume live", [&] { return run(pool, engine->resume(id)); },
       "error unpausing torrent\n\nCaused by:\n    torrent is already live"},
      {"pause live", [&] { return run(pool, engine->pause(id)); }, "ok"},
      {"pause paused", [&] { return run(pool, engine->pause(id)); },
       "error pausing torrent\n\nCaused by:\n    torrent is already paused"},
      {"resume paused", [&] { return run(pool, engine->resume(id)); }, "ok"},
      {"pause unknown", [&] { return run(pool, engine->pause(unknown)); }, "torrent 987654321 not found"},
      {"resume unknown", [&] { return run(pool, engine->resume(unknown)); }, "torrent 987654321 not found"},
      {"details unknown",
       [&]() -> Status {
         auto d = run(pool, engine->details(unknown));
         if (d) return {};
         return fail(d.error());
       },
       "torrent 987654321 not found"},
      {"media url unknown",
       [&]() -> Status {
         auto u = engine->media_stream_url(unknown, 0);
         if (u) return {};
         return fail(u.error());
       },
       "torrent 987654321 not found"},
      {"forget unknown", [&] { return run(pool, engine->remove(unknown, false)); },
       "error forgetting torrent\n\nCaused by:\n    no such torrent in db"},
      {"delete unknown", [&] { return run(pool, engine->remove(unknown, true)); },
       "error deleting torrent with files\n\nCaused by:\n    no such torrent in db"},
      {"forget", [&] { return run(pool, engine->remove(id, false)); }, "ok"},
      {"forget again", [&] { return run(pool, engine->remove(id, false)); },
       "error forgetting torrent\n\nCaused by:\n    no such torrent in db"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.op()), c.expected) << c.name;
  EXPECT_EQ(list()["torrents"], ordered_json::array());
}

TEST_F(SessionEngineTest, MediaStreamUrls) {
  Content c(dir.path);
  auto added = add({SourceKind::File, c.torrent_file.string()}, dir.path / "d");
  ASSERT_TRUE(added) << added.error().chain_text();
  const uint64_t id = (*added)["id"];
  const auto& files = (*added)["details"]["files"];

  EXPECT_TRUE(std::regex_match(engine->base_url(), std::regex("http://127\\.0\\.0\\.1:[0-9]+/media/[0-9a-f]{32}")))
      << engine->base_url();
  const std::string prefix = engine->base_url() + "/" + std::to_string(id) + "/";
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
  auto past = engine->media_stream_url(id, 4);
  EXPECT_EQ(past ? *past : past.error().chain_text(), "cannot determine mime type for file");
}

TEST(SessionEngineCreate, OutputFolderThatCannotBeCreated) {
  TestDir dir;
  std::ofstream(dir.path / "file") << "x";
  asio::thread_pool pool(2);
  session::SessionOptions o;
  o.output_folder = dir.path / "file" / "downloads";
  o.session_folder = dir.path / "session";
  o.first_port = free_port();
  o.enable_dht = false;
  o.dht_bootstrap_nodes = "";
  o.enable_lsd = false;
  auto r = run(pool, SessionEngine::create(std::move(o)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Not a directory");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "session"));
  pool.stop();
  pool.join();
}

}  // namespace
}  // namespace velmora::engine
