// The persistent torrent table: which torrents exist, how they were added, and each one's
// fast-resume data. One SQLite database "session.db" in the session folder, in WAL mode: every
// change is one small transaction whose size does not grow with the number of torrents.
//
// Durability: a change is in the database file (or its WAL) when the call returns, so a process
// that is killed at any moment afterwards loses nothing that was acknowledged; a transaction is
// all or nothing, so nothing half-written is ever loaded. (synchronous=NORMAL: only a power loss
// may roll back the last few transactions, never corrupt the store.)
//
// The store of earlier versions, "session.json" with "resume/ID.fastresume", is migrated when the
// database is first created: everything is copied in one transaction, and the old files are
// removed only after it has committed.
//
// Thread safety: a Store may be used from any thread at once; calls are serialised inside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  // Adds a torrent (its id must be new) and raises next_id past it, in one transaction.
  Status insert(const StoredTorrent& t);
  // Changes one torrent's paused state / file selection. A missing id is not an error.
  Status set_paused(uint64_t id, bool paused);
  Status set_only_files(uint64_t id, const std::optional<std::vector<uint64_t>>& only_files);
  // Forgets a torrent and its resume data. next_id stays, so its id is not handed out again.
  Status remove(uint64_t id);
  // Stores resume data of several torrents in one transaction; ids no longer stored are skipped.
  Status save_resume(const std::vector<std::pair<uint64_t, std::string>>& batch);

  // The database file of a session folder.
  static std::filesystem::path db_path(const std::filesystem::path& folder);

 private:
  Store(sqlite3* db, std::filesystem::path folder) : db_(db), folder_(std::move(folder)) {}
  Status exec(const char* sql);
  Status migrate();

  std::mutex mu_;
  sqlite3* db_;
  std::filesystem::path folder_;
};

// The store of earlier versions ("session.json"), kept for migration and its tests.
std::string encode_store(const StoredSession& s);
// Parses session.json; fails with "error deserializing session database" and the parser's reason.
Result<StoredSession> decode_store(std::string_view text);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmora::engine::session
