/*
 * Answers remote-control calls by translating JSON arguments into engine and settings calls and
 * their results back into JSON. Methods::call finds the handler by method name, awaits it with a
 * Context that refers into the call's own frame, and wraps the result or error in one answer.
 * Handlers that act on chosen torrents read a Selection, take a fresh engine listing and narrow
 * it; torrent_get then renders each torrent through a table of field functions. The state kept
 * between calls is the set of known ids and the recent removals, which note_listing updates under
 * a lock from complete listings.
 */
#include "remote/methods.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "commands/app_state.hpp"
#include "core/identity.hpp"
#include "engine/validate_source.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

namespace velmora::remote {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using engine::TorrentDetails;
using engine::TorrentState;
using engine::TorrentSummary;

using MethodResult = Result<json>;

// `expected` finishes the sentence, so it is written as a noun phrase: bad_argument("paused", "a
// boolean") reads "invalid argument `paused`: expected a boolean".
Error bad_argument(std::string_view key, std::string_view expected) {
  return Error(ErrorCode::invalid_input, "invalid argument `" + std::string(key) + "`: expected " + std::string(expected));
}

Error unsupported(std::string_view what) {
  return Error(ErrorCode::invalid_input, std::string(what) + " is not supported by " + identity::kProductName);
}

// ---- ids -------------------------------------------------------------------------------------

struct Selection {
  // Set only when the request has no `ids` argument at all. An empty list leaves this false and
  // both sets empty, so it selects nothing.
  bool all = false;
  // Set by the bare string "recently-active"; inside a list that string is refused, because there
  // only ids and hashes are accepted.
  bool recent = false;
  // Ids as clients see them, that is values of Methods::rpc_id, not the engine's own ids; select
  // converts each torrent's id before comparing.
  std::set<int64_t> ids;
  std::set<std::string> hashes;  // lower-case hex
};

// Accepts 40 or 64 hex digits, the lengths of a SHA-1 and a SHA-256 digest in hex. The cast
// matters because isxdigit is undefined for negative char values.
bool is_hash(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads `ids` into a Selection without asking the engine whether the torrents exist. Ids and
// hashes may be mixed in one list, and repeats collapse in the sets.
Result<Selection> read_ids(const json& args) {
  constexpr std::string_view kExpected = "an id, a hash, a list of them, or \"recently-active\"";
  Selection sel;
  auto it = args.find("ids");
  if (it == args.end()) {
    sel.all = true;
    return sel;
  }
  auto one = [&](const json& v) -> Status {
    // Whole non-negative JSON integers pass; a float such as 3.0 or a quoted "3" does not.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
      sel.ids.insert(v.get<int64_t>());
      return {};
    }
    if (v.is_string() && is_hash(v.get_ref<const std::string&>())) {
      // Stored in lower case because select lowers the torrent's hash too, which makes the match
      // independent of letter case.
      sel.hashes.insert(lower(v.get<std::string>()));
      return {};
    }
    return fail(bad_argument("ids", kExpected));
  };
  if (it->is_string() && it->get_ref<const std::string&>() == "recently-active") {
    sel.recent = true;
  } else if (it->is_array()) {
    // One bad element refuses the whole list, so a request is never carried out for just part of
    // what it named.
    for (const auto& v : *it)
      if (auto s = one(v); !s) return fail(s.error());
  } else if (auto s = one(*it); !s) {
    return fail(s.error());
  }
  return sel;
}

// Paused and Error are the states that do not count as active; a torrent still initializing does.
bool active(const TorrentSummary& t) {
  return t.stats.state == TorrentState::Live || t.stats.state == TorrentState::Initializing;
}

// Walks the torrents rather than the selection: the result keeps the engine's order, a torrent
// named both by id and by hash appears once, and ids that match nothing are dropped without an
// error.
std::vector<TorrentSummary> select(std::vector<TorrentSummary> all, const Selection& sel) {
  if (sel.all) return all;
  std::vector<TorrentSummary> out;
  for (auto& t : all) {
    bool take = sel.recent ? active(t)
                           : sel.ids.contains(Methods::rpc_id(t.id)) || sel.hashes.contains(lower(t.info_hash));
    if (take) out.push_back(std::move(t));
  }
  return out;
}

// ---- torrent fields --------------------------------------------------------------------------

// The protocol's status numbers.
int status_of(const engine::TorrentStats& s) {
  switch (s.state) {
    case TorrentState::Paused: return 0;
    // A failed torrent has no status number of its own and reads as stopped, like a paused one;
    // the `error` and `errorString` fields tell the two apart.
    case TorrentState::Error: return 0;
    case TorrentState::Initializing: return 2;
    // A live torrent is seeding (6) once it has finished and downloading (4) before that.
    case TorrentState::Live: return s.finished ? 6 : 4;
  }
  return 0;
}

// What a field function works from. It owns nothing: both members point at objects of the current
// pass of torrent_get's loop, so a Row must not be kept beyond it.
struct Row {
  const TorrentSummary& t;
  const TorrentDetails* details;  // set when a field asked for it
};

// Bytes per second in the chosen direction, 0 while the torrent has no live statistics, as when it
// is not running.
double rate(const Row& r, bool down) {
  if (!r.t.stats.live) return 0;
  return down ? r.t.stats.live->download_bytes_per_sec : r.t.stats.live->upload_bytes_per_sec;
}

uint64_t live_peers(const Row& r) { return r.t.stats.live ? r.t.stats.live->snapshot.peer_stats.live : 0; }

std::string magnet_of(const Row& r) {
  std::string m = "magnet:?xt=urn:btih:" + r.t.info_hash;
  if (r.t.name) {
    m += "&dn=";
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Bytes outside the URI unreserved characters become %XX. Going through unsigned char keeps c
    // >> 4 within 0 to 15; a space (0x20) gives "%20", and a two-byte UTF-8 letter gives two
    // escapes.
    for (unsigned char c : *r.t.name) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') m += static_cast<char>(c);
      else { m += '%'; m += kHex[c >> 4]; m += kHex[c & 0xF]; }
    }
  }
  if (r.details)
    for (const auto& tr : r.details->trackers) m += "&tr=" + tr;
  return m;
}

