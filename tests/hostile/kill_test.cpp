// SIGKILL of the core at random moments: during a burst of settings saves, during a torrent
// creation, and during bursts of torrent commands. After each kill the core starts again on the
// same data folder, every acknowledged change is there, the settings file is whole, and no
// temporary file is left beside the created .torrent. VELMORA_KILLS sets the kills per case
// (default 10; scripts/kill-tests runs 100), VELMORA_KILL_SEED the random seed (printed, to replay
// a failure).
#include <cstdlib>
#include <map>
#include <set>
#include <fstream>
#include <random>
#include <thread>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core_process.hpp"
#include "storage/settings/settings.hpp"
#include "swarm.hpp"
#include "test_dir.hpp"

namespace velmora::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kHeadless = VELMORA_BINARY_DIR "/velmora-headless";

int kills() {
  const char* v = std::getenv("VELMORA_KILLS");
  return v ? std::max(1, std::atoi(v)) : 10;
}

std::mt19937& rng() {
  static std::mt19937 r = [] {
    const char* v = std::getenv("VELMORA_KILL_SEED");
    unsigned seed = v ? unsigned(std::strtoul(v, nullptr, 10)) : std::random_device{}();
    std::printf("kill seed %u\n", seed);
    return std::mt19937(seed);
  }();
  return r;
}

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files in `folder` whose names end in ".tmp".
std::vector<std::string> temp_files(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
  return out;
}

struct CoreFolder {
  TestDir dir;
  stdfs::path data = dir.path / "data";
  stdfs::path downloads = dir.path / "downloads";
  settings::Settings initial = [this] {
    auto s = settings::Settings::defaults();
    s.download_location = downloads.string();
    s.listening_port = free_port();
    return s;
  }();
  CoreFolder() {
    stdfs::create_directories(data);
    stdfs::create_directories(downloads);
    std::ofstream(data / "settings.json") << settings::serialize_settings(initial);
  }
  std::unique_ptr<CoreProcess> start() {
    auto core = std::make_unique<CoreProcess>(kHeadless, data, dir.path);
    EXPECT_TRUE(core->started());
    EXPECT_TRUE(core->ready(60s)) << "the core did not start on the data folder";
    return core;
  }
};

TEST(Kill, DuringSettingsSaves) {
  CoreFolder folder;
  uint64_t acknowledged = 0;  // the last limit whose save was answered
  uint64_t saved = 0;
  int next_id = 1;
  for (int round = 0; round < kills(); ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    auto core = folder.start();
    // The core loaded what the last run acknowledged (or a later save that was in flight).
    auto got = core->send({{"id", next_id}, {"cmd", "get_settings"}});
    ASSERT_TRUE(got);
    auto current = core->answer(next_id++, 30s);
    ASSERT_TRUE(current && current->contains("ok")) << (current ? current->dump() : "no answer");
    ASSERT_GE((*current)["ok"]["downloadLimitKbps"].get<uint64_t>(), acknowledged);

    // A burst of saves, each with the next limit, answered one by one, until the kill.
    const int first_id = next_id;
    const uint64_t base = acknowledged;
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng()() % 400);
    std::thread burst([&] {
      auto s = settings::to_json(folder.initial);
      for (uint64_t k = 1; k <= 400; ++k) {
        s["downloadLimitKbps"] = base + k;
        if (!core->send({{"id", first_id + int(k) - 1}, {"cmd", "save_settings"}, {"args", {{"settings", s}}}})) break;
      }
    });
    while (std::chrono::steady_clock::now() < kill_at) {
      auto line = core->next(5ms);
      if (!line || !line->contains("id")) continue;
      EXPECT_TRUE(line->contains("ok")) << line->dump();
      const int id = (*line)["id"].get<int>();
      if (id >= first_id) acknowledged = std::max<uint64_t>(acknowledged, base + uint64_t(id - first_id + 1));
    }
    core->kill();
    burst.join();
    next_id += 400;

    // The file is whole and holds at least the last acknowledged save.
    auto loaded = settings::parse_settings(read_text(folder.data / "settings.json"));
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    EXPECT_GE(loaded->download_limit_kbps, acknowledged);
    saved += acknowledged - base;
    acknowledged = loaded->download_limit_kbps;  // the next burst counts on from what is there
  }
  std::printf("%d kills during settings saves, %llu saves acknowledged before them\n", kills(),
              static_cast<unsigned long long>(saved));
}

