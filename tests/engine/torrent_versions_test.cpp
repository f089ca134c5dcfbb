// Torrents as today's tools make them, against real libtorrent peers on 127.0.0.1: v1, hybrid
// (v1 and v2 in one, with padding files between the files) and v2 only, from .torrent files and
// from magnets. Each is inspected, downloaded byte-identical and seeded on to another peer.
#include <utility>  // first: boost 1.74 asio needs std::exchange declared

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine_fixture.hpp"

namespace velmora::engine {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::TorrentVersion;
namespace stdfs = std::filesystem;

// Sizes that are no multiple of the 16 KiB pieces: a hybrid or v2 torrent pads after each file.
const std::map<std::string, uint64_t> kFiles = {{"a.mkv", 200000}, {"b.mp4", 70000}, {"c.alac", 30000}, {"noext", 5000}};

// The seeding side of a test: real files under root/pack, the torrent made from them, and its
// bytes saved as pack.torrent for adding by path. Seeders get `root`, while file comparisons go
// through root/pack.
struct Content {
  stdfs::path root;  // holds "pack"
  test::TorrentFile torrent;
  stdfs::path torrent_file;

  Content(const stdfs::path& dir, TorrentVersion version, uint32_t seed = 1) : root(dir / "seed") {
    std::vector<test::ContentFile> files;
    for (const auto& [name, size] : kFiles) files.push_back({name, size});
    test::make_content(root / "pack", files, seed);
    torrent = test::make_torrent(root / "pack", {}, 16384, version);
    torrent_file = dir / "pack.torrent";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a test hands its path to the engine. Binary mode keeps the bytes as they
    // are.
    std::ofstream(torrent_file, std::ios::binary) << torrent.bytes;
  }
  // Parses the torrent again with libtorrent and counts the files it flags as padding,
  // independently of how the engine lists them.
  int padding_files() const {
    // The from_span tag selects the constructor that parses a buffer rather than one that reads a
    // file.
    lt::torrent_info ti(torrent.bytes, lt::from_span);
    int n = 0;
    for (auto i : ti.files().file_range()) n += ti.files().pad_file_at(i) ? 1 : 0;
    return n;
  }
};

// The result serves both as trace text and as a directory name, so the names have to stay distinct
// and usable in a path.
const char* name_of(TorrentVersion v) {
  return v == TorrentVersion::v1 ? "v1" : v == TorrentVersion::hybrid ? "hybrid" : "v2";
}

// Wraps the engine's calls so that a test can make them synchronously through rt.run and check the
// result as JSON.
class TorrentVersionsTest : public testing::LoopbackEngineTest {
 protected:
  Result<ordered_json> inspect(const TorrentSource& s, const stdfs::path& dest) {
    return testing::as_json(rt.run(engine->inspect(s, dest.string())));
  }
  // With `idx` left empty the whole torrent is taken; otherwise it holds positions in the file
  // list that inspect returned.
  Result<ordered_json> add(const TorrentSource& s, const stdfs::path& dest, std::vector<uint64_t> idx = {}) {
    return testing::as_json(rt.run(engine->add(AddRequest{s, dest.string(), std::move(idx)})));
  }
  // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The caller then gets a null JSON value instead of a dereferenced error.
  ordered_json details(uint64_t id) {
    auto r = rt.run(engine->details(id));
    EXPECT_TRUE(r) << r.error().chain_text();
    return r ? wire::torrent_details_json(*r) : ordered_json();
  }
  // Finds one torrent in the full list. The result is null both when listing fails and when the id
  // is not listed, and only the first case is reported as a failure here.
  ordered_json summary_of(uint64_t id) {
    auto r = rt.run(engine->list());
    EXPECT_TRUE(r) << r.error().chain_text();
    if (!r) return nullptr;
    const ordered_json all = wire::list_json(*r);
    for (const auto& t : all["torrents"])
      if (t["id"] == id) return t;
    return nullptr;
  }
  // Polls until the torrent is finished (bounded: 60 s).
  ordered_json wait_finished(uint64_t id) {
    // 600 rounds with a 100 ms pause give the 60 s; the time spent in the list calls comes on top.
    for (int i = 0; i < 600; ++i) {
      ordered_json t = summary_of(id);
      // A null summary counts as not finished yet, so the polling goes on.
      if (!t.is_null() && t["stats"]["finished"] == true) return t;
      std::this_thread::sleep_for(100ms);
    }
    // This marks the test as failed without stopping it, and the message carries the last summary
    // to show where the download stuck.
    ADD_FAILURE() << "torrent " << id << " never finished: " << summary_of(id).dump();
    return summary_of(id);
  }
};

// The files as listed: exactly the four real ones, named and sized as on disk.
void expect_real_files(const ordered_json& files) {
  std::map<std::string, uint64_t> listed;
  for (const auto& f : files) {
    EXPECT_EQ(f["attributes"]["padding"], false) << f.dump();
    EXPECT_EQ(f["components"].size(), 2u) << f.dump();
    // The leaf name, last of the two components, is the key, and the listed length is the value.
    listed[f["components"].back().get<std::string>()] = f["length"].get<uint64_t>();
  }
  EXPECT_EQ(listed, kFiles);
  // The map folds entries with the same leaf name into one, so the count is compared as well; a
  // file listed twice would pass the map comparison alone.
  EXPECT_EQ(files.size(), kFiles.size());
}

// Returns the position in the listed files, which is the number that add expects in a selection.
// If the name is missing, the 0 only lets the already failed test go on.
uint64_t index_named(const ordered_json& files, const std::string& leaf) {
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i]["components"].back() == leaf) return i;
  ADD_FAILURE() << leaf << " not listed";
  return 0;
}

