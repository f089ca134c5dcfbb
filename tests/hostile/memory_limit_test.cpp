// A machine with little memory: the core runs inside a memory cgroup of 256 MiB and downloads a
// 512 MiB file from a loopback seeder. The download must finish byte for byte without the kernel
// killing the core. Needs root (it makes the cgroup, v2 where the memory controller is delegated,
// else v1, and removes it); skipped otherwise.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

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
constexpr uint64_t kLimit = 256ull << 20;

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A memory cgroup below our own, removed (after its processes have ended) with the object.
class MemoryCage {
 public:
  explicit MemoryCage(uint64_t bytes) {
    std::istringstream own(read_text("/proc/self/cgroup"));
    std::string v1, v2;
    for (std::string line; std::getline(own, line);) {
      if (line.starts_with("0::")) v2 = line.substr(3);
      auto a = line.find(':'), b = line.find(':', a + 1);
      if (a != std::string::npos && b != std::string::npos && line.substr(a + 1, b - a - 1) == "memory")
        v1 = line.substr(b + 1);
    }
    const std::string name = "velmora-test-" + std::to_string(::getpid());
    const stdfs::path parent2 = "/sys/fs/cgroup" + v2;
    if (!v2.empty() && read_text(parent2 / "cgroup.subtree_control").find("memory") != std::string::npos) {
      path_ = parent2 / name;
      v2_ = true;
    } else if (!v1.empty() && stdfs::is_directory("/sys/fs/cgroup/memory")) {
      path_ = stdfs::path("/sys/fs/cgroup/memory" + (v1 == "/" ? std::string() : v1)) / name;
    } else {
      return;
    }
    if (::mkdir(path_.c_str(), 0755) != 0) {
      path_.clear();
      return;
    }
    made_ = write(v2_ ? "memory.max" : "memory.limit_in_bytes", std::to_string(bytes));
    if (v2_) write("memory.swap.max", "0");
  }
  ~MemoryCage() {
    for (int i = 0; i < 100 && !path_.empty() && ::rmdir(path_.c_str()) != 0; ++i) std::this_thread::sleep_for(50ms);
  }
  bool made() const { return made_; }
  bool add(pid_t pid) { return write("cgroup.procs", std::to_string(pid)); }
  uint64_t oom_kills() const {
    std::smatch m;
    std::string text = read_text(path_ / (v2_ ? "memory.events" : "memory.oom_control"));
    return std::regex_search(text, m, std::regex("oom_kill (\\d+)")) ? std::stoull(m[1]) : 0;
  }
  uint64_t peak() const {
    return std::stoull("0" + read_text(path_ / (v2_ ? "memory.peak" : "memory.max_usage_in_bytes")));
  }

 private:
  bool write(const char* file, const std::string& value) {
    std::ofstream f(path_ / file);
    f << value;
    f.flush();
    return bool(f);
  }
  stdfs::path path_;
  bool v2_ = false;
  bool made_ = false;
};

TEST(MemoryLimit, DownloadTwiceTheLimitCompletesByteIdentical) {
  MemoryCage cage(kLimit);
  if (!cage.made()) GTEST_SKIP() << "no memory cgroup can be made here (needs root)";

  TestDir dir;
  const stdfs::path content = dir.path / "content";
  make_content(content, {{"big/data.bin", 2 * kLimit}}, 7);
  auto t = make_torrent(content / "big", {}, 1 << 20);
  const stdfs::path torrent = dir.path / "big.torrent";
  std::ofstream(torrent, std::ios::binary) << t.bytes;
  Seeder seeder(t, content);

  const stdfs::path data = dir.path / "data", downloads = dir.path / "downloads";
  stdfs::create_directories(data);
  auto s = settings::Settings::defaults();
  s.download_location = downloads.string();
  s.listening_port = free_port();
  std::ofstream(data / "settings.json") << settings::serialize_settings(s);

  CoreProcess core(kHeadless, data, dir.path);
  ASSERT_TRUE(core.started());
  ASSERT_TRUE(cage.add(core.pid()));  // before it has written anything: the file's pages are charged to the cage
  ASSERT_TRUE(core.ready(60s));
  ASSERT_TRUE(core.send({{"id", 1}, {"cmd", "add_torrent"},
                         {"args", {{"request", {{"source", {{"kind", "file"}, {"value", torrent.string()}}},
                                                {"destination", downloads.string()}, {"fileIndices", json::array()}}}}}}));
  auto added = core.answer(1, 30s);
  ASSERT_TRUE(added && added->contains("ok")) << (added ? added->dump() : "no answer");

  // The torrent names no tracker: the seeder calls the core, until the core has a piece.
  const lt::tcp::endpoint ours(boost::asio::ip::make_address("127.0.0.1"), s.listening_port);
  bool finished = false;
  int id = 2;
  for (int i = 0; i < 600 && !finished; ++i) {  // at most 2 minutes
    if (i % 5 == 0 && seeder.handle().status().num_peers == 0) seeder.handle().connect_peer(ours);
    ASSERT_TRUE(core.send({{"id", id}, {"cmd", "list_torrents"}, {"args", json::object()}})) << "the core is gone";
    auto list = core.answer(id++, 30s);
    ASSERT_TRUE(list && list->contains("ok")) << "the core stopped answering";
    finished = (*list)["ok"]["torrents"][0]["stats"]["finished"].get<bool>();
    if (!finished) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(finished) << "the download did not finish within 2 minutes";
  EXPECT_EQ(cage.oom_kills(), 0u);
  EXPECT_EQ(::kill(core.pid(), 0), 0) << "the core was killed";
  // The limit was felt: the cage filled up and the kernel reclaimed the written pages.
  EXPECT_GT(cage.peak(), kLimit / 2);
  EXPECT_TRUE(same_file(downloads / "big" / "data.bin", content / "big" / "data.bin"));
  EXPECT_TRUE(core.finish(30s));
}

}  // namespace
}  // namespace velmora::test