const std::vector<engine::FileEntry>& files_of(const Row& r) {
  // The function returns a reference, so the empty list has to outlive the call; hence the static.
  static const std::vector<engine::FileEntry> kNone;
  return r.details ? r.details->torrent.files : kNone;
}

// Bytes done of file i. Prefers the progress that came with the details, since the file list came
// from there too, and gives 0 for a file the progress list does not reach.
uint64_t file_done(const Row& r, std::size_t i) {
  const auto& progress = r.details ? r.details->stats.file_progress : r.t.stats.file_progress;
  return i < progress.size() ? progress[i] : 0;
}

struct Field {
  // True when the function reads Row::details. torrent_get fetches details if one requested field
  // has this set; a field that needs them but says false would see a null pointer and answer with
  // empty or reduced data.
  bool needs_details;
  // A plain function pointer, so the lambdas in the table cannot capture; all they use must come
  // from the Row.
  json (*value)(const Row&);
};

// The fields this server knows; a field it does not know is left out of the answer, as the
// protocol's own server does, so that clients asking for more than they show keep working.
const std::unordered_map<std::string_view, Field>& fields() {
  // Built once on first use and not changed afterwards. torrent_get relies on that, as it keeps
  // pointers to the Field values while it waits for the engine.
  static const std::unordered_map<std::string_view, Field> k{
      {"id", {false, [](const Row& r) -> json { return Methods::rpc_id(r.t.id); }}},
      {"hashString", {false, [](const Row& r) -> json { return r.t.info_hash; }}},
      {"name", {false, [](const Row& r) -> json { return r.t.name.value_or(r.t.info_hash); }}},
      {"status", {false, [](const Row& r) -> json { return status_of(r.t.stats); }}},
      {"error", {false, [](const Row& r) -> json { return r.t.stats.state == TorrentState::Error ? 3 : 0; }}},
      {"errorString", {false, [](const Row& r) -> json { return r.t.stats.error.value_or(""); }}},
      {"downloadDir", {false, [](const Row& r) -> json { return r.t.output_folder; }}},
      {"totalSize", {false, [](const Row& r) -> json { return r.t.stats.total_bytes; }}},
      {"sizeWhenDone", {false, [](const Row& r) -> json { return r.t.stats.total_bytes; }}},
      {"leftUntilDone",
       {false, [](const Row& r) -> json {
          const auto& s = r.t.stats;
          // The values are unsigned, so the comparison guards the subtraction: 120 bytes done of
          // 100 gives 0 instead of wrapping to a huge number.
          return s.total_bytes > s.progress_bytes ? s.total_bytes - s.progress_bytes : 0;
        }}},
      {"haveValid", {false, [](const Row& r) -> json { return r.t.stats.progress_bytes; }}},
      {"haveUnchecked", {false, [](const Row&) -> json { return 0; }}},
      {"desiredAvailable", {false, [](const Row&) -> json { return 0; }}},
      {"percentDone",
       {false, [](const Row& r) -> json {
          const auto& s = r.t.stats;
          // While a torrent initializes, its progress is reported by recheckProgress instead. With
          // 250 of 1000 bytes counted, percentDone is 0 and recheckProgress 0.25; once live,
          // percentDone is 0.25 and recheckProgress 0.
          if (s.state == TorrentState::Initializing) return 0.0;
          // A total of 0 would divide by zero, so there the finished flag alone decides between 0
          // and 1.
          return s.total_bytes == 0 ? (s.finished ? 1.0 : 0.0) : double(s.progress_bytes) / double(s.total_bytes);
        }}},
      {"recheckProgress",
       {false, [](const Row& r) -> json {
          const auto& s = r.t.stats;
          if (s.state != TorrentState::Initializing || s.total_bytes == 0) return 0.0;
          return double(s.progress_bytes) / double(s.total_bytes);
        }}},
      {"metadataPercentComplete", {false, [](const Row& r) -> json { return r.t.name ? 1.0 : 0.0; }}},
      // The protocol's "finished" is a seeding goal reached, which the product does not have
      // (a complete download is percentDone 1 and status seeding).
      {"isFinished", {false, [](const Row&) -> json { return false; }}},
      {"isStalled", {false, [](const Row&) -> json { return false; }}},
      {"isPrivate", {false, [](const Row&) -> json { return false; }}},
      {"rateDownload", {false, [](const Row& r) -> json { return std::llround(rate(r, true)); }}},
      {"rateUpload", {false, [](const Row& r) -> json { return std::llround(rate(r, false)); }}},
      {"uploadedEver", {false, [](const Row& r) -> json { return r.t.stats.uploaded_bytes; }}},
      {"downloadedEver", {false, [](const Row& r) -> json { return r.t.stats.progress_bytes; }}},
      {"corruptEver", {false, [](const Row&) -> json { return 0; }}},
      {"uploadRatio",
       {false, [](const Row& r) -> json {
          const auto& s = r.t.stats;
          // Also avoids dividing by zero, even when something was uploaded. Otherwise 300 bytes up
          // and 200 down give 1.5. The declared json return type is what lets one lambda return
          // both an int and a double.
          if (s.progress_bytes == 0) return -1;  // the protocol's "not available"
          return double(s.uploaded_bytes) / double(s.progress_bytes);
        }}},
      {"eta",
       {false, [](const Row& r) -> json {
          const auto& s = r.t.stats;
          if (!s.live || !s.live->time_remaining) return -1;  // unknown
          // duration_cast cuts off fractions, so 59.9 seconds are reported as 59.
          return std::chrono::duration_cast<std::chrono::seconds>(*s.live->time_remaining).count();
        }}},
      {"peersConnected", {false, [](const Row& r) -> json { return live_peers(r); }}},
      // The engine counts connected peers, not which way data flows: a peer counts as sending
      // while something arrives, and as receiving while something leaves.
      {"peersSendingToUs", {false, [](const Row& r) -> json { return rate(r, true) > 0 ? live_peers(r) : 0; }}},
      {"peersGettingFromUs", {false, [](const Row& r) -> json { return rate(r, false) > 0 ? live_peers(r) : 0; }}},
      {"queuePosition", {false, [](const Row& r) -> json { return r.t.id; }}},
      {"seedRatioMode", {false, [](const Row&) -> json { return 2; }}},  // unlimited
      {"seedRatioLimit", {false, [](const Row&) -> json { return 0; }}},
      {"downloadLimited", {false, [](const Row&) -> json { return false; }}},
      {"uploadLimited", {false, [](const Row&) -> json { return false; }}},
      {"bandwidthPriority", {false, [](const Row&) -> json { return 0; }}},
      {"addedDate", {false, [](const Row&) -> json { return 0; }}},
      {"doneDate", {false, [](const Row&) -> json { return 0; }}},
      {"activityDate", {false, [](const Row&) -> json { return 0; }}},
      {"startDate", {false, [](const Row&) -> json { return 0; }}},
      {"comment", {false, [](const Row&) -> json { return ""; }}},
      {"creator", {false, [](const Row&) -> json { return ""; }}},
      {"labels", {false, [](const Row&) -> json { return json::array(); }}},
      {"magnetLink", {true, [](const Row& r) -> json { return magnet_of(r); }}},
      {"files",
       {true, [](const Row& r) -> json {
          json out = json::array();
          // An entry's position in this array is the file's index. `fileStats`, `wanted` and
          // `priorities` walk the same list in the same order, so clients can line the four up.
          const auto& files = files_of(r);
          for (std::size_t i = 0; i < files.size(); ++i)
            out.push_back({{"bytesCompleted", file_done(r, i)}, {"length", files[i].length}, {"name", files[i].name}});
          return out;
        }}},
      {"fileStats",
       {true, [](const Row& r) -> json {
          json out = json::array();
          const auto& files = files_of(r);
          for (std::size_t i = 0; i < files.size(); ++i)
            out.push_back({{"bytesCompleted", file_done(r, i)}, {"wanted", files[i].included}, {"priority", 0}});
          return out;
        }}},
      {"wanted",
       {true, [](const Row& r) -> json {
          json out = json::array();
          // Numbers 1 and 0 here, whereas `fileStats` gives the same choice as a boolean.
          for (const auto& f : files_of(r)) out.push_back(f.included ? 1 : 0);
          return out;
        }}},
      {"priorities",
       {true, [](const Row& r) -> json {
          json out = json::array();
          for (std::size_t i = 0; i < files_of(r).size(); ++i) out.push_back(0);
          return out;
        }}},
      {"trackers",
       {true, [](const Row& r) -> json {
          json out = json::array();
          if (!r.details) return out;
          // Each tracker forms a tier of its own: two trackers get id and tier 0, then 1. Braced
          // initialisers are evaluated left to right, so `id` reads the number before `tier++`
          // raises it.
          int tier = 0;
          for (const auto& url : r.details->trackers)
            out.push_back({{"announce", url}, {"id", tier}, {"scrape", ""}, {"tier", tier++}});
          return out;
        }}},
      {"peers",
       {true, [](const Row& r) -> json {
          json out = json::array();
          // The engine may have no peer list for a torrent; the field is then an empty array, not
          // an error.
          if (!r.details || !r.details->peers) return out;
          for (const auto& p : *r.details->peers) {
            // Splits at the last colon because an IPv6 address contains colons itself:
            // "[::1]:6881" gives "[::1]" and 6881. Without a colon, substr up to npos keeps the
            // whole text and the port becomes 0.
            auto colon = p.address.rfind(':');
            std::string address = p.address.substr(0, colon);
            // Drops the brackets around an IPv6 address: "[::1]" has 5 characters, so 3 are taken
            // from index 1, giving "::1".
            if (address.starts_with('[')) address = address.substr(1, address.size() - 2);
            int port = colon == std::string::npos ? 0 : std::atoi(p.address.c_str() + colon + 1);
            out.push_back({{"address", address}, {"port", port}, {"clientName", ""}, {"progress", 0.0},
                           {"rateToClient", 0}, {"rateToPeer", 0}, {"flagStr", ""}, {"isEncrypted", false},
                           {"isIncoming", false}});
          }
          return out;
        }}},
  };
  return k;
}

