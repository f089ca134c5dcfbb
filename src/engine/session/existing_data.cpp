/*
 * Finds which selected files of a torrent already lie in the output folder and proves by piece
 * hashes that they hold its data. Each file found is opened and its stretches of real data are
 * mapped; then every piece whose bytes are all present is read and hashed, marking the files it
 * covers as verified. A wrong hash, or data that no piece could confirm, fails the whole call.
 * Files are only read, never changed.
 */
#include "engine/session/existing_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <libtorrent/hasher.hpp>

#include "support/fs.hpp"

namespace velmora::engine::session {

namespace stdfs = std::filesystem;

namespace {

struct Extent {
  int64_t begin = 0, end = 0;  // [begin, end) of data inside the file
};

// Owns the descriptor: a copy would close it twice, so instances are held through unique_ptr, and
// every early return closes what was opened.
struct OnDisk {
  int fd = -1;
  int64_t size = 0;
  std::vector<Extent> data;  // holes of sparse files and the part past the end are left out
  bool verified = false;     // covered by at least one piece that hashed right
  ~OnDisk() {
    if (fd >= 0) ::close(fd);
  }
};

// Extents come out ascending and without overlap, which all_data relies on. The seeks move the
// descriptor's offset, harmless because reads use pread.
std::vector<Extent> data_extents(int fd, int64_t size) {
  std::vector<Extent> out;
  int64_t pos = 0;
  while (pos < size) {
    off_t d = ::lseek(fd, pos, SEEK_DATA);
    if (d < 0) {
      if (errno == ENXIO) break;                   // only a hole is left
      out.push_back({pos, size});                  // no hole support: all of it is data
      break;
    }
    off_t h = ::lseek(fd, d, SEEK_HOLE);
    // Clamped to the size taken earlier, since the file may have grown meanwhile.
    if (h < 0 || h > size) h = size;
    out.push_back({d, h});
    pos = h;
  }
  return out;
}

// Moves begin forward across extents until the range is covered or a gap shows. With data [0,
// 4096) and [8192, 12288), the range 4000..8200 advances begin to 4096, then fails because the
// next extent starts at 8192.
bool all_data(const OnDisk& f, int64_t begin, int64_t end) {
  if (end > f.size) return false;
  for (const auto& e : f.data) {
    if (e.end <= begin) continue;
    if (e.begin > begin) return false;
    if (e.end >= end) return true;
    begin = e.end;
  }
  return begin >= end;
}

bool read_exact(int fd, char* buf, int64_t len, int64_t off) {
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, size_t(len), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= n;
    off += n;
  }
  return true;
}

Error other_data(const stdfs::path& p, const char* why = nullptr) {
  std::string text = "file already exists with other data: " + fs::lossy_utf8(p.string());
  if (why) text += std::string(" ") + why;
  return Error("error adding torrent", {text});
}

}  // namespace

Result<std::vector<uint64_t>> existing_torrent_files(const lt::torrent_info& ti, const stdfs::path& folder,
                                                     const std::optional<std::vector<uint64_t>>& only_files) {
  const auto& fst = ti.files();
  // An unset or empty selection means every file; indexes past the last file are ignored.
  std::vector<bool> selected(size_t(fst.num_files()), !only_files || only_files->empty());
  if (only_files)
    for (auto i : *only_files)
      if (i < selected.size()) selected[i] = true;

  std::vector<std::unique_ptr<OnDisk>> files(size_t(fst.num_files()));
  bool any = false;
  for (auto i : fst.file_range()) {
    const size_t k = size_t(static_cast<int>(i));
    if (fst.pad_file_at(i) || !selected[k]) continue;
    const stdfs::path path = folder / fst.file_path(i);
    std::error_code ec;
    // Does not follow a final symlink, so a link is refused as not regular. A path whose status
    // cannot be read counts as absent.
    auto st = stdfs::symlink_status(path, ec);
    if (ec || st.type() == stdfs::file_type::not_found) continue;
    if (st.type() != stdfs::file_type::regular) return fail(other_data(path, "(not a regular file)"));
    auto f = std::make_unique<OnDisk>();
    f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f->fd < 0) return fail(Error("error adding torrent", {"cannot read " + fs::lossy_utf8(path.string()), system_error_text(errno)}));
    struct stat sb {};
    if (::fstat(f->fd, &sb) != 0) return fail(Error("error adding torrent", {"cannot read " + fs::lossy_utf8(path.string()), system_error_text(errno)}));
    f->size = sb.st_size;
    // A shorter file may be a partial download and goes on; a longer one cannot be this torrent's.
    if (f->size > fst.file_size(i)) return fail(other_data(path));
    f->data = data_extents(f->fd, f->size);
    files[k] = std::move(f);
    any = true;
  }
  if (!any) return std::vector<uint64_t>{};

  // Hash every piece that lies wholly in data on disk (pad files count as the zeros they are).
  std::vector<char> buf(size_t(fst.piece_length()));
  for (auto p : fst.piece_range()) {
    const int size = fst.piece_size(p);
    auto slices = fst.map_block(p, 0, size);
    // A piece made of padding alone would prove nothing about the disk, hence the second flag.
    bool on_disk = true, touches_existing = false;
    for (const auto& s : slices) {
      if (fst.pad_file_at(s.file_index)) continue;
      const auto* f = files[size_t(static_cast<int>(s.file_index))].get();
      if (!f || !all_data(*f, s.offset, s.offset + s.size)) {
        on_disk = false;
        break;
      }
      touches_existing = true;
    }
    if (!on_disk || !touches_existing) continue;
    int64_t at = 0;
    for (const auto& s : slices) {
      char* dst = buf.data() + at;
      if (fst.pad_file_at(s.file_index)) {
        std::fill(dst, dst + s.size, '\0');
      } else {
        const auto& f = *files[size_t(static_cast<int>(s.file_index))];
        if (!read_exact(f.fd, dst, s.size, s.offset)) {
          auto path = folder / fst.file_path(s.file_index);
          return fail(Error("error adding torrent", {"cannot read " + fs::lossy_utf8(path.string()), system_error_text(errno ? errno : EIO)}));
        }
      }
      at += s.size;
    }
    lt::hasher h(buf.data(), size);
    if (h.final() != ti.hash_for_piece(p)) {
      // Name the file that holds most of the piece.
      auto biggest = std::max_element(slices.begin(), slices.end(), [&](const auto& a, const auto& b) {
        // Padding weighs 0, so the error names a real file.
        return (fst.pad_file_at(a.file_index) ? 0 : a.size) < (fst.pad_file_at(b.file_index) ? 0 : b.size);
      });
      return fail(other_data(folder / fst.file_path(biggest->file_index)));
    }
    // One right piece vouches for every file it spans, so small files sharing a piece are
    // confirmed together.
    for (const auto& s : slices)
      if (!fst.pad_file_at(s.file_index)) files[size_t(static_cast<int>(s.file_index))]->verified = true;
  }

  std::vector<uint64_t> ours;
  for (auto i : fst.file_range()) {
    const size_t k = size_t(static_cast<int>(i));
    const auto* f = files[k].get();
    if (!f) continue;
    // An empty or all-hole file has no data to contradict the torrent, so it is accepted
    // unverified.
    if (!f->data.empty() && !f->verified) return fail(other_data(folder / fst.file_path(i)));
    ours.push_back(k);
  }
  return ours;
}

}  // namespace velmora::engine::session
