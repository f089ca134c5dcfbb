/*
 * Keeps the session's torrents in an SQLite database and carries an older JSON layout over into
 * it. Every change after opening is a function run inside a transaction: submit commits it on the
 * calling thread when nothing is in progress, and otherwise queues it for the writer thread, which
 * commits all that has gathered together. queue_mu_ guards the queue and the writing_ flag, of
 * which one holder at a time commits; mu_ guards the connection, opened without SQLite's own
 * locking. open sets up the schema, the added columns and the migration in that order, and only
 * then starts the writer.
 */
#include "engine/session/store.hpp"

#include <sqlite3.h>

#include <array>
#include <future>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/fs.hpp"

namespace velmora::engine::session {

using engine::SeedGoal;
using engine::seed_goal_mode_name;

namespace {
// A character's position is its 6-bit value; base64_decode builds its reverse table from the same
// string.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A type of its own, so that decode_store can turn exactly this failure into a result.
struct NotAnId : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A JSON integer from 0 to 2^64-1. nlohmann's get<uint64_t>() also converts fractions and
// floating-point numbers of any size, which is undefined beyond the type's range.
uint64_t u64_of(const nlohmann::json& v, const char* what) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Covers integers held as signed, as long as they are not negative; -3, 1.5 and a quoted "7" all
  // end in the throw.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  throw NotAnId(std::string(what) + " is not a non-negative integer");
}
}  // namespace

// Three bytes become four characters, and the last group is padded with '=', so the length is
// always a multiple of 4: 4 bytes give 8 characters.
std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours.
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three and "=": "M" becomes "TQ==".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict: a length that is not a multiple of 4, whitespace or any other foreign character gives
// nullopt. Empty input is valid and gives an empty string.
std::optional<std::string> base64_decode(std::string_view in) {
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int k = 0; k < 64; ++k) rev[uint8_t(kAlphabet[k])] = k;
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // '=' is accepted only as the third or fourth character of the last group. Once one was
      // seen, any other character fails, so "AB=C" is rejected.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = rev[uint8_t(c)]) < 0) {
        return std::nullopt;
      }
    }
    uint32_t x = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char(x >> 16);
    // Each '=' stands for one byte less: "TQ==" has two and yields a single byte.
    if (pad < 2) out += char((x >> 8) & 255);
    if (pad < 1) out += char(x & 255);
  }
  return out;
}

// Writes the JSON layout that decode_store reads. Resume data and options have no place in it.
// Metainfo is base64 because JSON strings cannot carry arbitrary bytes.
std::string encode_store(const StoredSession& s) {
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["next_id"] = s.next_id;
  auto& arr = j["torrents"] = nlohmann::ordered_json::array();
  for (const auto& t : s.torrents) {
    nlohmann::ordered_json o;
    o["id"] = t.id;
    o["info_hash"] = t.info_hash;
    o["metainfo"] = base64_encode(t.metainfo);
    o["trackers"] = t.trackers;
    // Paths are raw bytes; keep them exact.
    o["output_folder"] = base64_encode(t.output_folder);
    // null means no selection was made, while an empty array is a selection of no files;
    // decode_store keeps the two apart.
    o["only_files"] = t.only_files ? nlohmann::ordered_json(*t.only_files) : nlohmann::ordered_json();
    o["paused"] = t.paused;
    o["created_folder"] = t.created_folder;
    arr.push_back(std::move(o));
  }
  return j.dump(1);
}

// All or nothing: one damaged torrent fails the whole text. at() throws for a missing key, so
// created_folder, read with value(), is the only optional one.
Result<StoredSession> decode_store(std::string_view text) {
  const std::string kMsg = "error deserializing session database";
  try {
    auto j = nlohmann::json::parse(text);
    StoredSession s;
    s.next_id = u64_of(j.at("next_id"), "next_id");
    for (const auto& o : j.at("torrents")) {
      StoredTorrent t;
      t.id = u64_of(o.at("id"), "torrent id");
      t.info_hash = o.at("info_hash").get<std::string>();
      auto mi = base64_decode(o.at("metainfo").get<std::string>());
      auto of = base64_decode(o.at("output_folder").get<std::string>());
      if (!mi || !of) return fail(kMsg, "invalid base64 in torrent " + std::to_string(t.id));
      t.metainfo = std::move(*mi);
      t.output_folder = std::move(*of);
      t.trackers = o.at("trackers").get<std::vector<std::string>>();
      if (const auto& sel = o.at("only_files"); !sel.is_null()) {
        if (!sel.is_array()) return fail(kMsg, "only_files is not an array");
        t.only_files.emplace();
        for (const auto& i : sel) t.only_files->push_back(u64_of(i, "file index"));
      }
      t.paused = o.at("paused").get<bool>();
      t.created_folder = o.value("created_folder", false);
      // New ids start at next_id, so a stored id at or above it could be given out a second time.
      // With next_id 8, id 7 is the highest allowed.
      if (t.id >= s.next_id) return fail(kMsg, "torrent id " + std::to_string(t.id) + " not below next_id");
      s.torrents.push_back(std::move(t));
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return fail(kMsg, e.what());
  } catch (const NotAnId& e) {
    return fail(kMsg, e.what());
  }
}

}  // namespace velmora::engine::session