// ---- methods ---------------------------------------------------------------------------------

struct Context {
  // The three references point into the frame of Methods::call, which stays suspended until the
  // handler ends, so they remain valid across each co_await.
  Methods& m;
  const json& args;
  const std::string& session_id;
};

using Handler = asio::awaitable<MethodResult> (*)(Context);

// Common start of the handlers that change torrents. Arguments are checked before the engine is
// asked, so a malformed request costs no listing.
asio::awaitable<Result<std::vector<TorrentSummary>>> selected(Context c) {
  auto sel = read_ids(c.args);
  if (!sel) co_return fail(sel.error());
  auto all = co_await c.m.engine()->list();
  if (!all) co_return fail(all.error());
  // Needs the complete listing, before select moves torrents out of it: note_listing takes an id
  // that is absent for a removed torrent. Its result is not needed here, but the call keeps the
  // record of known ids current.
  c.m.note_listing(*all);
  co_return select(std::move(*all), *sel);
}

// Checks all arguments first, then takes one listing and builds one entry per selected torrent,
// asking for details torrent by torrent when needed. The values of an entry may therefore stem
// from slightly different moments.
asio::awaitable<MethodResult> torrent_get(Context c) {
  auto f = c.args.find("fields");
  if (f == c.args.end() || !f->is_array()) co_return fail(bad_argument("fields", "a list of field names"));
  // A list rather than a map, so that table columns keep the order in which the client asked. A
  // name given twice makes two columns in a table but one key in an object.
  std::vector<std::pair<std::string, const Field*>> wanted;
  bool details = false;
  for (const auto& name : *f) {
    if (!name.is_string()) co_return fail(bad_argument("fields", "a list of field names"));
    auto it = fields().find(name.get_ref<const std::string&>());
    // In table form an unknown field has no column either, so clients must go by the header row,
    // not by the positions they asked for.
    if (it == fields().end()) continue;
    wanted.emplace_back(name.get<std::string>(), &it->second);
    details = details || it->second.needs_details;
  }
  bool table = false;
  if (auto fmt = c.args.find("format"); fmt != c.args.end()) {
    if (!fmt->is_string() || (*fmt != "objects" && *fmt != "table"))
      co_return fail(bad_argument("format", "\"objects\" or \"table\""));
    table = *fmt == "table";
  }
  auto sel = read_ids(c.args);
  if (!sel) co_return fail(sel.error());
  auto all = co_await c.m.engine()->list();
  if (!all) co_return fail(all.error());
  // Taken from the full listing, ahead of the move in the next statement.
  auto removed = c.m.note_listing(*all);
  auto torrents = select(std::move(*all), *sel);

  json list = json::array();
  // The table form starts with a row of names. For `id` and `name` it is [["id","name"],[1,"a"]],
  // where the object form is [{"id":1,"name":"a"}].
  if (table) {
    json keys = json::array();
    for (const auto& [name, _] : wanted) keys.push_back(name);
    list.push_back(std::move(keys));
  }
  for (const auto& t : torrents) {
    std::optional<TorrentDetails> d;
    if (details) {
      auto got = co_await c.m.engine()->details(t.id);
      if (!got) {
        if (got.error().is(ErrorCode::not_found)) continue;  // removed meanwhile
        co_return fail(got.error());
      }
      d = std::move(*got);
    }
    // `d` lives for this pass only, and the row points at it; the values are copied into JSON
    // before the pass ends.
    Row row{t, d ? &*d : nullptr};
    if (table) {
      json values = json::array();
      for (const auto& [_, field] : wanted) values.push_back(field->value(row));
      list.push_back(std::move(values));
    } else {
      json obj = json::object();
      for (const auto& [name, field] : wanted) obj[name] = field->value(row);
      list.push_back(std::move(obj));
    }
  }
  json out{{"torrents", std::move(list)}};
  // Clients that poll for changes learn of vanished torrents this way; other selections do not get
  // the key.
  if (sel->recent) out["removed"] = removed;
  co_return out;
}

