/*
 * Builds the JSON objects for torrents, files, peers and options from the engine's structs. The
 * larger forms nest the smaller: a list holds summaries, a summary holds statistics, and
 * statistics hold the live block with its speeds and durations. The details answer extends the
 * contents record with statistics, peers, trackers and options. Unset optional values are mostly
 * written as null, so that a reader still finds the key.
 */
#include "wire/records.hpp"

#include "engine/status_text.hpp"

namespace velmora::wire {

using nlohmann::ordered_json;

namespace {

// Appends keys in order. The keys of each record are distinct by construction, so this skips the
// ordered map's duplicate search and the copies of nested initializer lists; a listing builds
// about seventy keys per torrent.
class Obj {
 public:
  // j_ has to be an object before map() is used, because get_ptr returns null for any other type.
  // The count is only a capacity: a further key still fits, at the cost of a reallocation.
  explicit Obj(size_t n) : j_(ordered_json::object()) { map().reserve(n); }
  // Nothing checks for a repeated key here, so a key added twice would be written twice.
  Obj& add(const char* key, ordered_json value) {
    map().emplace_back(key, std::move(value));
    return *this;
  }
  // Has to be the last call on an Obj: it leaves j_ null, and map() would then dereference a null
  // pointer.
  ordered_json take() { return std::move(j_); }

