// The snapshot task against a scripted engine: its schedule (on a manual clock), its events and its
// once-per-run notifications.
#include <utility>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/snapshot_task.hpp"
#include "fake_engine.hpp"
#include "runtime.hpp"
#include "test_dir.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::RecordingShell;

// A clock that only the test moves.
struct ManualClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;
  // Static, so tests in one process share a single time, and each schedule test sets it back to 0
  // before it starts a loop. Atomic because the test thread stores while the loop's thread reads.
  static inline std::atomic<int64_t> ns{0};
  static time_point now() { return time_point(duration(ns.load())); }
  static void set(duration d) { ns.store(d.count()); }
};
// Makes the reactor look at the manual clock every millisecond instead of sleeping until a deadline.
struct ManualWaitTraits {
  // A deadline 750 ms ahead would otherwise mean a real sleep of 750 ms, whatever the test does to
  // the clock. Capped at 1 ms, the wait ends early and the deadline is compared with the clock
  // again.
  static ManualClock::duration to_wait_duration(const ManualClock::duration& d) {
    return std::min<ManualClock::duration>(d, 1ms);
  }
  // An overdue deadline gives a negative wait: 750 ms against a clock at 2625 ms is -1875 ms,
  // which the cap leaves as it is, so the reactor has nothing to wait for.
  static ManualClock::duration to_wait_duration(const ManualClock::time_point& t) {
    return to_wait_duration(t - ManualClock::now());
  }
};

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

using velmora::test::Runtime;

// Member order matters: `dir` is built first because `store` loads from a path inside it, and it
// is destroyed last. The rest are shared pointers because the loop's coroutine is handed them too.
struct Fixture {
  TestDir dir;
  std::shared_ptr<settings::SettingsStore> store = *settings::SettingsStore::load(dir.path / "settings.json");
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();

  void set_notifications(bool on) {
    auto s = store->get();
    s.completion_notifications = on;
    ASSERT_TRUE(store->save(s).has_value());
  }
  std::vector<std::string> trace() const {  // "snapshot", "error:MSG", "notify:BODY"
    std::vector<std::string> out;
    for (const auto& e : shell->log()) {
      if (e.kind == "notification") out.push_back("notify:" + e.payload.get<std::string>());
      else if (e.name == "velmora://snapshot") out.push_back("snapshot");
      else out.push_back("error:" + e.payload.get<std::string>());
    }
    return out;
  }
  size_t snapshots() const {
    size_t n = 0;
    for (const auto& t : trace()) n += t == "snapshot";
    return n;
  }
};

engine::TorrentSummary torrent(uint64_t id, bool finished, std::optional<std::string> name = "T") {
  return {.id = id, .name = std::move(name), .stats = {.finished = finished}};
}
std::vector<engine::TorrentSummary> listing(std::vector<engine::TorrentSummary> ts) { return ts; }
using Listing = FakeEngine::Listing;

TEST(SnapshotSchedule, FirstTickAtOnceThenOnePerPeriod) {
  Fixture f;
  ManualClock::set(0ns);
  std::mutex mu;
  std::vector<ManualClock::duration> at;
  f.engine->on_list = [&](int) {
    std::lock_guard l(mu);
    at.push_back(ManualClock::now().time_since_epoch());
    return Listing(listing({}));
  };
  Runtime rt;
  boost::asio::co_spawn(rt.ctx, snapshot_loop<ManualClock, ManualWaitTraits>(f.shell, f.engine, f.store, kSnapshotPeriod),
                        boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return f.snapshots() == 1; }));
  // The clock moves only once the preceding snapshot is in the log; a jump made earlier could let
  // a tick be recorded at a later time than its own. Tick k is due at k * 750 ms and brings the
  // count to k + 1.
  for (int k = 1; k <= 3; ++k) {
    ManualClock::set(k * kSnapshotPeriod);
    ASSERT_TRUE(eventually([&] { return f.snapshots() == size_t(k + 1); }));
  }
  std::lock_guard l(mu);
  EXPECT_EQ(at, (std::vector<ManualClock::duration>{0ns, 750ms, 1500ms, 2250ms}));
  EXPECT_EQ(f.shell->log().front().payload, wire::list_json(listing({})));
}