// ---------------------------------------------------------------- the database

namespace velmora::engine::session {

namespace {

constexpr const char* kDamaged = "error deserializing session database";
constexpr const char* kOpenCtx = "error opening session store";

// Runs at every open, so each statement has to do nothing when its work is already done: OR IGNORE
// keeps a next_id that has moved past 1. The options column is left to kAddedColumns, for new
// databases as well.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS torrents(
  id INTEGER PRIMARY KEY,
  info_hash TEXT NOT NULL,
  metainfo BLOB NOT NULL,
  trackers TEXT NOT NULL,
  output_folder BLOB NOT NULL,
  only_files TEXT,
  paused INTEGER NOT NULL,
  created_folder INTEGER NOT NULL,
  resume BLOB);
INSERT OR IGNORE INTO meta VALUES('next_id', 1);
)sql";

// Columns added since the first version of the table, with what older rows read as.
constexpr std::pair<const char*, const char*> kAddedColumns[] = {
    {"options", "ALTER TABLE torrents ADD COLUMN options TEXT"},
};

// A torrent's options as stored: a JSON object; keys it lacks (rows of earlier versions, or of
// later ones without them) read as the defaults, unknown keys are ignored.
std::string options_text(const TorrentOptions& o) {
  nlohmann::json j;
  j["downloadLimitKbps"] = o.download_limit_kbps;
  j["uploadLimitKbps"] = o.upload_limit_kbps;
  j["sequential"] = o.sequential;
  j["firstLastPiecesFirst"] = o.first_last_pieces_first;
  j["seedGoal"] = seed_goal_mode_name(o.seed_goal.mode);
  // Written only when set; options_of takes a missing key as unset, which differs from a stored 0.
  if (o.seed_goal.own.ratio) j["seedRatio"] = *o.seed_goal.own.ratio;
  if (o.seed_goal.own.minutes) j["seedMinutes"] = *o.seed_goal.own.minutes;
  j["seedGoalReached"] = o.seed_goal_reached;
  j["forceStart"] = o.force_start;
  return j.dump();
}

TorrentOptions options_of(const std::string& text) {
  TorrentOptions o;
  auto j = nlohmann::json::parse(text);
  // Throws from the same exception family as the parser, so row_of reports both alike.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "options must be an object", &j);
  o.download_limit_kbps = j.value("downloadLimitKbps", uint64_t{0});
  o.upload_limit_kbps = j.value("uploadLimitKbps", uint64_t{0});
  o.sequential = j.value("sequential", false);
  o.first_last_pieces_first = j.value("firstLastPiecesFirst", false);
  const auto mode = j.value("seedGoal", std::string("global"));
  // A mode name that matches none of these leaves the default mode in place.
  for (auto m : {SeedGoal::Mode::global, SeedGoal::Mode::forever, SeedGoal::Mode::own})
    if (mode == seed_goal_mode_name(m)) o.seed_goal.mode = m;
  if (j.contains("seedRatio")) o.seed_goal.own.ratio = j.at("seedRatio").get<double>();
  if (j.contains("seedMinutes")) o.seed_goal.own.minutes = j.at("seedMinutes").get<uint64_t>();
  o.seed_goal_reached = j.value("seedGoalReached", false);
  o.force_start = j.value("forceStart", false);
  return o;
}

