#include "engine/session/session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "engine/session/existing_data.hpp"
#include "engine/session/peer_network.hpp"
#include "engine/session/store.hpp"
#include "engine/session/transport.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace velmora::engine::session {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- small helpers

const char* state_name(TorrentState s) {
  switch (s) {
    case TorrentState::Initializing: return "initializing";
    case TorrentState::Live: return "live";
    case TorrentState::Paused: return "paused";
    case TorrentState::Error: return "error";
  }
  return "error";
}

std::string speed_text(double bytes_per_sec) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f MiB/s", bytes_per_sec / 1048576.0);
  return buf;
}

std::string remaining_text(std::chrono::nanoseconds d) {
  uint64_t s = d.count() <= 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
}

namespace {

std::string hex_of(const lt::sha1_hash& h) { return lt::aux::to_hex(h); }

std::string endpoint_text(const lt::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::optional<lt::tcp::endpoint> parse_endpoint(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return std::nullopt;
  return lt::tcp::endpoint(addr, uint16_t(p));
}

std::vector<FileEntry> file_entries(const lt::torrent_info& ti, const std::optional<std::vector<uint64_t>>& only) {
  const auto& fst = ti.files();
  std::vector<FileEntry> out;
  out.reserve(size_t(fst.num_files()));
  std::vector<bool> sel;
  if (only && !only->empty()) {
    sel.assign(size_t(fst.num_files()), false);
    for (auto i : *only)
      if (i < sel.size()) sel[i] = true;
  }
  for (auto i : fst.file_range()) {
    FileEntry f;
    std::string p = fst.file_path(i);  // relative, components joined by the platform separator
    bool valid = true;
    for (auto& part : stdfs::path(p)) {
      std::string c = part.string();
      if (!text::is_valid_utf8(c)) valid = false;
      f.components.push_back(fs::lossy_utf8(c));
    }
    if (valid) {
      for (size_t k = 0; k < f.components.size(); ++k) f.name += (k ? "/" : "") + f.components[k];
    } else {
      f.name = "<INVALID NAME>";
    }
    f.length = uint64_t(fst.file_size(i));
    auto fl = fst.file_flags(i);
    f.attributes.symlink = bool(fl & lt::file_storage::flag_symlink);
    f.attributes.hidden = bool(fl & lt::file_storage::flag_hidden);
    f.attributes.padding = bool(fl & lt::file_storage::flag_pad_file);
    f.attributes.executable = bool(fl & lt::file_storage::flag_executable);
    f.included = sel.empty() ? true : sel[size_t(static_cast<int>(i))];
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<lt::download_priority_t> priorities_for(int num_files, const std::optional<std::vector<uint64_t>>& only) {
  if (!only || only->empty()) return std::vector<lt::download_priority_t>(size_t(num_files), lt::default_priority);
  std::vector<lt::download_priority_t> p(size_t(num_files), lt::dont_download);
  for (auto i : *only)
    if (i < p.size()) p[i] = lt::default_priority;
  return p;
}

bool is_selected(const std::optional<std::vector<uint64_t>>& only, uint64_t i) {
  if (!only || only->empty()) return true;
  return std::find(only->begin(), only->end(), i) != only->end();
}

// Is this port free for both TCP (listening) and UDP on all IPv4 interfaces right now?
bool port_free(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int one = 1;
  int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (t < 0) return false;
  ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(t, 1) == 0;
  int u = -1;
  if (ok) {
    u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u >= 0) ::setsockopt(u, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = u >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(t);
  if (u >= 0) ::close(u);
  return ok;
}

Error not_found(TorrentId id) { return Error(ErrorCode::not_found, "torrent " + std::to_string(id) + " not found"); }
Error ctx(const char* context, std::string cause) { return Error(context, {std::move(cause)}); }

constexpr const char* kAddCtx = "error adding torrent";

}  // namespace

// ---------------------------------------------------------------- implementation

struct Waiter {
  explicit Waiter(asio::strand<Executor>& s) : timer(s) {}
  asio::steady_timer timer;
  std::function<bool(lt::alert*)> match;  // runs in drain on the strand; copies what it needs
  bool done = false;
};

struct Entry {
  TorrentId id = 0;
  lt::torrent_handle h;
  lt::sha1_hash ih;
  std::string hex;
  std::shared_ptr<const lt::torrent_info> ti;
  std::vector<std::string> trackers;
  stdfs::path folder;
  std::optional<std::vector<uint64_t>> only_files;
  bool paused = false;
  bool created_folder = false;
  uint64_t version = 0;  // the table's change count when this record last changed

  // Cached status, refreshed from state updates.
  bool have_status = false;
  lt::torrent_status st;
  std::vector<int64_t> file_progress;
  // Counters of the current live run.
  bool was_live = false;
  Clock::time_point run_mark{};
  uint64_t run_pieces = 0, run_bytes = 0;
  Clock::duration run_piece_time{};
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(Executor ex, SessionOptions opts)
      : ex_(ex), strand_(asio::make_strand(ex)), opts_(std::move(opts)), save_timer_(strand_), redial_timer_(strand_) {}

  Status open();
  void start();
  void close();

  asio::awaitable<Result<AddedTorrent>> add(AddSource source, AddOptions options);
  asio::awaitable<Result<std::vector<TorrentSummary>>> list();
  asio::awaitable<Result<ListChanges>> list_changes(uint64_t since);
  asio::awaitable<Result<TorrentStats>> stats(TorrentId id);
  asio::awaitable<Result<TorrentDetails>> details(TorrentId id);
  asio::awaitable<Result<std::vector<PeerEntry>>> peers(TorrentId id);
  asio::awaitable<Result<std::vector<std::string>>> trackers(TorrentId id);
  asio::awaitable<Status> pause(TorrentId id);
  asio::awaitable<Status> resume(TorrentId id);
  asio::awaitable<Status> remove(TorrentId id, bool delete_files);
  Result<FileLocation> locate_file(TorrentId id, uint64_t file_index);
  Status include_file(TorrentId id, uint64_t file_index);
  uint64_t subscribe(EventListener l);
  void unsubscribe(uint64_t token);
  // Removes a parked probe whose grace period ended, unless an add took it over meanwhile.
  asio::awaitable<void> expire_probe(lt::sha1_hash ih, uint64_t generation);

  Executor ex_;
  asio::strand<Executor> strand_;
  SessionOptions opts_;
  std::unique_ptr<lt::session> ses_;
  uint16_t port_ = 0;
  std::unique_ptr<PeerNetwork> network_;

 private:
  // Strand-only state.
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::map<lt::sha1_hash, std::set<std::string>> probe_peers_;  // list-only probes: peers met
  // Probes whose metadata arrived, kept for a while with their connections: an add of the same
  // magnet (the user's next click) takes the handle over instead of fetching again, and the
  // peers that connected in are not dropped in between (a dropped peer waits a minute before it
  // dials again).
  struct Parked {
    lt::torrent_handle h;
    std::shared_ptr<const lt::torrent_info> ti;
    std::set<std::string> seen;
    uint64_t generation = 0;
  };
  std::map<lt::sha1_hash, Parked> parked_;
  uint64_t parked_generation_ = 0;
  std::set<lt::sha1_hash> busy_;                                 // adds in flight per info hash
  asio::steady_timer save_timer_;
  asio::steady_timer redial_timer_;  // ends a moment of immediate reconnects (redial_at_once)
  int min_reconnect_time_ = 60;      // the session's own value, restored after that moment
  bool closed_ = false;
  // Stored torrents not yet handed to libtorrent (restored in batches after start).
  std::deque<StoredTorrent> to_load_;
  std::unordered_set<TorrentId> loading_ids_;
  std::unordered_set<std::string> loading_hashes_;
  // Resume data from the alerts of one drain, stored in one transaction.
  std::vector<std::pair<uint64_t, std::string>> resume_batch_;

  // Guarded by mu_: the torrent table (read by locate_file/include_file from any thread).
  mutable std::mutex mu_;
  std::map<TorrentId, Entry> torrents_;
  // The live handle of a torrent, copied out under the lock; nullopt for an unknown id.
  std::optional<lt::torrent_handle> handle_of(TorrentId id) const {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) return std::nullopt;
    return it->second.h;
  }
  std::unordered_map<lt::torrent_handle, TorrentId> by_handle_;
  uint64_t next_id_ = 1;
  uint64_t changes_ = 0;  // counts changes of the listing: records, additions, removals
  void touch(Entry& e) { e.version = ++changes_; }

  std::unique_ptr<Store> store_;

  std::mutex listeners_mu_;
  std::map<uint64_t, EventListener> listeners_;
  uint64_t next_token_ = 1;

  stdfs::path dht_path() const { return opts_.session_folder / "dht.dat"; }

  Status bind_listener();
  Status restore(const StoredTorrent& t);
  void load_batch();
  // Waits while torrent `id` (or info hash `hex`) is still waiting to be restored.
  asio::awaitable<void> until_loaded(std::optional<TorrentId> id, std::string hex = {});
  void flush_resume();
  TorrentSummary summary_of(const Entry& e) const;
  void save_dht();
  void drain();
  void handle(lt::alert* a);
  void emit(TorrentEvent ev);
  std::optional<TorrentId> id_of(const lt::torrent_handle& h);
  void refresh(Entry& e, const lt::torrent_status& st);
  TorrentStats make_stats(const Entry& e) const;
  void schedule_save();
  // For a few seconds, lets libtorrent reconnect to peers it was just connected to (it otherwise
  // waits min_reconnect_time, a minute): after a resume, and after a local peer was moved to TCP.
  void redial_at_once();
  void cleanup_folders(const stdfs::path& folder, const std::vector<stdfs::path>& dirs, bool created_folder);

  std::shared_ptr<Waiter> expect(std::function<bool(lt::alert*)> match, Clock::duration timeout);
  asio::awaitable<bool> wait(std::shared_ptr<Waiter> w);
  // One add, probe or removal per info hash at a time: a real add must not meet a probe's handle,
  // nor a removal still in flight. claim() waits for the hash (false when closing or after 20 min).
  asio::awaitable<bool> claim(lt::sha1_hash ih);
  struct Claim {
    SessionImpl* s;
    lt::sha1_hash ih;
    ~Claim() { s->busy_.erase(ih); }
  };
  asio::awaitable<Result<AddedTorrent>> add_magnet(lt::add_torrent_params atp, AddOptions options);
  asio::awaitable<Result<AddedTorrent>> probe_existing(TorrentId id);
  asio::awaitable<void> remove_probe(lt::torrent_handle h, lt::sha1_hash ih);
  void park_probe(lt::torrent_handle h, lt::sha1_hash ih, std::shared_ptr<const lt::torrent_info> ti, std::set<std::string> seen);
  Result<AddedTorrent> finish_add(lt::torrent_handle h, std::shared_ptr<const lt::torrent_info> ti, std::string metainfo,
                                  std::vector<std::string> trackers, const AddOptions& o, const stdfs::path& folder,
                                  bool created_folder);
  static constexpr size_t kLoadBatch = 256;
  AddedTorrent record_of(const Entry& e) const;
  // existing_torrent_files, run on the shared pool: it reads and hashes what is on disk.
  asio::awaitable<Result<std::vector<uint64_t>>> existing_files(std::shared_ptr<const lt::torrent_info> ti, stdfs::path folder,
                                                               std::optional<std::vector<uint64_t>> only);
};

// ---------------------------------------------------------------- creation

Status SessionImpl::bind_listener() {
  uint32_t end32 = std::min<uint32_t>(uint32_t(opts_.first_port) + 20, 65535);
  uint16_t end = uint16_t(end32);
  for (uint32_t p = opts_.first_port; p < end32; ++p) {
    if (!port_free(uint16_t(p))) continue;
    lt::settings_pack sp;
    sp.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:" + std::to_string(p));
    ses_->apply_settings(std::move(sp));
    // listen_port() is answered on the network thread after the settings took effect, so every
    // listen alert of this attempt is queued by the time it returns.
    uint16_t got = ses_->listen_port();
    std::vector<lt::alert*> alerts;
    ses_->pop_alerts(&alerts);
    bool failed = false;
    for (auto* a : alerts)
      if (auto* f = lt::alert_cast<lt::listen_failed_alert>(a); f && f->socket_type == lt::socket_type_t::tcp) failed = true;
    if (!failed && got == p) {
      port_ = uint16_t(p);
      return {};
    }
  }
  return fail("error listening on TCP", "no free TCP ports in range " + std::to_string(opts_.first_port) + ".." + std::to_string(end));
}

Status SessionImpl::open() {
  if (auto s = fs::create_dirs(opts_.output_folder); !s) return s;
  if (auto s = fs::create_dirs(opts_.session_folder); !s) return s;

  auto store = Store::open(opts_.session_folder);
  if (!store) return fail(store.error());
  store_ = std::move(*store);
  auto stored = store_->load();
  if (!stored) return fail(stored.error());

  lt::session_params params;
  if (std::error_code ec; opts_.enable_dht && stdfs::exists(dht_path(), ec)) {
    auto buf = fs::read_file(dht_path());
    if (!buf) return fail(buf.error().context("error initializing persistent DHT"));
    try {
      params = lt::read_session_params(lt::span<const char>(buf->data(), long(buf->size())), lt::session_handle::save_dht_state);
    } catch (const std::exception& e) {
      return fail("error initializing persistent DHT", e.what());
    }
    lt::bdecode_node n;
    lt::error_code bec;
    n = lt::bdecode(lt::span<const char>(buf->data(), long(buf->size())), bec);
    if (bec) return fail("error initializing persistent DHT", bec.message());
  }
  auto& sp = params.settings;
  sp.set_int(lt::settings_pack::alert_mask, int(static_cast<std::uint32_t>(
      lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage |
      lt::alert_category::piece_progress | lt::alert_category::connect | lt::alert_category::peer)));
  sp.set_int(lt::settings_pack::alert_queue_size, 100000);
  sp.set_bool(lt::settings_pack::enable_upnp, false);
  sp.set_bool(lt::settings_pack::enable_natpmp, false);
  sp.set_bool(lt::settings_pack::enable_dht, opts_.enable_dht);
  sp.set_bool(lt::settings_pack::enable_lsd, opts_.enable_lsd);
  sp.set_bool(lt::settings_pack::enable_outgoing_utp, opts_.enable_utp);
  sp.set_bool(lt::settings_pack::enable_incoming_utp, opts_.enable_utp);
  if (opts_.dht_bootstrap_nodes) sp.set_str(lt::settings_pack::dht_bootstrap_nodes, *opts_.dht_bootstrap_nodes);
  PeerNetwork::add_limits(sp, opts_.network);
  sp.set_int(lt::settings_pack::connections_limit, 2000);
  sp.set_bool(lt::settings_pack::close_redundant_connections, false);
  sp.set_int(lt::settings_pack::max_retry_port_bind, 0);
  sp.set_bool(lt::settings_pack::listen_system_port_fallback, false);
  // Nothing is bound until the range has been probed.
  sp.set_str(lt::settings_pack::listen_interfaces, "");
  try {
    ses_ = std::make_unique<lt::session>(std::move(params));
  } catch (const std::exception& e) {
    return fail("error creating session", e.what());
  }
  if (auto s = bind_listener(); !s) return s;
  min_reconnect_time_ = ses_->get_settings().get_int(lt::settings_pack::min_reconnect_time);
  if (opts_.enable_utp) {
    grow_udp_receive_buffers(port_);
    std::weak_ptr<SessionImpl> w = weak_from_this();
    auto strand = strand_;
    ses_->add_extension(local_tcp_plugin([w, strand] {
      asio::post(strand, [w] {
        if (auto self = w.lock()) self->redial_at_once();
      });
    }));
  }
  network_ = std::make_unique<PeerNetwork>(*ses_, opts_.first_port, port_);
  if (auto s = network_->start(opts_.network); !s) return s;

  // The first batch now, so that a small session is complete when create returns; the rest in
  // the background (start), so that the window shows at once with thousands of torrents.
  next_id_ = stored->next_id;
  for (auto& t : stored->torrents) {
    if (to_load_.empty() && torrents_.size() < kLoadBatch) {
      if (auto s = restore(t); !s) return fail(s.error().context("error opening session store"));
      continue;
    }
    loading_ids_.insert(t.id);
    loading_hashes_.insert(t.info_hash);
    to_load_.push_back(std::move(t));
  }
  return {};
}

void SessionImpl::load_batch() {
  for (size_t k = 0; k < kLoadBatch && !to_load_.empty() && !closed_; ++k) {
    StoredTorrent t = std::move(to_load_.front());
    to_load_.pop_front();
    if (auto s = restore(t); !s)
      log::error("session", s.error().context("error opening session store").chain_text());
    loading_ids_.erase(t.id);
    loading_hashes_.erase(t.info_hash);
  }
  if (to_load_.empty() || closed_) {
    loading_ids_.clear();
    loading_hashes_.clear();
    return;
  }
  std::weak_ptr<SessionImpl> w = weak_from_this();
  asio::post(strand_, [w] {
    if (auto self = w.lock()) self->load_batch();
  });
}

asio::awaitable<void> SessionImpl::until_loaded(std::optional<TorrentId> id, std::string hex) {
  while (!closed_ && ((id && loading_ids_.contains(*id)) || (!hex.empty() && loading_hashes_.contains(hex)))) {
    asio::steady_timer t(strand_, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Every file with completed pieces must be on disk at its full size before resume data is
// trusted: libtorrent does not notice files that shrank or vanished while we were closed.
static bool resume_matches_disk(const lt::add_torrent_params& atp, const lt::torrent_info& ti, const stdfs::path& folder) {
  const auto& fst = ti.files();
  if (atp.have_pieces.empty()) return true;
  for (auto i : fst.file_range()) {
    if (fst.pad_file_at(i) || fst.file_size(i) == 0) continue;
    int idx = static_cast<int>(i);
    if (idx < int(atp.file_priorities.size()) && atp.file_priorities[size_t(idx)] == lt::dont_download) continue;
    auto first = fst.map_file(i, 0, 1).piece;
    auto last = fst.map_file(i, fst.file_size(i) - 1, 1).piece;
    bool any = false;
    for (auto p = first; p <= last && !any; ++p)
      any = p < atp.have_pieces.end_index() && atp.have_pieces[p];
    if (!any) continue;
    std::error_code ec;
    auto path = folder / fst.file_path(i);
    auto size = stdfs::file_size(path, ec);
    if (ec || int64_t(size) < fst.file_size(i)) return false;
  }
  return true;
}

Status SessionImpl::restore(const StoredTorrent& t) {
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(lt::span<const char>(t.metainfo.data(), long(t.metainfo.size())), ec, lt::from_span);
  if (ec) return fail("error deserializing session database", "torrent " + std::to_string(t.id) + ": " + ec.message());
  lt::add_torrent_params atp;
  if (!t.resume.empty()) {
    lt::error_code rec;
    auto r = lt::read_resume_data(lt::span<const char>(t.resume.data(), long(t.resume.size())), rec);
    if (!rec && r.info_hashes.v1 == ti->info_hashes().v1) atp = std::move(r);
  }
  atp.ti = ti;
  atp.save_path = t.output_folder;
  atp.file_priorities = priorities_for(ti->num_files(), t.only_files);
  if (!resume_matches_disk(atp, *ti, t.output_folder)) {
    atp.have_pieces.clear();
    atp.verified_pieces.clear();
    atp.unfinished_pieces.clear();
  }
  atp.trackers = t.trackers;
  atp.tracker_tiers.clear();
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::upload_mode |
                 lt::torrent_flags::stop_when_ready);
  atp.flags |= lt::torrent_flags::duplicate_is_error;
  if (t.paused) atp.flags |= lt::torrent_flags::paused;
  lt::torrent_handle h = ses_->add_torrent(std::move(atp), ec);
  if (ec) return fail("error restoring torrent " + std::to_string(t.id), ec.message());
  Entry e;
  e.id = t.id;
  e.h = h;
  e.ti = ti;
  e.ih = ti->info_hashes().v1;
  e.hex = hex_of(e.ih);
  e.trackers = t.trackers;
  e.folder = t.output_folder;
  e.only_files = t.only_files;
  e.paused = t.paused;
  e.created_folder = t.created_folder;
  std::lock_guard lk(mu_);
  touch(e);
  by_handle_[h] = t.id;
  torrents_.emplace(t.id, std::move(e));
  return {};
}

void SessionImpl::start() {
  std::weak_ptr<SessionImpl> w = weak_from_this();
  auto strand = strand_;
  ses_->set_alert_notify([w, strand] {
    // Runs on libtorrent's thread: only hand over.
    asio::post(strand, [w] {
      if (auto self = w.lock()) self->drain();
    });
  });
  asio::post(strand_, [w] {
    if (auto self = w.lock()) {
      self->drain();
      self->schedule_save();
      self->load_batch();
    }
  });
}

void SessionImpl::schedule_save() {
  if (closed_) return;
  save_timer_.expires_after(opts_.resume_save_interval);
  std::weak_ptr<SessionImpl> w = weak_from_this();
  save_timer_.async_wait([w](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->closed_) return;
    std::vector<lt::torrent_handle> hs;
    {
      std::lock_guard lk(self->mu_);
      for (auto& [id, e] : self->torrents_) hs.push_back(e.h);
    }
    for (auto& h : hs) {
      try {
        h.save_resume_data(lt::torrent_handle::only_if_modified | lt::torrent_handle::flush_disk_cache);
      } catch (const lt::system_error&) {
      }
    }
    self->save_dht();
    self->schedule_save();
  });
}

void SessionImpl::redial_at_once() {
  if (closed_ || !ses_) return;
  lt::settings_pack now;
  now.set_int(lt::settings_pack::min_reconnect_time, 0);
  ses_->apply_settings(std::move(now));
  redial_timer_.expires_after(3s);
  std::weak_ptr<SessionImpl> w = weak_from_this();
  redial_timer_.async_wait([w](boost::system::error_code ec) {
    auto self = w.lock();
    if (ec || !self || self->closed_ || !self->ses_) return;
    lt::settings_pack back;
    back.set_int(lt::settings_pack::min_reconnect_time, self->min_reconnect_time_);
    self->ses_->apply_settings(std::move(back));
  });
}

void SessionImpl::save_dht() {
  if (!opts_.enable_dht || !ses_) return;
  try {
    auto buf = lt::write_session_params_buf(ses_->session_state(lt::session_handle::save_dht_state), lt::session_handle::save_dht_state);
    if (auto ok = fs::atomic_replace(dht_path(), std::string_view(buf.data(), buf.size())); !ok)
      log::warn("session", "could not save the DHT state: " + ok.error().chain_text());
  } catch (const std::exception& e) {
    log::warn("session", std::string("could not save the DHT state: ") + e.what());
  }
}

void SessionImpl::close() {
  auto job = [this] {
    if (closed_) return;
    closed_ = true;
    save_timer_.cancel();
    redial_timer_.cancel();
    for (auto& w : waiters_) w->timer.cancel();
    ses_->set_alert_notify([] {});
    // Final resume data for every torrent that changed, collected synchronously.
    std::vector<lt::torrent_handle> hs;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, e] : torrents_) hs.push_back(e.h);
    }
    int outstanding = 0;
    for (auto& h : hs) {
      try {
        if (h.need_save_resume_data()) {
          h.save_resume_data(lt::torrent_handle::flush_disk_cache);
          ++outstanding;
        }
      } catch (const lt::system_error&) {
      }
    }
    auto deadline = Clock::now() + 10s;
    std::vector<lt::alert*> alerts;
    while (Clock::now() < deadline) {
      ses_->pop_alerts(&alerts);
      for (auto* a : alerts) {
        if (lt::alert_cast<lt::save_resume_data_alert>(a) || lt::alert_cast<lt::save_resume_data_failed_alert>(a)) --outstanding;
        handle(a);
      }
      flush_resume();
      if (outstanding <= 0) break;
      ses_->wait_for_alert(100ms);
    }
    save_dht();
    ses_.reset();
  };
  if (strand_.running_in_this_thread()) {
    job();
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(strand_, [&] {
    job();
    done.set_value();
  });
  fut.wait();
}

// ---------------------------------------------------------------- alert pump

void SessionImpl::emit(TorrentEvent ev) {
  std::vector<EventListener> ls;
  {
    std::lock_guard lk(listeners_mu_);
    for (auto& [k, l] : listeners_) ls.push_back(l);
  }
  if (opts_.listener) opts_.listener(ev);
  for (auto& l : ls) l(ev);
}

uint64_t SessionImpl::subscribe(EventListener l) {
  std::lock_guard lk(listeners_mu_);
  listeners_[next_token_] = std::move(l);
  return next_token_++;
}

void SessionImpl::unsubscribe(uint64_t token) {
  std::lock_guard lk(listeners_mu_);
  listeners_.erase(token);
}

std::optional<TorrentId> SessionImpl::id_of(const lt::torrent_handle& h) {
  std::lock_guard lk(mu_);
  auto it = by_handle_.find(h);
  if (it == by_handle_.end()) return std::nullopt;
  return it->second;
}

void SessionImpl::drain() {
  if (closed_ || !ses_) return;
  std::vector<lt::alert*> alerts;
  ses_->pop_alerts(&alerts);
  for (auto* a : alerts) handle(a);
  flush_resume();
}

void SessionImpl::flush_resume() {
  if (resume_batch_.empty()) return;
  if (auto s = store_->save_resume(resume_batch_); !s)
    log::error("session", "error saving resume data of " + std::to_string(resume_batch_.size()) +
                              " torrents: " + s.error().chain_text());
  resume_batch_.clear();
}

void SessionImpl::refresh(Entry& e, const lt::torrent_status& st) {
  e.st = st;
  e.have_status = true;
  touch(e);
  bool live = !st.errc && !(st.flags & lt::torrent_flags::paused) && st.state != lt::torrent_status::checking_files &&
              st.state != lt::torrent_status::checking_resume_data && st.state != lt::torrent_status::downloading_metadata;
  if (live && !e.was_live) {
    e.run_mark = Clock::now();
    e.run_pieces = e.run_bytes = 0;
    e.run_piece_time = {};
  }
  e.was_live = live;
}

void SessionImpl::handle(lt::alert* a) {
  // Waiters first: they copy what they need out of the alert.
  for (auto& w : waiters_) {
    if (!w->done && w->match(a)) {
      w->done = true;
      w->timer.cancel();
    }
  }
  // What a user's report needs: tracker, listen and storage failures, in libtorrent's words.
  if (lt::alert_cast<lt::tracker_error_alert>(a) || lt::alert_cast<lt::listen_failed_alert>(a))
    log::warn("session", a->message());
  else if (lt::alert_cast<lt::file_error_alert>(a) || lt::alert_cast<lt::torrent_error_alert>(a))
    log::error("session", a->message());
  else if (auto* rf = lt::alert_cast<lt::save_resume_data_failed_alert>(a);
           rf && rf->error != lt::errors::resume_data_not_modified)
    log::error("session", a->message());
  if (auto* su = lt::alert_cast<lt::state_update_alert>(a)) {
    for (const auto& st : su->status) {
      if (!id_of(st.handle)) continue;  // a probe's
      std::vector<int64_t> fp;
      bool want_fp = st.has_metadata && st.state != lt::torrent_status::checking_files &&
                     st.state != lt::torrent_status::checking_resume_data;
      if (want_fp) {
        try {
          st.handle.file_progress(fp, lt::torrent_handle::piece_granularity);
        } catch (const lt::system_error&) {
        }
      }
      std::lock_guard lk(mu_);
      auto it = by_handle_.find(st.handle);
      if (it == by_handle_.end()) continue;
      auto& e = torrents_[it->second];
      refresh(e, st);
      if (want_fp) e.file_progress = std::move(fp);
    }
    return;
  }
  if (auto* p = dynamic_cast<lt::peer_alert*>(a)) {
    if (!probe_peers_.empty()) {
      auto it = probe_peers_.find(p->handle.info_hashes().v1);
      if (it != probe_peers_.end()) it->second.insert(endpoint_text(p->endpoint));
    }
    return;
  }
  if (auto* pf = lt::alert_cast<lt::piece_finished_alert>(a)) {
    auto id = id_of(pf->handle);
    if (!id) return;
    {
      std::lock_guard lk(mu_);
      auto& e = torrents_[*id];
      auto now = Clock::now();
      if (e.was_live && e.ti) {
        e.run_pieces++;
        e.run_bytes += uint64_t(e.ti->piece_size(pf->piece_index));
        e.run_piece_time += now - e.run_mark;
        e.run_mark = now;
      }
    }
    emit({TorrentEvent::Kind::PieceFinished, *id, static_cast<int>(pf->piece_index)});
    return;
  }
  if (auto* sr = lt::alert_cast<lt::save_resume_data_alert>(a)) {
    auto id = id_of(sr->handle);
    if (!id) return;
    auto buf = lt::write_resume_data_buf(sr->params);
    resume_batch_.emplace_back(*id, std::string(buf.data(), buf.size()));
    return;
  }
  if (auto* sc = lt::alert_cast<lt::state_changed_alert>(a)) {
    auto id = id_of(sc->handle);
    if (!id) return;
    if (sc->state == lt::torrent_status::checking_files) emit({TorrentEvent::Kind::CheckingFiles, *id});
    return;
  }
  if (auto* tf = lt::alert_cast<lt::torrent_finished_alert>(a)) {
    auto id = id_of(tf->handle);
    if (!id) return;
    try {
      tf->handle.save_resume_data(lt::torrent_handle::flush_disk_cache);
    } catch (const lt::system_error&) {
    }
    emit({TorrentEvent::Kind::Finished, *id});
    return;
  }
  if (auto* tp = lt::alert_cast<lt::torrent_paused_alert>(a)) {
    if (auto id = id_of(tp->handle)) emit({TorrentEvent::Kind::Paused, *id});
    return;
  }
  if (auto* tr = lt::alert_cast<lt::torrent_resumed_alert>(a)) {
    if (auto id = id_of(tr->handle)) emit({TorrentEvent::Kind::Resumed, *id});
    return;
  }
  if (auto* ls = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
    // A new UDP socket (the listener was bound again) starts with the kernel's small buffer.
    if (opts_.enable_utp && (ls->socket_type == lt::socket_type_t::udp || ls->socket_type == lt::socket_type_t::utp))
      grow_udp_receive_buffers(uint16_t(ls->port));
    return;
  }
  if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
    if (auto id = id_of(te->handle)) emit({TorrentEvent::Kind::Error, *id});
    return;
  }
}

std::shared_ptr<Waiter> SessionImpl::expect(std::function<bool(lt::alert*)> match, Clock::duration timeout) {
  auto w = std::make_shared<Waiter>(strand_);
  w->match = std::move(match);
  w->timer.expires_after(timeout);
  waiters_.push_back(w);
  return w;
}

asio::awaitable<bool> SessionImpl::wait(std::shared_ptr<Waiter> w) {
  if (!w->done && !closed_) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::erase(waiters_, w);
  co_return w->done;
}

asio::awaitable<bool> SessionImpl::claim(lt::sha1_hash ih) {
  for (int k = 0; busy_.contains(ih); ++k) {
    if (k > 60000 || closed_) co_return false;
    asio::steady_timer t(strand_, 20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  busy_.insert(ih);
  co_return true;
}

// ---------------------------------------------------------------- adding

AddedTorrent SessionImpl::record_of(const Entry& e) const {
  AddedTorrent r;
  r.id = e.id;
  r.info_hash = e.hex;
  r.output_folder = fs::lossy_utf8(e.folder.string());
  if (e.ti) {
    r.name = fs::lossy_utf8(e.ti->name());
    r.files = file_entries(*e.ti, e.only_files);
  }
  return r;
}

static asio::awaitable<Result<std::vector<uint64_t>>> existing_files_job(std::shared_ptr<const lt::torrent_info> ti, stdfs::path folder,
                                                                           std::optional<std::vector<uint64_t>> only) {
  co_return existing_torrent_files(*ti, folder, only);
}

asio::awaitable<Result<std::vector<uint64_t>>> SessionImpl::existing_files(std::shared_ptr<const lt::torrent_info> ti, stdfs::path folder,
                                                                          std::optional<std::vector<uint64_t>> only) {
  auto job = existing_files_job(std::move(ti), std::move(folder), std::move(only));
  co_return co_await asio::co_spawn(ex_, std::move(job), asio::use_awaitable);
}

static std::vector<std::string> names_of(const std::vector<FileEntry>& files, const std::vector<uint64_t>& indices) {
  std::vector<std::string> out;
  for (auto i : indices)
    if (i < files.size()) out.push_back(files[i].name);
  return out;
}

asio::awaitable<Result<AddedTorrent>> SessionImpl::probe_existing(TorrentId id) {
  lt::torrent_handle h;
  std::shared_ptr<const lt::torrent_info> ti;
  AddedTorrent r;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(ctx(kAddCtx, "error downloading torrent metadata"));
    r = record_of(it->second);
    h = it->second.h;
  }
  r.id.reset();
  for (auto& f : r.files) f.included = true;
  std::vector<std::string> seen;
  try {
    std::vector<lt::peer_info> pi;
    h.get_peer_info(pi);
    for (auto& p : pi) seen.push_back(endpoint_text(p.ip));
  } catch (const lt::system_error&) {
  }
  r.seen_peers = std::move(seen);
  co_return r;
}

Result<AddedTorrent> SessionImpl::finish_add(lt::torrent_handle h, std::shared_ptr<const lt::torrent_info> ti, std::string metainfo,
                                             std::vector<std::string> trackers, const AddOptions& o, const stdfs::path& folder,
                                             bool created_folder) {
  Entry e;
  e.h = h;
  e.ti = ti;
  e.ih = ti->info_hashes().v1;
  e.hex = hex_of(e.ih);
  e.trackers = trackers;
  e.folder = folder;
  if (o.only_files && !o.only_files->empty()) e.only_files = o.only_files;
  e.paused = o.paused;
  e.created_folder = created_folder;
  // A first status with its file progress: a handle taken over from a probe reports only its
  // changes from now on, and one that is complete already may not change again.
  lt::torrent_status first;
  std::vector<int64_t> first_progress;
  bool have_first = false;
  try {
    first = h.status(lt::status_flags_t{});
    if (first.has_metadata && first.state != lt::torrent_status::checking_files &&
        first.state != lt::torrent_status::checking_resume_data)
      h.file_progress(first_progress, lt::torrent_handle::piece_granularity);
    have_first = true;
  } catch (const lt::system_error&) {
  }
  StoredTorrent row;
  row.info_hash = e.hex;
  row.metainfo = std::move(metainfo);
  row.trackers = std::move(trackers);
  row.output_folder = folder.string();
  row.only_files = e.only_files;
  row.paused = e.paused;
  row.created_folder = created_folder;
  AddedTorrent r;
  {
    std::lock_guard lk(mu_);
    if (have_first) {
      refresh(e, first);
      e.file_progress = std::move(first_progress);
    }
    e.id = row.id = next_id_++;
    touch(e);
    by_handle_[h] = e.id;
    r = record_of(e);
    torrents_.emplace(e.id, std::move(e));
  }
  if (auto s = store_->insert(row); !s) {
    // Not persisted means not added: undo.
    std::lock_guard lk(mu_);
    torrents_.erase(*r.id);
    by_handle_.erase(h);
    ++changes_;
    ses_->remove_torrent(h);
    return fail(s.error().context(kAddCtx));
  }
  try {
    h.save_resume_data(lt::torrent_handle::flush_disk_cache);
  } catch (const lt::system_error&) {
  }
  return r;
}

asio::awaitable<Result<AddedTorrent>> SessionImpl::add(AddSource source, AddOptions o) {
  if (closed_) co_return fail("session is closed");
  lt::add_torrent_params atp;
  std::shared_ptr<lt::torrent_info> ti;
  if (source.kind == AddSource::Kind::Metainfo) {
    lt::error_code ec;
    ti = std::make_shared<lt::torrent_info>(lt::span<const char>(source.data.data(), long(source.data.size())), ec, lt::from_span);
    if (ec) co_return fail(ctx(kAddCtx, "error decoding torrent"));
    if (!ti->info_hashes().has_v1()) co_return fail(ctx(kAddCtx, "error decoding torrent"));
    atp.ti = ti;
    atp.info_hashes = ti->info_hashes();
  } else {
    lt::error_code ec;
    lt::parse_magnet_uri(source.data, atp, ec);
    if (ec) {
      if (ec == lt::errors::missing_info_hash_in_uri || ec == lt::errors::invalid_info_hash)
        co_return fail(ctx(kAddCtx, "magnet link didn't contain a BTv1 infohash"));
      co_return fail(ctx(kAddCtx, "provided path is not a valid magnet URL"));
    }
    if (!atp.info_hashes.has_v1()) co_return fail(ctx(kAddCtx, "magnet link didn't contain a BTv1 infohash"));
  }
  const lt::sha1_hash ih = atp.info_hashes.v1;
  for (const auto& p : o.initial_peers) {
    auto ep = parse_endpoint(p);
    if (!ep) co_return fail(ctx(kAddCtx, "invalid peer address " + p));
    atp.peers.push_back(*ep);
  }
  if (ti && o.only_files) {
    for (auto i : *o.only_files)
      if (i >= uint64_t(ti->num_files())) co_return fail(ctx(kAddCtx, "invalid file index " + std::to_string(i)));
  }

  if (!co_await claim(ih)) co_return fail(ctx(kAddCtx, "error downloading torrent metadata"));
  Claim release{this, ih};
  co_await until_loaded(std::nullopt, hex_of(ih));

  std::optional<TorrentId> existing;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : torrents_)
      if (e.ih == ih) existing = id;
  }
  if (existing) {
    if (o.list_only) co_return co_await probe_existing(*existing);
    std::lock_guard lk(mu_);
    co_return record_of(torrents_.at(*existing));
  }

