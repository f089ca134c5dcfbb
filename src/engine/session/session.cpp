/*
 * Creates the engine's libtorrent session and passes callers' requests on to SessionImpl, with
 * helpers for info hashes, file indexes and file selections. Session::create() runs
 * SessionImpl::open(), which sets up libtorrent on a second thread while the calling thread reads
 * the store, then joins the two and starts listening; start() follows only if that succeeded.
 * Requests that return an awaitable run as SessionImpl coroutines on strand_, so they never
 * execute at the same moment; the plain calls either post to the strand or run on the caller's
 * thread. Two file numberings meet here: torrent indexes count pad files, listed indexes skip
 * them, and ListedFiles converts between them.
 */
#include "engine/session/session.hpp"

#include "engine/session/session_impl.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace velmora::engine::session {

// ---------------------------------------------------------------- shared helpers

namespace {
}  // namespace

std::string hex_of(const lt::sha1_hash& h) { return lt::aux::to_hex(h); }

// One 20-byte key per torrent: the v1 hash when there is one, so a hybrid torrent goes by v1, else
// the first 20 of the 32 bytes of the v2 hash. With neither hash the result is the all-zero v1
// value, so callers check for that case first.
lt::sha1_hash key_of(const lt::info_hash_t& hashes) {
  if (hashes.has_v1() || !hashes.has_v2()) return hashes.v1;
  return lt::sha1_hash(hashes.v2.data());
}

// Tests both hashes, unlike key_of(), which yields only v1 for a hybrid: a hybrid torrent is
// recognised here by its shortened v2 hash as well.
bool known_as(const lt::info_hash_t& hashes, const lt::sha1_hash& key) {
  if (hashes.has_v1() && hashes.v1 == key) return true;
  return hashes.has_v2() && lt::sha1_hash(hashes.v2.data()) == key;
}

// Every key known_as() would accept, v1 first: two for a hybrid torrent, one for a plain v1 or v2
// torrent, none when no hash is set.
std::vector<lt::sha1_hash> keys_of(const lt::info_hash_t& hashes) {
  std::vector<lt::sha1_hash> out;
  if (hashes.has_v1()) out.push_back(hashes.v1);
  if (hashes.has_v2()) out.emplace_back(hashes.v2.data());
  return out;
}

// When both sides have v1 it must match, and two v2 hashes that differ still make them different
// torrents. Otherwise only v2 can decide. So a hybrid equals its v1-only form and its v2-only
// form, yet those two do not equal each other, as they share no kind of hash: the relation is not
// transitive.
bool same_torrent(const lt::info_hash_t& a, const lt::info_hash_t& b) {
  if (a.has_v1() && b.has_v1()) return a.v1 == b.v1 && (!a.has_v2() || !b.has_v2() || a.v2 == b.v2);
  return a.has_v2() && b.has_v2() && a.v2 == b.v2;
}

// Fills both directions in one pass. For the files a, pad, b, torrent_ becomes {0, 2} and listed_
// becomes {0, -1, 1}: b is torrent index 2 but listed index 1.
ListedFiles::ListedFiles(const lt::file_storage& fst) {
  torrent_.reserve(size_t(fst.num_files()));
  listed_.reserve(size_t(fst.num_files()));
  for (auto i : fst.file_range()) {
    if (fst.pad_file_at(i)) {
      listed_.push_back(-1);
      continue;
    }
    // Taken before the push below, so the size is the listed index this file is about to get.
    listed_.push_back(int64_t(torrent_.size()));
    torrent_.push_back(i);
  }
}

std::optional<lt::file_index_t> ListedFiles::torrent_index(uint64_t listed) const {
  if (listed >= torrent_.size()) return std::nullopt;
  return torrent_[size_t(listed)];
}

// The sign is tested before the cast to size_t, which would turn a negative index into a huge one.
// Pad files, marked -1, give nullopt just as indexes out of range do.
std::optional<uint64_t> ListedFiles::listed_index(lt::file_index_t i) const {
  const auto k = static_cast<int>(i);
  if (k < 0 || size_t(k) >= listed_.size() || listed_[size_t(k)] < 0) return std::nullopt;
  return uint64_t(listed_[size_t(k)]);
}

// All or nothing: the first listed index without a file fails the whole call, and the error names
// it in the caller's numbering. Order and duplicates are kept.
Result<std::vector<uint64_t>> ListedFiles::to_torrent(const std::vector<uint64_t>& listed) const {
  std::vector<uint64_t> out;
  out.reserve(listed.size());
  for (auto l : listed) {
    auto i = torrent_index(l);
    if (!i) return fail("invalid file index " + std::to_string(l));
    out.push_back(uint64_t(static_cast<int>(*i)));
  }
  return out;
}