// One prepared statement; finalised when it goes out of scope.
class Stmt {
 public:
  // A failed prepare is kept in rc_ and turns the later binds and steps into no-ops, so callers
  // can chain them and check once at the end.
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& bind(int i, int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind_blob(int i, std::string_view v) {
    // SQLITE_STATIC means SQLite does not copy the bytes: they must stay alive and unchanged until
    // the statement has run. That is why callers bind named variables and not temporaries.
    if (ok()) rc_ = sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_STATIC);
    return *this;
  }
  Stmt& bind_text(int i, std::string_view v) {
    if (ok()) rc_ = sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
  }
  Stmt& bind_null(int i) {
    if (ok()) rc_ = sqlite3_bind_null(st_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    if (!ok()) return rc_;
    int rc = sqlite3_step(st_);
    // Keeping the error lets a loop that stops at anything but SQLITE_ROW ask ok() afterwards
    // whether it reached the end or failed.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  // Runs a statement that returns no rows, then makes it ready to run again.
  bool run() {
    // After the reset the same statement can take the next row's values, as in save_resume.
    // Clearing the bindings drops the pointers into the caller's data. A statement that yields a
    // row counts as failed.
    int rc = step();
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return rc == SQLITE_DONE;
  }
  int64_t int_at(int c) const { return sqlite3_column_int64(st_, c); }
  bool null_at(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
  std::string bytes_at(int c) const {
    // A NULL column and an empty blob both come back as a null pointer and read as an empty
    // string; null_at tells a NULL apart where it matters.
    auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
    int n = sqlite3_column_bytes(st_, c);
    return p ? std::string(p, size_t(n)) : std::string();
  }
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

// SQLite keeps only the latest message of a connection, so this has to be called before anything
// else uses it.
Error db_error(sqlite3* db) { return Error(kDamaged, {sqlite3_errmsg(db)}); }

std::string json_of(const std::vector<std::string>& v) { return nlohmann::json(v).dump(); }
std::string json_of(const std::vector<uint64_t>& v) { return nlohmann::json(v).dump(); }

// Runs `body` inside one transaction; rolls back when it fails.
template <class F>
Status transaction(sqlite3* db, F&& body) {
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through the body.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
  Status s = body();
  if (s && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  // The error is taken before ROLLBACK, which would replace SQLite's message. A COMMIT that fails
  // is rolled back too.
  Error e = s ? db_error(db) : s.error();
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return fail(e);
}

// Adds the row and raises next_id with it. It opens no transaction of its own, so the caller has
// to provide one to keep the two together.
Status insert_row(sqlite3* db, const StoredTorrent& t) {
  Stmt st(db,
          "INSERT INTO torrents(id, info_hash, metainfo, trackers, output_folder, only_files, paused, "
          "created_folder, resume, options) VALUES(?,?,?,?,?,?,?,?,?,?)");
  // These strings are bound without a copy and so have to outlive run().
  const std::string options = options_text(t.options);
  std::string trackers = json_of(t.trackers);
  std::string only = t.only_files ? json_of(*t.only_files) : std::string();
  st.bind(1, int64_t(t.id)).bind_text(2, t.info_hash).bind_blob(3, t.metainfo).bind_text(4, trackers);
  st.bind_blob(5, t.output_folder);
  if (t.only_files) st.bind_text(6, only);
  else st.bind_null(6);
  st.bind(7, t.paused).bind(8, t.created_folder);
  // Empty resume data is stored as NULL and reads back as an empty string.
  if (t.resume.empty()) st.bind_null(9);
  else st.bind_blob(9, t.resume);
  st.bind_text(10, options);
  if (!st.run()) return fail(db_error(db));
  // Only ever raises the value: inserting id 7 makes it at least 8, and a 12 stays 12.
  Stmt next(db, "UPDATE meta SET value = max(value, ?) WHERE key = 'next_id'");
  if (!next.bind(1, int64_t(t.id) + 1).run()) return fail(db_error(db));
  return {};
}

}  // namespace

std::filesystem::path Store::db_path(const std::filesystem::path& folder) { return folder / "session.db"; }

Store::~Store() {
  {
    // Set under the lock so the writer cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lk(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_one();
  if (writer_.joinable()) writer_.join();  // after the queue is written out
  sqlite3_close_v2(db_);
}

// done may run on the calling thread before submit returns, or later on the writer thread; callers
// have to cope with both.
void Store::submit(Change change, Done done) {
  std::vector<Queued> batch;
  {
    std::lock_guard lk(queue_mu_);
    // A change queues up whenever others are waiting, even if nothing is being written at that
    // moment, so changes are committed in the order they were submitted.
    if (writing_ || !queue_.empty()) {
      // Goes with the next transaction, after the one in progress.
      queue_.push_back({std::move(change), std::move(done)});
      queue_cv_.notify_one();
      return;
    }
    // Nothing in progress: committed here, without a hand-over to the writer and back.
    writing_ = true;
  }
  // With writing_ set, this thread alone may commit until write_out clears the flag.
  batch.push_back({std::move(change), std::move(done)});
  write_out(batch);
}

// Commits the batch and reports each result. The callbacks run without queue_mu_ but with writing_
// still set, so a submit made from one is queued, not nested; a blocking write from one would wait
// for ever.
void Store::write_out(std::vector<Queued>& batch) {
  auto results = commit(batch);
  for (size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(results[i]));
  std::lock_guard lk(queue_mu_);
  writing_ = false;
  // The writer sleeps while writing_ is set, so changes queued in the meantime need this second
  // wake-up.
  if (!queue_.empty()) queue_cv_.notify_one();
}

// Blocks until the change is committed or has failed. Callers rely on that when their change
// captures its arguments by reference.
Status Store::write(Change change) {
  std::promise<Status> committed;
  auto result = committed.get_future();
  submit(std::move(change), [&committed](Status s) { committed.set_value(std::move(s)); });
  return result.get();
}

void Store::write_loop() {
  for (;;) {
    std::vector<Queued> batch;
    {
      std::unique_lock lk(queue_mu_);
      queue_cv_.wait(lk, [&] { return (stopping_ && !writing_) || (!queue_.empty() && !writing_); });
      // Empty here means the store is stopping. Changes still queued at that point are written
      // first, and the loop ends on the next round.
      if (queue_.empty()) return;
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      writing_ = true;
    }
    write_out(batch);
  }
}

// Tries the whole batch as one transaction. If any change fails, everything is rolled back and
// each change runs again in its own transaction: of three with a bad second one, the first and
// third are still committed. A change may therefore run twice and must not alter anything but the
// database.
std::vector<Status> Store::commit(std::vector<Queued>& batch) {
  std::lock_guard lk(mu_);
  std::vector<Status> out;
  out.reserve(batch.size());
  if (batch.size() > 1) {
    Status all = transaction(db_, [&]() -> Status {
      for (auto& q : batch)
        if (auto s = q.change(db_); !s) return s;
      return {};
    });
    if (all) {
      // A default Status is a success.
      out.resize(batch.size());
      return out;
    }
  }
  for (auto& q : batch) out.push_back(transaction(db_, [&] { return q.change(db_); }));
  return out;
}

Status Store::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db_));
  return {};
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& folder) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path(folder).c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // db is null only when SQLite could not allocate the connection; otherwise it holds the
    // message and has to be closed even though opening failed.
    Error e(kDamaged, {db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)});
    sqlite3_close_v2(db);
    return fail(e.context(kOpenCtx));
  }
  // From here the Store owns db, so each early return closes it through the destructor, which
  // copes with a writer that was never started.
  std::unique_ptr<Store> s(new Store(db, folder));
  // Another process holding the lock is waited for up to 10 seconds before a statement fails.
  sqlite3_busy_timeout(db, 10000);
  // WAL: a commit appends a few pages instead of rewriting the file; NORMAL: no fsync per
  // commit (the WAL is synced at checkpoints), which survives any crash of the process.
  // cache_size: the store is read once at start and then written in small transactions; SQLite's
  // default page cache (2 MiB) would hold pages nothing reads again.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-256"})
    if (auto ok = s->exec(sql); !ok) return fail(ok.error().context(kOpenCtx));
  if (auto ok = transaction(db, [&]() -> Status { return s->exec(kSchema); }); !ok)
    return fail(ok.error().context(kOpenCtx));
  if (auto ok = s->add_columns(); !ok) return fail(ok.error().context(kOpenCtx));
  if (auto ok = s->migrate(); !ok) return fail(ok.error().context(kOpenCtx));
  // Started last, so the setup above has the connection to itself.
  s->writer_ = std::thread([p = s.get()] { p->write_loop(); });
  return s;
}