// A plain libtorrent peer that fetches the torrent from `port` on 127.0.0.1 alone, into `into`.
bool leech_from(const test::TorrentFile& t, const stdfs::path& into, uint16_t port) {
  lt::session s(lt::session_params(test::loopback_settings()));
  lt::add_torrent_params atp;
  // The peer parses the torrent bytes itself and so starts with the metadata, but with an empty
  // download directory.
  atp.ti = std::make_shared<lt::torrent_info>(t.bytes, lt::from_span);
  atp.save_path = into.string();
  auto h = s.add_torrent(std::move(atp));
  const lt::tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), port);
  bool done = false;
  // At most 30 rounds of 2 s, about a minute. The connection is requested anew in each round, so
  // one failed or dropped attempt does not decide the outcome.
  for (int round = 0; round < 30 && !done; ++round) {
    h.connect_peer(peer);
    done = test::wait_until([&] { return h.status().is_seeding; }, 2s);
  }
  return done;
}

// Takes each version through the full path: inspect, add, download from a seeder, compare on disk,
// then serve the data to a second peer.
TEST_F(TorrentVersionsTest, FromTorrentFilesDownloadedAndSeededOn) {
  for (auto version : {TorrentVersion::v1, TorrentVersion::hybrid, TorrentVersion::v2}) {
    SCOPED_TRACE(name_of(version));
    // Each version gets its own directory, so no run finds files that an earlier one left.
    const auto base = dir.path / name_of(version);
    Content c(base, version);
    // The fixture shows the case: libtorrent pads the files of hybrid and v2 torrents.
    if (version == TorrentVersion::v1) EXPECT_EQ(c.padding_files(), 0);
    else EXPECT_GE(c.padding_files(), 3);
    const TorrentSource src{SourceKind::File, c.torrent_file.string()};

    auto seen = inspect(src, base / "dl");
    ASSERT_TRUE(seen) << seen.error().chain_text();
    EXPECT_EQ((*seen)["details"]["info_hash"], c.torrent.info_hash);
    expect_real_files((*seen)["details"]["files"]);

    {
      // Lives in the inner block so that it is destroyed before the second peer starts; that peer
      // could otherwise be served by the seeder instead of the engine.
      test::Seeder seeder(c.torrent, c.root);
      auto added = add(src, base / "dl");
      ASSERT_TRUE(added) << added.error().chain_text();
      const uint64_t id = (*added)["id"];
      EXPECT_EQ((*added)["details"]["info_hash"], c.torrent.info_hash);
      expect_real_files((*added)["details"]["files"]);
      // The seeder dials the engine here, since a torrent added from a file brings no peer address
      // with it.
      seeder.handle().connect_peer({boost::asio::ip::make_address("127.0.0.1"), engine_port()});
      const ordered_json done = wait_finished(id);
      // 200000 + 70000 + 30000 + 5000 = 305000: the real files only, without the padding between
      // them.
      EXPECT_EQ(done["stats"]["total_bytes"], 305000);
      EXPECT_EQ(done["stats"]["progress_bytes"], 305000);
      // One entry per listed file, so that progress values and listed files pair up by position.
      EXPECT_EQ(done["stats"]["file_progress"].size(), kFiles.size());
      const ordered_json d = details(id);
      expect_real_files(d["files"]);
      for (const auto& [name, size] : kFiles)
        EXPECT_TRUE(test::same_file(c.root / "pack" / name, base / "dl" / "pack" / name)) << name;
    }
    // The seeder is gone: a new peer gets every byte from us.
    ASSERT_TRUE(leech_from(c.torrent, base / "second", engine_port()));
    for (const auto& [name, size] : kFiles)
      EXPECT_TRUE(test::same_file(c.root / "pack" / name, base / "second" / "pack" / name)) << name;
  }
}

