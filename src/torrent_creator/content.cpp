#include "torrent_creator/content.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/fs.hpp"
#include "support/text.hpp"

namespace velmora::torrent_creator {
namespace {

std::string quoted(const std::string& path) {
  std::string out = "\"";
  out += fs::lossy_utf8(path);
  out += '"';
  return out;
}

Error io_error(const char* what, const std::string& path, int err) {
  return Error(std::string(what) + " " + quoted(path), {system_error_text(err)});
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Depth-first walk. Each folder is listed completely and closed before its subfolders are
// entered, so a deep tree never holds more than one folder open.
Status walk(const std::string& dir, std::vector<std::string>& rel, std::vector<ContentFile>& out) {
  enum class Kind { file, folder, other };
  struct Entry {
    std::string name;
    Kind kind = Kind::other;
    uint64_t size = 0;
  };
  std::vector<Entry> entries;
  // The source folder itself may be a link; links below it are never followed.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW));
  if (dfd < 0) return {};  // unreadable folders are skipped
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return {};
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    Entry entry{std::string(n)};
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {  // else vanished: skipped
      if (S_ISREG(st.st_mode)) entry.kind = Kind::file, entry.size = static_cast<uint64_t>(st.st_size);
      if (S_ISDIR(st.st_mode)) entry.kind = Kind::folder;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);

  for (const Entry& e : entries) {
    if (e.kind == Kind::other) continue;
    std::string child = join(dir, e.name);
    if (!text::is_valid_utf8(e.name)) return fail("file name is not valid UTF-8: " + fs::lossy_utf8(child));
    rel.push_back(e.name);
    if (e.kind == Kind::file) {
      out.push_back({std::move(child), rel, e.size});
    } else if (auto r = walk(child, rel, out); !r) {
      return r;
    }
    rel.pop_back();
  }
  return {};
}

class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) {}
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void digest(const char* data, size_t len, unsigned char* out) {
    unsigned int n = 0;
    // These only fail on allocation failure inside OpenSSL, which we treat like any other.
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx_, data, len) != 1 || EVP_DigestFinal_ex(ctx_, out, &n) != 1)
      std::abort();
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One piece buffer and what it holds.
struct Slot {
  std::unique_ptr<char[]> buf{new char[kPieceLength]};
  size_t len = 0;
  uint64_t piece = 0;
};

// Reads the content sequentially into pieces; hands whole pieces to `sink`. The reader owns
// the only file descriptor and never reads across a piece boundary.
class PieceReader {
 public:
  explicit PieceReader(const std::vector<ContentFile>& files) : files_(files) {}
  ~PieceReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Fills `slot` with the next piece; returns false at the end of the content.
  Result<bool> next(Slot& slot, bool follow_links) {
    slot.len = 0;
    while (slot.len < kPieceLength) {
      if (fd_ < 0) {
        while (file_ < files_.size() && files_[file_].length == 0) ++file_;
        if (file_ >= files_.size()) break;
        const auto& f = files_[file_];
        fd_ = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
        if (fd_ < 0) return std::unexpected(io_error("error opening", f.path, errno));
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        left_ = f.length;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceLength - slot.len, left_));
      ssize_t n = ::read(fd_, slot.buf.get() + slot.len, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error("error reading", files_[file_].path, errno));
      }
      if (n == 0)  // the file shrank after it was listed
        return std::unexpected(Error("error reading " + quoted(files_[file_].path), {"unexpected end of file"}));
      slot.len += static_cast<size_t>(n);
      left_ -= static_cast<uint64_t>(n);
      if (left_ == 0) {
        ::close(fd_);
        fd_ = -1;
        ++file_;
      }
    }
    slot.piece = piece_++;
    return slot.len > 0;
  }

 private:
  const std::vector<ContentFile>& files_;
  size_t file_ = 0;
  int fd_ = -1;
  uint64_t left_ = 0;
  uint64_t piece_ = 0;
};

// Progress of one hashing pass. Threads add the bytes of each hashed piece; a report goes out
// when the interval has passed since the last one, under a lock so that reports never overlap
// and never go backwards. A thread that finds the lock taken skips its report: the next piece
// brings another chance, and the final report always goes out.
class Progress {
 public:
  Progress(const HashOptions& o, uint64_t total) : report_(o.progress), interval_(o.progress_interval), total_(total) {}

  void started() {
    if (!report_) return;
    std::lock_guard lock(mu_);
    report_(0, total_);
    due_.store(Clock::now() + interval_, std::memory_order_relaxed);
  }

