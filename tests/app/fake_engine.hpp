// A scripted engine for tests of the bridge, the set-up step and the snapshot task: it records
// every call and answers from what the test put in. Safe to use from any thread.
#pragma once

#include <utility>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shell_handle.hpp"
#include <nlohmann/json.hpp>

#include "engine/torrent_engine.hpp"

namespace velmora::testing {

// Calls that a test wants to see are appended as short text lines to a log guarded by mu_ and
// answered with fixed values; the test then compares calls() with the strings it expects. Listings
// go through the on_list hook instead and are counted apart, while applied settings are kept as
// the last value handed in. RecordingShell covers the opposite direction, with events and
// notifications in one log so that their relative order can be checked. Getters for logged state
// return copies taken under the lock.
class FakeEngine final : public engine::TorrentEngine {
 public:
  using Listing = Result<std::vector<engine::TorrentSummary>>;
  // Called on the runtime for every list(); may block to simulate a slow listing.
  std::function<Listing(int call)> on_list = [](int) { return std::vector<engine::TorrentSummary>{}; };
  // Only pause() consults this list; the other calls by id succeed for every id, so a test of a
  // refused torrent has to go through pause(). Fill it before calls start, because known() reads
  // it without taking mu_.
  std::vector<uint64_t> known_ids{1};

  // What details(id) answers: the torrent with that id and nothing else.
  static engine::TorrentDetails details_of(engine::TorrentId id) {
    // A static function lets a test build the expected value itself and compare it with what
    // details() answered.
    engine::TorrentDetails d;
    d.torrent.id = id;
    return d;
  }