  const stdfs::path folder = stdfs::absolute(o.output_folder ? *o.output_folder : opts_.output_folder);

  if (ti) {
    if (o.list_only) {
      AddedTorrent r;
      r.info_hash = hex_of(ih);
      r.name = fs::lossy_utf8(ti->name());
      r.output_folder = fs::lossy_utf8(folder.string());
      r.files = file_entries(*ti, std::nullopt);
      r.seen_peers = std::vector<std::string>{};
      co_return r;
    }
    std::vector<uint64_t> on_disk;
    if (!o.overwrite) {
      auto found = co_await existing_files(ti, folder, o.only_files);
      if (!found) co_return fail(found.error());
      on_disk = std::move(*found);
    }
    std::error_code fec;
    bool created = !stdfs::exists(folder, fec);
    if (auto s = fs::create_dirs(folder); !s) co_return fail(s.error().context(kAddCtx));
    if (auto pk = parked_.find(ih); pk != parked_.end()) {
      auto old = pk->second.h;
      parked_.erase(pk);
      co_await remove_probe(old, ih);
    }
    std::string metainfo = source.data;
    std::vector<std::string> trackers;
    for (const auto& t : ti->trackers()) trackers.push_back(t.url);
    atp.save_path = folder.string();
    atp.file_priorities = priorities_for(ti->num_files(), o.only_files);
    atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    atp.flags |= lt::torrent_flags::duplicate_is_error;
    if (o.paused) atp.flags |= lt::torrent_flags::paused;
    lt::error_code ec;
    auto h = ses_->add_torrent(std::move(atp), ec);
    if (ec) co_return fail(ctx(kAddCtx, ec.message()));
    auto r = finish_add(h, ti, std::move(metainfo), std::move(trackers), o, folder, created);
    if (r) r->existing_files = names_of(r->files, on_disk);
    co_return r;
  }
  co_return co_await add_magnet(std::move(atp), std::move(o));
}

