// Listing cost with 1,000 torrents: our list() against a naive full query of every torrent
// (status + per-file progress of each), side by side in one process. Prints µs medians and the
// ratio naive / ours.
#include <algorithm>
#include <cstdio>
#include <thread>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "session_harness.hpp"

using namespace std::chrono_literals;
namespace sess = velmora::engine::session;
using velmora::test::Runtime;

// Takes a copy, so sorting leaves the caller's order alone. With an even count it returns the
// upper middle value, index 100 of 200. The vector must not be empty.
static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  TestDir dir;
  Runtime rt;
  auto o = velmora::test::test_options(dir.path);
  auto s = sess::Session::create(rt.executor(), o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().engine_text().c_str());
    return 1;
  }
  auto session = *s;
  std::vector<std::string> torrents;
  for (int i = 0; i < n; ++i) {
    auto root = dir.path / "content" / std::to_string(i);
    // The seed differs per torrent, so equal names and sizes still give different content. The
    // three files total 6,244 bytes and fit in one 16 KiB piece.
    velmora::test::make_content(root, {{"t/a.bin", 4096}, {"t/b.bin", 2048}, {"t/c/d.txt", 100}}, uint32_t(i + 1));
    torrents.push_back(velmora::test::make_torrent(root / "t", {}, 16384).bytes);
  }
  // Started once all the torrents are built, so creating and hashing content is not counted as add
  // time.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    sess::AddOptions ao;
    // Every torrent has the same root name, t, so each gets a folder of its own.
    ao.output_folder = dir.path / "out" / std::to_string(i);
    auto r = rt.run(session->add(sess::AddSource::metainfo(torrents[size_t(i)]), ao));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().engine_text().c_str());
      return 1;
    }
  }
  double add_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Settle: initial checks done, first full status round taken.
  for (int i = 0; i < 20; ++i) {
    (void)rt.run(session->list());
    std::this_thread::sleep_for(50ms);
  }

  // The naive way, on a second libtorrent session holding the same torrents (ours is private).
  lt::settings_pack sp = velmora::test::loopback_settings();
  lt::session naive(lt::session_params(std::move(sp)));
  std::vector<lt::torrent_handle> hs;
  for (int i = 0; i < n; ++i) {
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(torrents[size_t(i)], lt::from_span);
    atp.save_path = (dir.path / "naive" / std::to_string(i)).string();
    // With auto_managed set, libtorrent's queue would decide which torrents run; clearing both
    // flags starts them all.
    atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    hs.push_back(naive.add_torrent(std::move(atp)));
  }
  std::this_thread::sleep_for(500ms);

  std::vector<double> ours, full;
  size_t listed = 0;
  for (int r = 0; r < rounds; ++r) {
    auto a = std::chrono::steady_clock::now();
    auto l = rt.run(session->list());
    auto b = std::chrono::steady_clock::now();
    // A failed listing counts as 0 but its time is still recorded. The value printed is that of
    // the last round.
    listed = l ? l->size() : 0;
    ours.push_back(std::chrono::duration<double, std::micro>(b - a).count());

    a = std::chrono::steady_clock::now();
    size_t count = 0;
    for (auto& h : hs) {
      // Empty flags leave out the optional, costlier status fields. The call still blocks until
      // the session's thread answers, once per torrent.
      auto st = h.status(lt::status_flags_t{});
      std::vector<std::int64_t> fp;
      // Piece granularity counts finished pieces only, which is cheaper than adding partly
      // downloaded blocks.
      h.file_progress(fp, lt::torrent_handle::piece_granularity);
      // Uses the results and checks them: three files per torrent make at least 3,000 for 1,000
      // torrents, and a total of zero ends the run with status 1.
      count += fp.size() + size_t(st.num_peers);
    }
    b = std::chrono::steady_clock::now();
    full.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    if (count == 0) return 1;
    std::this_thread::sleep_for(5ms);
  }
  double m_ours = median(ours), m_full = median(full);
  std::printf("torrents: %d (listed %zu), adds: %.0f ms total\n", n, listed, add_ms);
  // A ratio above 1 means list() is faster: 5,000 us against 100 us prints 50.0.
  std::printf("list() median: %.0f us; naive status+file_progress of every torrent: %.0f us; ratio naive/ours: %.1f\n",
              m_ours, m_full, m_full / m_ours);
  return 0;
}