// Pauses or resumes the selected torrents that are not in that state already.
asio::awaitable<MethodResult> start_or_stop(Context c, bool start) {
  auto torrents = co_await selected(c);
  if (!torrents) co_return fail(torrents.error());
  for (const auto& t : *torrents) {
    // A failed torrent counts as paused, so starting retries it and stopping leaves it alone.
    const bool paused = t.stats.state == TorrentState::Paused || t.stats.state == TorrentState::Error;
    // Equal flags mean there is something to do: start with paused resumes, stop with not paused
    // pauses. The two mixed cases are already as wanted.
    if (start == paused) {
      auto r = start ? co_await c.m.engine()->resume(t.id) : co_await c.m.engine()->pause(t.id);
      // A torrent that vanished after the listing is skipped. Another error ends the loop, and
      // torrents handled before it keep their new state.
      if (!r && !r.error().is(ErrorCode::not_found)) co_return fail(r.error());
    }
  }
  co_return json::object();
}
asio::awaitable<MethodResult> torrent_start(Context c) { co_return co_await start_or_stop(c, true); }
asio::awaitable<MethodResult> torrent_stop(Context c) { co_return co_await start_or_stop(c, false); }

// Removes the selected torrents one by one, keeping their data unless `delete-local-data` is true.
// As in the other handlers, leaving out `ids` selects every torrent.
asio::awaitable<MethodResult> torrent_remove(Context c) {
  bool delete_data = false;
  if (auto it = c.args.find("delete-local-data"); it != c.args.end()) {
    if (!it->is_boolean()) co_return fail(bad_argument("delete-local-data", "a boolean"));
    delete_data = it->get<bool>();
  }
  auto torrents = co_await selected(c);
  if (!torrents) co_return fail(torrents.error());
  for (const auto& t : *torrents) {
    auto r = co_await c.m.engine()->remove(t.id, delete_data);
    if (!r && !r.error().is(ErrorCode::not_found)) co_return fail(r.error());
    log::info("remote", "remote control removed torrent " + std::to_string(t.id) + (delete_data ? " with its data" : ""));
  }
  co_return json::object();
}

