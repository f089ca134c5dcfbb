/*
 * Wraps POSIX file calls so that a failure comes back as a value holding the system's text.
 * Replacing a file follows a fixed order: write a temporary file, sync its data, rename it over
 * the target, then sync the folder. The target's name therefore never points at data that has not
 * been synced. Descriptors are held by a small owner that closes them on every early return.
 */
#include "support/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/uuid.hpp"

namespace velmora::fs {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

Status create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(system_error(ENOTDIR));
  }
  // Recurses until an ancestor exists, so parents are made before children. The test against `dir`
  // itself ends the recursion at the root, whose parent is the root.
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = create_dirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    int err = errno;
    // EEXIST is fine if a folder is there now: another process may have made it since the first
    // stat, or, for "a/b/", the recursion has just made "a/b".
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(system_error(err));
  }
  return {};
}

Status sync_fd(int fd) {
#ifdef __APPLE__
  // If F_FULLFSYNC is refused, the plain fsync below still runs.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(system_error(errno));
  }
  return {};
}

Status write_synced(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return fail(system_error(errno));
  // A file left from before keeps its old mode through O_TRUNC; a private one must not.
  if (mode != 0666 && ::fchmod(f.fd, mode) != 0) return fail(system_error(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    // write may take only part of the bytes, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (auto r = sync_fd(f.fd); !r) return r;
  // Closed by hand because the destructor would drop the error; release() comes first so that the
  // descriptor is not closed a second time.
  if (::close(f.release()) != 0) return fail(system_error(errno));
  return {};
}

Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(system_error(errno));
  auto dir = to.parent_path();
  if (dir.empty()) dir = ".";
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The rename happened; a folder that cannot be opened for syncing is not worth failing over.
  if (d.fd >= 0) (void)sync_fd(d.fd);
  return {};
}

Status atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                      const std::filesystem::path& tmp, mode_t mode) {
  auto r = write_synced(tmp, bytes, mode);
  if (r) r = rename_synced(tmp, target);
  // rename_synced fails only when the rename itself did, so the temporary file still has its own
  // name here.
  if (!r) ::unlink(tmp.c_str());
  return r;
}

Status atomic_replace(const std::filesystem::path& target, std::string_view bytes) {
  auto tmp = target;
  tmp += "." + uuid_v4_simple() + ".tmp";
  return atomic_replace(target, bytes, tmp);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(system_error(errno));
  std::string out;
  struct stat st{};
  // The size is only a hint for the allocation; reading goes on to end of file, so a file that
  // grows or reports size 0 is still read whole.
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    uint32_t cp = ok ? (c & (0x7F >> len)) : 0;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip one byte plus the continuation bytes that belong to this broken sequence.
      ++i;
      // E2 82 41 gives one U+FFFD for E2 82, then 'A'. A stray continuation byte has len 0 and
      // gets a U+FFFD of its own.
      while (i < n && (p[i] & 0xC0) == 0x80 && len > 1) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

}  // namespace velmora::fs