TEST(SnapshotSchedule, MissedTicksFireBackToBackUntilCaughtUp) {
  Fixture f;
  ManualClock::set(0ns);
  std::mutex mu;
  std::vector<ManualClock::duration> at;
  std::promise<void> release;
  auto released = release.get_future().share();
  f.engine->on_list = [&, released](int call) {
    {
      std::lock_guard l(mu);
      at.push_back(ManualClock::now().time_since_epoch());
    }
    // Bounded, because an assertion that returns early skips set_value, and the runtime would then
    // be torn down with this call still blocked.
    if (call == 0) released.wait_for(20s);  // the first listing is slow
    return Listing(listing({}));
  };
  Runtime rt;
  boost::asio::co_spawn(rt.ctx, snapshot_loop<ManualClock, ManualWaitTraits>(f.shell, f.engine, f.store, kSnapshotPeriod),
                        boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return f.engine->list_calls() == 1; }));
  // 3 * 750 + 375 = 2625 ms: the ticks due at 750, 1500 and 2250 ms are overdue and the one at
  // 3000 ms is not. The overdue ones all list at 2625 ms, and the next still comes at 3000 ms,
  // because the schedule keeps to its original grid instead of restarting from the late tick.
  ManualClock::set(3 * kSnapshotPeriod + 375ms);  // three ticks are missed while the first is handled
  release.set_value();
  ASSERT_TRUE(eventually([&] { return f.snapshots() == 4; }));
  ManualClock::set(4 * kSnapshotPeriod);
  ASSERT_TRUE(eventually([&] { return f.snapshots() == 5; }));
  std::lock_guard l(mu);
  EXPECT_EQ(at, (std::vector<ManualClock::duration>{0ns, 2625ms, 2625ms, 2625ms, 3000ms}));
}

// Runs the real-clock loop with a tiny period until `calls` listings were made.
void run_ticks(Fixture& f, int calls, std::function<void(int)> between = nullptr) {
  std::atomic<int> seen{0};
  auto script = f.engine->on_list;
  f.engine->on_list = [&, script](int call) {
    if (between) between(call);
    auto r = call < calls ? script(call) : Listing(listing({}));
    seen = call + 1;
    return r;
  };
  Runtime rt;
  boost::asio::co_spawn(rt.ctx, snapshot_loop<std::chrono::steady_clock>(f.shell, f.engine, f.store, 1ms),
                        boost::asio::detached);
  // Counting past `calls` means the extra, empty listing has been made. The loop handles one tick
  // at a time, so by then the events of ticks 0 to `calls` - 1 are in the log: with 3 calls,
  // `seen` must reach 4.
  ASSERT_TRUE(eventually([&] { return seen.load() > calls; }));
}

// The loop may tick a few more times before the runtime stops, so tests compare only the leading
// events. The min keeps resize from padding a short log with empty strings.
std::vector<std::string> first(std::vector<std::string> v, size_t n) {
  v.resize(std::min(v.size(), n));
  return v;
}

TEST(SnapshotEvents, ErrorEventThenRecovery) {
  Fixture f;
  f.engine->on_list = [](int call) -> Listing {
    if (call == 1) return std::unexpected(Error("Could not list torrents", {"session is gone"}));
    return listing({});
  };
  run_ticks(f, 3);
  EXPECT_EQ(first(f.trace(), 3), (std::vector<std::string>{"snapshot", "error:Could not list torrents", "snapshot"}));
}

TEST(SnapshotNotifications, ExactlyOncePerTorrentBeforeItsSnapshot) {
  Fixture f;
  // Call 2 lists the same as call 1 and gives a snapshot but no second notice. At call 4 torrent 1
  // is finished again after call 3 took it back, yet only torrent 2 is announced: an id stays
  // announced even when its torrent goes back to unfinished.
  f.engine->on_list = [](int call) -> Listing {
    switch (call) {
      case 0: return listing({torrent(1, false, "A")});
      case 1: return listing({torrent(1, true, "A")});
      case 2: return listing({torrent(1, true, "A")});
      case 3: return listing({torrent(1, false, "A")});  // goes back to unfinished
      default: return listing({torrent(1, true, "A"), torrent(2, true, std::nullopt)});  // 2 has no name
    }
  };
  run_ticks(f, 5);
  EXPECT_EQ(first(f.trace(), 8), (std::vector<std::string>{"snapshot", "notify:A", "snapshot", "snapshot", "snapshot",
                                                             "notify:Your download", "snapshot", "snapshot"}));
  for (const auto& e : f.shell->log())
    if (e.kind == "notification") EXPECT_EQ(e.name, "Download complete");
}

TEST(SnapshotNotifications, OffThenOnAnnouncesWhatFinishedMeanwhile) {
  Fixture f;
  f.set_notifications(false);
  // Both torrents are finished from call 0 on, with notices off until call 3. They are announced
  // then, so a finish seen while notices are off must not be recorded as announced.
  f.engine->on_list = [](int) -> Listing {
    return listing({torrent(2, true, "B"), torrent(3, true, std::nullopt)});
  };
  run_ticks(f, 6, [&](int call) {
    if (call == 3) f.set_notifications(true);  // takes effect at this tick's settings copy
  });
  EXPECT_EQ(first(f.trace(), 7), (std::vector<std::string>{"snapshot", "snapshot", "snapshot", "notify:B",
                                                             "notify:Your download", "snapshot", "snapshot"}));
}

