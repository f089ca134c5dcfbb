// SIGKILL of the core at random moments: during a burst of settings saves and during a torrent
// creation. After each kill the core starts again on the same data folder, every acknowledged
// change is there, the settings file is whole, and no temporary file is left beside the
// created .torrent. VELMORA_KILLS sets the kills per case (default 10; scripts/kill-tests runs 100),
// VELMORA_KILL_SEED the random seed (printed, to replay a failure).
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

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
    stdfs::remove(output);
  }

  int finished = 0;
  size_t orphans = 0;
  for (int round = 0; round < kills(); ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    auto core = folder.start();
    ASSERT_TRUE(core->send(request(1)));
    // Anywhere from the start to a little past the usual end (the write and rename come last).
    auto wait = std::chrono::milliseconds(rng()() % (took.count() * 6 / 5 + 1));
    auto answered = core->answer(1, wait);
    core->kill();
    if (answered) {
      EXPECT_TRUE(answered->contains("ok")) << answered->dump();
    }

    // Either no output, or a whole one with the right info hash and no temporary file beside it.
    // A kill inside the short write-and-sync step, before the rename, leaves no output and may
    // leave that step's temporary file: counted, and cleared for the next round.
    const auto temps = temp_files(out_dir);
    if (stdfs::exists(output)) {
      ++finished;
      EXPECT_EQ(temps, std::vector<std::string>{});
      lt::error_code ec;
      lt::torrent_info ti(output.string(), ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(lt::aux::to_hex(ti.info_hashes().v1), info_hash);
      stdfs::remove(output);
    } else {
      EXPECT_FALSE(answered && answered->contains("ok")) << "acknowledged but not on disk";
      EXPECT_LE(temps.size(), 1u);
      orphans += temps.size();
    }
    for (const auto& t : temps) stdfs::remove(out_dir / t);
  }
  std::printf("%d kills during creation, %d after it finished, %zu left the write step's temporary file "
              "(creation takes %lld ms)\n", kills(), finished, orphans, static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace velmora::test
