// The headless host over the real engine (libtorrent, DHT and LSD off, loopback only): start-up
// order and ready line, the bridge's edge cases against engine errors, the first snapshot, and the
// start-up failure when every port of the listening range is taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "storage/settings/settings.hpp"
#include "test_dir.hpp"

namespace velmora::app {
namespace {

using nlohmann::json;
using testing::run_child;

// Each test gives the headless program a data directory inside its own temporary folder, runs it
// as a child process with HOME pointed there too, and judges the exit status, stderr and the JSON
// lines on stdout. Commands go in as one JSON object per line. Closing stdin is what lets the
// child finish, so tests that expect output keep it open until the awaited text has appeared.
// probe_port and PortBlock set up the listening range as free or fully taken before the child
// starts.
const std::string kHeadless = VELMORA_BINARY_DIR "/velmora-headless";

// A TCP port that was free a moment ago (bound to 0 and released).
uint16_t probe_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 makes the kernel choose; getsockname then reads the choice back. The result is a hint
  // and not a reservation, because the socket is closed before the child binds.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void write_settings(const std::filesystem::path& data, const std::filesystem::path& downloads, uint16_t port) {
  // Starting from the defaults leaves just the folder and the port different from a normal
  // configuration.
  auto s = settings::Settings::defaults();
  s.download_location = downloads.string();
  s.listening_port = port;
  std::filesystem::create_directories(data);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child can read it.
  std::ofstream(data / "settings.json") << settings::serialize_settings(s);
}

// Parsing throws on a line that is not JSON, so stray text on stdout fails the test as well.
std::vector<json> lines_of(const std::string& out) {
  std::vector<json> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) v.push_back(json::parse(line));
  return v;
}

TEST(HeadlessEngine, ReadyThenAnswersAndASnapshot) {
  TestDir dir;
  write_settings(dir.path / "data", dir.path / "downloads", probe_port());
  std::string input;
  // Besides plain calls, the requests cover an unknown id, an id sent as a string, a missing key,
  // "file_id" where "fileId" is wanted, an extra key that must be ignored, and a command name in
  // the wrong case.
  const std::vector<json> requests = {
      {{"id", 1}, {"cmd", "list_torrents"}},
      {{"id", 2}, {"cmd", "pause_torrent"}, {"args", {{"id", 99}}}},
      {{"id", 3}, {"cmd", "pause_torrent"}, {"args", {{"id", "99"}}}},
      {{"id", 4}, {"cmd", "remove_torrent"}, {"args", {{"id", 99}}}},
      {{"id", 5}, {"cmd", "media_stream_url"}, {"args", {{"id", 99}, {"file_id", 0}}}},
      {{"id", 6}, {"cmd", "torrent_details"}, {"args", {{"id", 99}, {"extra", 1}}}},
      {{"id", 7}, {"cmd", "take_pending_open_sources"}},
      {{"id", 8}, {"cmd", "LIST_TORRENTS"}},
  };
  for (const auto& r : requests) input += r.dump() + "\n";
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  // The snapshot is sent unasked, so stdin stays open until its event appears; closing it right
  // after the requests could end the child before that.
  auto r = run_child({kHeadless, "--data-dir", (dir.path / "data").string(), "--loopback-only", magnet},
                     {{"HOME", dir.path.string()}}, input, std::chrono::seconds(90),
                     [](const std::string& out) { return out.find("velmora://snapshot") != std::string::npos; });
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  // The launch argument is queued before set-up ends: its event comes before the ready line.
  size_t ready = 0;
  while (ready < lines.size() && lines[ready] != json{{"ready", true}}) ++ready;
  // Without a ready line the search stops at lines.size(), and the whole output is shown.
  ASSERT_LT(ready, lines.size()) << r.out;
  // Answers are collected by id, so the checks below depend neither on their order nor on the
  // events between them.
  std::map<int, json> answers;
  bool snapshot = false, available_before_ready = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.contains("id")) answers[l["id"].get<int>()] = l;
    // The default "" lets lines without an "event" key, such as answers and the ready line, pass
    // through.
    if (l.value("event", "") == "velmora://snapshot") {
      snapshot = true;
      EXPECT_EQ(l["payload"]["torrents"], json::array());
    }
    if (l.value("event", "") == "velmora://open-source-available" && i < ready) available_before_ready = true;
  }
  EXPECT_TRUE(snapshot);
  EXPECT_TRUE(available_before_ready);
  // An id that got no answer yields a null value here, so its check fails without throwing.
  EXPECT_EQ(answers[1]["ok"], json({{"torrents", json::array()}}));
  EXPECT_EQ(answers[2]["error"], "torrent 99 not found");  // the engine's text, not a rejection
  EXPECT_EQ(answers[3]["error"],
            "invalid args `id` for command `pause_torrent`: invalid type: string, expected a non-negative integer");
  EXPECT_EQ(answers[4]["error"],
            "invalid args `deleteFiles` for command `remove_torrent`: command remove_torrent missing required key deleteFiles");
  EXPECT_EQ(answers[5]["error"],
            "invalid args `fileId` for command `media_stream_url`: command media_stream_url missing required key fileId");
  EXPECT_EQ(answers[6]["error"], "torrent 99 not found");
  EXPECT_EQ(answers[7]["ok"], json::array({magnet}));
  EXPECT_EQ(answers[8]["error"], "Command LIST_TORRENTS not found");
}