TEST(CompletionNotifier, AnnouncesFinishedTorrentsOnceByIdWithTheirNames) {
  struct Case {
    const char* what;
    std::vector<engine::TorrentSummary> listing;
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {"nothing listed", listing({}), {}},
      {"only finished torrents", listing({torrent(1, false, "x"), torrent(2, true, "y")}), {"y"}},
      {"same id twice in one listing", listing({torrent(5, true, "x"), torrent(5, true, "y")}), {"x"}},
      {"list order", listing({torrent(8, true, "p"), torrent(6, true, "q")}), {"p", "q"}},
      {"no name", listing({torrent(1, true, std::nullopt)}), {"Your download"}},
      {"an empty name is a name", listing({torrent(1, true, "")}), {""}},
  };
  for (const auto& c : cases) {
    // A new notifier for each case: the ids it has announced would otherwise silence the last
    // case, which reuses id 1 from the one before.
    CompletionNotifier n;
    testing::RecordingShell shell;
    n.announce(c.listing, shell);
    std::vector<std::string> bodies;
    for (const auto& e : shell.log()) bodies.push_back(e.payload.get<std::string>());
    EXPECT_EQ(bodies, c.bodies) << c.what;
  }
}

// A versioned engine's ticks through the cache: the payload is always the whole listing as the
// window's channel serialises it, re-serialised only for changed records, with the ids that differ
// from the snapshot before, and nothing at all when it would be the same bytes as before.
TEST(SnapshotCache, PayloadIsTheWholeListingAndIdenticalTicksAreSkipped) {
  // An unchanged tick leaves `all` and `changed` empty, which does not mean an empty listing: the
  // preceding one still stands.
  struct Tick {
    const char* what;
    bool unchanged;
    std::vector<engine::TorrentSummary> all;  // the whole listing at this tick
    std::vector<size_t> changed;        // positions in `all` reported as changed
    bool emits;
    std::vector<std::string> notified;  // with notifications on
    std::vector<uint64_t> differ;       // ids the payload names as changed since the last one
  };
  // "version moved, same bytes" reports record 0 as changed though it serialises as before, so
  // nothing is sent. "one removed" reports no record and names no id, yet is sent because the
  // listing is shorter. Nine silent ticks follow it, and the tenth repeats the payload.
  const std::vector<Tick> ticks = {
      {"first tick, nothing yet", true, {}, {}, true, {}, {}},
      {"nothing changed", true, {}, {}, false, {}, {}},
      {"two added", false, {torrent(1, false, "A"), torrent(2, true, "B\u00e9")}, {0, 1}, true, {"B\u00e9"}, {1, 2}},
      {"version moved, same bytes", false, {torrent(1, false, "A"), torrent(2, true, "B\u00e9")}, {0}, false, {}, {}},
      {"one finished", false, {torrent(1, true, "A"), torrent(2, true, "B\u00e9")}, {0}, true, {"A"}, {1}},
      {"one removed", false, {torrent(2, true, "B\u00e9")}, {}, true, {}, {}},
      {"unchanged again", true, {}, {}, false, {}, {}},
      {"silent", true, {}, {}, false, {}, {}},
      {"silent", true, {}, {}, false, {}, {}},
      {"silent", true, {}, {}, false, {}, {}},
      {"silent", true, {}, {}, false, {}, {}},
      {"silent", true, {}, {}, false, {}, {}},
      {"silent", true, {}, {}, false, {}, {}},
      {"silent", true, {}, {}, false, {}, {}},
      {"silent", true, {}, {}, false, {}, {}},
      {"tenth tick: sent again for late listeners", true, {}, {}, true, {}, {}},
      {"silent once more", true, {}, {}, false, {}, {}},
  };
  uint64_t sequence = 0;
  SnapshotCache cache;
  CompletionNotifier notifier;
  uint64_t version = 0;
  std::vector<engine::TorrentSummary> current;
  for (const auto& t : ticks) {
    engine::ListingChanges c;
    c.unchanged = t.unchanged;
    c.version = t.unchanged ? version : ++version;
    if (!t.unchanged) {
      current = t.all;
      for (const auto& r : t.all) c.order.push_back(r.id);
      for (auto k : t.changed) c.changed.push_back(t.all[k]);
    }
    auto payload = cache.apply(c);
    EXPECT_EQ(cache.version(), version) << t.what;
    ASSERT_EQ(payload.has_value(), t.emits) << t.what;
    if (payload) {
      // The listing's bytes as the channel writes them, then the snapshot's number and changes.
      auto whole = wire::list_json(current).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
      // Drops the closing brace, so `{"torrents":[]}` becomes a prefix that the payload continues
      // with its `sequence` member.
      whole.pop_back();
      EXPECT_TRUE(payload->starts_with(whole + ",\"sequence\":")) << t.what << ": " << *payload;
      auto parsed = nlohmann::json::parse(*payload);
      EXPECT_EQ(parsed["sequence"], ++sequence) << t.what;
      EXPECT_EQ(parsed["changed"], nlohmann::json(t.differ)) << t.what;
    }
    // Announcing is separate from sending and is done on silent ticks too. The notifier lives
    // across the ticks, which is why torrent 2 is named once although it stays finished.
    testing::RecordingShell shell;
    cache.announce(notifier, shell);
    std::vector<std::string> bodies;
    for (const auto& e : shell.log()) bodies.push_back(e.payload.get<std::string>());
    EXPECT_EQ(bodies, t.notified) << t.what;
  }
}

}  // namespace
}  // namespace velmora::app
