// Closing the main window against the stored settings and a scripted engine: hide or end, and the
// one notice per run that transfers go on in the background. Also the command line's options.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/background.hpp"
#include "app/command_line.hpp"
#include "fake_engine.hpp"
#include "test_dir.hpp"

namespace velmora::app {
namespace {

using testing::FakeEngine;
constexpr auto kLive = engine::TorrentState::Live;
constexpr auto kPaused = engine::TorrentState::Paused;
constexpr auto kError = engine::TorrentState::Error;
using testing::RecordingShell;

struct Fixture {
  ::TestDir dir;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  boost::asio::io_context io;
  Fixture() { store = *settings::SettingsStore::load(dir.path / "settings.json"); }
  void set_background(bool on) {
    auto s = store->get();
    s.download_location = dir.path.string();
    s.continue_in_background = on;
    ASSERT_TRUE(store->save(s));
  }
  size_t notices() {
    size_t n = 0;
    for (const auto& e : shell->log())
      if (e.kind == "notification") {
        EXPECT_EQ(e.name, kBackgroundNoticeTitle);
        EXPECT_EQ(e.payload, kBackgroundNoticeBody);
        ++n;
      }
    return n;
  }
};

TEST(BackgroundMode, ClosingHidesWhileTheSettingIsOnAndNoticesLiveTransfersOncePerRun) {
  Fixture f;
  BackgroundMode mode(f.store, f.engine, f.shell, f.io.get_executor());
  struct Step {
    bool background;
    std::vector<engine::TorrentState> states;  // the torrents when the window closes
    bool hides;
    size_t notices_after;
  };
  const std::vector<Step> steps = {
      {true, {}, true, 0},                 // nothing transfers: no notice yet
      {true, {kPaused, kError}, true, 0},  // nor while nothing is live
      {true, {kPaused, kLive}, true, 1},   // the first hide with a live torrent
      {true, {kLive}, true, 1},            // once per run
      {false, {kLive}, false, 1},          // the setting off: closing ends the app
      {true, {kLive}, true, 1},            // read again at every close
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    f.set_background(step.background);
    auto states = step.states;
    f.engine->on_list = [states](int) {
      std::vector<engine::TorrentSummary> torrents;
      for (auto s : states) torrents.push_back({.stats = {.state = s}});
      return torrents;
    };
    EXPECT_EQ(mode.window_closing(), step.hides) << "step " << i;
    f.io.restart();
    f.io.run();
    EXPECT_EQ(f.notices(), step.notices_after) << "step " << i;
  }
}

TEST(CommandLine, QuitIsAnOptionEverythingElseASourceInOrder) {
  struct Case {
    std::vector<std::string> args;
    bool quit;
    std::vector<std::string> sources;
  };
  const std::vector<Case> cases = {
      {{}, false, {}},
      {{"--quit"}, true, {}},
      {{"magnet:?xt=urn:btih:abc", "/tmp/a.torrent"}, false, {"magnet:?xt=urn:btih:abc", "/tmp/a.torrent"}},
      {{"a.torrent", "--quit", "b.torrent"}, true, {"a.torrent", "b.torrent"}},
      {{"./--quit"}, false, {"./--quit"}},
  };
  for (const auto& c : cases) {
    auto line = parse_command_line(c.args);
    EXPECT_EQ(line.quit, c.quit);
    EXPECT_EQ(line.sources, c.sources);
  }
}

}  // namespace
}  // namespace velmora::app