asio::awaitable<void> SessionImpl::remove_probe(lt::torrent_handle h, lt::sha1_hash ih) {
  if (closed_ || !ses_) co_return;
  std::function<bool(lt::alert*)> gone = [ih](lt::alert* a) {
    auto* r = lt::alert_cast<lt::torrent_removed_alert>(a);
    return r && r->info_hashes.v1 == ih;
  };
  auto rw = expect(std::move(gone), 10s);
  try {
    ses_->remove_torrent(h);
  } catch (const lt::system_error&) {
  }
  co_await wait(rw);
}

// How long a probe stays parked after its metadata arrived.
constexpr auto kProbeGrace = 60s;

// Sleeps through the grace period without keeping the session alive, then expires the probe.
static asio::awaitable<void> expire_later(std::weak_ptr<SessionImpl> w, asio::strand<Executor> strand, lt::sha1_hash ih,
                                          uint64_t generation) {
  asio::steady_timer t(strand, kProbeGrace);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto self = w.lock();
  if (!self) co_return;
  co_await self->expire_probe(ih, generation);
}

void SessionImpl::park_probe(lt::torrent_handle h, lt::sha1_hash ih, std::shared_ptr<const lt::torrent_info> ti,
                             std::set<std::string> seen) {
  const uint64_t gen = ++parked_generation_;
  parked_[ih] = Parked{h, std::move(ti), std::move(seen), gen};
  auto job = expire_later(weak_from_this(), strand_, ih, gen);
  asio::co_spawn(strand_, std::move(job), asio::detached);
}

