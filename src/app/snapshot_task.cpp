/*
 * Turns the engine's change reports into the snapshot text and notifies the user of finished
 * downloads. A report goes through apply, which folds it into the stored records and either
 * returns the joined JSON or stays silent; the cache's announce then walks those same records.
 * Both ways of announcing end in one set of notified ids, so a torrent seen by either is notified
 * once.
 */
#include "app/snapshot_task.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velmora::app {

void CompletionNotifier::announce(const std::vector<engine::TorrentSummary>& torrents, ShellHandle& shell) {
  for (const auto& t : torrents)
    if (t.stats.finished) announce(t.id, t.name, shell);
}

bool CompletionNotifier::announce(uint64_t id, const std::optional<std::string>& name, ShellHandle& shell) {
  // The insertion is also the test: second is false when the id was already in the set.
  if (!notified_.insert(id).second) return false;
  shell.notify("Download complete", name ? *name : std::string("Your download"));
  return true;
}

std::optional<std::string> SnapshotCache::apply(engine::ListingChanges& changes) {
  // Leaves before touching any state. After a snapshot silent_ is 0, so nine unchanged ticks raise
  // it to 9 and the tenth falls through and is sent.
  if (changes.unchanged && emitted_ && silent_ < kResendAfter) {
    ++silent_;
    return std::nullopt;
  }
  version_ = changes.version;
  bool differs = !emitted_ || changes.order != order_;
  for (auto& rec : changes.changed) {
    // As the window's channel serialises: ASCII only, invalid UTF-8 replaced.
    std::string text = wire::summary_json(rec).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    auto& r = records_[rec.id];
    if (r.text == text) continue;
    differs = true;
    changed_.push_back(rec.id);
    r.text = std::move(text);
    r.finished = rec.stats.finished;
    r.name = std::move(rec.name);
  }
  // An unchanged report must not replace the order; the resend below is built from the one kept
  // here.
  if (!changes.unchanged) order_ = std::move(changes.order);
  if (records_.size() > order_.size()) {
    std::unordered_set<uint64_t> live(order_.begin(), order_.end());
    std::erase_if(records_, [&](const auto& kv) { return !live.contains(kv.first); });
  }
  if (!differs && silent_ < kResendAfter) {
    ++silent_;
    return std::nullopt;
  }
  emitted_ = true;
  silent_ = 0;
  // A record changed and then removed is no longer listed.
  std::sort(changed_.begin(), changed_.end());
  changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
  std::erase_if(changed_, [&](uint64_t id) { return !records_.contains(id); });
  // The fixed text takes 40 characters and the sequence at most 20, which fits in 64; a changed id
  // takes at most 20 digits and a comma, hence 21.
  size_t size = 64 + 21 * changed_.size();
  for (auto id : order_) size += records_[id].text.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"torrents\":[";
  for (size_t i = 0; i < order_.size(); ++i) {
    if (i) out += ',';
    out += records_[order_[i]].text;
  }
  out += "],\"sequence\":";
  out += std::to_string(++sequence_);
  out += ",\"changed\":[";
  for (size_t i = 0; i < changed_.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(changed_[i]);
  }
  out += "]}";
  changed_.clear();
  return out;
}

// Works from the stored records, not from the last changes, so torrents that finished while
// notifications were off are announced once they are turned on.
void SnapshotCache::announce(CompletionNotifier& notifier, ShellHandle& shell) const {
  for (auto id : order_) {
    auto it = records_.find(id);
    if (it != records_.end() && it->second.finished) notifier.announce(id, it->second.name, shell);
  }
}

void start_snapshot_task(const boost::asio::any_io_executor& runtime, std::shared_ptr<ShellHandle> shell,
                         std::shared_ptr<engine::TorrentEngine> engine,
                         std::shared_ptr<settings::SettingsStore> settings) {
  boost::asio::co_spawn(runtime,
                        snapshot_loop<std::chrono::steady_clock>(std::move(shell), std::move(engine),
                                                                 std::move(settings), kSnapshotPeriod),
                        boost::asio::detached);
}

}  // namespace velmora::app