// A missing key gives the same empty list as an empty array, which torrent_add takes as no choice
// made. The upper bound is not checked here because the number of files is not known yet.
Result<std::vector<uint64_t>> read_indices(const json& args, std::string_view key) {
  std::vector<uint64_t> out;
  auto it = args.find(key);
  if (it == args.end()) return out;
  if (!it->is_array()) return fail(bad_argument(key, "a list of file indices"));
  for (const auto& v : *it) {
    if (!(v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)))
      return fail(bad_argument(key, "a list of file indices"));
    out.push_back(v.get<uint64_t>());
  }
  return out;
}

// Works in a fixed order: check the arguments, stage inline metainfo, settle the file choice,
// list, add, then pause if asked. Nothing reaches the engine's add until the source, the
// destination and the file choice have passed.
asio::awaitable<MethodResult> torrent_add(Context c) {
  const auto& a = c.args;
  for (std::string_view key : {"cookies", "bandwidthPriority", "peer-limit", "priority-high", "priority-low",
                               "priority-normal", "labels"}) {
    // The mere presence of one of these keys refuses the request, even with a value that would
    // change nothing, such as an empty `labels`.
    if (a.contains(key)) co_return fail(unsupported("torrent-add `" + std::string(key) + "`"));
  }
  auto filename = a.find("filename");
  auto metainfo = a.find("metainfo");
  // Both absent or both present make the two sides equal, so one test catches both mistakes.
  if ((filename == a.end()) == (metainfo == a.end()))
    co_return fail(Error(ErrorCode::invalid_input, "torrent-add needs exactly one of `filename` and `metainfo`"));
  bool paused = false;
  if (auto it = a.find("paused"); it != a.end()) {
    if (!it->is_boolean()) co_return fail(bad_argument("paused", "a boolean"));
    paused = it->get<bool>();
  }
  std::string destination = c.m.settings()->get().download_location;
  if (auto it = a.find("download-dir"); it != a.end()) {
    if (!it->is_string()) co_return fail(bad_argument("download-dir", "a string"));
    destination = it->get<std::string>();
  }
  // Runs on the configured default as well as on a destination sent with the request.
  if (auto s = engine::check_destination(destination); !s) co_return fail(s.error());
  auto wanted = read_indices(a, "files-wanted");
  if (!wanted) co_return fail(wanted.error());
  auto unwanted = read_indices(a, "files-unwanted");
  if (!unwanted) co_return fail(unwanted.error());

  engine::AddRequest request;
  request.destination = destination;
  std::filesystem::path staged;  // metainfo sent inline, written where the engine reads files from
  if (filename != a.end()) {
    if (!filename->is_string()) co_return fail(bad_argument("filename", "a magnet link or a .torrent path"));
    std::string value = filename->get<std::string>();
    if (value.starts_with("magnet:")) {
      request.source = {engine::SourceKind::Magnet, value};
    } else if (value.starts_with("http://") || value.starts_with("https://")) {
      co_return fail(unsupported("adding a torrent by URL"));
    } else {
      // Text that is neither a magnet link nor a web URL is taken as a path on this machine, not
      // on the client's.
      request.source = {engine::SourceKind::File, value};
    }
  } else {
    if (!metainfo->is_string()) co_return fail(bad_argument("metainfo", "base64 text"));
    auto bytes = decode_base64(metainfo->get_ref<const std::string&>());
    if (!bytes || bytes->empty()) co_return fail(bad_argument("metainfo", "base64 text"));
    // Measured on the decoded bytes, before anything is written to disk.
    if (bytes->size() > engine::kMaxTorrentFileBytes)
      co_return fail(Error(ErrorCode::invalid_input, "Torrent metadata exceeds the 10 MB safety limit"));
    auto folder = c.m.data_dir() / "remote-adds";
    if (auto s = fs::create_dirs(folder); !s) co_return fail(s.error().context("Could not stage the torrent"));
    // A fresh UUID per request keeps two adds running at the same time from writing to the same
    // file.
    staged = folder / (uuid_v4_simple() + ".torrent");
    if (auto s = fs::write_synced(staged, *bytes); !s) co_return fail(s.error().context("Could not stage the torrent"));
    request.source = {engine::SourceKind::File, staged.string()};
  }
  // Deletes the staged file on each way out from here on, including errors and exceptions. It
  // lives in the coroutine frame, so the file still exists while inspect and add are awaited.
  struct Unstage {
    std::filesystem::path p;
    ~Unstage() {
      std::error_code ec;
      // The path is empty when the client named a file itself, so that file is left in place. The
      // error_code overload keeps the destructor from throwing.
      if (!p.empty()) std::filesystem::remove(p, ec);
    }
  } unstage{staged};
  if (auto s = engine::validate_source(request.source); !s) co_return fail(s.error());

  if (!wanted->empty() || !unwanted->empty()) {
    if (request.source.kind == engine::SourceKind::Magnet)
      co_return fail(unsupported("choosing files of a magnet link before its metadata is known"));
    // The metadata has to be read first, since indices mean nothing until the number of files is
    // known.
    auto inspected = co_await c.m.engine()->inspect(request.source, destination);
    if (!inspected) co_return fail(inspected.error());
    const uint64_t count = inspected->files.size();
    std::set<uint64_t> chosen;
    // Without `files-wanted` the choice starts from all files. With 4 files, unwanted [1] leaves
    // 0, 2 and 3; wanted [0, 1] with unwanted [1] leaves just 0.
    if (wanted->empty()) {
      for (uint64_t i = 0; i < count; ++i) chosen.insert(i);
    } else {
      chosen.insert(wanted->begin(), wanted->end());
    }
    // `files-unwanted` wins over `files-wanted`. An index beyond the last file erases nothing and
    // raises no error.
    for (auto i : *unwanted) chosen.erase(i);
    for (auto i : chosen)
      if (i >= count) co_return fail(bad_argument("files-wanted", "indices of the torrent's files"));
    // file_indices stays empty when the client made no choice, so an empty choice is refused here
    // and cannot be confused with that case.
    if (chosen.empty()) co_return fail(Error(ErrorCode::invalid_input, "torrent-add: no file is wanted"));
    request.file_indices.assign(chosen.begin(), chosen.end());
  }

  // Must come before the add: afterwards the new torrent would be in the listing itself and each
  // add would look like a duplicate.
  auto before = co_await c.m.engine()->list();
  if (!before) co_return fail(before.error());
  auto added = co_await c.m.engine()->add(request);
  if (!added) co_return fail(added.error());
  if (!added->id) co_return fail(Error("the engine added the torrent without an id"));
  const bool duplicate = std::any_of(before->begin(), before->end(), [&](const auto& t) { return t.id == *added->id; });
  // A torrent that was already there keeps its state, even if the request says paused.
  if (paused && !duplicate) {
    // The engine starts what it adds; a paused add is stopped right away.
    if (auto p = co_await c.m.engine()->pause(*added->id); !p) co_return fail(p.error());
  }
  json record{{"id", Methods::rpc_id(*added->id)},
              {"hashString", added->info_hash},
              {"name", added->name.value_or(added->info_hash)}};
  log::info("remote", std::string("remote control ") + (duplicate ? "found torrent " : "added torrent ") +
                          std::to_string(*added->id));
  // The key alone tells the client whether the torrent is new; the record under it has the same
  // shape in both cases.
  co_return json{{duplicate ? "torrent-duplicate" : "torrent-added", record}};
}