asio::awaitable<void> SessionImpl::expire_probe(lt::sha1_hash ih, uint64_t generation) {
  if (closed_) co_return;
  if (!co_await claim(ih)) co_return;
  Claim release{this, ih};
  auto it = parked_.find(ih);
  if (it == parked_.end() || it->second.generation != generation) co_return;
  auto h = it->second.h;
  parked_.erase(it);
  co_await remove_probe(h, ih);
}

asio::awaitable<Result<AddedTorrent>> SessionImpl::add_magnet(lt::add_torrent_params atp, AddOptions o) {
  const lt::sha1_hash ih = atp.info_hashes.v1;
  if (!opts_.enable_dht && atp.trackers.empty() && atp.peers.empty())
    co_return fail(ctx(kAddCtx, "no known way to resolve peers (no DHT, no trackers, no initial_peers)"));
  const stdfs::path folder = stdfs::absolute(o.output_folder ? *o.output_folder : opts_.output_folder);
  std::vector<std::string> trackers = atp.trackers;
  lt::torrent_handle h;
  std::shared_ptr<const lt::torrent_info> ti;
  std::set<std::string> seen;  // peers met by the probe this add takes over
  bool adopted = false;
  if (auto pk = parked_.find(ih); pk != parked_.end()) {
    h = pk->second.h;
    ti = pk->second.ti;
    seen = std::move(pk->second.seen);
    adopted = true;
    parked_.erase(pk);
  } else {
    // Nothing may be written before the metadata has been checked against the folder, so the
    // torrent starts in upload mode with every file unwanted. A probe never sees the user's folder.
    atp.save_path = o.list_only ? (opts_.session_folder / "probe").string() : folder.string();
    atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::need_save_resume);
    // A probe stays subscribed to state updates (the pump skips handles it does not list):
    // libtorrent reads update_subscribe only when a torrent is added, so a probe an add takes
    // over could never report its progress otherwise.
    atp.flags |= lt::torrent_flags::duplicate_is_error | lt::torrent_flags::upload_mode | lt::torrent_flags::default_dont_download;

    auto got = std::make_shared<std::shared_ptr<const lt::torrent_info>>();
    auto failed = std::make_shared<std::string>();
    if (o.list_only) probe_peers_[ih];
    std::function<bool(lt::alert*)> match = [ih, got, failed](lt::alert* a) {
      if (auto* m = lt::alert_cast<lt::metadata_received_alert>(a)) {
        try {
          if (m->handle.info_hashes().v1 != ih) return false;
          *got = m->handle.torrent_file();
        } catch (const lt::system_error&) {
          return false;
        }
        return true;
      }
      if (auto* f = lt::alert_cast<lt::metadata_failed_alert>(a)) {
        try {
          if (f->handle.info_hashes().v1 != ih) return false;
        } catch (const lt::system_error&) {
          return false;
        }
        *failed = f->error.message();
        return true;
      }
      return false;
    };
    auto w = expect(std::move(match), o.metadata_timeout);
    lt::error_code ec;
    h = ses_->add_torrent(std::move(atp), ec);
    if (ec) {
      std::erase(waiters_, w);
      probe_peers_.erase(ih);
      co_return fail(ctx(kAddCtx, ec.message()));
    }
    // The metadata may already be there (the alert raced the wait).
    bool ok = co_await wait(w);
    if (closed_) co_return fail(ctx(kAddCtx, "error downloading torrent metadata"));
    ti = *got;
    if (!ti) {
      try {
        if (h.status(lt::status_flags_t{}).has_metadata) ti = h.torrent_file();
      } catch (const lt::system_error&) {
      }
    }

    if (!ok || !ti || !failed->empty()) {
      co_await remove_probe(h, ih);
      probe_peers_.erase(ih);
      co_return fail(ctx(kAddCtx, "error downloading torrent metadata"));
    }
  }

  if (o.list_only) {
    for (const auto& s : probe_peers_[ih]) seen.insert(s);
    probe_peers_.erase(ih);
    try {
      std::vector<lt::peer_info> pi;
      h.get_peer_info(pi);
      for (auto& p : pi) seen.insert(endpoint_text(p.ip));
    } catch (const lt::system_error&) {
    }
    // Kept with its connections for an add that may follow; removed after a grace period.
    park_probe(h, ih, ti, seen);
    AddedTorrent r;
    r.info_hash = hex_of(ih);
    r.name = fs::lossy_utf8(ti->name());
    r.output_folder = fs::lossy_utf8(folder.string());
    r.files = file_entries(*ti, std::nullopt);
    r.seen_peers = std::vector<std::string>(seen.begin(), seen.end());
    co_return r;
  }

  Status check;
  if (o.only_files) {
    for (auto i : *o.only_files)
      if (i >= uint64_t(ti->num_files())) {
        check = fail(ctx(kAddCtx, "invalid file index " + std::to_string(i)));
        break;
      }
  }
  std::vector<uint64_t> on_disk;
  if (check && !o.overwrite) {
    auto found = co_await existing_files(ti, folder, o.only_files);
    if (found) on_disk = std::move(*found);
    else check = fail(found.error());
  }
  std::error_code fec;
  bool created = !stdfs::exists(folder, fec);
  if (check) {
    if (auto s = fs::create_dirs(folder); !s) check = fail(s.error().context(kAddCtx));
  }
  if (!check) {
    if (adopted) park_probe(h, ih, ti, std::move(seen));
    else co_await remove_probe(h, ih);
    co_return fail(check.error());
  }
  if (adopted) {
    // The probe lives in a scratch folder: move it (nothing was written there) to the destination
    // before anything may be written.
    auto moved = std::make_shared<std::string>();
    std::function<bool(lt::alert*)> done = [h, moved](lt::alert* a) {
      if (auto* m = lt::alert_cast<lt::storage_moved_alert>(a)) return m->handle == h;
      if (auto* f = lt::alert_cast<lt::storage_moved_failed_alert>(a); f && f->handle == h) {
        *moved = f->error.message();
        return true;
      }
      return false;
    };
    auto mw = expect(std::move(done), 30s);
    try {
      h.move_storage(folder.string(), lt::move_flags_t::dont_replace);
    } catch (const std::exception& e) {
      *moved = e.what();
    }
    bool ok = co_await wait(mw);
    if (!ok || !moved->empty()) {
      co_await remove_probe(h, ih);
      co_return fail(ctx(kAddCtx, moved->empty() ? "could not move the torrent to its folder" : *moved));
    }
  }
  // Metainfo as {"info": <exact info bytes>} so the info hash survives the round trip.
  std::string metainfo = "d4:info";
  auto sect = ti->info_section();
  metainfo.append(sect.data(), size_t(sect.size()));
  metainfo += "e";
  try {
    h.prioritize_files(priorities_for(ti->num_files(), o.only_files));
    if (o.paused) h.pause();
    h.unset_flags(lt::torrent_flags::upload_mode);
  } catch (const std::exception& e) {
    co_return fail(ctx(kAddCtx, e.what()));
  }
  auto r = finish_add(h, ti, std::move(metainfo), std::move(trackers), o, folder, created);
  if (r) r->existing_files = names_of(r->files, on_disk);
  co_return r;
}