  engine::Task<std::vector<engine::TorrentSummary>> list() override {
    int n;
    {
      // The lock covers the counter alone and ends before on_list runs, so a callback that blocks
      // does not hold up other threads, and one that reads calls() does not deadlock. The hook
      // gets the count before this call: 0 for the first listing.
      std::lock_guard l(mu_);
      n = list_calls_++;
    }
    co_return on_list(n);
  }
  engine::Task<engine::AddedTorrent> inspect(engine::TorrentSource s, std::string destination) override {
    record("inspect " + s.value + " " + destination);
    // The destination comes back as the output folder, so a test can follow it through both
    // directions.
    co_return engine::AddedTorrent{.output_folder = destination};
  }
  engine::Task<engine::AddedTorrent> add(engine::AddRequest r) override {
    // Options leave a trace only when set: source "m" with both of them gives "add m sequential
    // edges".
    record("add " + r.source.value + (r.options.sequential ? " sequential" : "") +
           (r.options.first_last_pieces_first ? " edges" : ""));
    co_return engine::AddedTorrent{.id = 7};
  }
  engine::Task<void> pause(engine::TorrentId id) override {
    record("pause " + std::to_string(id));
    // The call was recorded before this check, so a refused pause still shows up in calls().
    if (!known(id)) co_return fail("Torrent not found", "no torrent with id " + std::to_string(id));
    co_return Status{};
  }
  engine::Task<void> resume(engine::TorrentId id) override {
    record("resume " + std::to_string(id));
    co_return Status{};
  }
  engine::Task<void> remove(engine::TorrentId id, bool del) override {
    record("remove " + std::to_string(id) + (del ? " delete" : " keep"));
    co_return Status{};
  }
  engine::Task<engine::TorrentDetails> details(engine::TorrentId id) override {
    record("details " + std::to_string(id));
    co_return details_of(id);
  }
  engine::Task<void> set_options(engine::TorrentId id, engine::TorrentOptionsChange c) override {
    // An option is printed only if its optional holds a value, which keeps "not given" apart from
    // "given as false" or 0. For id 4 with sequential false and an upload limit of 0 the entry is
    // "options 4 in-rarest-order up 0".
    record("options " + std::to_string(id) + (c.sequential ? (*c.sequential ? " sequential" : " in-rarest-order") : "") +
           (c.download_limit_kbps ? " down " + std::to_string(*c.download_limit_kbps) : "") +
           (c.upload_limit_kbps ? " up " + std::to_string(*c.upload_limit_kbps) : "") +
           (c.first_last_pieces_first ? (*c.first_last_pieces_first ? " edges" : " no-edges") : ""));
    co_return Status{};
  }
  engine::Task<void> verify(engine::TorrentId id) override {
    record("verify " + std::to_string(id));
    co_return Status{};
  }
  engine::Task<void> announce(engine::TorrentId id) override {
    record("announce " + std::to_string(id));
    co_return Status{};
  }
  engine::Task<std::string> magnet_link(engine::TorrentId id) override {
    record("magnet " + std::to_string(id));
    co_return std::string("magnet:?xt=urn:btih:0000000000000000000000000000000000000000");
  }
  engine::Task<std::string> torrent_file(engine::TorrentId id) override {
    record("torrent file " + std::to_string(id));
    // A minimal bencoded dictionary: "info" holds a dictionary whose "name" is "x". The numbers
    // are byte lengths and must follow any change to the strings.
    co_return std::string("d4:infod4:name1:xee");
  }
  Result<std::string> media_stream_url(engine::TorrentId id, engine::FileIndex f) override {
    record("media " + std::to_string(id) + " " + std::to_string(f));
    return "http://127.0.0.1:1/media/t/" + std::to_string(id) + "/" + std::to_string(f);
  }
  // Recorded as "network DOWN UP in|out" (bytes per second); fails with `network_failure` if set.
  std::optional<Error> network_failure;
  Status apply_network(const engine::NetworkSettings& n) override {
    record("network " + std::to_string(n.download_bytes_per_sec) + " " + std::to_string(n.upload_bytes_per_sec) +
           (n.incoming ? " in" : " out"));
    {
      // record() locks mu_ itself and must have returned before this block, since the mutex is not
      // recursive. The settings are stored ahead of the failure check, so network() also shows
      // settings that were answered with an error.
      std::lock_guard l(mu_);
      network_ = n;
    }
    if (network_failure) return fail(*network_failure);
    return {};
  }
  // The last network settings applied, whole.
  std::optional<engine::NetworkSettings> network() const {
    std::lock_guard l(mu_);
    return network_;
  }
  // The last seeding goals applied (not in calls(): every start applies them).
  void apply_seeding_goals(const engine::SeedingGoals& g) override {
    std::lock_guard l(mu_);
    goals_ = g;
  }
  void apply_queue_limits(const engine::QueueLimits& q) override {
    std::lock_guard l(mu_);
    queue_ = q;
  }
  engine::Task<void> move_in_queue(engine::TorrentId id, engine::QueueMove m) override {
    // Indexed by the numeric value of the enumerator, so the order must match QueueMove; an
    // enumerator without a name here would read past the end.
    static constexpr const char* kNames[] = {"top", "up", "down", "bottom"};
    record("queue " + std::to_string(id) + " " + kNames[int(m)]);
    co_return Status{};
  }
  // Empty until the first apply, which tells "never applied" from limits that happen to equal the
  // defaults.
  std::optional<engine::QueueLimits> queue_limits() const {
    std::lock_guard l(mu_);
    return queue_;
  }
  std::optional<engine::SeedingGoals> goals() const {
    std::lock_guard l(mu_);
    return goals_;
  }
  void close() override { record("close"); }

  std::optional<engine::SeedingGoals> goals_;
  std::optional<engine::QueueLimits> queue_;

  std::optional<engine::NetworkSettings> network_;

  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  int list_calls() const {
    std::lock_guard l(mu_);
    return list_calls_;
  }

 private:
  bool known(uint64_t id) const {
    for (auto k : known_ids)
      if (k == id) return true;
    return false;
  }
  // Callers must not hold mu_ when they come here.
  void record(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int list_calls_ = 0;
};

// Records what the core sends to the window, in order.
class RecordingShell final : public ShellHandle {
 public:
  struct Entry {
    std::string kind;  // "event" or "notification"
    std::string name;  // event name or notification title
    // A notification body is held as a JSON string, so it compares directly with plain text.
    nlohmann::json payload;  // event payload or notification body
  };
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard l(mu_);
    // The ordered payload is converted to plain json, which sorts its keys; comparisons therefore
    // do not depend on the order in which the sender wrote them.
    log_.push_back({"event", std::string(event), payload});
  }
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard l(mu_);
    log_.push_back({"notification", std::string(title), std::string(body)});
  }
  // Leaves no entry, so log() cannot show whether the window was raised.
  void raise_main_window() override {}
  std::vector<Entry> log() const {
    std::lock_guard l(mu_);
    return log_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> log_;
};

}  // namespace velmora::testing
