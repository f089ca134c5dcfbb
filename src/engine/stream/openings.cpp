/*
 * Finds the pieces that hold the first MiB of media files, so that they can be fetched early.
 * opening_deadlines computes a capped list for one file. media_openings scans a torrent's selected
 * files without that cap, and lead_with_media_openings turns its result into piece priorities on
 * the handle.
 */
#include "engine/stream/openings.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/stream/media_types.hpp"

namespace velmora::engine::stream {

std::vector<PieceDeadline> opening_deadlines(int64_t offset, int64_t length, int piece_length) {
  std::vector<PieceDeadline> out;
  if (length <= 0 || piece_length <= 0 || offset < 0) return out;
  const int64_t plen = piece_length;
  const int first = static_cast<int>(offset / plen);
  // The -1 makes this the piece of the last opening byte. With 1 MiB pieces, offset 3000000 and
  // length 5000000, first is 2 and last is 4048575 / 1048576 = 3, giving deadlines 0 and 100.
  const int last = static_cast<int>((offset + std::min(length, kOpeningBytes) - 1) / plen);
  for (int p = first; p <= std::min(last, first + kMaxCritical - 1); ++p)
    out.push_back({p, (p - first) * kCriticalStepMs});
  return out;
}

std::vector<int> media_openings(const lt::torrent_info& ti, const std::vector<lt::download_priority_t>& priorities) {
  std::vector<int> out;
  const auto& files = ti.files();
  for (const lt::file_index_t f : files.file_range()) {
    const auto i = static_cast<std::size_t>(static_cast<int>(f));
    // A file beyond the end of priorities counts as selected.
    if (i < priorities.size() && priorities[i] == lt::dont_download) continue;
    if (files.pad_file_at(f)) continue;
    if (!is_playable(files.file_path(f))) continue;
    const int64_t size = files.file_size(f);
    if (size <= 0) continue;
    const int64_t offset = files.file_offset(f), plen = ti.piece_length();
    for (int64_t p = offset / plen; p <= (offset + std::min(size, kOpeningBytes) - 1) / plen; ++p)
      out.push_back(static_cast<int>(p));
  }
  // Small neighbouring files can share a piece, and unique drops only adjacent repeats, so the
  // sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void lead_with_media_openings(const lt::torrent_handle& h, const lt::torrent_info& ti,
                              const std::vector<lt::download_priority_t>& priorities) {
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> raised;
  for (int p : media_openings(ti, priorities)) raised.emplace_back(lt::piece_index_t(p), lt::top_priority);
  if (raised.empty()) return;
  try {
    h.prioritize_pieces(raised);
  } catch (const std::exception&) {
    // torrent removed
  }
}

}  // namespace velmora::engine::stream