json units() {
  // nlohmann makes an object of a braced list whose elements are all pairs starting with a string,
  // as the outer list here, and an array of the lists of four strings.
  return {{"speed-units", {"KiB/s", "MiB/s", "GiB/s", "TiB/s"}},
          {"speed-bytes", 1024},
          {"size-units", {"KiB", "MiB", "GiB", "TiB"}},
          {"size-bytes", 1024},
          {"memory-units", {"KiB", "MiB", "GiB", "TiB"}},
          {"memory-bytes", 1024}};
}

asio::awaitable<MethodResult> session_get(Context c) {
  // One copy of the settings serves the whole answer, so a limit and its enabled flag cannot
  // disagree. The flags are derived: a stored limit of 0 reads as disabled.
  const auto s = c.m.settings()->get();
  // The fixed switches below must agree with kFixed in session_set, which accepts exactly the
  // values reported here; change both together.
  json all{
      {"rpc-version", 17},
      {"rpc-version-minimum", 14},
      {"rpc-version-semver", "5.3.0"},
      {"version", std::string(identity::kProductName) + " " + identity::kVersion},
      {"session-id", c.session_id},
      {"config-dir", c.m.data_dir().string()},
      {"download-dir", s.download_location},
      {"speed-limit-down", s.download_limit_kbps},
      {"speed-limit-down-enabled", s.download_limit_kbps > 0},
      {"speed-limit-up", s.upload_limit_kbps},
      {"speed-limit-up-enabled", s.upload_limit_kbps > 0},
      {"alt-speed-enabled", false},
      {"alt-speed-down", 0},
      {"alt-speed-up", 0},
      {"alt-speed-time-enabled", false},
      {"peer-port", s.listening_port},
      {"peer-port-random-on-start", false},
      {"port-forwarding-enabled", false},
      {"download-queue-enabled", false},
      {"download-queue-size", 0},
      {"seed-queue-enabled", false},
      {"seed-queue-size", 0},
      {"queue-stalled-enabled", false},
      {"seedRatioLimited", false},
      {"seedRatioLimit", 0},
      {"idle-seeding-limit-enabled", false},
      {"idle-seeding-limit", 0},
      {"start-added-torrents", true},
      {"rename-partial-files", false},
      {"incomplete-dir-enabled", false},
      {"units", units()},
  };
  auto f = c.args.find("fields");
  if (f == c.args.end()) co_return all;
  if (!f->is_array()) co_return fail(bad_argument("fields", "a list of field names"));
  json out = json::object();
  for (const auto& name : *f) {
    if (!name.is_string()) co_return fail(bad_argument("fields", "a list of field names"));
    // Names that are not known are left out, so an empty `fields` list yields an empty object.
    if (auto it = all.find(name.get_ref<const std::string&>()); it != all.end()) out[it.key()] = *it;
  }
  co_return out;
}

// Zero is accepted here; callers that cannot use it refuse it themselves.
Result<uint64_t> read_count(const json& v, std::string_view key) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) return v.get<uint64_t>();
  return fail(bad_argument(key, "a non-negative integer"));
}