// Holds listening TCP sockets on 20 consecutive ports, chosen at random until all 20 bind.
struct PortBlock {
  std::vector<int> fds;
  uint16_t first = 0;
  PortBlock() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 50 && fds.empty(); ++attempt) {
      // The base lies between 20000 and 59999, so the last port is at most 60018 and fits in 16
      // bits.
      uint16_t base = uint16_t(20000 + rng() % 40000);
      std::vector<int> got;
      for (int i = 0; i < 20; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(uint16_t(base + i));
        // Listening on all interfaces also blocks a later bind of the same port on loopback.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
          close(fd);
          break;
        }
        got.push_back(fd);
      }
      // A block counts only when complete; a partial one is released before the next attempt, and
      // after 50 failed attempts fds stays empty.
      if (got.size() == 20) {
        fds = std::move(got);
        first = base;
      } else {
        for (int fd : got) close(fd);
      }
    }
  }
  ~PortBlock() {
    for (int fd : fds) close(fd);
  }
};

TEST(HeadlessEngine, AllTwentyPortsTakenFailsStartUp) {
  // Must outlive the child: the destructor releases the ports at the end of the test.
  PortBlock block;
  ASSERT_EQ(block.fds.size(), 20u);
  TestDir dir;
  // The configured port is the first one held, so the range that the child tries is exactly the
  // block.
  write_settings(dir.path / "data", dir.path / "downloads", block.first);
  auto r = run_child({kHeadless, "--data-dir", (dir.path / "data").string(), "--loopback-only"},
                     {{"HOME", dir.path.string()}}, "", std::chrono::seconds(90));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to setup app: error encountered during setup hook: error listening on TCP\n");
  EXPECT_EQ(r.out, "");
}

// The first start (no settings file) picks the download folder from the user's folders and
// creates it: the XDG Downloads entry, else Downloads in the home folder, and /tmp only without
// a usable home.
TEST(HeadlessEngine, FirstStartDownloadFolder) {
  struct Case {
    const char* name;
    bool home_exists;
    const char* user_dirs;     // user-dirs.dirs in XDG_CONFIG_HOME; null: none
    const char* expected;      // under HOME unless absolute
  } cases[] = {
      {"XDG Downloads entry", true, "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "Fetched"},
      {"no XDG entry", true, nullptr, "Downloads"},
      {"XDG file without Downloads", true, "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "Downloads"},
      {"no home folder", false, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No settings file is written here, which is what makes this a first start.
    TestDir dir;
    const auto home = dir.path / "home", config = dir.path / "config";
    // The folder exists even when it holds no user-dirs.dirs, and XDG_CONFIG_HOME always points to
    // it, so the entries of the user running the tests do not leak in.
    std::filesystem::create_directories(config);
    // In the last case HOME names a path that does not exist.
    if (c.home_exists) std::filesystem::create_directories(home);
    if (c.user_dirs) std::ofstream(config / "user-dirs.dirs") << c.user_dirs;
    const std::string input = json({{"id", 1}, {"cmd", "get_settings"}}).dump() + "\n";
    auto r = run_child({kHeadless, "--data-dir", (dir.path / "data").string(), "--loopback-only"},
                       {{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}}, input, std::chrono::seconds(90),
                       [](const std::string& out) { return out.find("\"id\":1") != std::string::npos; });
    ASSERT_EQ(r.status, 0) << r.err;
    json answer;
    for (const auto& l : lines_of(r.out))
      if (l.contains("id")) answer = l;
    const std::string expected = c.expected[0] == '/' ? c.expected : (home / c.expected).string();
    EXPECT_EQ(answer["ok"]["downloadLocation"], expected) << r.out;
    // The test never creates "Fetched" or "Downloads", so finding them proves that the child did.
    EXPECT_TRUE(std::filesystem::is_directory(expected));
  }
}

}  // namespace
}  // namespace velmora::app