// A selection sent back names files by their listed positions, whatever padding lies between.
TEST_F(TorrentVersionsTest, HybridSelectionAddressesTheListedFiles) {
  Content c(dir.path, TorrentVersion::hybrid);
  const TorrentSource src{SourceKind::File, c.torrent_file.string()};
  auto seen = inspect(src, dir.path / "dl");
  ASSERT_TRUE(seen) << seen.error().chain_text();
  const auto& files = (*seen)["details"]["files"];
  const std::set<std::string> wanted = {"a.mkv", "noext"};
  std::vector<uint64_t> picked;
  // The indexes come from the list inspect returned, as an interface would send them back, and not
  // from libtorrent's own numbering, which also counts the padding files.
  for (const auto& w : wanted) picked.push_back(index_named(files, w));

  test::Seeder seeder(c.torrent, c.root);
  auto added = add(src, dir.path / "dl", picked);
  ASSERT_TRUE(added) << added.error().chain_text();
  const uint64_t id = (*added)["id"];
  for (const auto& f : (*added)["details"]["files"])
    EXPECT_EQ(f["included"], wanted.contains(f["components"].back().get<std::string>())) << f.dump();
  seeder.handle().connect_peer({boost::asio::ip::make_address("127.0.0.1"), engine_port()});
  const ordered_json done = wait_finished(id);
  // 200000 + 5000: the total covers the selected files, not the 305000 of the whole torrent.
  EXPECT_EQ(done["stats"]["total_bytes"], 205000);
  for (const auto& w : wanted) EXPECT_TRUE(test::same_file(c.root / "pack" / w, dir.path / "dl" / "pack" / w)) << w;
  // Padding makes each file start on a piece boundary. a.mkv fills 12 pieces of 16384 bytes plus
  // 3392 bytes, and 12992 bytes of padding complete the 13th, so no piece of a wanted file reaches
  // into b.mp4.
  EXPECT_FALSE(stdfs::exists(dir.path / "dl" / "pack" / "b.mp4"));
  for (const auto& f : details(id)["files"])
    EXPECT_EQ(f["included"], wanted.contains(f["components"].back().get<std::string>())) << f.dump();

  // An index past the listed files is refused, though the torrent has that many with padding.
  Content other(dir.path / "other", TorrentVersion::hybrid, 2);
  // With at least one padding file libtorrent counts five files or more, so index 4 exists there.
  // This makes sure the refusal below comes from the listed count.
  ASSERT_GE(other.padding_files(), 1);
  // kFiles.size() is 4, while the valid positions are 0 to 3.
  auto bad = add({SourceKind::File, other.torrent_file.string()}, dir.path / "dl2", {kFiles.size()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain_text(), "error adding torrent\n\nCaused by:\n    invalid file index 4");
}

// Here the metadata is not at hand: the engine has to fetch it from the seeder before it can list
// any file.
TEST_F(TorrentVersionsTest, V2AndHybridMagnetsResolveAndDownload) {
  // The two flags choose which hashes go into the link, so a hybrid torrent is tried both by its
  // v2 hash alone and by both hashes.
  struct Case {
    const char* name;
    TorrentVersion version;
    bool btih, btmh;
  } cases[] = {
      {"v2 magnet of a v2 torrent", TorrentVersion::v2, false, true},
      {"v2 magnet of a hybrid torrent", TorrentVersion::hybrid, false, true},
      {"hybrid magnet", TorrentVersion::hybrid, true, true},
  };
  uint32_t seed = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The seed also names the directory. It is read here before the next line increments it, so
    // the first case uses directory "10" and content seed 10, the second 11.
    const auto base = dir.path / std::to_string(seed);
    Content c(base, k.version, seed++);
    test::Seeder seeder(c.torrent, c.root);
    std::string magnet = "magnet:?dn=pack";
    if (k.btih) magnet += "&xt=urn:btih:" + c.torrent.info_hash;
    if (k.btmh) magnet += "&xt=urn:btmh:1220" + c.torrent.v2_hash;
    // The link carries the seeder's address, so the seeder must be running before the link is
    // built, and no connect_peer call is needed as in the tests above.
    magnet += "&x.pe=" + seeder.endpoint();
    const TorrentSource src{SourceKind::Magnet, magnet};

    auto seen = inspect(src, base / "dl");
    ASSERT_TRUE(seen) << seen.error().chain_text();
    EXPECT_EQ((*seen)["details"]["name"], "pack");
    expect_real_files((*seen)["details"]["files"]);

    auto added = add(src, base / "dl");
    ASSERT_TRUE(added) << added.error().chain_text();
    const uint64_t id = (*added)["id"];
    const std::string hash = (*added)["details"]["info_hash"];
    EXPECT_EQ(hash.size(), 40u);
    // Even when the link holds only the v2 hash, the engine reports the same 40-character hash as
    // the fixture.
    EXPECT_EQ(hash, c.torrent.info_hash);
    expect_real_files((*added)["details"]["files"]);
    wait_finished(id);
    for (const auto& [name, size] : kFiles)
      EXPECT_TRUE(test::same_file(c.root / "pack" / name, base / "dl" / "pack" / name)) << name;
    EXPECT_EQ(summary_of(id)["info_hash"], c.torrent.info_hash);
  }
}

// Links whose hash cannot be parsed must fail in add, with the reason wrapped in the same "error
// adding torrent" chain as other add errors.
TEST_F(TorrentVersionsTest, MalformedMagnetsKeepTheirTexts) {
  const struct {
    const char* magnet;
    const char* text;
  } cases[] = {
      {"magnet:?xt=urn:btmh:1220zz", "magnet link didn't contain a BTv1 infohash"},
      {"magnet:?xt=urn:btih:zz", "magnet link didn't contain a BTv1 infohash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.magnet);
    auto r = add({SourceKind::Magnet, c.magnet}, dir.path / "dl");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), std::string("error adding torrent\n\nCaused by:\n    ") + c.text);
  }
}

}  // namespace
}  // namespace velmora::engine
