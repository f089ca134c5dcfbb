// The snapshot task: every 750 ms it lists all torrents through the engine, pushes the listing to
// the interface as "velmora://snapshot" (or the listing error as "velmora://engine-error") and
// announces each finished torrent once per run with a "Download complete" notification while the
// `completionNotifications` setting is on. Notifications of a tick are shown before its snapshot.
//
// The schedule is steady: the first tick fires at once, then one every period; a tick is handled
// completely before the next is awaited, and ticks missed meanwhile fire back to back until the
// schedule has caught up. The task runs on the Asio runtime until its io_context stops; its state
// (the set of announced ids) is touched only by the task itself.
//
// With an engine that reports changes (TorrentEngine::list_changes), the task keeps each torrent's
// serialised record and re-serialises only the records that changed; a tick whose payload would
// be byte-identical to the previous snapshot emits nothing (the interface would replace its list
// with an identical one), except that an unchanged listing is still sent every tenth tick, so
// that a listener that subscribed late hears it within seconds.
#pragma once

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without including it

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wire/records.hpp"
#include "core/shell_handle.hpp"
#include "engine/torrent_engine.hpp"
#include "storage/settings/settings.hpp"

namespace velmora::app {

inline constexpr std::chrono::milliseconds kSnapshotPeriod{750};

// The per-run memory of announced torrents. Not thread-safe: one task owns it.
class CompletionNotifier {
 public:
  // Announces, through `shell`, every finished torrent of `torrents` not announced before, in
  // list order.
  void announce(const std::vector<engine::TorrentSummary>& torrents, ShellHandle& shell);
  // Announces torrent `id` as "Download complete" with its name ("Your download" without one),
  // unless it was announced before; false when it was.
  bool announce(uint64_t id, const std::optional<std::string>& name, ShellHandle& shell);
  bool announced(uint64_t id) const { return notified_.contains(id); }

 private:
  std::unordered_set<uint64_t> notified_;
};

// The last snapshot of a versioned engine as one serialised record per torrent
// (wire::summary_json, as the window's channel serialises it).
class SnapshotCache {
 public:
  // An unchanged listing is sent again after this many silent ticks.
  static constexpr int kResendAfter = 9;

  // The version to ask the engine for changes since.
  uint64_t version() const { return version_; }
  // Folds the changes in, serialising only the changed records; the payload text of the new
  // snapshot, or nullopt when it would be byte-identical to the one returned last (at most
  // kResendAfter times in a row). The payload is {"torrents": [...], "sequence": N, "changed":
  // [ids]}: the whole listing, this snapshot's number (1, 2, ...) and the ids whose records
  // differ from snapshot N - 1's (new ones included), so that a reader that holds snapshot N - 1
  // keeps its other records as they are.
  std::optional<std::string> apply(engine::ListingChanges& changes);
  // Announces the finished torrents of the cached listing not announced yet, in list order.
  void announce(CompletionNotifier& notifier, ShellHandle& shell) const;

 private:
  struct Record {
    std::string text;
    bool finished = false;
    std::optional<std::string> name;
  };
  std::unordered_map<uint64_t, Record> records_;
  std::vector<uint64_t> order_;
  std::vector<uint64_t> changed_;  // records that differ from the last snapshot returned
  uint64_t sequence_ = 0;          // of the last snapshot returned
  uint64_t version_ = 0;
  bool emitted_ = false;
  int silent_ = 0;
};

// The task's loop over any clock (tests drive a manual one). Never returns.
template <class Clock, class WaitTraits = boost::asio::wait_traits<Clock>>
boost::asio::awaitable<void> snapshot_loop(std::shared_ptr<ShellHandle> shell,
                                           std::shared_ptr<engine::TorrentEngine> engine,
                                           std::shared_ptr<settings::SettingsStore> settings,
                                           typename Clock::duration period) {
  using Timer = boost::asio::basic_waitable_timer<Clock, WaitTraits>;
  Timer timer(co_await boost::asio::this_coro::executor);
  CompletionNotifier notifier;
  SnapshotCache cache;
  auto deadline = Clock::now();
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    deadline += period;  // the next tick keeps to the schedule, however long this one takes

    auto listing = co_await engine->list_changes(cache.version());
    if (!listing) {
      shell->emit("velmora://engine-error", listing.error().message);
      continue;
    }
    if (listing->whole) {
      if (settings->get().completion_notifications) notifier.announce(*listing->whole, *shell);
      shell->emit("velmora://snapshot", wire::list_json(*listing->whole));
      continue;
    }
    auto payload = cache.apply(*listing);
    if (settings->get().completion_notifications) cache.announce(notifier, *shell);
    if (payload) shell->emit_text("velmora://snapshot", std::move(*payload));
  }
}

// Starts the task on `runtime` with the period of 750 ms; nobody waits for it.
void start_snapshot_task(const boost::asio::any_io_executor& runtime, std::shared_ptr<ShellHandle> shell,
                         std::shared_ptr<engine::TorrentEngine> engine,
                         std::shared_ptr<settings::SettingsStore> settings);

}  // namespace velmora::app
