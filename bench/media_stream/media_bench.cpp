// Media server benchmarks against real engines on loopback.
//
//   media_bench serve DIR FILE      serves FILE (already on disk) from a torrent our session holds
//                                   complete; prints "URL <per-file url>" and serves until stdin
//                                   closes
//   media_bench seek DIR            seek latency while downloading from a rate-limited seeder,
//                                   with 500 idle connections held open meanwhile
//   media_bench slow DIR            time of a normal request alone and with 1,000 clients sending
//                                   their request heads one byte a second

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/stream/streams.hpp"
#include "http_client.hpp"
#include "media_fixture.hpp"

using namespace media_test;
using Clock = std::chrono::steady_clock;

namespace {

// The iterator holds a descriptor of its own on the folder while it walks it, and that one is
// counted too. Both counts taken in seek() include it, so comparing them is still fair.
size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Lifts the soft limit to the hard one, which an unprivileged process may do. Client and server
// share this process, so every loopback connection takes two descriptors: about 1,000 for the idle
// ones in seek(), 2,000 for the clients in slow().
void raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

int serve(const fs::path& dir, const fs::path& file) {
  Runtime rt;
  const std::string metainfo = make_torrent(file, {}, 1 << 20).bytes;
  auto session = make_session(rt, dir / "session-root");
  // The output folder is the one that already holds the file, so the torrent completes by checking
  // the data on disk, with no peer given.
  auto id = add_torrent(rt, *session, metainfo, file.parent_path(), {}, /*overwrite=*/true);
  if (!wait_finished(rt, *session, id, std::chrono::seconds(600))) {
    std::cerr << "torrent check did not finish\n";
    return 1;
  }
  auto url = rt.run(velmora::media_stream::start(std::make_shared<velmora::engine::stream::Streams>(session)));
  if (!url) {
    std::cerr << url.error().message << "\n";
    return 1;
  }
  // std::endl flushes, so a script reading through a pipe gets the URL before the loop below
  // blocks on stdin.
  std::cout << "URL " << *url << "/" << id << "/0" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  new std::shared_ptr<Session>(std::move(session));  // the server's tasks still hold it
  return 0;
}

int seek(const fs::path& dir) {
  raise_fd_limit();
  constexpr size_t kSize = 512u << 20;
  constexpr int kPiece = 1 << 20;
  // 512 MiB at 8 MiB/s is 64 s. The seeks have to fit in that time, since they need pieces that
  // are still missing.
  constexpr int kRate = 8 << 20;  // bytes/s from the seeder: the download takes about a minute
  constexpr int kSeeks = 20;
  constexpr int kIdle = 500;
  const fs::path src = dir / "seed" / "movie.mkv";
  write_file(src, random_bytes(kSize, 42));
  const TorrentFile torrent = make_torrent(src, {}, kPiece);
  const std::string& metainfo = torrent.bytes;
  Seeder seeder(torrent, dir / "seed", kRate);
  Runtime rt;
  auto session = make_session(rt, dir / "leech");
  auto url = rt.run(velmora::media_stream::start(std::make_shared<velmora::engine::stream::Streams>(session)));
  if (!url) return 1;
  BaseUrl base = parse_base(*url);
  // The torrent has no tracker, so the seeder's address is handed over directly.
  auto id = add_torrent(rt, *session, metainfo, dir / "leech" / "out",
                        {seeder.endpoint()});
  const std::string path = base.path + "/" + std::to_string(id) + "/0";
  auto loc = session->locate_file(id, 0);
  if (!loc) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the download is going, its files open

  // Counted after the pause, so that files the download has opened by then do not show up as
  // growth at the end.
  const size_t fds_before = open_fds();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Connection>(base.port, 60));

