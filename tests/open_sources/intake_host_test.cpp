// The intake and default-client commands through the headless host, the same set-up step and
// bridge as the app, over a scripted engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "../app/fake_engine.hpp"
#include "commands/command_bridge.hpp"
#include "headless_host.hpp"
#include "test_dir.hpp"

namespace velmora {
namespace {

using nlohmann::json;

// Runs the host with `sources` as its launch arguments from working directory `cwd`, feeds it
// `requests` (ids 1, 2, …) and returns every output line in order.
std::vector<json> run_host(const std::filesystem::path& data_dir, const std::vector<std::string>& sources,
                           const std::filesystem::path& cwd, const std::vector<std::pair<std::string, json>>& requests) {
  // Shared with the factory below, which ignores its arguments and hands out this engine. The
  // factory is a coroutine that reads its capture, so the closure must live until it finishes; it
  // is kept in o for the whole run.
  auto engine = std::make_shared<testing::FakeEngine>();
  headless::HostOptions o;
  o.data_dir = data_dir;
  o.sources = sources;
  // Snapshots would add lines to the output, and the tests rely on line positions and exact
  // counts.
  o.start_snapshots = false;
  o.make_engine = [engine](std::string, std::filesystem::path, uint16_t, velmora::engine::NetworkSettings)
      -> engine::Task<std::shared_ptr<engine::TorrentEngine>> { co_return engine; };
  std::stringstream in, out, err;
  int id = 0;
  // One JSON object per line, numbered from 1 in the order given, so a test finds the answer to
  // its nth request under id n.
  for (const auto& [cmd, args] : requests) in << json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump() << "\n";
  auto before = std::filesystem::current_path();
  // Relative sources are resolved against the working directory. It belongs to the whole process,
  // so it is put back once the host returns.
  std::filesystem::current_path(cwd);
  int status = headless::run_host(o, in, out, err);
  std::filesystem::current_path(before);
  EXPECT_EQ(status, 0) << err.str();
  std::vector<json> lines;
  // Parsing throws on a line that is not JSON, so stray text in the output fails the test.
  for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
  return lines;
}

// Skips lines without an id, such as events and the ready line. If there is no answer it returns a
// JSON null, which then fails the caller's comparison.
json answer(const std::vector<json>& lines, int id) {
  for (const auto& l : lines)
    if (l.contains("id") && l["id"] == id) return l;
  return nullptr;
}

// The web address and notes.txt are dropped, as is the exact repeat of Film.TORRENT.
// "./Film.TORRENT" stays as a third entry because paths are joined to the directory without being
// normalised. The test creates no such file, so queueing does not depend on one existing. The
// second request finds the queue empty.
TEST(IntakeHost, LaunchSourcesAreQueuedBeforeReadyAndTakenOnce) {
  TestDir dir;
  auto lines = run_host(dir.path / "data",
                        {"Film.TORRENT", "magnet:?xt=urn:btih:AB", "https://example.com/x.torrent", "./Film.TORRENT",
                         "Film.TORRENT", "notes.txt"},
                        dir.path,
                        {{"take_pending_open_sources", json::object()}, {"take_pending_open_sources", json::object()}});
  // Guards the indexing below.
  ASSERT_GE(lines.size(), 4u);
  // One event, emitted during set-up, before the host is ready for commands.
  EXPECT_EQ(lines[0], json({{"kind", "event"}, {"event", "velmora://open-source-available"}, {"payload", nullptr}}));
  EXPECT_EQ(lines[1], json({{"ready", true}}));
  EXPECT_EQ(answer(lines, 1), json({{"kind", "answer"}, {"id", 1},
                                    {"ok",
                                     {(dir.path / "Film.TORRENT").string(), "magnet:?xt=urn:btih:AB",
                                      (dir.path / "./Film.TORRENT").string()}}}));
  EXPECT_EQ(answer(lines, 2), json({{"kind", "answer"}, {"id", 2}, {"ok", json::array()}}));
  int events = 0;
  for (const auto& l : lines) events += l.contains("event");
  EXPECT_EQ(events, 1);
}

// The first source is a pair of quote marks around blanks, which counts as empty. Exactly two
// lines also proves that no event was sent.
TEST(IntakeHost, NothingToQueueEmitsNothing) {
  TestDir dir;
  auto lines = run_host(dir.path / "data", {"\"  \"", "https://example.com/a.torrent"}, dir.path,
                        {{"take_pending_open_sources", json::object()}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], json({{"ready", true}}));
  EXPECT_EQ(lines[1], json({{"kind", "answer"}, {"id", 1}, {"ok", json::array()}}));
}

TEST(IntakeHost, DefaultClientCommandsAnswerAsTheInterfaceExpects) {
  TestDir dir;
  auto config = dir.path / "config";
  // Points the lookup at the test directory, so the user's own associations are neither read nor
  // changed.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (dir.path / "etc").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path / "share").c_str(), 1);
  setenv("XDG_DATA_DIRS", (dir.path / "usr").c_str(), 1);
  // A desktop name would bring desktop-specific association files into the lookup.
  unsetenv("XDG_CURRENT_DESKTOP");

  // The order matters: status before the change, the change, then status after it. The last
  // request also shows that an unknown argument is ignored.
  auto lines = run_host(dir.path / "data", {}, dir.path,
                        {{"get_default_client_status", json::object()},
                         {"make_default_torrent_client", json::object()},
                         {"get_default_client_status", {{"extra", 1}}}});
  const json not_default = {{"supported", true}, {"isDefault", false}, {"currentHandler", nullptr}};
  const json is_default = {{"supported", true}, {"isDefault", true}, {"currentHandler", "app.velmora.Client.desktop"}};
  EXPECT_EQ(answer(lines, 1), json({{"kind", "answer"}, {"id", 1}, {"ok", not_default}}));
  EXPECT_EQ(answer(lines, 2), json({{"kind", "answer"}, {"id", 2}, {"ok", is_default}}));
  EXPECT_EQ(answer(lines, 3), json({{"kind", "answer"}, {"id", 3}, {"ok", is_default}}));
  // Keys in the record's order, as the interface reads them.
  EXPECT_EQ(answer(lines, 1)["ok"].dump(), not_default.dump());

  // A refused write answers the platform's text with the errno, nothing more.
  std::filesystem::remove(config / "mimeapps.list");
  // A directory in the file's place makes the write fail with EISDIR, which is 21 on Linux. The
  // file left by the first run has to be removed before this, as a directory cannot be created
  // over it.
  std::filesystem::create_directories(config / "mimeapps.list");
  lines = run_host(dir.path / "data", {}, dir.path, {{"make_default_torrent_client", json::object()}});
  EXPECT_EQ(answer(lines, 1),
            json({{"kind", "answer"}, {"id", 1}, {"error", "Linux could not set Velmora as the default client (error -21)"},
                  {"code", "unspecified"}}));
}

TEST(IntakeHost, TheCommandTableNamesTheThreeCommands) {
  auto names = commands::CommandBridge::names();
  // Checks only that these names are present; the table may hold others.
  for (std::string_view name : {"get_default_client_status", "make_default_torrent_client", "take_pending_open_sources"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

}  // namespace
}  // namespace velmora
