// The persistent torrent table: which torrents exist, how they were added, and each one's
// fast-resume data. One SQLite database "session.db" in the session folder, in WAL mode: every
// change is one small transaction whose size does not grow with the number of torrents.
//
// Durability: a change is in the database file (or its WAL) when it is acknowledged (the call
// returns, or its `done` runs), so a process that is killed at any moment afterwards loses
// nothing that was acknowledged; a transaction is all or nothing, so nothing half-written is ever
// loaded. (synchronous=NORMAL: only a power loss may roll back the last few transactions, never
// corrupt the store.)
//
// Group commit: changes are written in the order they were made, one transaction at a time. A
// change made while none is in progress commits at once on the caller's thread; changes made
// while one commits wait and go into the next transaction together (written by the store's own
// thread), so a burst of changes from many callers costs a few commits, not one each.
//
// The store of earlier versions, "session.json" with "resume/ID.fastresume", is migrated when the
// database is first created: everything is copied in one transaction, and the old files are
// removed only after it has committed.
//
// Thread safety: a Store may be used from any thread at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/records.hpp"
#include "support/error.hpp"

struct sqlite3;

namespace velmora::engine::session {

struct StoredTorrent {
  uint64_t id = 0;
  std::string info_hash;                          // 40 hex digits
  std::string metainfo;                           // bencoded {"info": ...} (or a whole .torrent)
  std::vector<std::string> trackers;
  std::string output_folder;                      // raw path bytes
  std::optional<std::vector<uint64_t>> only_files;  // unset: all files
  bool paused = false;
  bool created_folder = false;                    // we created output_folder: may remove it empty
  std::string resume;                             // libtorrent's resume data; empty: none yet
  TorrentOptions options;                         // the torrent's own settings
};

struct StoredSession {
  uint64_t next_id = 1;
  std::vector<StoredTorrent> torrents;  // ordered by id
};

class Store {
 public:
  // Opens "session.db" in `folder` (creating it), migrating "session.json" first if the database
  // is new. Fails under the context "error opening session store": "error deserializing session
  // database" with the reason for a damaged database or session.json, or the system's text.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& folder);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Every stored torrent, ordered by id, with its resume data. Errors as open().
  Result<StoredSession> load();
  // The same one row at a time, so that a caller keeping little of each row never holds all
  // metainfo and resume data at once: `each` may take the row's fields; its failure ends the
  // load with that error. Returns next_id.
  Result<uint64_t> load_each(const std::function<Status(StoredTorrent&)>& each);
  // One stored torrent with its resume data; nullopt when the id is not stored.
  Result<std::optional<StoredTorrent>> load_one(uint64_t id);

  // Every change has a blocking form, which returns once it has committed, and a queued form,
  // whose `done` runs on the store's thread once it has committed (it must only hand over).
  using Done = std::function<void(Status)>;

  // Adds a torrent (its id must be new) and raises next_id past it, all or nothing.
  Status insert(const StoredTorrent& t);
  // Changes one torrent's paused state / file selection. A missing id is not an error.
  Status set_paused(uint64_t id, bool paused);
  void set_paused(uint64_t id, bool paused, Done done);
  Status set_only_files(uint64_t id, const std::optional<std::vector<uint64_t>>& only_files);
  void set_options(uint64_t id, const TorrentOptions& options, Done done);
  // Forgets a torrent and its resume data. next_id stays, so its id is not handed out again.
  Status remove(uint64_t id);
  // Stores resume data of several torrents, all or nothing; ids no longer stored are skipped.
  Status save_resume(const std::vector<std::pair<uint64_t, std::string>>& batch);

  // The database file of a session folder.
  static std::filesystem::path db_path(const std::filesystem::path& folder);

 private:
  Store(sqlite3* db, std::filesystem::path folder) : db_(db), folder_(std::move(folder)) {}
  Status exec(const char* sql);
  Status migrate();
  // Adds the columns a database made by an earlier version lacks.
  Status add_columns();

  // A change: statements run inside a transaction the writer opens.
  using Change = std::function<Status(sqlite3*)>;
  struct Queued {
    Change change;
    Done done;
  };
  void submit(Change change, Done done);
  Status write(Change change);
  void write_loop();
  // Commits `batch`, acknowledges each change, and hands what queued meanwhile to the writer.
  void write_out(std::vector<Queued>& batch);
  // Runs `batch` in one transaction; when any change fails, each again in its own, so that one
  // bad change fails alone. Returns one result per change.
  std::vector<Status> commit(std::vector<Queued>& batch);

  std::mutex mu_;  // the connection
  sqlite3* db_;
  std::filesystem::path folder_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Queued> queue_;
  bool writing_ = false;  // a transaction is in progress (on a caller's thread or the writer)
  bool stopping_ = false;
  std::thread writer_;  // last: started once everything above is ready
};

// The store of earlier versions ("session.json"), kept for migration and its tests.
std::string encode_store(const StoredSession& s);
// Parses session.json; fails with "error deserializing session database" and the parser's reason.
Result<StoredSession> decode_store(std::string_view text);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmora::engine::session