asio::awaitable<MethodResult> session_set(Context c) {
  // Edits a copy. As saving comes last, a request refused for one key changes none of the stored
  // settings.
  auto s = c.m.settings()->get();
  const auto& a = c.args;
  // The settings the product does not have are accepted only when they ask for what it does.
  static const std::map<std::string_view, json> kFixed{
      {"alt-speed-enabled", false},       {"alt-speed-time-enabled", false}, {"download-queue-enabled", false},
      {"seed-queue-enabled", false},      {"seedRatioLimited", false},       {"idle-seeding-limit-enabled", false},
      {"peer-port-random-on-start", false}, {"port-forwarding-enabled", false}, {"start-added-torrents", true},
      {"incomplete-dir-enabled", false},  {"queue-stalled-enabled", false},  {"rename-partial-files", false},
  };
  for (auto it = a.begin(); it != a.end(); ++it) {
    const std::string& key = it.key();
    if (auto fixed = kFixed.find(key); fixed != kFixed.end()) {
      // Compared as JSON values, type included: 0 in place of false is refused.
      if (*it != fixed->second) co_return fail(unsupported("session-set `" + key + "` = " + it->dump()));
      continue;
    }
    if (key == "download-dir") {
      if (!it->is_string()) co_return fail(bad_argument(key, "a string"));
      s.download_location = it->get<std::string>();
      if (auto ok = engine::check_destination(s.download_location); !ok) co_return fail(ok.error());
    } else if (key == "peer-port") {
      auto port = read_count(*it, key);
      // The range is checked before the cast to 16 bits, where 65536 would turn into 0.
      if (!port || *port == 0 || *port > 65535) co_return fail(bad_argument(key, "a port from 1 to 65535"));
      s.listening_port = static_cast<uint16_t>(*port);
    } else if (key == "speed-limit-down" || key == "speed-limit-up" || key == "speed-limit-down-enabled" ||
               key == "speed-limit-up-enabled") {
      continue;  // below, together
    } else {
      co_return fail(unsupported("session-set `" + key + "`"));
    }
  }
  // The product keeps one limit per direction, 0 meaning none: a limit is set by enabling it with a
  // value (or changing the value of one that is on) and removed by disabling it.
  for (auto [limit_key, enabled_key, field] :
       {std::tuple{"speed-limit-down", "speed-limit-down-enabled", &settings::Settings::download_limit_kbps},
        std::tuple{"speed-limit-up", "speed-limit-up-enabled", &settings::Settings::upload_limit_kbps}}) {
    // Optionals keep a key that was not sent apart from one sent as 0 or false; the cases below
    // depend on the difference.
    std::optional<uint64_t> value;
    std::optional<bool> enabled;
    if (auto it = a.find(limit_key); it != a.end()) {
      auto v = read_count(*it, limit_key);
      if (!v) co_return fail(v.error());
      value = *v;
    }
    if (auto it = a.find(enabled_key); it != a.end()) {
      if (!it->is_boolean()) co_return fail(bad_argument(enabled_key, "a boolean"));
      enabled = it->get<bool>();
    }
    // With 0 stored, a value alone or enabling alone fails, while 500 together with enabling
    // stores 500. With 500 stored, a value of 300 replaces it, enabling alone keeps 500 and
    // disabling stores 0.
    const bool on = s.*field > 0;
    // An empty optional does not equal false, so this is taken only for an explicit false. It wins
    // over a value sent along, which is then dropped.
    if (enabled == false) {
      s.*field = 0;
    } else if (value) {
      if (!on && !enabled)
        co_return fail(Error(ErrorCode::invalid_input, std::string(limit_key) + " needs " + enabled_key +
                                                           ": no limit is kept while it is off"));
      // Storing 0 would lift the limit while the client believes it has set one.
      if (*value == 0) co_return fail(bad_argument(limit_key, "a limit above 0"));
      s.*field = *value;
    } else if (enabled == true && !on) {
      co_return fail(Error(ErrorCode::invalid_input, std::string(enabled_key) + " needs " + limit_key));
    }
  }
  // Saved first, then applied: if saving fails the engine is not touched, and if applying fails
  // the new settings are already stored.
  if (auto saved = c.m.settings()->save(s); !saved) co_return fail(saved.error());
  if (auto applied = c.m.engine()->apply_network(commands::network_settings(s)); !applied) co_return fail(applied.error());
  co_return json::object();
}

asio::awaitable<MethodResult> session_stats(Context c) {
  auto all = co_await c.m.engine()->list();
  if (!all) co_return fail(all.error());
  uint64_t active_count = 0, paused_count = 0, uploaded = 0, downloaded = 0;
  // Summed as doubles and rounded once at the end, so that two torrents at 0.4 bytes per second
  // add up to 1 and not 0.
  double down = 0, up = 0;
  for (const auto& t : *all) {
    // A torrent in the Error state falls in neither count. One live, one paused and one failed
    // torrent give 1 active, 1 paused and 3 in all.
    if (t.stats.state == TorrentState::Paused) ++paused_count;
    else if (active(t)) ++active_count;
    uploaded += t.stats.uploaded_bytes;
    downloaded += t.stats.progress_bytes;
    if (t.stats.live) {
      down += t.stats.live->download_bytes_per_sec;
      up += t.stats.live->upload_bytes_per_sec;
    }
  }
  // The steady clock is not affected when the system time is set, so the run time cannot jump or
  // go backwards.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - c.m.started()).count();
  // The engine keeps all-time totals per torrent (of the torrents it still holds), not per run.
  json totals{{"uploadedBytes", uploaded}, {"downloadedBytes", downloaded}, {"filesAdded", all->size()},
              {"sessionCount", 1},         {"secondsActive", seconds}};
  // Both statistics blocks carry the same totals, so clients see no difference between this run
  // and all time.
  co_return json{{"activeTorrentCount", active_count},
                 {"pausedTorrentCount", paused_count},
                 {"torrentCount", all->size()},
                 {"downloadSpeed", std::llround(down)},
                 {"uploadSpeed", std::llround(up)},
                 {"cumulative-stats", totals},
                 {"current-stats", totals}};
}

// Reports on the file system that holds `path`. The emptiness test has to come before front(),
// which is undefined on an empty string; a relative path is refused since it would depend on the
// process's working directory.
asio::awaitable<MethodResult> free_space(Context c) {
  auto p = c.args.find("path");
  if (p == c.args.end() || !p->is_string() || p->get_ref<const std::string&>().empty() ||
      p->get_ref<const std::string&>().front() != '/')
    co_return fail(bad_argument("path", "an absolute path"));
  // The `struct` keyword is required because a function of the same name hides the type.
  struct statvfs st{};
  if (::statvfs(p->get_ref<const std::string&>().c_str(), &st) != 0) co_return fail(system_error(errno));
  co_return json{{"path", *p},
                 {"size-bytes", static_cast<uint64_t>(st.f_bavail) * st.f_frsize},
                 {"total_size", static_cast<uint64_t>(st.f_blocks) * st.f_frsize}};
}