// ---------------------------------------------------------------- listing

TorrentStats SessionImpl::make_stats(const Entry& e) const {
  TorrentStats s;
  const auto& st = e.st;
  if (!e.have_status) {
    s.state = TorrentState::Initializing;
    s.total_bytes = e.ti ? uint64_t(e.ti->total_size()) : 0;
    return s;
  }
  s.uploaded_bytes = uint64_t(st.all_time_upload);
  bool checking = st.state == lt::torrent_status::checking_files || st.state == lt::torrent_status::checking_resume_data ||
                  st.state == lt::torrent_status::downloading_metadata;
  uint64_t sel_total = 0, sel_done = 0;
  bool complete = e.ti != nullptr;
  if (e.ti) {
    const auto& fst = e.ti->files();
    for (auto i : fst.file_range()) {
      uint64_t k = uint64_t(static_cast<int>(i));
      if (!is_selected(e.only_files, k) || fst.pad_file_at(i)) continue;
      uint64_t len = uint64_t(fst.file_size(i));
      uint64_t done = k < e.file_progress.size() ? uint64_t(e.file_progress[k]) : 0;
      sel_total += len;
      sel_done += std::min(done, len);
      if (done < len) complete = false;
    }
  }
  if (st.errc) {
    s.state = TorrentState::Error;
    std::string msg = st.errc.message();
    if (e.ti && st.error_file >= lt::file_index_t{0} && st.error_file < e.ti->files().end_file())
      msg += " (" + fs::lossy_utf8((e.folder / e.ti->files().file_path(st.error_file)).string()) + ")";
    s.error = Error("torrent error", {msg}).engine_text();
    s.finished = st.is_finished || (complete && !e.file_progress.empty());
    s.total_bytes = sel_total;
    s.progress_bytes = sel_done;
    return s;
  }
  if (checking) {
    s.state = TorrentState::Initializing;
    s.total_bytes = e.ti ? uint64_t(e.ti->total_size()) : 0;
    s.progress_bytes = uint64_t(double(st.progress) * double(s.total_bytes));
    return s;
  }
  s.state = (st.flags & lt::torrent_flags::paused) ? TorrentState::Paused : TorrentState::Live;
  s.file_progress.reserve(e.file_progress.size());
  for (auto v : e.file_progress) s.file_progress.push_back(uint64_t(std::max<int64_t>(v, 0)));
  s.total_bytes = sel_total;
  s.progress_bytes = sel_done;
  s.finished = complete;
  if (s.state == TorrentState::Live) {
    LiveStats l;
    l.snapshot.downloaded_and_checked_bytes = e.run_bytes;
    l.snapshot.downloaded_and_checked_pieces = e.run_pieces;
    l.snapshot.fetched_bytes = uint64_t(std::max<int64_t>(st.total_payload_download, 0));
    l.snapshot.uploaded_bytes = uint64_t(std::max<int64_t>(st.total_payload_upload, 0));
    l.snapshot.total_piece_download_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(e.run_piece_time).count());
    auto& ps = l.snapshot.peer_stats;
    ps.live = uint64_t(std::max(st.num_peers, 0));
    ps.connecting = uint64_t(std::max(st.num_connections - st.num_peers, 0));
    ps.queued = uint64_t(std::max(st.connect_candidates, 0));
    ps.seen = uint64_t(std::max(st.list_peers, 0));
    ps.dead = uint64_t(std::max(st.list_peers - st.connect_candidates - st.num_connections, 0));
    if (e.run_pieces > 0) l.average_piece_download_time = std::chrono::duration_cast<std::chrono::nanoseconds>(e.run_piece_time) / e.run_pieces;
    l.download_bytes_per_sec = st.download_payload_rate;
    l.upload_bytes_per_sec = st.upload_payload_rate;
    uint64_t left = sel_total - sel_done;
    if (left > 0 && st.download_payload_rate > 0)
      l.time_remaining = std::chrono::nanoseconds(int64_t(double(left) / st.download_payload_rate * 1e9));
    s.live = l;
  }
  return s;
}