 private:
  // The object type of ordered_json is a vector of key and value pairs, which is why reserve and
  // emplace_back exist on it.
  ordered_json::object_t& map() { return *j_.get_ptr<ordered_json::object_t*>(); }
  ordered_json j_;
};

template <class T>
ordered_json optional_json(const std::optional<T>& v) {
  // Both arms are wrapped in ordered_json because the conditional needs one common type.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json files_json(const std::vector<engine::FileEntry>& files) {
  // Starting from array() makes an empty list print as []; a default ordered_json would print as
  // null.
  ordered_json out = ordered_json::array();
  for (const auto& f : files) out.push_back(file_json(f));
  return out;
}

// Builds the two inner objects first, since each is moved into the one around it. An unset average
// or remaining time becomes null, which a reader can tell from a duration of zero.
ordered_json live_json(const engine::LiveStats& live) {
  const auto& s = live.snapshot;
  const auto& p = s.peer_stats;
  ordered_json peer_stats = Obj(7)
                                .add("queued", p.queued)
                                .add("connecting", p.connecting)
                                .add("live", p.live)
                                .add("seen", p.seen)
                                .add("dead", p.dead)
                                .add("not_needed", p.not_needed)
                                .add("steals", p.steals)
                                .take();
  ordered_json snapshot = Obj(6)
                              .add("downloaded_and_checked_bytes", s.downloaded_and_checked_bytes)
                              .add("fetched_bytes", s.fetched_bytes)
                              .add("uploaded_bytes", s.uploaded_bytes)
                              .add("downloaded_and_checked_pieces", s.downloaded_and_checked_pieces)
                              .add("total_piece_download_ms", s.total_piece_download_ms)
                              .add("peer_stats", std::move(peer_stats))
                              .take();
  return Obj(5)
      .add("snapshot", std::move(snapshot))
      .add("average_piece_download_time",
           live.average_piece_download_time ? duration_json(*live.average_piece_download_time) : ordered_json(nullptr))
      .add("download_speed", speed_json(live.download_bytes_per_sec))
      .add("upload_speed", speed_json(live.upload_bytes_per_sec))
      .add("time_remaining", live.time_remaining ? remaining_time_json(*live.time_remaining) : ordered_json(nullptr))
      .take();
}

}  // namespace

ordered_json duration_json(std::chrono::nanoseconds d) {
  // The sign is tested before the cast, because -1 cast to unsigned would become about 18 billion
  // seconds. An input of 1,500,000,000 gives secs 1 and nanos 500,000,000.
  uint64_t ns = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
  // A braced list whose elements are all pairs led by a string becomes a JSON object, not an
  // array.
  return {{"secs", ns / 1'000'000'000}, {"nanos", ns % 1'000'000'000}};
}

ordered_json speed_json(double bytes_per_second) {
  // 3,145,728 bytes per second gives 3.0, and the text is made from that same scaled number.
  double mbps = bytes_per_second / 1048576.0;
  return {{"mbps", mbps}, {"human_readable", engine::speed_text(mbps)}};
}

ordered_json remaining_time_json(std::chrono::nanoseconds d) {
  ordered_json duration = duration_json(d);
  // Reads the seconds back from the built object, so the text shares its clamp at zero and drops
  // the fraction: 90.7 seconds is worded as 90. The read has to come before duration is moved
  // below.
  std::string text = engine::remaining_time_text(duration["secs"].get<uint64_t>());
  return {{"duration", std::move(duration)}, {"human_readable", std::move(text)}};
}

ordered_json file_json(const engine::FileEntry& f) {
  return {
      {"name", f.name},
      {"components", f.components},
      {"length", f.length},
      {"included", f.included},
      {"attributes",
       {{"symlink", f.attributes.symlink},
        {"hidden", f.attributes.hidden},
        {"padding", f.attributes.padding},
        {"executable", f.attributes.executable}}},
  };
}

ordered_json added_json(const engine::AddedTorrent& a) {
  ordered_json details = ordered_json::object();
  // Set first, so that an id, when there is one, leads the object; ordered_json keeps insertion
  // order.
  if (a.id) details["id"] = *a.id;
  details["info_hash"] = a.info_hash;
  details["name"] = optional_json(a.name);
  details["output_folder"] = a.output_folder;
  details["files"] = files_json(a.files);
  ordered_json out = {
      {"id", optional_json(a.id)},
      {"details", std::move(details)},
      {"output_folder", a.output_folder},
      {"seen_peers", optional_json(a.seen_peers)},
  };
  // Present only when the add found files of the torrent already on disk and resumes from them.
  if (!a.existing_files.empty()) out["existing_files"] = a.existing_files;
  return out;
}

ordered_json stats_json(const engine::TorrentStats& s) {
  // Both conditions matter: live data held in any other state is left out, and the Live state
  // without data gives null instead of a bad dereference below.
  const bool live = s.state == engine::TorrentState::Live && s.live;
  return Obj(11)
      .add("state", engine::state_name(s.state))
      .add("file_progress", s.file_progress)
      .add("error", optional_json(s.error))
      .add("progress_bytes", s.progress_bytes)
      .add("uploaded_bytes", s.uploaded_bytes)
      .add("total_bytes", s.total_bytes)
      .add("finished", s.finished)
      .add("checking", s.checking)
      .add("goal_reached", s.goal_reached)
      .add("queue_position", optional_json(s.queue_position))
      .add("live", live ? live_json(*s.live) : ordered_json(nullptr))
      .take();
}

// The display status is computed from the same stats that are written beside it, so both describe
// one moment.
ordered_json summary_json(const engine::TorrentSummary& t) {
  return Obj(6)
      .add("id", t.id)
      .add("info_hash", t.info_hash)
      .add("name", optional_json(t.name))
      .add("output_folder", t.output_folder)
      .add("stats", stats_json(t.stats))
      .add("display_status", engine::display_status(t.stats))
      .take();
}

ordered_json list_json(const std::vector<engine::TorrentSummary>& torrents) {
  ordered_json arr = ordered_json::array();
  // get_ref throws if the type does not match, so arr has to be an array already. Reserving saves
  // moving the finished summaries as the list grows.
  arr.get_ref<ordered_json::array_t&>().reserve(torrents.size());
  for (const auto& t : torrents) arr.push_back(summary_json(t));
  return {{"torrents", std::move(arr)}};
}

ordered_json details_json(const engine::TorrentContents& d) {
  return {
      {"id", d.id},
      {"info_hash", d.info_hash},
      {"name", optional_json(d.name)},
      {"output_folder", d.output_folder},
      {"files", files_json(d.files)},
  };
}

ordered_json peers_json(const std::vector<engine::PeerEntry>& peers) {
  // Starts as an object so that no peers gives {} and not null. Indexing by address means that a
  // repeated address keeps its first position but takes the last entry's values.
  ordered_json by_address = ordered_json::object();
  for (const auto& p : peers) {
    const auto& c = p.counters;
    by_address[p.address] = {
        {"counters",
         {{"incoming_connections", c.incoming_connections},
          {"fetched_bytes", c.fetched_bytes},
          {"total_time_connecting_ms", c.total_time_connecting_ms},
          {"connection_attempts", c.connection_attempts},
          {"connections", c.connections},
          {"errors", c.errors},
          {"fetched_chunks", c.fetched_chunks},
          {"downloaded_and_checked_pieces", c.downloaded_and_checked_pieces},
          {"total_piece_download_ms", c.total_piece_download_ms},
          {"times_stolen_from_me", c.times_stolen_from_me},
          {"times_i_stole", c.times_i_stole}}},
        {"state", p.state},
    };
  }
  return {{"peers", std::move(by_address)}};
}

ordered_json peer_summary_json(const engine::PeerSummary& s) {
  return {{"connected", s.connected}, {"connecting", s.connecting}, {"queued", s.queued}, {"known", s.known}};
}

ordered_json options_json(const engine::TorrentOptions& o) {
  // These keys are the ones read_options_change accepts, except seedGoalReached, which it refuses
  // as unknown, so this object cannot be sent back whole. The ratio and minutes are written
  // whatever the mode is.
  return {{"downloadLimitKbps", o.download_limit_kbps},
          {"uploadLimitKbps", o.upload_limit_kbps},
          {"sequential", o.sequential},
          {"firstLastPiecesFirst", o.first_last_pieces_first},
          {"seedGoal",
           {{"mode", engine::seed_goal_mode_name(o.seed_goal.mode)},
            {"ratio", o.seed_goal.own.ratio ? ordered_json(*o.seed_goal.own.ratio) : ordered_json(nullptr)},
            {"minutes", o.seed_goal.own.minutes ? ordered_json(*o.seed_goal.own.minutes) : ordered_json(nullptr)}}},
          {"seedGoalReached", o.seed_goal_reached},
          {"forceStart", o.force_start}};
}

ordered_json torrent_details_json(const engine::TorrentDetails& d) {
  ordered_json out = details_json(d.torrent);
  out["peer_summary"] = peer_summary_json(engine::peer_summary(d.stats));
  out["stats"] = stats_json(d.stats);
  // The two cases differ in shape: peers that were read give an object with its own inner "peers"
  // key, while unread peers give an empty array. A reader has to handle both.
  out["peers"] = d.peers ? peers_json(*d.peers) : ordered_json::array();
  out["trackers"] = d.trackers;
  out["options"] = options_json(d.options);
  return out;
}

}  // namespace velmora::wire