Status Store::add_columns() {
  std::set<std::string> have;
  {
    Stmt cols(db_, "PRAGMA table_info(torrents)");
    // Column 1 of table_info is the column's name.
    for (int rc; (rc = cols.step()) == SQLITE_ROW;) have.insert(cols.bytes_at(1));
    if (!cols.ok()) return fail(db_error(db_));
  }
  // Adding a column that already exists is an error in SQLite, hence the lookup.
  for (const auto& [name, sql] : kAddedColumns)
    if (!have.count(name))
      if (auto ok = transaction(db_, [&]() -> Status { return exec(sql); }); !ok) return ok;
  return {};
}

// Imports session.json and the resume files once, then deletes them. The 'migrated' row is
// committed together with the torrents, so a crash leaves either none of the import or all of it;
// in the second case the next start skips to the deletion.
Status Store::migrate() {
  const auto json_path = folder_ / "session.json";
  const auto resume_dir = folder_ / "resume";
  std::error_code ec;
  if (!std::filesystem::exists(json_path, ec)) return {};
  Stmt done(db_, "SELECT value FROM meta WHERE key = 'migrated'");
  int rc = done.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db_error(db_));
  if (rc == SQLITE_DONE) {
    auto text = fs::read_file(json_path);
    if (!text) return fail(text.error());
    auto old = decode_store(*text);
    if (!old) return fail(old.error());
    auto ok = transaction(db_, [&]() -> Status {
      for (auto& t : old->torrents) {
        // A resume file that is missing or unreadable is no error: the torrent comes over without
        // resume data.
        if (auto r = fs::read_file(resume_dir / (std::to_string(t.id) + ".fastresume")); r) t.resume = std::move(*r);
        if (auto s = insert_row(db_, t); !s) return s;
      }
      // The old next_id can be well above the highest remaining id, because torrents were removed;
      // insert_row alone would set it too low.
      Stmt next(db_, "UPDATE meta SET value = max(value, ?) WHERE key = 'next_id'");
      if (!next.bind(1, int64_t(old->next_id)).run()) return fail(db_error(db_));
      return exec("INSERT INTO meta VALUES('migrated', 1)");
    });
    if (!ok) return ok;
    // On stable storage before the old files go.
    if (auto s = exec("PRAGMA wal_checkpoint(FULL)"); !s) return s;
  }
  // The old layout is no longer read: remove it (again, if a crash interrupted this last time).
  std::filesystem::remove(json_path, ec);
  if (std::filesystem::is_directory(resume_dir, ec)) {
    for (const auto& f : std::filesystem::directory_iterator(resume_dir, ec))
      if (f.path().extension() == ".fastresume" || f.path().extension() == ".tmp") std::filesystem::remove(f.path(), ec);
    std::filesystem::remove(resume_dir, ec);  // only when empty
  }
  return {};
}