asio::awaitable<Result<std::vector<TorrentSummary>>> SessionImpl::list() {
  if (closed_) co_return fail("session is closed");
  // Ask for the statuses that changed since the last round; the pump folds them into the cache.
  std::function<bool(lt::alert*)> match = [](lt::alert* a) { return lt::alert_cast<lt::state_update_alert>(a) != nullptr; };
  auto w = expect(std::move(match), 2s);
  ses_->post_torrent_updates(lt::status_flags_t{});
  co_await wait(w);
  std::vector<TorrentSummary> out;
  std::lock_guard lk(mu_);
  out.reserve(torrents_.size());
  for (const auto& [id, e] : torrents_) out.push_back(summary_of(e));
  co_return out;
}

TorrentSummary SessionImpl::summary_of(const Entry& e) const {
  TorrentSummary t;
  t.id = e.id;
  t.info_hash = e.hex;
  if (e.ti) t.name = fs::lossy_utf8(e.ti->name());
  t.output_folder = fs::lossy_utf8(e.folder.string());
  t.stats = make_stats(e);
  return t;
}

asio::awaitable<Result<ListChanges>> SessionImpl::list_changes(uint64_t since) {
  if (closed_) co_return fail("session is closed");
  std::function<bool(lt::alert*)> match = [](lt::alert* a) { return lt::alert_cast<lt::state_update_alert>(a) != nullptr; };
  auto w = expect(std::move(match), 2s);
  ses_->post_torrent_updates(lt::status_flags_t{});
  co_await wait(w);
  ListChanges out;
  std::lock_guard lk(mu_);
  out.version = changes_;
  if (since == changes_) {
    out.unchanged = true;
    co_return out;
  }
  out.ids.reserve(torrents_.size());
  for (const auto& [id, e] : torrents_) {
    out.ids.push_back(id);
    if (e.version > since) out.changed.push_back(summary_of(e));
  }
  co_return out;
}

