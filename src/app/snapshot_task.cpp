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

void start_snapshot_task(const boost::asio::any_io_executor& runtime, std::shared_ptr<ShellHandle> shell,
                         std::shared_ptr<engine::TorrentEngine> engine,
                         std::shared_ptr<settings::SettingsStore> settings) {
  boost::asio::co_spawn(runtime,
                        snapshot_loop<std::chrono::steady_clock>(std::move(shell), std::move(engine),
                                                                 std::move(settings), kSnapshotPeriod),
                        boost::asio::detached);
}

}  // namespace velmora::app