  void add(uint64_t bytes) {
    const uint64_t hashed = hashed_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (!report_ || hashed >= total_) return;  // the total is finished()'s to report
    const auto now = Clock::now();
    if (now < due_.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock || now < due_.load(std::memory_order_relaxed)) return;
    const uint64_t current = std::min(hashed_.load(std::memory_order_relaxed), total_ - 1);
    if (current <= sent_) return;
    sent_ = current;
    due_.store(now + interval_, std::memory_order_relaxed);
    report_(current, total_);
  }

  void finished() {
    if (!report_) return;
    std::lock_guard lock(mu_);
    report_(total_, total_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  const std::function<void(uint64_t, uint64_t)>& report_;
  const std::chrono::milliseconds interval_;
  const uint64_t total_;
  std::atomic<uint64_t> hashed_{0};
  std::atomic<Clock::time_point> due_{Clock::time_point::min()};
  std::mutex mu_;
  uint64_t sent_ = 0;
};

Error stopped() { return Error(kHashingStopped); }

// Parallel hashing without a separate reader: each thread takes the reader's lock, reads the
// next whole piece into its own buffer, lets go and hashes it. Reads stay sequential and in
// piece order; memory is one piece per thread whatever the content size.
Status hash_parallel(PieceReader& reader, bool follow_links, unsigned threads, std::string& pieces,
                     Progress& progress, const std::stop_token& stop_token) {
  std::mutex mu;
  Status result;
  bool stop = false;

  auto work = [&] {
    Sha1 sha;
    Slot slot;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stop) return;
        if (stop_token.stop_requested()) {
          result = std::unexpected(stopped());
          stop = true;
          return;
        }
        auto more = reader.next(slot, follow_links);
        if (!more || !*more) {
          if (!more) result = std::unexpected(more.error());
          stop = true;
          return;
        }
      }
      sha.digest(slot.buf.get(), slot.len, reinterpret_cast<unsigned char*>(pieces.data()) + slot.piece * 20);
      progress.add(slot.len);
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
    work();
  }  // joins
  return result;
}

Status hash_inline(PieceReader& reader, bool follow_links, std::string& pieces, Progress& progress,
                   const std::stop_token& stop_token) {
  Sha1 sha;
  Slot slot;
  for (;;) {
    if (stop_token.stop_requested()) return std::unexpected(stopped());
    auto more = reader.next(slot, follow_links);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    sha.digest(slot.buf.get(), slot.len, reinterpret_cast<unsigned char*>(pieces.data()) + slot.piece * 20);
    progress.add(slot.len);
  }
}

}  // namespace

std::string sha1(std::string_view bytes) {
  std::string out(20, '\0');
  Sha1().digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<std::string> base_name(const std::string& source) {
  std::string_view p = source;
  for (;;) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last == ".") {
      p.remove_suffix(1);
      continue;
    }
    if (last.empty() || last == "..") return fail("cannot determine basename of " + fs::lossy_utf8(source));
    return std::string(last);
  }
}

Result<Content> build_content(const std::string& source, bool is_directory, HashOptions options) {
  Content c;
  auto name = base_name(source);
  if (!name) return std::unexpected(name.error());
  if (!text::is_valid_utf8(*name)) return fail("file name is not valid UTF-8: " + fs::lossy_utf8(source));
  c.name = std::move(*name);
  c.single_file = !is_directory;

  if (is_directory) {
    std::vector<std::string> rel;
    if (auto r = walk(source, rel, c.files); !r) return std::unexpected(r.error());
  } else {
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) return std::unexpected(io_error("error opening", source, errno));
    c.files.push_back({source, {}, static_cast<uint64_t>(st.st_size)});
  }
  for (const auto& f : c.files) c.total_bytes += f.length;
  if (options.after_listing) options.after_listing();

  const uint64_t piece_count = (c.total_bytes + kPieceLength - 1) / kPieceLength;
  c.pieces.assign(piece_count * 20, '\0');
  Progress progress(options, c.total_bytes);
  progress.started();
  if (piece_count == 0) {
    progress.finished();
    return c;
  }

  unsigned threads = options.threads;
  // One thread more than cores: while one thread waits on the read (the disk, or the lock) the
  // others still keep every core hashing.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u) + 1;
  PieceReader reader(c.files);
  // A folder's files are never followed if they turned into links after the listing.
  Status hashed = threads <= 1 || piece_count == 1
                     ? hash_inline(reader, !is_directory, c.pieces, progress, options.stop)
                     : hash_parallel(reader, !is_directory, threads, c.pieces, progress, options.stop);
  if (!hashed) return std::unexpected(hashed.error());
  progress.finished();
  return c;
}

}  // namespace velmora::torrent_creator