asio::awaitable<Result<TorrentStats>> SessionImpl::stats(TorrentId id) {
  if (closed_) co_return fail("session is closed");
  co_await until_loaded(id);
  auto found = handle_of(id);
  if (!found) co_return fail(not_found(id));
  lt::torrent_handle h = *found;
  lt::torrent_status st;
  std::vector<int64_t> fp;
  try {
    st = h.status(lt::status_flags_t{});
    if (st.has_metadata) h.file_progress(fp, lt::torrent_handle::piece_granularity);
  } catch (const lt::system_error&) {
    co_return fail(not_found(id));
  }
  std::lock_guard lk(mu_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) co_return fail(not_found(id));
  refresh(it->second, st);
  it->second.file_progress = std::move(fp);
  co_return make_stats(it->second);
}

asio::awaitable<Result<TorrentDetails>> SessionImpl::details(TorrentId id) {
  co_await until_loaded(id);
  std::lock_guard lk(mu_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) co_return fail(not_found(id));
  const auto& e = it->second;
  TorrentDetails d;
  d.id = id;
  d.info_hash = e.hex;
  d.output_folder = fs::lossy_utf8(e.folder.string());
  if (e.ti) {
    d.name = fs::lossy_utf8(e.ti->name());
    d.files = file_entries(*e.ti, e.only_files);
  }
  co_return d;
}

asio::awaitable<Result<std::vector<PeerEntry>>> SessionImpl::peers(TorrentId id) {
  co_await until_loaded(id);
  auto found = handle_of(id);
  if (!found) co_return fail(not_found(id));
  lt::torrent_handle h = *found;
  std::vector<PeerEntry> out;
  try {
    auto st = h.status(lt::status_flags_t{});
    if (st.errc || (st.flags & lt::torrent_flags::paused) || st.state == lt::torrent_status::checking_files ||
        st.state == lt::torrent_status::checking_resume_data)
      co_return fail("torrent is not live");
    std::vector<lt::peer_info> pi;
    h.get_peer_info(pi);
    for (const auto& p : pi) {
      if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
      PeerEntry pe;
      pe.address = endpoint_text(p.ip);
      auto& c = pe.counters;
      c.incoming_connections = (p.flags & lt::peer_info::local_connection) ? 0 : 1;
      c.fetched_bytes = uint64_t(std::max<int64_t>(p.total_download, 0));
      c.connection_attempts = 1;
      c.connections = 1;
      c.errors = uint64_t(std::max(p.failcount, 0));
      c.fetched_chunks = c.fetched_bytes / 16384;
      c.downloaded_and_checked_pieces = 0;
      out.push_back(std::move(pe));
    }
  } catch (const lt::system_error&) {
    co_return fail(not_found(id));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> SessionImpl::trackers(TorrentId id) {
  co_await until_loaded(id);
  lt::torrent_handle h;
  std::vector<std::string> stored;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(not_found(id));
    h = it->second.h;
    stored = it->second.trackers;
  }
  try {
    std::vector<std::string> out;
    for (const auto& t : h.trackers()) out.push_back(t.url);
    co_return out;
  } catch (const lt::system_error&) {
    co_return stored;
  }
}

// ---------------------------------------------------------------- control

asio::awaitable<Status> SessionImpl::pause(TorrentId id) {
  if (closed_) co_return fail("session is closed");
  co_await until_loaded(id);
  auto found = handle_of(id);
  if (!found) co_return fail(not_found(id));
  lt::torrent_handle h = *found;
  constexpr const char* kCtx = "error pausing torrent";
  try {
    auto st = h.status(lt::status_flags_t{});
    if (st.errc) co_return fail(ctx(kCtx, "can't pause torrent in error state"));
    if (st.flags & lt::torrent_flags::paused) co_return fail(ctx(kCtx, "torrent is already paused"));
    if (st.state == lt::torrent_status::checking_files || st.state == lt::torrent_status::checking_resume_data ||
        st.state == lt::torrent_status::downloading_metadata)
      co_return fail(ctx(kCtx, "torrent is initializing, can't pause"));
    h.pause();
    h.save_resume_data(lt::torrent_handle::flush_disk_cache);
    auto now = h.status(lt::status_flags_t{});
    std::lock_guard lk(mu_);
    if (auto it = torrents_.find(id); it != torrents_.end()) {
      it->second.paused = true;
      refresh(it->second, now);
    }
  } catch (const lt::system_error&) {
    co_return fail(not_found(id));
  }
  if (auto s = store_->set_paused(id, true); !s) co_return fail(s.error().context(kCtx));
  co_return Status{};
}

asio::awaitable<Status> SessionImpl::resume(TorrentId id) {
  if (closed_) co_return fail("session is closed");
  co_await until_loaded(id);
  auto found = handle_of(id);
  if (!found) co_return fail(not_found(id));
  lt::torrent_handle h = *found;
  constexpr const char* kCtx = "error unpausing torrent";
  try {
    auto st = h.status(lt::status_flags_t{});
    if (st.errc) {
      // Start over: the data on disk is checked again.
      h.clear_error();
      h.force_recheck();
      h.resume();
    } else if (st.flags & lt::torrent_flags::paused) {
      // Pausing closed every connection, and libtorrent waits a minute before it dials a peer
      // it was connected to: let it reconnect to the known peers now, and ask for fresh ones.
      redial_at_once();
      h.resume();
      h.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
      if (opts_.enable_dht) h.force_dht_announce();
    } else {
      co_return fail(ctx(kCtx, "torrent is already live"));
    }
    h.save_resume_data(lt::torrent_handle::flush_disk_cache);
    auto now = h.status(lt::status_flags_t{});
    std::lock_guard lk(mu_);
    if (auto it = torrents_.find(id); it != torrents_.end()) {
      it->second.paused = false;
      refresh(it->second, now);
    }
  } catch (const lt::system_error&) {
    co_return fail(not_found(id));
  }
  if (auto s = store_->set_paused(id, false); !s) co_return fail(s.error().context(kCtx));
  co_return Status{};
}

void SessionImpl::cleanup_folders(const stdfs::path& folder, const std::vector<stdfs::path>& dirs, bool created_folder) {
  // Deepest first; never above the output folder.
  std::vector<stdfs::path> sorted = dirs;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& d : sorted) {
    std::error_code ec;
    if (stdfs::is_directory(d, ec) && stdfs::is_empty(d, ec)) stdfs::remove(d, ec);
  }
  if (created_folder) {
    std::error_code ec;
    if (stdfs::is_directory(folder, ec) && stdfs::is_empty(folder, ec)) stdfs::remove(folder, ec);
  }
}

