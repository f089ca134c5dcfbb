#include "app/snapshot_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velmora::app {

void CompletionNotifier::announce(const nlohmann::ordered_json& listing, ShellHandle& shell) {
  auto torrents = listing.find("torrents");
  if (torrents == listing.end() || !torrents->is_array()) return;
  static const auto kFinished = nlohmann::ordered_json::json_pointer("/stats/finished");
  for (const auto& t : *torrents) {
    if (!t.is_object()) continue;  // neither an id nor a finished flag can be read
    uint64_t id = 0;
    if (auto it = t.find("id"); it != t.end()) {
      if (it->is_number_unsigned()) id = it->get<uint64_t>();
      else if (it->is_number_integer() && it->get<int64_t>() >= 0) id = static_cast<uint64_t>(it->get<int64_t>());
    }
    if (!t.contains(kFinished) || t.at(kFinished) != true) continue;
    if (!notified_.insert(id).second) continue;
    auto name = t.find("name");
    shell.notify("Download complete", name != t.end() && name->is_string() ? name->get_ref<const std::string&>()
                                                                          : std::string("Your download"));
  }
}

std::optional<std::string> SnapshotCache::apply(engine::ListingChanges& changes) {
  if (changes.unchanged && emitted_ && silent_ < kResendAfter) {
    ++silent_;
    return std::nullopt;
  }
  version_ = changes.version;
  bool differs = !emitted_ || changes.order != order_;
  static const auto kFinished = nlohmann::ordered_json::json_pointer("/stats/finished");
  for (auto& [id, rec] : changes.changed) {
    // As the window's channel serialises: ASCII only, invalid UTF-8 replaced.
    std::string text = rec.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    auto& r = records_[id];
    if (r.text == text) continue;
    differs = true;
    r.text = std::move(text);
    r.finished = rec.contains(kFinished) && rec.at(kFinished) == true;
    auto name = rec.find("name");
    r.name = name != rec.end() ? std::move(*name) : nlohmann::ordered_json();
  }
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
  size_t size = 16;
  for (auto id : order_) size += records_[id].text.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"torrents\":[";
  for (size_t i = 0; i < order_.size(); ++i) {
    if (i) out += ',';
    out += records_[order_[i]].text;
  }
  out += "]}";
  return out;
}

void SnapshotCache::announce(CompletionNotifier& notifier, ShellHandle& shell) const {
  nlohmann::ordered_json due = nlohmann::ordered_json::array();
  for (auto id : order_) {
    auto it = records_.find(id);
    if (it == records_.end() || !it->second.finished || notifier.announced(id)) continue;
    due.push_back({{"id", id}, {"name", it->second.name}, {"stats", {{"finished", true}}}});
  }
  if (!due.empty()) notifier.announce({{"torrents", std::move(due)}}, shell);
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