// IPv6 addresses get brackets, as their own colons would otherwise run into the one before the
// port.
std::string endpoint_text(const lt::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Entries come in torrent order without pad files, so the position of an entry is its listed
// index, as in ListedFiles. `only` holds torrent indexes instead.
std::vector<FileEntry> file_entries(const lt::torrent_info& ti, const std::optional<std::vector<uint64_t>>& only) {
  const auto& fst = ti.files();
  std::vector<FileEntry> out;
  out.reserve(size_t(fst.num_files()));
  std::vector<bool> sel;
  // An empty selection means the same as none: sel stays empty and every file counts as included.
  // priorities_for() and is_selected() follow the same rule.
  if (only && !only->empty()) {
    sel.assign(size_t(fst.num_files()), false);
    // Indexes past the end are ignored. A selection made up of nothing else still fills sel, and
    // then no file is included.
    for (auto i : *only)
      if (i < sel.size()) sel[i] = true;
  }
  for (auto i : fst.file_range()) {
    if (fst.pad_file_at(i)) continue;
    FileEntry f;
    std::string p = fst.file_path(i);  // relative, components joined by the platform separator
    bool valid = true;
    // Each component is checked by itself. One that is not valid UTF-8 replaces the whole name
    // below, while components still holds every part in its lossy form.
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
    // Looked up by torrent index, not by position in `out`: with the files a, pad, b and a
    // selection of {2}, b is included although it is the second entry.
    f.included = sel.empty() ? true : sel[size_t(static_cast<int>(i))];
    out.push_back(std::move(f));
  }
  return out;
}

// One priority per torrent index, pad files counted, so its size is num_files. With three files
// and {2} the result is off, off, default; indexes out of range are skipped.
std::vector<lt::download_priority_t> priorities_for(int num_files, const std::optional<std::vector<uint64_t>>& only) {
  if (!only || only->empty()) return std::vector<lt::download_priority_t>(size_t(num_files), lt::default_priority);
  std::vector<lt::download_priority_t> p(size_t(num_files), lt::dont_download);
  for (auto i : *only)
    if (i < p.size()) p[i] = lt::default_priority;
  return p;
}

// `i` must be in the numbering `only` uses. The search is linear, so a caller testing every file
// of a large torrent does better with a table such as the one in file_entries().
bool is_selected(const std::optional<std::vector<uint64_t>>& only, uint64_t i) {
  if (!only || only->empty()) return true;
  return std::find(only->begin(), only->end(), i) != only->end();
}

Error not_found(TorrentId id) { return Error(ErrorCode::not_found, "torrent " + std::to_string(id) + " not found"); }
Error ctx(const char* context, std::string cause) { return Error(context, {std::move(cause)}); }

// ---------------------------------------------------------------- creation

Status SessionImpl::open() {
  // The folders come first, since the steps below work with what is stored in them.
  if (auto s = fs::create_dirs(opts_.output_folder); !s) return s;
  if (auto s = fs::create_dirs(opts_.session_folder); !s) return s;
  auto params = dht_state();  // a damaged store is reported before damaged DHT state
  // With damaged DHT state the future stays empty, and get() must not be called on it: the params
  // check below returns before that. If reading the store fails first, the early return still
  // waits for libtorrent's setup, because a future from std::async blocks in its destructor until
  // the task is done.
  auto made = params ? make_session(std::move(*params)) : std::future<Result<std::unique_ptr<lt::session>>>();
  // Meanwhile the store is read: the list is complete before libtorrent has even started.
  if (auto s = open_store(); !s) return s;
  if (auto s = restore_stored(); !s) return s;
  if (!params) return fail(params.error());
  // Blocks until the setup thread is done. ses_ is assigned only after this, so open_store() and
  // restore_stored() run without a libtorrent session.
  auto ses = made.get();
  if (!ses) return fail(ses.error());
  ses_ = std::move(*ses);
  if (auto s = start_listening(); !s) return s;
  return restore_first();
}

std::future<Result<std::unique_ptr<lt::session>>> SessionImpl::make_session(lt::session_params params) {
  auto& sp = params.settings;
  // Alerts outside these categories are not posted at all, so code that waits for another kind of
  // alert needs its category added here.
  sp.set_int(lt::settings_pack::alert_mask, int(static_cast<std::uint32_t>(
      lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage |
      lt::alert_category::piece_progress | lt::alert_category::connect | lt::alert_category::peer)));
  // libtorrent drops alerts once its queue is full; the high limit leaves room for bursts, since
  // piece progress and peer events are numerous.
  sp.set_int(lt::settings_pack::alert_queue_size, 100000);
  sp.set_bool(lt::settings_pack::enable_upnp, false);
  sp.set_bool(lt::settings_pack::enable_natpmp, false);
  sp.set_bool(lt::settings_pack::enable_dht, opts_.enable_dht);
  sp.set_bool(lt::settings_pack::enable_lsd, opts_.enable_lsd);
  sp.set_bool(lt::settings_pack::enable_outgoing_utp, opts_.enable_utp);
  // PeerNetwork reads this value back from the running session and uses it whenever incoming
  // connections are turned on again, so uTP that is off here stays off.
  sp.set_bool(lt::settings_pack::enable_incoming_utp, opts_.enable_utp);
  if (opts_.dht_bootstrap_nodes) sp.set_str(lt::settings_pack::dht_bootstrap_nodes, *opts_.dht_bootstrap_nodes);
  // Has to come after the two port mapping lines above: it sets the same keys from the user's
  // port_mapping, and the value set last is the one that counts.
  PeerNetwork::add_limits(sp, opts_.network);
  // Piece priorities (and the deadlines of pieces a player waits for) count from the first
  // request: no initial phase of random picks that a player would wait behind.
  sp.set_int(lt::settings_pack::initial_picker_threshold, 0);
  sp.set_int(lt::settings_pack::connections_limit, 2000);
  sp.set_bool(lt::settings_pack::close_redundant_connections, false);
  // With no retries and no system port, libtorrent binds exactly the port it is given or none.
  // PeerNetwork::open_incoming() relies on this when it compares listen_port() with the port it
  // asked for: a silent move from 5000 to 5001 would look like a failure there.
  sp.set_int(lt::settings_pack::max_retry_port_bind, 0);
  sp.set_bool(lt::settings_pack::listen_system_port_fallback, false);
  // Nothing is bound until the range has been probed.
  sp.set_str(lt::settings_pack::listen_interfaces, "");
  // A peer sends what it was asked for in order, and what it has written to its uplink cannot be
  // called back: with libtorrent's cap (500 blocks, 8 MiB) a peer behind a 4 MiB/s line held
  // seconds of blocks for us, and a player's seek waited behind them (1.5 MiB took about 1.8 s
  // there, 0.65 s with this cap; bench/stream_seek/swarm.sh). libtorrent reads the cap when a
  // connection starts, so it cannot be set only while a stream plays. 64 blocks (1 MiB) per peer
  // still fill a loopback or LAN link; one peer a 100 ms round trip away is held to 10 MiB/s.
  sp.set_int(lt::settings_pack::max_out_request_queue, 64);
  // The queue: torrents not paused by the user are auto-managed; the settings' limits (set_queue_limits)
  // are the only ones. Until they come, and for what they leave unlimited, none: libtorrent's own
  // (3 downloads, 5 seeds, 15 in all, and announces for only so many) would stop torrents that
  // ran before. A slow download still holds its slot, as the user counts it.
  for (auto key : {lt::settings_pack::active_downloads, lt::settings_pack::active_seeds, lt::settings_pack::active_limit,
                   lt::settings_pack::active_tracker_limit, lt::settings_pack::active_dht_limit,
                   lt::settings_pack::active_lsd_limit})
    sp.set_int(key, -1);
  sp.set_bool(lt::settings_pack::dont_count_slow_torrents, false);
  params.disk_io_constructor = opts_.disk_io == SessionOptions::DiskIo::mmap ? lt::mmap_disk_io_constructor
                                                                             : lt::posix_disk_io_constructor;
  // On a thread of its own: setting up libtorrent takes tens of milliseconds (it reads the
  // system's certificate authorities, for trackers over HTTPS).
  return std::async(std::launch::async, [params = std::move(params)]() mutable -> Result<std::unique_ptr<lt::session>> {
    // A failed setup becomes an error in the Result. Left uncaught, the exception would be stored
    // in the future and thrown out of open() by get().
    try {
      return std::make_unique<lt::session>(std::move(params));
    } catch (const std::exception& e) {
      return fail("error creating session", e.what());
    }
  });
}

// ---------------------------------------------------------------- public face

Session::Session(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}

Session::~Session() { close(); }

// Also called by the destructor, so it can run a second time after an explicit close. impl_ is
// tested first because ses_ is reached through it, and nothing happens while no libtorrent session
// is held.
void Session::close() {
  if (impl_ && impl_->ses_) impl_->close();
}

// Blocks the caller while open() reads the store and waits for libtorrent. The Session object is
// made last, so when open() fails there is none whose destructor would call close().
Result<std::shared_ptr<Session>> Session::create(Executor executor, SessionOptions options) {
  auto impl = std::make_shared<SessionImpl>(executor, std::move(options));
  if (auto s = impl->open(); !s) return fail(s.error());
  impl->start();
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

// Options not named here keep the defaults of SessionOptions.
Result<std::shared_ptr<Session>> Session::create(Executor executor, std::filesystem::path output_folder,
                                                 std::filesystem::path session_folder, uint16_t first_port) {
  SessionOptions o;
  o.output_folder = std::move(output_folder);
  o.session_folder = std::move(session_folder);
  o.first_port = first_port;
  return create(std::move(executor), std::move(o));
}

// Still gives the last port listened on while incoming connections are off.
uint16_t Session::listen_port() const { return impl_->network_->port(); }
// Runs on the caller's thread under PeerNetwork's own locks, not on the strand, and returns only
// once the settings are applied, which can include trying several ports.
Status Session::apply_network(const NetworkSettings& settings) { return impl_->network_->apply(settings); }
Executor Session::executor() const { return impl_->ex_; }

// Every engine coroutine runs on the session's strand; the caller resumes on its own executor.
asio::awaitable<Result<AddedTorrent>> Session::add(AddSource source, AddOptions options) {
  // The local copy lives in the coroutine frame and keeps SessionImpl alive while the operation is
  // suspended, even if the Session goes meanwhile. An asio awaitable does not start until it is
  // awaited, so the Session itself must exist up to that point. The requests below follow the same
  // pattern.
  auto impl = impl_;
  // This only creates the inner coroutine; its body first runs when co_spawn starts it on the
  // strand.
  auto op = impl->add(std::move(source), std::move(options));
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<void> Session::cancel_inspection(std::string magnet) {
  lt::error_code ec;
  auto atp = lt::parse_magnet_uri(magnet, ec);
  // A link that cannot be parsed is ignored without an error. One without any hash must stop here
  // too, as key_of() would turn it into the all-zero key.
  if (ec || (!atp.info_hashes.has_v1() && !atp.info_hashes.has_v2())) co_return;
  auto impl = impl_;
  // For a hybrid magnet this is the v1 key alone, so inspections have to be filed under key_of()
  // to be found.
  auto op = impl->cancel_inspections(key_of(atp.info_hashes));
  co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<std::vector<TorrentSummary>>> Session::list() {
  auto impl = impl_;
  auto op = impl->list();
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<ListingChanges>> Session::list_changes(uint64_t since) {
  auto impl = impl_;
  auto op = impl->list_changes(since);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<TorrentStats>> Session::stats(TorrentId id) {
  auto impl = impl_;
  auto op = impl->stats(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<TorrentContents>> Session::details(TorrentId id) {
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
void Session::set_seeding_goals(SeedingGoals goals) {
  auto impl = impl_;
  // Returns before the goals hold, and the caller gets no result. The handler owns a reference to
  // impl, so it may still run after the Session is gone.
  asio::post(impl->strand_, [impl, goals] { impl->set_seeding_goals(goals); });
}
void Session::set_queue_limits(QueueLimits limits) {
  auto impl = impl_;
  // Posted like the seeding goals; calls made one after another from the same thread take effect
  // in that order, so the last limits win.
  asio::post(impl->strand_, [impl, limits] { impl->set_queue_limits(limits); });
}
asio::awaitable<Status> Session::move_in_queue(TorrentId id, engine::QueueMove move) {
  auto impl = impl_;
  auto op = impl->move_in_queue(id, move);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<TorrentOptions>> Session::options(TorrentId id) {
  auto impl = impl_;
  auto op = impl->options(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Status> Session::set_options(TorrentId id, TorrentOptionsChange change) {
  auto impl = impl_;
  auto op = impl->set_options(id, change);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Status> Session::verify(TorrentId id) {
  auto impl = impl_;
  auto op = impl->verify(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Status> Session::announce(TorrentId id) {
  auto impl = impl_;
  auto op = impl->announce(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<std::string>> Session::magnet_link(TorrentId id) {
  auto impl = impl_;
  auto op = impl->magnet_link(id);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Result<std::string>> Session::torrent_file(TorrentId id) {
  auto impl = impl_;
  auto op = impl->torrent_file(id);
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
  // Shares remove() with delete_with_files(); the flag is all that tells the two requests apart.
  auto op = impl->remove(id, false);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}
asio::awaitable<Status> Session::delete_with_files(TorrentId id) {
  auto impl = impl_;
  auto op = impl->remove(id, true);
  co_return co_await asio::co_spawn(impl->strand_, std::move(op), asio::use_awaitable);
}

// From here on the calls go straight to SessionImpl on the caller's thread and can overlap with a
// coroutine on the strand, so state they touch must not rely on the strand for protection.
Result<FileLocation> Session::locate_file(TorrentId id, uint64_t file_index) { return impl_->locate_file(id, file_index); }
Status Session::include_file(TorrentId id, uint64_t file_index) { return impl_->include_file(id, file_index); }
size_t Session::loaded_count() const { return impl_->loaded_count(); }
// The returned token is what unsubscribe() takes, so the caller has to keep it to end the
// subscription.
uint64_t Session::subscribe(EventListener listener) { return impl_->subscribe(std::move(listener)); }
void Session::unsubscribe(uint64_t token) { impl_->unsubscribe(token); }

}  // namespace velmora::engine::session
