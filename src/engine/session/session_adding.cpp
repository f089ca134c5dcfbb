/*
 * Turns a magnet link or metainfo bytes into a stored, running torrent, or only describes it when
 * the request is for a listing. add() checks the source, claims its info hash, answers with the
 * present record if that hash is known, and otherwise goes through the metainfo path or
 * add_magnet(). Both end in finish_add(), which fills the tables, writes the store row and asks
 * for resume data. A listed magnet leaves its handle in kept_probes_, where a later add of the
 * same hash takes it over or a timer removes it. The claim stays held across the suspension
 * points, so two adds or an add and an expiry never work on one hash together; mu_ guards the
 * torrent tables and is held only for short steps without a co_await.
 */
#include "engine/session/session_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>

#include "engine/session/existing_data.hpp"
#include "support/fs.hpp"

namespace velmora::engine::session {

using namespace std::chrono_literals;

namespace {

// Takes literal addresses only: "[::1]:6881" gives host "::1" and port 6881, and a host name fails
// in make_address. Text without brackets is cut at its last colon, so "::1:80" reads as ::1 with
// port 80.
std::optional<lt::tcp::endpoint> parse_endpoint(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    // "[::1]" has its bracket at 4 and a size of 5, so the size test rejects it before text[close
    // + 1] is read.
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
  // At most five digits and nothing else may reach stoul, which throws on text without a number or
  // on overflow. "70000" still passes here and is refused by the range test.
  if (ec || port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return std::nullopt;
  return lt::tcp::endpoint(addr, uint16_t(p));
}

}  // namespace

// Polls every 20 ms until the hash is free and gives up after about 60000 rounds, some 20 minutes,
// or when the session closes; that outlasts the default ten minutes a magnet may wait for
// metadata. Nothing suspends between the last test and the insert, so two coroutines on the strand
// cannot both win. A caller that gets true must create its Claim at once.
asio::awaitable<bool> SessionImpl::claim(lt::sha1_hash ih) {
  for (int k = 0; busy_.contains(ih); ++k) {
    if (k > 60000 || closed_) co_return false;
    asio::steady_timer t(strand_, 20ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  busy_.insert(ih);
  co_return true;
}

// The callers here hold mu_. An entry without torrent info gives a record with no name and no
// files.
AddedTorrent SessionImpl::record_of(const Entry& e) const {
  AddedTorrent r;
  r.id = e.id;
  r.info_hash = hex_of(e.ih);
  r.output_folder = fs::lossy_utf8(e.folder().string());
  if (e.ti) {
    r.name = fs::lossy_utf8(e.ti->name());
    r.files = file_entries(*e.ti, e.only_files);
  }
  return r;
}

// The parameters are taken by value so that they live in the coroutine's own frame while it runs
// on another executor.
static asio::awaitable<Result<std::vector<uint64_t>>> existing_files_job(std::shared_ptr<const lt::torrent_info> ti, stdfs::path folder,
                                                                           std::optional<std::vector<uint64_t>> only) {
  co_return existing_torrent_files(*ti, folder, only);
}

// Runs the look at the disk on ex_ instead of the strand, so slow disk reads do not hold up other
// session work; the caller resumes with the result.
asio::awaitable<Result<std::vector<uint64_t>>> SessionImpl::existing_files(std::shared_ptr<const lt::torrent_info> ti, stdfs::path folder,
                                                                          std::optional<std::vector<uint64_t>> only) {
  auto job = existing_files_job(std::move(ti), std::move(folder), std::move(only));
  co_return co_await asio::co_spawn(ex_, std::move(job), asio::use_awaitable);
}

// The names of the torrent's files `indices` (its own indices) as `files` lists them.
static std::vector<std::string> names_of(const lt::torrent_info& ti, const std::vector<FileEntry>& files,
                                         const std::vector<uint64_t>& indices) {
  const ListedFiles listed(ti.files());
  std::vector<std::string> out;
  for (auto i : indices) {
    // With files a, padding, b the torrent's index 2 is listed index 1. A padding file has no
    // listed index and is skipped.
    auto k = listed.listed_index(lt::file_index_t{int(i)});
    if (k && *k < files.size()) out.push_back(files[*k].name);
  }
  return out;
}

// Answers a listing-only request for a torrent the session already has: its record, but without an
// id and with every file marked included, as if it had not been added yet.
asio::awaitable<Result<AddedTorrent>> SessionImpl::probe_existing(TorrentId id) {
  lt::torrent_handle h;
  std::shared_ptr<const lt::torrent_info> ti;
  AddedTorrent r;
  {
    std::lock_guard lk(mu_);
    auto it = torrents_.find(id);
    // The caller suspended in ensure_live() after its lookup, so the entry is looked up again and
    // may be gone.
    if (it == torrents_.end()) co_return fail(ctx(kAddCtx, "error downloading torrent metadata"));
    r = record_of(it->second);
    h = it->second.h;
  }
  r.id.reset();
  for (auto& f : r.files) f.included = true;
  std::vector<std::string> seen;
  try {
    // Asked through a copied handle after mu_ is released, because get_peer_info waits for
    // libtorrent's thread. If the handle is no longer valid the peer list is simply empty.
    std::vector<lt::peer_info> pi;
    h.get_peer_info(pi);
    for (auto& p : pi) seen.push_back(endpoint_text(p.ip));
  } catch (const lt::system_error&) {
  }
  r.seen_peers = std::move(seen);
  co_return r;
}

// Last step of both ways to add; the caller holds the claim on the hash. The handle is already in
// libtorrent, and this makes it a torrent of the session: options, tables, store row, then resume
// data. `adopted` says the handle came from a kept probe.
Result<AddedTorrent> SessionImpl::finish_add(lt::torrent_handle h, std::shared_ptr<const lt::torrent_info> ti, std::string metainfo,
                                             std::vector<std::string> trackers, const AddOptions& o, const stdfs::path& folder,
                                             bool created_folder, bool adopted) {
  Entry e;
  e.h = h;
  e.ti = ti;
  e.ih = key_of(ti->info_hashes());
  e.trackers = trackers;
  e.folder_path = intern_folder(folder);
  // An empty selection means the same as none: all files.
  if (o.only_files && !o.only_files->empty()) e.only_files = o.only_files;
  // A paused torrent does not get auto_managed below, since libtorrent's queue may start torrents
  // that carry the flag.
  e.paused = o.paused;
  e.created_folder = created_folder;
  e.options = o.torrent_options;
  try {
    if (e.options != TorrentOptions{}) apply_options(h, *ti, e.options, e.only_files);
    // Under the queue's rule from now on: beyond its limits the torrent waits.
    if (!e.paused && !e.options.force_start) h.set_flags(lt::torrent_flags::auto_managed);
  } catch (const lt::system_error&) {
  }
  // A handle taken over from a probe gets a first status with its file progress: it reports only
  // its changes from now on, and one that is complete already may not change again. A new
  // torrent reports its first status with the next update (two calls into libtorrent's thread
  // per add were most of an add's time with thousands of torrents).
  lt::torrent_status first;
  std::vector<int64_t> first_progress;
  bool have_first = false;
  if (adopted) {
    try {
      first = h.status(lt::status_flags_t{});
      // Piece granularity counts only whole pieces that passed their check, which costs libtorrent
      // less than exact byte counts.
      if (first.has_metadata && !is_checking(first)) h.file_progress(first_progress, lt::torrent_handle::piece_granularity);
      have_first = true;
    } catch (const lt::system_error&) {
    }
  }
  StoredTorrent row;
  row.info_hash = hex_of(e.ih);
  row.metainfo = std::move(metainfo);
  row.trackers = std::move(trackers);
  row.output_folder = folder.string();
  row.only_files = e.only_files;
  row.paused = e.paused;
  row.created_folder = created_folder;
  row.options = e.options;
  AddedTorrent r;
  {
    // The id and the three tables change under one lock, so no reader finds a handle or hash
    // without its entry. The record is made before the entry is moved away.
    std::lock_guard lk(mu_);
    if (have_first) {
      refresh(e, first);
      e.file_progress = std::move(first_progress);
    }
    // An id is used up even if the insert below fails: with next_id_ at 7 the failed add had 7 and
    // the next one gets 8.
    e.id = row.id = next_id_++;
    touch(e);
    by_handle_[h] = e.id;
    by_hash_[e.ih] = e.id;
    r = record_of(e);
    torrents_.emplace(e.id, std::move(e));
  }
  if (auto s = store_->insert(row); !s) {
    // Not persisted means not added: undo.
    std::lock_guard lk(mu_);
    torrents_.erase(*r.id);
    by_handle_.erase(h);
    by_hash_.erase(key_of(ti->info_hashes()));
    // The torrent was visible between the two locks, so taking it out counts as a change as well.
    ++changes_;
    ses_->remove_torrent(h);
    return fail(s.error().context(kAddCtx));
  }
  try {
    // Only a request: the data comes later as an alert. The flush makes it describe what is really
    // on disk. A failure here does not fail the add, as the row is already stored.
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
    atp.ti = ti;
    atp.info_hashes = ti->info_hashes();
  } else {
    lt::error_code ec;
    lt::parse_magnet_uri(source.data, atp, ec);
    if (ec) {
      // The parser's own codes tell a link without a usable info hash from text that is no magnet
      // link at all.
      if (ec == lt::errors::missing_info_hash_in_uri || ec == lt::errors::invalid_info_hash)
        co_return fail(ctx(kAddCtx, "magnet link didn't contain a BTv1 infohash"));
      co_return fail(ctx(kAddCtx, "provided path is not a valid magnet URL"));
    }
    // A v2 magnet (btmh) names its torrent as well as a v1 one.
    if (!atp.info_hashes.has_v1() && !atp.info_hashes.has_v2())
      co_return fail(ctx(kAddCtx, "magnet link didn't contain a BTv1 infohash"));
  }
  const lt::sha1_hash ih = key_of(atp.info_hashes);
  for (const auto& p : o.initial_peers) {
    auto ep = parse_endpoint(p);
    if (!ep) co_return fail(ctx(kAddCtx, "invalid peer address " + p));
    atp.peers.push_back(*ep);
  }
  if (ti && o.only_files) {
    // The request numbers the files as they are listed (without padding); the rest of the add
    // and the store use the torrent's own indices.
    auto own = ListedFiles(ti->files()).to_torrent(*o.only_files);
    // A bad index ends the add before the claim and before any folder is made. A magnet's indices
    // can be mapped only after its metadata has arrived.
    if (!own) co_return fail(own.error().context(kAddCtx));
    o.only_files = std::move(*own);
  }

  // A second add of the same hash waits here until the first releases its claim, then finds the
  // first one's entry below and returns its record instead of adding a duplicate.
  if (!co_await claim(ih)) co_return fail(ctx(kAddCtx, "error downloading torrent metadata"));
  Claim release{this, ih};
  // A stored torrent may still be waiting for its turn in the background restore, and the lookup
  // below would miss it.
  co_await until_loaded(std::nullopt, hex_of(ih));

  std::optional<TorrentId> existing;
  {
    std::lock_guard lk(mu_);
    // A torrent can have both a v1 and a v2 hash, so each key is tried; the entry may be listed
    // under either.
    for (const auto& key : keys_of(atp.info_hashes))
      if (auto it = by_hash_.find(key); it != by_hash_.end()) existing = it->second;
  }
  if (existing) {
    // A parked torrent is loaded first, because a record takes its name and files from the torrent
    // info and the peers come from the handle.
    if (auto s = co_await ensure_live(*existing); !s) co_return fail(s.error().context(kAddCtx));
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
    // Must be read before create_dirs, after which the folder exists in any case. The answer is
    // stored with the torrent.
    bool created = !stdfs::exists(folder, fec);
    if (auto s = fs::create_dirs(folder); !s) co_return fail(s.error().context(kAddCtx));
    // An earlier inspection may have left a handle with this hash in libtorrent, and
    // duplicate_is_error would make the add below fail. It is therefore removed, and the removal
    // awaited, first.
    if (auto pk = kept_probes_.find(ih); pk != kept_probes_.end()) {
      auto old = pk->second.h;
      kept_probes_.erase(pk);
      co_await remove_probe(old, ih);
    }
    std::string metainfo = source.data;
    std::vector<std::string> trackers;
    for (const auto& t : ti->trackers()) trackers.push_back(t.url);
    atp.save_path = folder.string();
    atp.file_priorities = priorities_for(ti->num_files(), o.only_files);
    // Copied because atp is moved into add_torrent and the hook below still needs the priorities.
    const auto priorities = atp.file_priorities;
    // libtorrent's default parameters start a torrent paused and auto managed. Both are cleared so
    // that only the request decides on pausing; finish_add() sets auto_managed after the options
    // are applied.
    atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    atp.flags |= lt::torrent_flags::duplicate_is_error;
    if (o.paused) atp.flags |= lt::torrent_flags::paused;
    lt::error_code ec;
    auto h = ses_->add_torrent(std::move(atp), ec);
    if (ec) co_return fail(ctx(kAddCtx, ec.message()));
    if (opts_.on_files_known) opts_.on_files_known(h, *ti, priorities);
    auto r = finish_add(h, ti, std::move(metainfo), std::move(trackers), o, folder, created, false);
    if (r) r->existing_files = names_of(*ti, r->files, on_disk);
    co_return r;
  }
  co_return co_await add_magnet(std::move(atp), std::move(o));
}

// Removes the handle and waits up to 10 seconds for libtorrent to report it gone, so that the same
// hash can be added again. The caller holds the claim and has already taken the probe out of
// kept_probes_.
asio::awaitable<void> SessionImpl::remove_probe(lt::torrent_handle h, lt::sha1_hash ih) {
  if (closed_ || !ses_) co_return;
  std::function<bool(lt::alert*)> gone = [ih](lt::alert* a) {
    auto* r = lt::alert_cast<lt::torrent_removed_alert>(a);
    return r && known_as(r->info_hashes, ih);
  };
  // The waiter is registered before the removal is asked for, or the alert could pass unseen.
  auto rw = expect(std::move(gone), 10s);
  try {
    ses_->remove_torrent(h);
  } catch (const lt::system_error&) {
  }
  co_await wait(rw);
}

// How long a probe is kept after its metadata arrived.
constexpr auto kProbeGrace = 60s;

// Sleeps through the grace period without keeping the session alive, then expires the probe.
static asio::awaitable<void> expire_later(std::weak_ptr<SessionImpl> w, asio::strand<Executor> strand, lt::sha1_hash ih,
                                          uint64_t generation) {
  asio::steady_timer t(strand, kProbeGrace);
  boost::system::error_code ec;
  // redirect_error puts a failed wait into ec instead of throwing; the weak pointer then decides
  // whether anything is left to do.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto self = w.lock();
  if (!self) co_return;
  co_await self->expire_probe(ih, generation);
}

// Each call gets a new generation and its own timer. A probe kept as generation 3, taken over
// after 30 seconds and put back as 4, survives the first timer at 60 seconds and expires at 90.
// add_magnet() takes the old entry out before putting one in, so no handle is overwritten and
// lost.
void SessionImpl::keep_probe(lt::torrent_handle h, lt::sha1_hash ih, std::shared_ptr<const lt::torrent_info> ti,
                             std::set<std::string> seen) {
  const uint64_t gen = ++probe_generation_;
  kept_probes_[ih] = KeptProbe{h, std::move(ti), std::move(seen), gen};
  auto job = expire_later(weak_from_this(), strand_, ih, gen);
  asio::co_spawn(strand_, std::move(job), asio::detached);
}

// Takes no claim: the inspection holds it for its whole wait, so claiming here would wait for the
// very thing to be ended. It only marks the waiter and cancels its timer; add_magnet() then sees
// `cancelled` and removes the probe itself.
asio::awaitable<void> SessionImpl::cancel_inspections(lt::sha1_hash ih) {
  auto [from, to] = fetching_.equal_range(ih);
  for (auto it = from; it != to; ++it) {
    auto& w = *it->second;
    if (w.done) continue;  // the metadata came first: the inspection answers as usual
    w.cancelled = true;
    w.done = true;
    w.timer.cancel();
  }
  co_return;
}

asio::awaitable<void> SessionImpl::expire_probe(lt::sha1_hash ih, uint64_t generation) {
  if (closed_) co_return;
  if (!co_await claim(ih)) co_return;
  Claim release{this, ih};
  auto it = kept_probes_.find(ih);
  // Checked after the claim, since an add may have taken the probe over, or put it back under a
  // newer generation, while this waited.
  if (it == kept_probes_.end() || it->second.generation != generation) co_return;
  auto h = it->second.h;
  kept_probes_.erase(it);
  co_await remove_probe(h, ih);
}

// Gets a handle with metadata, either from a kept probe or by adding one that can write nothing
// yet and waiting. A listing then keeps the handle as a probe; a real add checks the folder, moves
// an adopted probe there, sets the file priorities and only then lets data in. The caller holds
// the claim.
asio::awaitable<Result<AddedTorrent>> SessionImpl::add_magnet(lt::add_torrent_params atp, AddOptions o) {
  const lt::sha1_hash ih = key_of(atp.info_hashes);
  if (!opts_.enable_dht && atp.trackers.empty() && atp.peers.empty())
    co_return fail(ctx(kAddCtx, "no known way to resolve peers (no DHT, no trackers, no initial_peers)"));
  const stdfs::path folder = stdfs::absolute(o.output_folder ? *o.output_folder : opts_.output_folder);
  // Copied because atp is moved into add_torrent, while the store row needs the trackers at the
  // end.
  std::vector<std::string> trackers = atp.trackers;
  lt::torrent_handle h;
  std::shared_ptr<const lt::torrent_info> ti;
  std::set<std::string> seen;  // peers met by the probe this add takes over
  bool adopted = false;
  if (auto pk = kept_probes_.find(ih); pk != kept_probes_.end()) {
    h = pk->second.h;
    ti = pk->second.ti;
    seen = std::move(pk->second.seen);
    adopted = true;
    kept_probes_.erase(pk);
  } else {
    // Nothing may be written before the metadata has been checked against the folder, so the
    // torrent starts in upload mode with every file unwanted. A probe never sees the user's folder.
    atp.save_path = o.list_only ? (opts_.session_folder / "probe").string() : folder.string();
    // The torrent must run even if the user wants it paused, as a paused one connects to no peers
    // and would get no metadata; o.paused is applied near the end.
    atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::need_save_resume);
    // A probe stays subscribed to state updates (the pump skips handles it does not list):
    // libtorrent reads update_subscribe only when a torrent is added, so a probe an add takes
    // over could never report its progress otherwise.
    atp.flags |= lt::torrent_flags::duplicate_is_error | lt::torrent_flags::upload_mode | lt::torrent_flags::default_dont_download;

    // Shared with the matcher, which is stored in the waiter and so may not refer to locals of
    // this coroutine.
    auto got = std::make_shared<std::shared_ptr<const lt::torrent_info>>();
    auto failed = std::make_shared<std::string>();
    // The bare lookup creates an empty entry for the hash. What is collected there is merged into
    // `seen` below, and the failure paths erase it.
    if (o.list_only) probe_peers_[ih];
    std::function<bool(lt::alert*)> match = [ih, got, failed](lt::alert* a) {
      if (auto* m = lt::alert_cast<lt::metadata_received_alert>(a)) {
        try {
          if (!known_as(m->handle.info_hashes(), ih)) return false;
          *got = m->handle.torrent_file();
        } catch (const lt::system_error&) {
          return false;
        }
        return true;
      }
      if (auto* f = lt::alert_cast<lt::metadata_failed_alert>(a)) {
        try {
          if (!known_as(f->handle.info_hashes(), ih)) return false;
        } catch (const lt::system_error&) {
          return false;
        }
        *failed = f->error.message();
        return true;
      }
      return false;
    };
    // Registered before the torrent is added so that a quick metadata alert is not missed; if the
    // add fails, nobody will wait on it and it is taken out again.
    auto w = expect(std::move(match), o.metadata_timeout);
    lt::error_code ec;
    h = ses_->add_torrent(std::move(atp), ec);
    if (ec) {
      std::erase(waiters_, w);
      probe_peers_.erase(ih);
      co_return fail(ctx(kAddCtx, ec.message()));
    }
    if (o.list_only) fetching_.emplace(ih, w);
    // The metadata may already be there (the alert raced the wait).
    bool ok = co_await wait(w);
    // Erased by waiter and not by hash, since the key may hold more than one.
    if (o.list_only) std::erase_if(fetching_, [&w](const auto& f) { return f.second == w; });
    if (closed_) co_return fail(ctx(kAddCtx, "error downloading torrent metadata"));
    if (w->cancelled) {
      co_await remove_probe(h, ih);
      probe_peers_.erase(ih);
      co_return fail(ErrorCode::cancelled, "Inspection was cancelled");
    }
    ti = *got;
    if (!ti) {
      try {
        if (h.status(lt::status_flags_t{}).has_metadata) ti = h.torrent_file();
      } catch (const lt::system_error&) {
      }
    }

    // Three different failures: the wait ran out, no info could be had, or libtorrent reported bad
    // metadata. In the last case the matcher returned true, so `ok` alone does not show it.
    if (!ok || !ti || !failed->empty()) {
      co_await remove_probe(h, ih);
      probe_peers_.erase(ih);
      co_return fail(ctx(kAddCtx, "error downloading torrent metadata"));
    }
  }

  // A second inspection within the grace period gets here with the adopted handle, fetches
  // nothing, and starts a new 60 seconds.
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
    keep_probe(h, ih, ti, seen);
    AddedTorrent r;
    r.info_hash = hex_of(key_of(ti->info_hashes()));  // v1 once known, as the add will list it
    r.name = fs::lossy_utf8(ti->name());
    r.output_folder = fs::lossy_utf8(folder.string());
    r.files = file_entries(*ti, std::nullopt);
    r.seen_peers = std::vector<std::string>(seen.begin(), seen.end());
    co_return r;
  }

  // Failures are collected instead of returned at once, because the handle must first be kept or
  // removed below. Each later step runs only while `check` is still good, so the first error is
  // the one reported.
  Status check;
  if (o.only_files) {
    // Listed indices (without padding) -> the torrent's own, now that its files are known.
    auto own = ListedFiles(ti->files()).to_torrent(*o.only_files);
    if (own) o.only_files = std::move(*own);
    else check = fail(own.error().context(kAddCtx));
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
    // An adopted probe goes back with its metadata and connections, so a new try, say with another
    // folder, need not fetch them again.
    if (adopted) keep_probe(h, ih, ti, std::move(seen));
    else co_await remove_probe(h, ih);
    co_return fail(check.error());
  }
  if (adopted) {
    // The probe lives in a scratch folder: move it (nothing was written there) to the destination
    // before anything may be written.
    auto moved = std::make_shared<std::string>();
    // A failed move also ends the wait; the text in `moved` tells it from a successful one.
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
      // With dont_replace, files already in the destination stay as they are and are used, so data
      // found there can be resumed from.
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
  // The raw section is wrapped without decoding it: "d4:name1:ae" becomes "d4:infod4:name1:aee".
  // Encoding it anew could change a byte and with it the hash. The trackers are not part of this
  // and go into their own field of the row.
  auto sect = ti->info_section();
  metainfo.append(sect.data(), size_t(sect.size()));
  metainfo += "e";
  try {
    // The order matters: priorities first, then the pause, and upload mode off last, so that no
    // unselected file is fetched and a paused torrent does not start downloading in between.
    const auto priorities = priorities_for(ti->num_files(), o.only_files);
    h.prioritize_files(priorities);
    if (opts_.on_files_known) opts_.on_files_known(h, *ti, priorities);
    if (o.paused) h.pause();
    h.unset_flags(lt::torrent_flags::upload_mode);
  } catch (const std::exception& e) {
    co_return fail(ctx(kAddCtx, e.what()));
  }
  auto r = finish_add(h, ti, std::move(metainfo), std::move(trackers), o, folder, created, adopted);
  if (r) r->existing_files = names_of(*ti, r->files, on_disk);
  co_return r;
}

}  // namespace velmora::engine::session