TEST(Kill, DuringTorrentCreation) {
  CoreFolder folder;
  const stdfs::path source = folder.dir.path / "content";
  make_content(source, {{"a.bin", 24u << 20}, {"sub/b.bin", 16u << 20}, {"c.txt", 1000}});
  const stdfs::path out_dir = folder.dir.path / "made";
  stdfs::create_directories(out_dir);
  const stdfs::path output = out_dir / "content.torrent";
  const stdfs::path reference = folder.dir.path / "reference.torrent";
  auto request = [&](int id) {
    return json{{"id", id},
                {"cmd", "create_torrent_file"},
                {"args", {{"request", {{"sourcePath", source.string()}, {"outputPath", output.string()},
                                       {"trackers", json::array({"udp://127.0.0.1:6969/announce"})}}}}}};
  };

  // One creation to the end: its info hash and how long it takes.
  std::string info_hash;
  std::chrono::milliseconds took{};
  {
    auto core = folder.start();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(core->send(request(1)));
    auto done = core->answer(1, 300s);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(done && done->contains("ok")) << (done ? done->dump() : "no answer");
    info_hash = (*done)["ok"]["infoHash"];
    stdfs::rename(output, reference);
  }

  // Half of the rounds create a new output, half replace the one there. A new output is an
  // unnamed file until it is whole, so no kill leaves anything beside it; a replacement has a
  // temporary name only between two system calls, and the next creation removes it if a kill
  // fell in between.
  int finished = 0, replaced = 0;
  size_t leftovers = 0;
  for (int round = 0; round < kills(); ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    const bool replace = rng()() % 2 == 0;
    if (replace && !stdfs::exists(output)) stdfs::copy_file(reference, output);
    if (!replace) stdfs::remove(output);
    struct stat before{};
    if (replace) ::stat(output.c_str(), &before);
    auto core = folder.start();
    ASSERT_TRUE(core->send(request(1)));
    // Anywhere from the start to a little past the usual end (the write and link come last).
    auto wait = std::chrono::milliseconds(rng()() % (took.count() * 6 / 5 + 1));
    auto answered = core->answer(1, wait);
    core->kill();
    if (answered) {
      EXPECT_TRUE(answered->contains("ok")) << answered->dump();
    }

    // Either no output, or a whole one with the right info hash.
    const auto temps = temp_files(out_dir);
    if (stdfs::exists(output)) {
      struct stat now{};
      ::stat(output.c_str(), &now);
      if (!replace) ++finished;
      else if (now.st_ino != before.st_ino) ++replaced;
      lt::error_code ec;
      lt::torrent_info ti(output.string(), ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(lt::aux::to_hex(ti.info_hashes().v1), info_hash);
    } else {
      EXPECT_FALSE(replace) << "the output being replaced is gone";
      EXPECT_FALSE(answered && answered->contains("ok")) << "acknowledged but not on disk";
    }
    if (replace) {
      EXPECT_LE(temps.size(), 1u);
      leftovers += temps.size();
    } else {
      EXPECT_EQ(temps, std::vector<std::string>{});
    }
  }
  // One creation to the end clears what the kills left.
  {
    auto core = folder.start();
    ASSERT_TRUE(core->send(request(1)));
    auto done = core->answer(1, 300s);
    ASSERT_TRUE(done && done->contains("ok")) << (done ? done->dump() : "no answer");
    EXPECT_EQ(temp_files(out_dir), std::vector<std::string>{});
  }
  std::printf("%d kills during creation: %d new outputs and %d replacements written; %zu temporaries left "
              "between link and rename (creation takes %lld ms)\n", kills(), finished, replaced, leftovers,
              static_cast<long long>(took.count()));
}


// Torrents: bursts of adds, removals (with files), pauses and resumes of small torrents, a large
// download running all along, and a finished torrent whose data is changed on disk while the core
// is down (a recheck would notice; trusted resume data does not).
struct Pack {
  TorrentFile t;
  stdfs::path file;
};

std::vector<json> list_of(CoreProcess& core, int& id) {
  const int mine = id++;
  if (!core.send({{"id", mine}, {"cmd", "list_torrents"}})) return {};
  auto a = core.answer(mine, 60s);
  if (!a || !a->contains("ok")) return {};
  return (*a)["ok"]["torrents"].get<std::vector<json>>();
}

// Lists until no torrent is initializing (bounded).
std::map<std::string, json> settled(CoreProcess& core, int& id) {
  std::map<std::string, json> by_hash;
  for (int i = 0; i < 600; ++i) {
    by_hash.clear();
    bool busy = false;
    for (auto& t : list_of(core, id)) {
      busy |= t["stats"]["state"] == "initializing";
      by_hash[t["info_hash"]] = t;
    }
    if (!busy) break;
    std::this_thread::sleep_for(50ms);
  }
  return by_hash;
}

TEST(Kill, DuringTorrentBursts) {
  CoreFolder folder;
  const stdfs::path seed = folder.dir.path / "seed";
  std::vector<std::string> hashes;
  std::vector<Pack> packs;
  auto make = [&](const std::string& name, uint64_t size) {
    make_content(seed / name, {{"data.bin", size}}, uint32_t(packs.size() + 7));
    packs.push_back({make_torrent(seed / name, {}, 64 * 1024), seed / name / "data.bin"});
    hashes.push_back(packs.back().t.info_hash);
  };
  for (int i = 0; i < 4; ++i) make("small" + std::to_string(i), 512u << 10);
  make("done", 8u << 20);
  make("big", 48u << 20);
  OpenTracker tracker(hashes);
  std::vector<std::unique_ptr<Seeder>> seeders;
  for (size_t i = 0; i < packs.size(); ++i) {
    packs[i].t = make_torrent(packs[i].file.parent_path(), {tracker.announce_url()}, 64 * 1024);
    std::ofstream(folder.dir.path / (std::to_string(i) + ".torrent"), std::ios::binary) << packs[i].t.bytes;
    // The large one is slow, so that its download runs through every round.
    seeders.push_back(std::make_unique<Seeder>(packs[i].t, seed, i == 5 ? (2 << 20) : 0));
  }
  const size_t kDone = 4, kBig = 5;
  auto torrent_path = [&](size_t i) { return (folder.dir.path / (std::to_string(i) + ".torrent")).string(); };
  auto add_request = [&](int id, size_t i, const stdfs::path& dest) {
    return json{{"id", id}, {"cmd", "add_torrent"},
                {"args", {{"request", {{"source", {{"kind", "file"}, {"value", torrent_path(i)}}},
                                       {"destination", dest.string()}, {"fileIndices", json::array()}}}}}};
  };

  int id = 1;
  {  // The finished torrent and the running download; a clean exit saves their resume data.
    auto core = folder.start();
    for (size_t i : {kDone, kBig}) {
      ASSERT_TRUE(core->send(add_request(id, i, folder.downloads / "kept")));
      auto a = core->answer(id++, 60s);
      ASSERT_TRUE(a && a->contains("ok")) << (a ? a->dump() : "no answer");
    }
    ASSERT_TRUE(wait_until([&] {
      for (auto& t : list_of(*core, id))
        if (t["info_hash"] == packs[kDone].t.info_hash) return t["stats"]["finished"].get<bool>();
      return false;
    }, 60s));
    ASSERT_TRUE(core->finish(60s)) << "the core did not end when its input closed";
  }
  // Changed on disk while no core runs: only a recheck would see it.
  {
    std::fstream f(folder.downloads / "kept" / "done" / "data.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c = 0;
    f.get(c);
    f.seekp(1000);
    f.put(char(c ^ 0x01));
  }

  // What the last acknowledged command left: absent, live or paused; unknown after a kill cut a
  // command short (then read back from the core).
  enum class Known { Absent, Live, Paused, Unknown };
  std::map<size_t, Known> model;
  std::map<size_t, uint64_t> ids;
  for (size_t i = 0; i < 4; ++i) model[i] = Known::Absent;
  int checked = 0;
  for (int round = 0; round < kills(); ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    auto core = folder.start();
    auto now = settled(*core, id);
    // The finished torrent was not checked again, and the download is still there.
    ASSERT_TRUE(now.contains(packs[kDone].t.info_hash));
    EXPECT_TRUE(now[packs[kDone].t.info_hash]["stats"]["finished"].get<bool>());
    EXPECT_EQ(now[packs[kDone].t.info_hash]["stats"]["progress_bytes"], now[packs[kDone].t.info_hash]["stats"]["total_bytes"]);
    EXPECT_TRUE(now.contains(packs[kBig].t.info_hash));
    for (size_t i = 0; i < 4; ++i) {
      auto it = now.find(packs[i].t.info_hash);
      Known actual = it == now.end() ? Known::Absent
                     : it->second["stats"]["state"] == "paused" ? Known::Paused : Known::Live;
      if (model[i] != Known::Unknown) {
        ++checked;
        EXPECT_EQ(int(actual), int(model[i])) << "torrent " << i << " after an acknowledged change";
      }
      model[i] = actual;
      if (it != now.end()) ids[i] = it->second["id"].get<uint64_t>();
    }

    // Back-to-back commands, one in flight per torrent, until the kill.
    const auto dest = folder.downloads / ("round" + std::to_string(round));
    std::map<int, std::pair<size_t, Known>> in_flight;  // request id -> torrent, state if it succeeds
    std::set<size_t> busy;
    // A torrent rests a moment between its commands, so that a kill finds some of them settled.
    std::map<size_t, std::chrono::steady_clock::time_point> rest_until;
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(50 + rng()() % 600);
    while (std::chrono::steady_clock::now() < kill_at) {
      for (size_t i = 0; i < 4; ++i) {
        if (busy.contains(i) || std::chrono::steady_clock::now() < rest_until[i]) continue;
        json req;
        Known after;
        if (model[i] == Known::Absent) {
          req = add_request(id, i, dest);
          after = Known::Live;
        } else {
          switch (rng()() % 3) {
            case 0:
              req = {{"id", id}, {"cmd", "remove_torrent"}, {"args", {{"id", ids[i]}, {"deleteFiles", true}}}};
              after = Known::Absent;
              break;
            case 1:
              req = {{"id", id}, {"cmd", "pause_torrent"}, {"args", {{"id", ids[i]}}}};
              after = Known::Paused;
              break;
            default:
              req = {{"id", id}, {"cmd", "resume_torrent"}, {"args", {{"id", ids[i]}}}};
              after = Known::Live;
          }
        }
        if (!core->send(req)) break;
        in_flight[id++] = {i, after};
        busy.insert(i);
      }
      auto line = core->next(2ms);
      if (!line || !line->contains("id")) continue;
      auto it = in_flight.find((*line)["id"].get<int>());
      if (it == in_flight.end()) continue;
      auto [i, after] = it->second;
      if (line->contains("ok")) {
        model[i] = after;
        if (after == Known::Live && (*line)["ok"].contains("id") && !(*line)["ok"]["id"].is_null())
          ids[i] = (*line)["ok"]["id"].get<uint64_t>();
      }  // refused (already paused, still initializing, ...): nothing changed
      busy.erase(i);
      rest_until[i] = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng()() % 80);
      in_flight.erase(it);
    }
    core->kill();
    for (auto& [request, what] : in_flight) model[what.first] = Known::Unknown;
  }

  // The download that ran through every kill completes with the right bytes.
  auto core = folder.start();
  EXPECT_TRUE(wait_until([&] {
    for (auto& t : list_of(*core, id))
      if (t["info_hash"] == packs[kBig].t.info_hash) return t["stats"]["finished"].get<bool>();
    return false;
  }, 120s));
  EXPECT_TRUE(same_file(packs[kBig].file, folder.downloads / "kept" / "big" / "data.bin"));
  std::printf("%d kills during torrent bursts; %d torrent states checked against acknowledged commands\n",
              kills(), checked);
}

}  // namespace
}  // namespace velmora::test