  std::mt19937 rng(7);
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < kSeeks; ++i) {
    // A random offset inside a piece we do not have yet.
    uint64_t offset = 0;
    // The torrent is a single file, so a file offset maps straight to a piece: 5,000,000 /
    // 1,048,576 gives piece 4. After 1,000 draws the last offset is used even if its piece is
    // present, so the loop ends on a nearly complete download.
    for (int tries = 0; tries < 1000; ++tries) {
      offset = rng() % kSize;
      if (!loc->handle.have_piece(lt::piece_index_t(static_cast<int>(offset / kPiece)))) break;
    }
    // Created before the clock starts, so its setup is not part of the seek time.
    Connection c(base.port, 60);
    auto t0 = Clock::now();
    c.send("GET", path, {{"Range", "bytes=" + std::to_string(offset) + "-"}});
    try {
      Reply head = c.read_head();
      if (head.status != 206) ++failures;
      // Waiting for one body byte makes the figure cover the arrival of data, not just of the
      // headers.
      c.read_some(1);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } catch (const std::exception&) {
      // A seek that throws leaves no time behind, so ms can hold fewer than kSeeks entries, or
      // none.
      ++failures;
    }
    // The open-ended range asks for everything up to the end of the file; dropping the connection
    // ends it after the first byte.
    c.abort();
  }
  // Every idle connection is still served.
  for (auto& c : idle) {
    try {
      Reply r = c->request("GET", path, {{"Range", "bytes=0-0"}});
      if (r.status != 206) ++failures;
    } catch (const std::exception&) {
      ++failures;
    }
  }
  idle.clear();
  size_t fds_after = open_fds();
  // The server may close its ends a little later than the clients, so the count is polled for
  // about 5 s and the wait stops once it is back to the earlier level.
  for (int i = 0; i < 500 && (fds_after = open_fds()) > fds_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::sort(ms.begin(), ms.end());
  // Averages the two middle values: indexes 10 and 9 for 20 samples, index 10 twice for 21.
  double median = ms.empty() ? 0 : (ms[ms.size() / 2] + ms[(ms.size() - 1) / 2]) / 2;
  std::printf("seek to first byte while downloading (%d seeks, seeder %d MiB/s, %d KiB pieces, TCP): "
              "median %.0f ms, worst %.0f ms (goal: median < 300 ms)\n",
              kSeeks, kRate >> 20, kPiece >> 10, median, ms.empty() ? 0 : ms.back());
  std::printf("%d idle connections held meanwhile: %d failed requests; descriptors %zu before, %zu after\n",
              kIdle, failures, fds_before, fds_after);
  new std::shared_ptr<Session>(std::move(session));
  // The exit status reflects failed requests and leftover descriptors; the 300 ms goal is only
  // printed.
  return failures == 0 && fds_after <= fds_before ? 0 : 1;
}

// Median milliseconds of `n` whole requests of a 1 MB file on fresh connections.
double median_request_ms(uint16_t port, const std::string& path, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    // Made after the clock starts, so unlike in seek() the connection setup is timed as well.
    Connection c(port, 60);
    Reply r = c.request("GET", path, {{"Range", "bytes=0-"}});
    // One bad status voids the whole run; slow() recognises -1 by testing for a result above zero.
    if (r.status != 206) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return (ms[ms.size() / 2] + ms[(ms.size() - 1) / 2]) / 2;
}

int slow(const fs::path& dir) {
  raise_fd_limit();
  constexpr int kSlow = 1000;
  const fs::path src = dir / "data" / "clip.mp4";
  write_file(src, random_bytes(1 << 20, 5));
  Runtime rt;
  auto session = make_session(rt, dir / "root");
  auto id = add_torrent(rt, *session, make_torrent(src, {}, 256 * 1024).bytes, src.parent_path(), {}, /*overwrite=*/true);
  if (!wait_finished(rt, *session, id, std::chrono::seconds(60))) return 1;
  auto url = rt.run(velmora::media_stream::start(std::make_shared<velmora::engine::stream::Streams>(session)));
  if (!url) return 1;
  BaseUrl base = parse_base(*url);
  const std::string path = base.path + "/" + std::to_string(id) + "/0";
  const double alone = median_request_ms(base.port, path, 21);

  std::vector<int> fds;
  for (int i = 0; i < kSlow; ++i) {
    // Non-blocking, so connect() returns at once and the 1,000 connections are set up in parallel.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(base.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  // The blank line that ends a request head is left out, so these requests stay incomplete even
  // after the last byte.
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (size_t k = 0; k < head.size() && !stop; ++k) {
      // MSG_NOSIGNAL keeps a connection closed by the server from killing the process with
      // SIGPIPE. Failed sends are ignored and the round goes on.
      for (int fd : fds) (void)!::send(fd, head.data() + k, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The one-second gap is cut into 100 ms steps so that the thread notices stop quickly.
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Gives each client time to send its first few bytes before the measurement.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double crowded = median_request_ms(base.port, path, 21);
  stop = true;
  // Joined before the sockets are closed, because the thread still sends on them.
  trickle.join();
  for (int fd : fds) ::close(fd);
  std::printf("1 MB request, median of 21: alone %.1f ms, with %d clients sending one byte a second %.1f ms, "
              "ratio %.2f (goal: served within 1 s)\n",
              alone, kSlow, crowded, crowded / alone);
  new std::shared_ptr<Session>(std::move(session));
  return alone > 0 && crowded > 0 && crowded < 1000 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "serve") return serve(a[1], a[2]);
  if (a.size() == 2 && a[0] == "seek") return seek(a[1]);
  if (a.size() == 2 && a[0] == "slow") return slow(a[1]);
  std::cerr << "usage: media_bench serve DIR FILE | seek DIR | slow DIR\n";
  return 2;
}
