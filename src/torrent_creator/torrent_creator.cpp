/*
 * Builds a torrent's metainfo in memory, writes it into the output's folder and gives it the
 * output's name only after reading it back. create checks both paths, clears stale temporaries,
 * normalizes the addresses, has build_content hash the source, composes and encodes the
 * dictionary, and passes the bytes to write_unnamed, or to write_named when that returns nullopt.
 * Both writers keep one order: lock, write, sync, read back, compare the info hash, look for a
 * stop, take the final name. RunningCreations holds the state that outlives a call: a map under a
 * mutex, through which cancel reaches the stop source of each ticket that start handed out.
 */
#include "torrent_creator/torrent_creator.hpp"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/url/url.hpp"
#include "support/uuid.hpp"
#include "torrent_creator/bencode.hpp"
#include "torrent_creator/content.hpp"

namespace velmora::torrent_creator {
namespace {

constexpr size_t kMaxAddresses = 64;
constexpr size_t kMaxAddressBytes = 2048;
constexpr size_t kWriteBuffer = 8192;

// Path components without empty and "." ones: "/a//b/./c/" → {a, b, c}.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the memory behind `path`, so that text must outlive the result.
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound is inclusive because i equals size() after a trailing slash or for an empty path;
  // substr accepts that position and gives an empty piece, which is dropped. The next i is size()
  // + 1 and ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte from 0x80 up shifts to an index of 8 to 15 and not to a negative one:
  // 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Status write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // write may take fewer bytes than asked, so p and n move on by what it took and the loop
    // offers the rest. EINTR means nothing was taken, so the same range is tried again.
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// What the optional fields of a request add to the metainfo.
struct Extras {
  bool is_private = false;
  std::string comment;  // trimmed; empty writes none
  std::vector<std::string> web_seeds;
};

// Builds the dictionary that create encodes. What goes under "info" decides the info hash; the
// keys beside it can change without touching the torrent's identity.
bencode::Value compose(const Content& content, const std::vector<std::string>& trackers, const Extras& extras,
                       int64_t now) {
  bencode::Dict info;
  // The key lies inside info, so writing it even as 0 would change the info hash of a public
  // torrent.
  if (extras.is_private) info["private"] = int64_t{1};
  info["name"] = content.name;
  info["piece length"] = int64_t{kPieceLength};
  info["pieces"] = content.pieces;
  // A single file is described by "length" and a folder by "files", never both; metainfo_info_hash
  // refuses a file that has both or neither.
  if (content.single_file) {
    info["length"] = static_cast<int64_t>(content.total_bytes);
  } else {
    bencode::List files;
    files.reserve(content.files.size());
    for (const auto& f : content.files) {
      // Takes the relative components and not f.path, which keeps the source's local location out
      // of the torrent.
      bencode::List path(f.components.begin(), f.components.end());
      files.push_back(bencode::Dict{{"length", static_cast<int64_t>(f.length)}, {"path", std::move(path)}});
    }
    info["files"] = std::move(files);
  }
  bencode::Dict meta;
  // Each tracker gets a tier of its own, so their order is the order of preference: trackers a and
  // b give announce a and announce-list [[a], [b]]. With no trackers both keys are left out.
  if (!trackers.empty()) {
    meta["announce"] = trackers.front();
    bencode::List tiers;
    for (const auto& t : trackers) tiers.push_back(bencode::List{t});
    meta["announce-list"] = std::move(tiers);
  }
  if (!extras.comment.empty()) meta["comment"] = extras.comment;
  meta["created by"] = kCreatedBy;
  meta["creation date"] = now;
  meta["encoding"] = "utf-8";
  meta["info"] = std::move(info);
  if (!extras.web_seeds.empty()) meta["url-list"] = bencode::List(extras.web_seeds.begin(), extras.web_seeds.end());
  return meta;
}

// Parses `bytes` as a metainfo file; returns the SHA-1 of the raw info dictionary, in hex.
Result<std::string> metainfo_info_hash(std::string_view bytes) {
  auto decoded = bencode::decode(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  const bencode::Value& root = decoded->value;
  if (!root.as_dict()) return fail("metainfo is not a dictionary");
  const bencode::Value* info = root.find("info");
  if (!info || !info->as_dict()) return fail("missing info dictionary");
  if (auto a = root.find("announce"); a && !a->as_string()) return fail("announce is not a string");
  if (auto al = root.find("announce-list")) {
    if (!al->as_list()) return fail("announce-list is not a list");
    for (const auto& tier : *al->as_list()) {
      if (!tier.as_list()) return fail("announce-list tier is not a list");
      for (const auto& u : *tier.as_list())
        if (!u.as_string()) return fail("announce-list entry is not a string");
    }
  }
  if (auto c = root.find("comment"); c && !c->as_string()) return fail("comment is not a string");
  if (auto ul = root.find("url-list")) {
    if (!ul->as_list()) return fail("url-list is not a list");
    for (const auto& u : *ul->as_list())
      if (!u.as_string()) return fail("url-list entry is not a string");
  }
  auto name = info->find("name");
  if (!name || !name->as_string() || name->as_string()->empty()) return fail("missing torrent name");
  auto plen = info->find("piece length");
  if (!plen || !plen->as_int() || *plen->as_int() <= 0) return fail("invalid piece length");
  auto pieces = info->find("pieces");
  // A SHA-1 digest has 20 bytes, so any other remainder means a cut or damaged string.
  if (!pieces || !pieces->as_string() || pieces->as_string()->size() % 20 != 0) return fail("invalid pieces");
  uint64_t total = 0;
  auto length = info->find("length");
  auto files = info->find("files");
  if ((length != nullptr) == (files != nullptr)) return fail("info must hold exactly one of length and files");
  if (length) {
    if (!length->as_int() || *length->as_int() < 0) return fail("invalid file length");
    total = static_cast<uint64_t>(*length->as_int());
  } else {
    if (!files->as_list() || files->as_list()->empty()) return fail("invalid file list");
    for (const auto& f : *files->as_list()) {
      auto fl = f.find("length");
      auto fp = f.find("path");
      if (!fl || !fl->as_int() || *fl->as_int() < 0) return fail("invalid file length");
      if (!fp || !fp->as_list() || fp->as_list()->empty()) return fail("invalid file path");
      for (const auto& c : *fp->as_list())
        if (!c.as_string() || c.as_string()->empty()) return fail("invalid file path");
      total += static_cast<uint64_t>(*fl->as_int());
    }
  }
  uint64_t plen_u = static_cast<uint64_t>(*plen->as_int());
  // Divides rounding up, because the last piece may be short: 5000000 bytes in pieces of 2097152
  // need (5000000 + 2097151) / 2097152 = 3 pieces, a string of 60 bytes. A total of 0 needs an
  // empty string.
  if (pieces->as_string()->size() / 20 != (total + plen_u - 1) / plen_u)
    return fail("piece count does not match the content size");
  // Hashes the info bytes as they stand in the input, not a new encoding of the decoded value, so
  // the result speaks for what is really in the file.
  return hex(sha1(decoded->info_bytes));
}

// Our temporary beside an output: "NAME.torrent.UUID.tmp", UUID a lower-case version-4 UUID.
bool is_temp_name(std::string_view n) {
  // Must stay in step with the temporary name create puts together; a name that does not match
  // here is never cleaned up.
  constexpr std::string_view kExt = ".torrent.", kTail = ".tmp";
  constexpr size_t kUuid = 36;
  if (!n.ends_with(kTail)) return false;
  n.remove_suffix(kTail.size());
  // At least 46 characters must be left: one of NAME, 9 of ".torrent." and 36 of the UUID. This
  // also keeps the substr calls below within range.
  if (n.size() < 1 + kExt.size() + kUuid) return false;
  const std::string_view uuid = n.substr(n.size() - kUuid);
  if (!n.substr(0, n.size() - kUuid).ends_with(kExt)) return false;
  // Hyphens stand at 8, 13, 18 and 23, the version digit 4 at 14 and one of the variant digits 8,
  // 9, a, b at 19; the other places take lower-case hex only. So strict a match keeps a user's own
  // .tmp files from being deleted.
  for (size_t i = 0; i < kUuid; ++i) {
    const char c = uuid[i];
    const bool ok = i == 8 || i == 13 || i == 18 || i == 23 ? c == '-'
                    : i == 14                                ? c == '4'
                    : i == 19 ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                              : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

// Removes the temporaries that creations killed between naming their file and renaming it left in
// `folder`. A running creation holds an exclusive lock on its temporary for as long as it has a
// name, so a temporary whose lock can be taken belongs to no one. Best effort: what cannot be
// removed now is tried again by the next creation.
void remove_stale_temps(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  // Opening, checking and removing all go through this descriptor, so they stay in the same folder
  // even if its path is renamed meanwhile.
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (!is_temp_name(e->d_name)) continue;
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO with a matching
    // name from blocking the open until a writer comes.
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held{}, named{};
    // The order matters: the name is looked up again only once the lock is held. Between the open
    // and the lock a creation may have renamed its file to the output; then the name is gone or
    // means another file, and the device and inode comparison stops the removal. LOCK_NB makes a
    // running creation's file a skip and not a wait.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      ::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice; -1 means nothing to close.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the metainfo through `fd` and forces it to stable storage.
Status write_synced_bytes(int fd, std::string_view bytes) {
  // Whole buffers go out while serialising; the remainder is the final flush.
  size_t whole = bytes.size() - bytes.size() % kWriteBuffer;
  // With 20000 bytes, whole is 16384: two writes of 8192 here and 3616 bytes below. When the size
  // is an exact multiple, the write below has nothing to do.
  for (size_t off = 0; off < whole; off += kWriteBuffer)
    if (auto r = write_all(fd, bytes.data() + off, kWriteBuffer); !r)
      return fail(r.error().context("Could not serialize torrent metadata"));
  if (auto r = write_all(fd, bytes.data() + whole, bytes.size() - whole); !r)
    return fail(r.error().context("Could not finish writing the torrent file"));
  // The data is synced before either writer gives the file its final name, so a crash cannot leave
  // that name on contents that never reached the disk.
  if (auto r = fs::sync_fd(fd); !r) return fail(r.error().context("Could not sync the torrent file"));
  return {};
}

// Checks what was read back from the written file.
Status check_written(const Result<std::string>& back, const std::string& expected_hash) {
  if (!back) return fail(back.error().context("Could not verify the torrent file"));
  // The decoding also covers what the hash does not: the hash speaks for info alone, while keys
  // outside it are at most checked for their type.
  auto hash = metainfo_info_hash(*back);
  if (!hash) return fail(hash.error().context("Generated torrent metadata did not pass validation"));
  if (*hash != expected_hash) return fail("Generated torrent info hash did not pass validation");
  return {};
}

// Reads with explicit offsets from 0, because the descriptor's own position stands at the end
// after writing and an unnamed file has no path to open it by again. A read of 0 bytes is the end
// of the file.
Result<std::string> read_all_at(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Syncing the file covers its contents but not the directory entry that names it; that entry is
// made durable by syncing the folder.
void sync_folder(const std::string& folder) {
  Fd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The file has its name; a folder that cannot be opened for syncing is not worth failing over.
  if (d.fd >= 0) (void)fs::sync_fd(d.fd);
}

// Gives the unnamed file behind `fd` the name `to`; returns 0 or the errno.
int link_unnamed(int fd, const std::string& to) {
  // linkat never replaces an existing name: a taken `to` gives EEXIST, which is how write_unnamed
  // tells an existing output from a free one without a separate check that could go stale.
  if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  // Without CAP_DAC_READ_SEARCH an empty path is refused; the descriptor's /proc link is not.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW is needed to link the open file itself; without it linkat would try to link
  // the symbolic link in /proc.
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Errors that speak against this way of naming rather than against the creation, such as ENOENT
// when /proc is not mounted. write_unnamed answers them with nullopt, and create starts again with
// a named file.
bool link_unsupported(int err) { return err == ENOENT || err == EPERM || err == EOPNOTSUPP; }

// Steps 2 to 9 of writing through an unnamed file (O_TMPFILE) in the output's folder: it gets a
// name only once it is whole and verified, directly the output's when that is free, so a kill
// leaves nothing behind. An existing output is replaced through a locked temporary name linked
// just before the rename. nullopt: the file system cannot do this; a named temporary must.
std::optional<Status> write_unnamed(const std::string& folder, const std::string& temp, const std::string& output,
                                    std::string_view bytes, const std::string& expected_hash,
                                    const std::stop_token& stop, const CreateHooks& hooks) {
  if (hooks.before_create) hooks.before_create(temp);
  // O_RDWR because the read-back uses this same descriptor. O_EXCL must stay out: with O_TMPFILE
  // it would forbid linking the file later.
  Fd f(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (f.fd < 0) {
    // EISDIR: a kernel without O_TMPFILE opened the folder itself.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return fail(system_error(errno).context("Could not create the torrent file"));
  }
  // Held until the end, so that remove_stale_temps leaves the temporary name alone.
  if (::flock(f.fd, LOCK_EX) != 0) return fail(system_error(errno).context("Could not create the torrent file"));
  if (auto r = write_synced_bytes(f.fd, bytes); !r) return r;

  if (hooks.before_verify) hooks.before_verify("/proc/self/fd/" + std::to_string(f.fd));
  if (auto r = check_written(read_all_at(f.fd), expected_hash); !r) return r;

  // The last point where a stop leaves nothing behind; once named, the file is the result.
  if (stop.stop_requested()) return fail(ErrorCode::cancelled, kCancelledText);
  // Tries the output's own name first; when it is free, the temporary name is never used.
  int err = link_unnamed(f.fd, output);
  if (err == 0) {
    sync_folder(folder);
    return Status{};
  }
  // Returning closes the descriptor, and the file vanishes since it has no name. create then
  // writes everything once more through write_named, so before_create and before_verify run a
  // second time.
  if (link_unsupported(err)) return std::nullopt;
  if (err != EEXIST) return fail(system_error(err).context("Could not save the torrent file"));
  // The lock taken on the descriptor holds for the file whatever its name, so another creation's
  // cleanup that meets this name cannot lock it and leaves it alone. The detour is needed because
  // rename can replace the output and linkat cannot.
  err = link_unnamed(f.fd, temp);
  if (err != 0) return fail(system_error(err).context("Could not save the torrent file"));
  if (auto r = fs::rename_synced(temp, output); !r) {
    ::unlink(temp.c_str());
    return fail(r.error().context("Could not save the torrent file"));
  }
  return Status{};
}

// Steps 2 to 9 of writing through the named temporary `temp`; the caller removes it when this
// fails. For file systems without unnamed files.
Status write_named(const std::string& temp, const std::string& output, std::string_view bytes,
                   const std::string& expected_hash, const std::stop_token& stop, const CreateHooks& hooks) {
  if (hooks.before_create) hooks.before_create(temp);
  Fd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (f.fd < 0) return fail(system_error(errno).context("Could not create the torrent file"));
  // Locked from its first moment to the rename (see remove_stale_temps). A cleaner may have taken
  // the file between its creation and this lock; then the name is gone and the write would be lost.
  if (::flock(f.fd, LOCK_EX) != 0) return fail(system_error(errno).context("Could not create the torrent file"));
  // The wait for the lock may have ended because a cleaner unlinked the file and closed it. Only
  // if the name still leads to the locked file, by inode and device together, will the later
  // rename find what is written here.
  struct stat held{}, named{};
  if (::fstat(f.fd, &held) != 0 || ::lstat(temp.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev)
    return fail(system_error(ENOENT).context("Could not create the torrent file"));
  if (auto r = write_synced_bytes(f.fd, bytes); !r) return r;
  // A second descriptor keeps the lock while the first is closed and its error checked.
  Fd lock(::dup(f.fd));
  // dup shares the open file description, and a flock belongs to that description, so the lock
  // lasts until both descriptors are closed.
  if (lock.fd < 0) return fail(system_error(errno).context("Could not finish writing the torrent file"));
  // The member is cleared before the close, so the destructor cannot close the number again after
  // another thread may have been given it.
  int closing = f.fd;
  f.fd = -1;
  if (::close(closing) != 0) return fail(system_error(errno).context("Could not finish writing the torrent file"));

  if (hooks.before_verify) hooks.before_verify(temp);
  // Reads by path, since the descriptor was opened for writing only. This also checks the very
  // name that is renamed next.
  if (auto r = check_written(fs::read_file(temp), expected_hash); !r) return r;

  // The last point where a stop leaves nothing behind; after the rename the file is the result.
  if (stop.stop_requested()) return fail(ErrorCode::cancelled, kCancelledText);
  // `lock` still holds the file here, so no cleaner can remove the temporary between the check and
  // the rename.
  if (auto r = fs::rename_synced(temp, output); !r) return fail(r.error().context("Could not save the torrent file"));
  return {};
}

}  // namespace

Result<CreateTorrentRequest> request_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return fail("expected an object");
  CreateTorrentRequest r;
  // The pairs bind each key to the member it fills. Their order decides the error: a request
  // without both keys reports sourcePath.
  for (auto [key, out] : {std::pair{"sourcePath", &r.source_path}, std::pair{"outputPath", &r.output_path}}) {
    auto it = j.find(key);
    if (it == j.end()) return fail(std::string("missing key `") + key + "`");
    if (!it->is_string()) return fail(std::string("`") + key + "` must be a string");
    *out = it->get<std::string>();
  }
  // The key must be present, but an empty array passes and gives a torrent without announce keys.
  auto it = j.find("trackers");
  if (it == j.end()) return fail("missing key `trackers`");
  if (!it->is_array()) return fail("`trackers` must be an array of strings");
  for (const auto& t : *it) {
    if (!t.is_string()) return fail("`trackers` must be an array of strings");
    r.trackers.push_back(t.get<std::string>());
  }
  // Absent and null differ: leaving the key out keeps the default, while a null fails the type
  // check. The same holds for comment and webSeeds.
  if (auto p = j.find("private"); p != j.end()) {
    if (!p->is_boolean()) return fail("`private` must be a boolean");
    r.is_private = p->get<bool>();
  }
  if (auto c = j.find("comment"); c != j.end()) {
    if (!c->is_string()) return fail("`comment` must be a string");
    r.comment = c->get<std::string>();
  }
  if (auto w = j.find("webSeeds"); w != j.end()) {
    if (!w->is_array()) return fail("`webSeeds` must be an array of strings");
    for (const auto& u : *w) {
      if (!u.is_string()) return fail("`webSeeds` must be an array of strings");
      r.web_seeds.push_back(u.get<std::string>());
    }
  }
  return r;
}

nlohmann::ordered_json to_json(const CreateTorrentSummary& s) {
  // An ordered_json keeps insertion order, so the order of these statements is the order of the
  // keys in the output.
  nlohmann::ordered_json j;
  j["outputPath"] = s.output_path;
  j["infoHash"] = s.info_hash;
  j["fileCount"] = s.file_count;
  j["totalBytes"] = s.total_bytes;
  j["pieceLength"] = s.piece_length;
  j["trackerCount"] = s.tracker_count;
  return j;
}

Result<std::string> checked_path(const std::string& path, std::string_view label) {
  // Works on the text alone and never touches the file system. Only a component that is exactly
  // ".." is refused: "/a/../b" fails, "/a/..b" passes.
  if (path.empty() || path.front() != '/') return fail(std::string(label) + " must be an absolute path");
  for (auto c : components(path))
    if (c == "..") return fail(std::string(label) + " cannot contain parent traversal");
  return path;
}

namespace {

// The texts of one kind of address list (trackers, web seeds).
struct AddressRules {
  const char* too_many;
  const char* too_long;
  const char* invalid;
  const char* wrong_scheme;
  bool (*scheme_allowed)(std::string_view scheme);
};

Result<std::vector<std::string>> normalize_addresses(const std::vector<std::string>& entries, const AddressRules& rules) {
  // Counts the entries as given, before blank and repeated ones are dropped, so 65 entries fail
  // even if most are blank.
  if (entries.size() > kMaxAddresses) return fail(rules.too_many);
  std::vector<std::string> kept;
  // Holds views of the caller's strings, which stay put during the call. Views of `kept` would not
  // do: when the vector grows, short strings move with it.
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : entries) {
    std::string_view t = text::trim_white_space(entry);
    if (t.empty()) continue;
    // The limit applies to the trimmed text, so surrounding white space does not count.
    if (t.size() > kMaxAddressBytes) return fail(rules.too_long);
    auto u = url::parse(t);
    if (!u) return fail(u.error().context(rules.invalid));
    auto host = u->host();
    // An empty host ("udp://:80") names no server either.
    if (!rules.scheme_allowed(u->scheme()) || !host || host->empty()) return fail(rules.wrong_scheme);
    if (seen.insert(t).second) kept.emplace_back(t);
  }
  return kept;
}

}  // namespace

Result<std::vector<std::string>> normalize_trackers(const std::vector<std::string>& trackers) {
  static constexpr AddressRules kRules{
      "A torrent can contain at most 64 trackers", "A tracker URL is too long", "Invalid tracker URL",
      "Trackers must use udp, http, or https URLs",
      [](std::string_view s) { return s == "udp" || s == "http" || s == "https"; }};
  return normalize_addresses(trackers, kRules);
}

Result<std::vector<std::string>> normalize_web_seeds(const std::vector<std::string>& web_seeds) {
  static constexpr AddressRules kRules{
      "A torrent can contain at most 64 web seeds", "A web seed URL is too long", "Invalid web seed URL",
      "Web seeds must use http or https URLs", [](std::string_view s) { return s == "http" || s == "https"; }};
  return normalize_addresses(web_seeds, kRules);
}

// The ticket shares ownership of the registry, so the mutex and map its destructor needs still
// exist even if everyone else has let go of the registry.
RunningCreations::Ticket::Ticket(std::shared_ptr<RunningCreations> owner, std::string output_path)
    : owner_(std::move(owner)), output_path_(std::move(output_path)) {}

// Takes the entry out under the mutex before source_ is destroyed. cancel holds the same mutex
// while it uses the raw pointers, so it never meets a dead ticket.
RunningCreations::Ticket::~Ticket() {
  std::lock_guard lock(owner_->mu_);
  auto [first, last] = owner_->running_.equal_range(output_path_);
  for (auto it = first; it != last; ++it) {
    // Several creations may write the same path, so the entry is picked by address and not by key;
    // otherwise one ending would unregister another.
    if (it->second == this) {
      owner_->running_.erase(it);
      break;
    }
  }
}

std::shared_ptr<RunningCreations> RunningCreations::make() {
  // make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<RunningCreations> r(new RunningCreations);
  // Kept as a weak pointer: a shared one would make the object own itself and never be freed.
  r->self_ = r;
  return r;
}

std::shared_ptr<RunningCreations::Ticket> RunningCreations::start(const std::string& output_path) {
  // The ticket is declared before the lock on purpose of order: if emplace throws, the lock is
  // released first, and the ticket's destructor can then take mu_ without deadlock.
  std::shared_ptr<Ticket> ticket(new Ticket(self_.lock(), output_path));
  std::lock_guard lock(mu_);
  // Stores a raw pointer, because a shared one would keep the ticket alive and its destructor,
  // which removes this entry, would never run.
  running_.emplace(output_path, ticket.get());
  return ticket;
}

size_t RunningCreations::cancel(const std::string& output_path) {
  std::lock_guard lock(mu_);
  auto [first, last] = running_.equal_range(output_path);
  size_t n = 0;
  // request_stop runs any registered stop callbacks on this thread with mu_ held, so such a
  // callback must not call back into this registry or drop a ticket. A creation already asked to
  // stop is counted again for as long as its ticket lives.
  for (auto it = first; it != last; ++it, ++n) it->second->source_.request_stop();
  return n;
}

Result<CreateTorrentSummary> create(const CreateTorrentRequest& request, const CreateHooks& hooks) {
  // A default control has no progress callback and a token that can never be stopped.
  return create(request, CreateControl{}, hooks);
}

Result<CreateTorrentSummary> create(const CreateTorrentRequest& request, const CreateControl& control,
                                    const CreateHooks& hooks) {
  const std::string& source = request.source_path;
  const std::string& output = request.output_path;
  if (auto r = checked_path(source, "Source"); !r) return std::unexpected(r.error());
  if (auto r = checked_path(output, "Output"); !r) return std::unexpected(r.error());

  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return fail("The selected source is not readable", system_error_text(errno));
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir && !S_ISREG(st.st_mode)) return fail("Select a regular file or folder");
  if (is_dir) {
    DIR* d = ::opendir(source.c_str());
    if (!d) return fail(system_error(errno));
    bool any = false;
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") {
        any = true;
        break;
      }
    }
    // Saved at once, since closedir may overwrite errno.
    int err = errno;
    ::closedir(d);
    if (!any && err != 0) return fail(system_error(err));
    if (!any) return fail("The selected folder is empty");
  }

  const auto out_parts = components(output);
  std::string_view file_name = out_parts.empty() ? std::string_view{} : out_parts.back();
  size_t dot = file_name.rfind('.');
  // A dot at 0 would leave no name before the extension, so ".torrent" is refused, as is
  // "a.Torrent" because case counts. The last test refuses names that are not valid UTF-8, which
  // the lossy conversion would alter.
  if (dot == std::string_view::npos || dot == 0 || file_name.substr(dot + 1) != "torrent" ||
      fs::lossy_utf8(file_name) != file_name)
    return fail("The output filename must end in .torrent");
  // Comparing components makes "/a//x.torrent" and "/a/./x.torrent" the same path.
  if (out_parts == components(source)) return fail("The torrent file cannot replace its source");
  if (out_parts.empty()) return fail("The output location has no parent folder");
  std::string parent;
  for (size_t i = 0; i + 1 < out_parts.size(); ++i) (parent += '/') += out_parts[i];
  // "/a/b/c.torrent" gives "/a/b"; "/c.torrent" leaves nothing and so means the root folder.
  if (parent.empty()) parent = "/";
  struct stat pst{};
  if (::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) return fail("The output folder does not exist");
  remove_stale_temps(parent);

  // The addresses are checked before the hashing, so a mistyped URL fails at once and not after a
  // long read.
  auto trackers = normalize_trackers(request.trackers);
  if (!trackers) return std::unexpected(trackers.error());
  auto web_seeds = normalize_web_seeds(request.web_seeds);
  if (!web_seeds) return std::unexpected(web_seeds.error());
  const Extras extras{request.is_private, std::string(text::trim_white_space(request.comment)), std::move(*web_seeds)};

  auto content = build_content(source, is_dir,
                               HashOptions{.threads = hooks.hash_threads,
                                           .after_listing = hooks.after_listing,
                                           .progress = control.on_progress,
                                           .progress_interval = control.progress_interval,
                                           .stop = control.stop});
  if (!content) {
    // Looked at before the cause, so that the hashing's own stop error reaches the caller as a
    // cancellation and not as a failure to hash.
    if (control.stop.stop_requested()) return fail(ErrorCode::cancelled, kCancelledText);
    return fail(content.error().context("Could not hash the selected content"));
  }
  // Catches a stop that came after the last piece had been started.
  if (control.stop.stop_requested()) return fail(ErrorCode::cancelled, kCancelledText);

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0)
    return fail("System clock is before the Unix epoch",
                "the clock reads " + std::to_string(-std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()) +
                    " s before the epoch");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const bencode::Value meta = compose(*content, *trackers, extras, now);

  // The earlier check only saw that the folder has some entry. One holding nothing but empty
  // subfolders or symbolic links passes it and is caught here.
  if (!content->single_file && content->files.empty()) return fail("The selected folder does not contain any files");

  const bencode::Value& info = *meta.find("info");
  // The yardstick for the read-back: computed from the value in memory, while metainfo_info_hash
  // hashes the bytes found in the file.
  const std::string info_hash = hex(sha1(bencode::encode(info)));
  const std::string bytes = bencode::encode(meta);

  // The root is dropped to avoid a double slash. The temporary lies in the output's own folder
  // because neither a link nor a rename can cross file systems.
  std::string temp = parent == "/" ? "" : parent;
  temp += '/';
  temp += file_name;
  temp += "." + uuid_v4_hyphenated() + ".tmp";
  // Three outcomes: empty means the unnamed way was skipped or is not possible here, and the named
  // one runs; a held error is final and is not tried again; a held success is done.
  std::optional<Status> written;
  if (!hooks.named_temp) written = write_unnamed(parent, temp, output, bytes, info_hash, control.stop, hooks);
  if (!written) {
    written = write_named(temp, output, bytes, info_hash, control.stop, hooks);
    // write_named leaves its temporary behind on failure. If it never created one, this unlink
    // fails and is ignored.
    if (!*written) ::unlink(temp.c_str());
  }
  if (!*written) return std::unexpected(written->error());

  CreateTorrentSummary s;
  s.output_path = output;
  s.info_hash = info_hash;
  s.file_count = content->single_file ? 1 : content->files.size();
  s.total_bytes = content->total_bytes;
  s.piece_length = kPieceLength;
  // Counts the trackers written to the file, after blank and repeated entries were dropped.
  s.tracker_count = trackers->size();
  return s;
}

}  // namespace velmora::torrent_creator