// Methods the engine cannot carry out: the answer says so.
template <const char* Name>
asio::awaitable<MethodResult> not_supported(Context) {
  // The name is a template argument so that each instance is an ordinary function of type Handler
  // and fits the table without captured state.
  co_return fail(unsupported(Name));
}
// The names are arrays of their own because a string literal cannot be a template argument.
constexpr char kVerify[] = "torrent-verify";
constexpr char kReannounce[] = "torrent-reannounce";
constexpr char kSet[] = "torrent-set";
constexpr char kSetLocation[] = "torrent-set-location";
constexpr char kRenamePath[] = "torrent-rename-path";
constexpr char kQueueTop[] = "queue-move-top";
constexpr char kQueueUp[] = "queue-move-up";
constexpr char kQueueDown[] = "queue-move-down";
constexpr char kQueueBottom[] = "queue-move-bottom";
constexpr char kBlocklist[] = "blocklist-update";
constexpr char kSessionClose[] = "session-close";
constexpr char kGroupSet[] = "group-set";
constexpr char kGroupGet[] = "group-get";

asio::awaitable<MethodResult> port_test(Context) {
  co_return fail(Error("port-test is not available: " + std::string(identity::kProductName) +
                       " has no outside service to test the peer port from"));
}

// Names match exactly, letter case included. Listing a method here as not supported gives clients
// a clear reason, where a name left out is answered as not recognized.
const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> k{
      {"session-get", session_get},
      {"session-set", session_set},
      {"session-stats", session_stats},
      {"torrent-get", torrent_get},
      {"torrent-add", torrent_add},
      {"torrent-start", torrent_start},
      {"torrent-start-now", torrent_start},
      {"torrent-stop", torrent_stop},
      {"torrent-remove", torrent_remove},
      {"free-space", free_space},
      {"port-test", port_test},
      {"torrent-verify", not_supported<kVerify>},
      {"torrent-reannounce", not_supported<kReannounce>},
      {"torrent-set", not_supported<kSet>},
      {"torrent-set-location", not_supported<kSetLocation>},
      {"torrent-rename-path", not_supported<kRenamePath>},
      {"queue-move-top", not_supported<kQueueTop>},
      {"queue-move-up", not_supported<kQueueUp>},
      {"queue-move-down", not_supported<kQueueDown>},
      {"queue-move-bottom", not_supported<kQueueBottom>},
      {"blocklist-update", not_supported<kBlocklist>},
      {"session-close", not_supported<kSessionClose>},
      {"group-set", not_supported<kGroupSet>},
      {"group-get", not_supported<kGroupGet>},
  };
  return k;
}

}  // namespace

Methods::Methods(std::shared_ptr<engine::TorrentEngine> engine, std::shared_ptr<settings::SettingsStore> settings,
                 std::filesystem::path data_dir)
    : engine_(std::move(engine)), settings_(std::move(settings)), data_dir_(std::move(data_dir)) {}

// Finds removals by comparing with the previous listing and returns those noticed in the last 60
// seconds. With 1, 2 and 3 known, a listing of 1 and 3 records 2, and calls in the next minute
// return it. Pass the complete listing, as a filtered one would report the rest as removed.
std::vector<int64_t> Methods::note_listing(const std::vector<engine::TorrentSummary>& torrents) {
  std::set<int64_t> now;
  for (const auto& t : torrents) now.insert(rpc_id(t.id));
  const auto when = std::chrono::steady_clock::now();
  // Comparing and replacing known_ must happen as one step; two overlapping calls could otherwise
  // record the same removal twice.
  std::lock_guard l(mu_);
  for (auto id : known_)
    if (!now.contains(id)) removed_.push_back({id, when});
  // Replaced only after the loop, which still needs the old set. From then on a vanished id is no
  // longer known, so it is recorded once.
  known_ = std::move(now);
  std::erase_if(removed_, [&](const Removed& r) { return when - r.when > std::chrono::seconds(60); });
  std::vector<int64_t> out;
  for (const auto& r : removed_) out.push_back(r.rpc_id);
  return out;
}

// Takes both parameters by value because handlers hold references to them across suspensions; the
// coroutine frame keeps the copies alive.
asio::awaitable<std::string> Methods::call(RpcCall call, std::string session_id) {
  auto it = handlers().find(call.method);
  if (it == handlers().end()) co_return rpc_answer("method name not recognized", json::object(), call.tag);
  // Handlers use settings() without testing it, so a null store is answered here before one of
  // them runs.
  if (!settings()) co_return rpc_answer("the app is shutting down", json::object(), call.tag);
  MethodResult r = fail("no answer");
  // Turns a standard exception thrown by a handler into an ordinary error answer, so the client
  // still gets a reply carrying its tag.
  try {
    r = co_await it->second(Context{*this, call.arguments, session_id});
  } catch (const std::exception& e) {
    log::current_exception("remote", "remote control method " + call.method + " failed");
    r = fail(Error(e.what()));
  }
  // Failure is told by the result text, here the error with its added context; the arguments are
  // then an empty object.
  if (!r) co_return rpc_answer(r.error().chain_text(), json::object(), call.tag);
  co_return rpc_answer("success", *r, call.tag);
}

}  // namespace velmora::remote