namespace {
// row_of reads these columns by position, so their order has to change in both places together.
constexpr const char* kRowColumns =
    "SELECT id, info_hash, metainfo, trackers, output_folder, only_files, paused, created_folder, resume, options "
    "FROM torrents";

// The torrent of the statement's current row (columns as kRowColumns).
Result<StoredTorrent> row_of(const Stmt& rows) {
  StoredTorrent t;
  t.id = uint64_t(rows.int_at(0));
  // trackers, only_files and options hold JSON; text that does not parse fails the row with an
  // error that names the torrent.
  try {
    t.info_hash = rows.bytes_at(1);
    t.metainfo = rows.bytes_at(2);
    t.trackers = nlohmann::json::parse(rows.bytes_at(3)).get<std::vector<std::string>>();
    t.output_folder = rows.bytes_at(4);
    if (!rows.null_at(5)) t.only_files = nlohmann::json::parse(rows.bytes_at(5)).get<std::vector<uint64_t>>();
    // NULL is what rows from before the options column hold; they keep the defaults.
    if (!rows.null_at(9)) t.options = options_of(rows.bytes_at(9));
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(kDamaged, {"torrent " + std::to_string(t.id) + ": " + e.what()}).context(kOpenCtx));
  }
  t.paused = rows.int_at(6) != 0;
  t.created_folder = rows.int_at(7) != 0;
  t.resume = rows.bytes_at(8);
  return t;
}
}  // namespace