asio::awaitable<Status> SessionImpl::remove(TorrentId id, bool delete_files) {
  const char* kCtx = delete_files ? "error deleting torrent with files" : "error forgetting torrent";
  if (closed_) co_return fail("session is closed");
  lt::sha1_hash ih;
  co_await until_loaded(id);
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(ctx(kCtx, "no such torrent in db"));
    ih = it->second.ih;
  }
  if (!co_await claim(ih)) co_return fail("session is closed");
  Claim release{this, ih};
  Entry e;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) co_return fail(ctx(kCtx, "no such torrent in db"));
    e = it->second;
  }
  auto del_error = std::make_shared<lt::error_code>();
  std::function<bool(lt::alert*)> match = [ih, delete_files, del_error](lt::alert* a) {
    if (!delete_files) {
      auto* r = lt::alert_cast<lt::torrent_removed_alert>(a);
      return r && r->info_hashes.v1 == ih;
    }
    if (auto* d = lt::alert_cast<lt::torrent_deleted_alert>(a)) return d->info_hashes.v1 == ih;
    if (auto* f = lt::alert_cast<lt::torrent_delete_failed_alert>(a)) {
      if (f->info_hashes.v1 != ih) return false;
      *del_error = f->error;
      return true;
    }
    return false;
  };
  auto w = expect(std::move(match), 30s);
  try {
    e.h.pause();
    ses_->remove_torrent(e.h, delete_files ? lt::session::delete_files : lt::remove_flags_t{});
  } catch (const lt::system_error&) {
  }
  {
    std::lock_guard lk(mu_);
    torrents_.erase(id);
    by_handle_.erase(e.h);
    ++changes_;
  }
  emit({TorrentEvent::Kind::Removed, id});
  auto db = store_->remove(id);
  bool done = co_await wait(w);
  std::vector<stdfs::path> dirs;
  if (e.ti) {
    const auto& fst = e.ti->files();
    std::set<stdfs::path> set;
    for (auto i : fst.file_range()) {
      stdfs::path rel = stdfs::path(fst.file_path(i)).parent_path();
      for (; !rel.empty(); rel = rel.parent_path()) set.insert(e.folder / rel);
    }
    dirs.assign(set.begin(), set.end());
  }
  cleanup_folders(e.folder, dirs, e.created_folder);
  if (!db) co_return fail(db.error().context(kCtx));
  if (delete_files) {
    if (!done) co_return fail(Error(kCtx, {"torrent deleted, but could not delete files", "timed out"}));
    // A foreign file in a torrent folder is not a failure: our files are gone.
    if (*del_error && *del_error != boost::system::errc::directory_not_empty)
      co_return fail(Error(kCtx, {"torrent deleted, but could not delete files", del_error->message()}));
  }
  co_return Status{};
}

// ---------------------------------------------------------------- streaming hooks

Result<FileLocation> SessionImpl::locate_file(TorrentId id, uint64_t file_index) {
  std::lock_guard lk(mu_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) return fail(not_found(id));
  const auto& e = it->second;
  if (!e.ti) return fail("torrent metadata is not resolved");
  const auto& fst = e.ti->files();
  if (file_index >= uint64_t(fst.num_files())) return fail("invalid file");
  lt::file_index_t fi{int(file_index)};
  FileLocation loc;
  loc.handle = e.h;
  loc.id = id;
  loc.file_index = file_index;
  loc.offset = fst.file_offset(fi);
  loc.length = fst.file_size(fi);
  loc.piece_length = fst.piece_length();
  loc.num_pieces = fst.num_pieces();
  loc.path = e.folder / fst.file_path(fi);
  return loc;
}

Status SessionImpl::include_file(TorrentId id, uint64_t file_index) {
  lt::torrent_handle h;
  bool changed = false;
  std::optional<std::vector<uint64_t>> only;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    if (it == torrents_.end()) return fail(not_found(id));
    auto& e = it->second;
    if (!e.ti) return fail("torrent metadata is not resolved");
    if (file_index >= uint64_t(e.ti->num_files())) return fail("invalid file");
    h = e.h;
    if (!is_selected(e.only_files, file_index)) {
      e.only_files->push_back(file_index);
      std::sort(e.only_files->begin(), e.only_files->end());
      if (e.only_files->size() >= size_t(e.ti->num_files())) e.only_files.reset();
      changed = true;
      only = e.only_files;
      touch(e);
    }
  }
  if (!changed) return {};
  try {
    h.file_priority(lt::file_index_t{int(file_index)}, lt::default_priority);
    h.save_resume_data(lt::torrent_handle::flush_disk_cache);
  } catch (const lt::system_error&) {
    return fail(not_found(id));
  }
  return store_->set_only_files(id, only);
}

// ---------------------------------------------------------------- public face

Session::Session(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}

Session::~Session() { close(); }

void Session::close() {
  if (impl_ && impl_->ses_) impl_->close();
}

Result<std::shared_ptr<Session>> Session::create(Executor executor, SessionOptions options) {
  auto impl = std::make_shared<SessionImpl>(executor, std::move(options));
  if (auto s = impl->open(); !s) return fail(s.error());
  impl->start();
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

Result<std::shared_ptr<Session>> Session::create(Executor executor, std::filesystem::path output_folder,
                                                 std::filesystem::path session_folder, uint16_t first_port) {
  SessionOptions o;
  o.output_folder = std::move(output_folder);
  o.session_folder = std::move(session_folder);
  o.first_port = first_port;
  return create(std::move(executor), std::move(o));
}

uint16_t Session::listen_port() const { return impl_->network_->port(); }
Status Session::apply_network(const NetworkSettings& settings) { return impl_->network_->apply(settings); }
Executor Session::executor() const { return impl_->ex_; }

// Every engine coroutine runs on the session's strand; the caller resumes on its own executor.
asio::awaitable<Result<AddedTorrent>> Session::add(AddSource source, AddOptions options) {
  auto impl = impl_;
  auto op = impl->add(std::move(source), std::move(options));
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<std::vector<TorrentSummary>>> Session::list() {
  auto impl = impl_;
  auto op = impl->list();
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<ListChanges>> Session::list_changes(uint64_t since) {
  auto impl = impl_;
  auto op = impl->list_changes(since);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<TorrentStats>> Session::stats(TorrentId id) {
  auto impl = impl_;
  auto op = impl->stats(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<TorrentDetails>> Session::details(TorrentId id) {
  auto impl = impl_;
  auto op = impl->details(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<std::vector<PeerEntry>>> Session::peers(TorrentId id) {
  auto impl = impl_;
  auto op = impl->peers(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<std::vector<std::string>>> Session::trackers(TorrentId id) {
  auto impl = impl_;
  auto op = impl->trackers(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Status> Session::pause(TorrentId id) {
  auto impl = impl_;
  auto op = impl->pause(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Status> Session::resume(TorrentId id) {
  auto impl = impl_;
  auto op = impl->resume(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Status> Session::forget(TorrentId id) {
  auto impl = impl_;
  auto op = impl->remove(id, false);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Status> Session::delete_with_files(TorrentId id) {
  auto impl = impl_;
  auto op = impl->remove(id, true);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}

Result<FileLocation> Session::locate_file(TorrentId id, uint64_t file_index) { return impl_->locate_file(id, file_index); }
Status Session::include_file(TorrentId id, uint64_t file_index) { return impl_->include_file(id, file_index); }
uint64_t Session::subscribe(EventListener listener) { return impl_->subscribe(std::move(listener)); }
void Session::unsubscribe(uint64_t token) { impl_->unsubscribe(token); }

}  // namespace velmora::engine::session