// Passes the rows in order of id, one in memory at a time; the callback may move out of the
// torrent it gets. mu_ is held for the whole walk, so commits wait until it is over. The first
// failure, of a row or of the callback, ends it.
Result<uint64_t> Store::load_each(const std::function<Status(StoredTorrent&)>& each) {
  std::lock_guard lk(mu_);
  Stmt next(db_, "SELECT value FROM meta WHERE key = 'next_id'");
  if (next.step() != SQLITE_ROW) return fail(db_error(db_).context(kOpenCtx));
  const uint64_t next_id = uint64_t(next.int_at(0));
  Stmt rows(db_, (std::string(kRowColumns) + " ORDER BY id").c_str());
  for (;;) {
    int rc = rows.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(db_error(db_).context(kOpenCtx));
    auto t = row_of(rows);
    if (!t) return fail(t.error());
    if (t->id >= next_id)
      return fail(Error(kDamaged, {"torrent id " + std::to_string(t->id) + " not below next_id"}).context(kOpenCtx));
    if (auto s = each(*t); !s) return fail(s.error());
  }
  return next_id;
}

Result<StoredSession> Store::load() {
  StoredSession out;
  auto next = load_each([&out](StoredTorrent& t) -> Status {
    out.torrents.push_back(std::move(t));
    return {};
  });
  if (!next) return fail(next.error());
  out.next_id = *next;
  return out;
}

// Tells three outcomes apart: an error, an empty optional when no such row exists, and the
// torrent.
Result<std::optional<StoredTorrent>> Store::load_one(uint64_t id) {
  std::lock_guard lk(mu_);
  Stmt row(db_, (std::string(kRowColumns) + " WHERE id = ?").c_str());
  row.bind(1, int64_t(id));
  int rc = row.step();
  if (rc == SQLITE_DONE) return std::optional<StoredTorrent>();
  if (rc != SQLITE_ROW) return fail(db_error(db_));
  auto t = row_of(row);
  if (!t) return fail(t.error());
  return std::optional<StoredTorrent>(std::move(*t));
}

Status Store::insert(const StoredTorrent& t) {
  return write([&t](sqlite3* db) { return insert_row(db, t); });
}

namespace {
// Captures by value, because the overload with a callback may leave the change in the queue after
// its caller has returned.
std::function<Status(sqlite3*)> paused_change(uint64_t id, bool paused) {
  return [id, paused](sqlite3* db) -> Status {
    Stmt st(db, "UPDATE torrents SET paused = ? WHERE id = ?");
    // An UPDATE that matches no row still counts as done, so an unknown id is not reported here.
    if (!st.bind(1, paused).bind(2, int64_t(id)).run()) return fail(db_error(db));
    return {};
  };
}
}  // namespace

Status Store::set_paused(uint64_t id, bool paused) { return write(paused_change(id, paused)); }

void Store::set_paused(uint64_t id, bool paused, Done done) { submit(paused_change(id, paused), std::move(done)); }

Status Store::set_only_files(uint64_t id, const std::optional<std::vector<uint64_t>>& only_files) {
  return write([id, &only_files](sqlite3* db) -> Status {
    Stmt st(db, "UPDATE torrents SET only_files = ? WHERE id = ?");
    std::string only = only_files ? json_of(*only_files) : std::string();
    // Stores NULL for no selection and "[]" for an empty one, as row_of expects.
    if (only_files) st.bind_text(1, only);
    else st.bind_null(1);
    if (!st.bind(2, int64_t(id)).run()) return fail(db_error(db));
    return {};
  });
}

void Store::set_options(uint64_t id, const TorrentOptions& options, Done done) {
  // The options become text now, since the reference may no longer be valid when the writer runs
  // the change.
  submit(
      [id, text = options_text(options)](sqlite3* db) -> Status {
        Stmt st(db, "UPDATE torrents SET options = ? WHERE id = ?");
        if (!st.bind_text(1, text).bind(2, int64_t(id)).run()) return fail(db_error(db));
        return {};
      },
      std::move(done));
}

// next_id is left alone, so the id of a removed torrent is not given out again.
Status Store::remove(uint64_t id) {
  return write([id](sqlite3* db) -> Status {
    Stmt st(db, "DELETE FROM torrents WHERE id = ?");
    if (!st.bind(1, int64_t(id)).run()) return fail(db_error(db));
    return {};
  });
}

// One statement serves the whole batch, which is saved entirely or not at all. A torrent removed
// in the meantime matches no row and is passed over.
Status Store::save_resume(const std::vector<std::pair<uint64_t, std::string>>& batch) {
  if (batch.empty()) return {};
  return write([&batch](sqlite3* db) -> Status {
    Stmt st(db, "UPDATE torrents SET resume = ? WHERE id = ?");
    for (const auto& [id, data] : batch)
      if (!st.bind_blob(1, data).bind(2, int64_t(id)).run()) return fail(db_error(db));
    return {};
  });
}

}  // namespace velmora::engine::session
