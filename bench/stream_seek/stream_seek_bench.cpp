// Time for the stream server to deliver bytes whose pieces are not on disk yet, while the torrent
// downloads from one rate-limited seeder on loopback.
//
//   stream_seek_bench DIR [RUNS] [SEEDER]
//
// A 24 MiB file in a torrent with libtorrent's automatic piece size; SEEDER is "lt" (a libtorrent
// session, the default) or "aria2" (aria2c), capped at 1 MiB/s. Every run starts from nothing, lets
// 1 MiB come in, then asks for the address (which prefetches the file's opening pieces, as the app
// does when play is pressed), reads the first 256 KiB and then 256 KiB at three places 40-90 % of
// the way in whose pieces are missing, each over a fresh connection, one after the other.
// At 1 MiB/s, 256 KiB takes 250 ms on the wire. STREAM_SEEK_READ_KIB reads more than 256 KiB (to
// see how a stream goes on past its first pieces); STREAM_SEEK_TRACE prints the wire events.
// STREAM_SEEK_RATE_KIB sets the seeder's cap (1024). STREAM_SEEK_ABORT_FIRST=1 does what WebKit's
// player does after most seeks: asks for the place open-ended, drops that request before its first
// byte and asks for the same place again; the time counted is the second request's.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/stream/streams.hpp"
#include "http_client.hpp"
#include "media_fixture.hpp"

using namespace media_test;
using Clock = std::chrono::steady_clock;
using velmora::engine::stream::Streams;

namespace {

constexpr size_t kSize = 24u << 20;
const int kRate = (std::getenv("STREAM_SEEK_RATE_KIB") ? std::atoi(std::getenv("STREAM_SEEK_RATE_KIB")) : 1024) << 10;
const bool g_abort_first = std::getenv("STREAM_SEEK_ABORT_FIRST") != nullptr;
// STREAM_SEEK_READ_KIB sets it, to see how fast a stream goes on past its first pieces.
const uint64_t kRead = (std::getenv("STREAM_SEEK_READ_KIB") ? std::strtoull(std::getenv("STREAM_SEEK_READ_KIB"), nullptr, 10) : 256) << 10;
constexpr int64_t kStartBytes = 1 << 20;

double load_average() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// What the leech has asked the seeder for, to see where a wait comes from.
std::string queue_line(const lt::torrent_handle& h) {
  std::vector<lt::peer_info> peers;
  h.get_peer_info(peers);
  std::string out;
  for (const auto& p : peers)
    out += "dl queue " + std::to_string(p.download_queue_length) + " blocks (target " +
           std::to_string(p.target_dl_queue_length) + "), queue time " +
           std::to_string(lt::total_milliseconds(p.download_queue_time)) + " ms, rate " +
           std::to_string(p.payload_down_speed >> 10) + " KiB/s; ";
  return out;
}

// With STREAM_SEEK_TRACE set: the wire events of both ends, to see where a read waits.
struct Event {
  Clock::time_point at;
  char what;  // leech: R request sent, P block in, C cancel sent, J reject in, V piece passed;
              // seeder: q request in, s block sent, c cancel in, j reject sent
  int piece;
  int start;
};
std::mutex g_events_mutex;
std::vector<Event> g_events;
int plen_for_trace = 0;
const bool g_trace = std::getenv("STREAM_SEEK_TRACE") != nullptr;
void note(char what, int piece, int start = 0) {
  std::lock_guard lock(g_events_mutex);
  g_events.push_back({Clock::now(), what, piece, start});
}
struct TracePeer final : lt::peer_plugin {
  void sent_request(lt::peer_request const& r) override { note('R', int(r.piece), r.start); }
  bool on_piece(lt::peer_request const& r, lt::span<char const>) override { note('P', int(r.piece), r.start); return false; }
  void sent_cancel(lt::peer_request const& r) override { note('C', int(r.piece), r.start); }
  bool on_reject(lt::peer_request const& r) override { note('J', int(r.piece), r.start); return false; }
  bool on_request(lt::peer_request const& r) override { note('q', int(r.piece), r.start); return false; }
  void sent_piece(lt::peer_request const& r) override { note('s', int(r.piece), r.start); }
  bool on_cancel(lt::peer_request const& r) override { note('c', int(r.piece), r.start); return false; }
  void sent_reject_request(lt::peer_request const& r) override { note('j', int(r.piece), r.start); }
};
struct TraceTorrent final : lt::torrent_plugin {
  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const&) override {
    return std::make_shared<TracePeer>();
  }
  void on_piece_pass(lt::piece_index_t p) override { note('V', int(p)); }
};
void trace(lt::torrent_handle h) {
  if (g_trace) h.add_extension([](lt::torrent_handle const&, lt::client_data_t) { return std::make_shared<TraceTorrent>(); });
}
// For a read of pieces [a, b] from t0: when each was asked for, arrived and passed, and what
// else the wire carried meanwhile.
void print_trace(Clock::time_point t0, Clock::time_point t1, int a, int b) {
  if (!g_trace) return;
  std::lock_guard lock(g_events_mutex);
  auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };
  int other_in = 0, other_req = 0, cancels = 0, rejects = 0;
  std::string line;
  for (const auto& e : g_events) {
    if (e.at < t0 - std::chrono::milliseconds(50) || e.at > t1) continue;
    const bool ours = e.piece >= a && e.piece <= b;
    if (!ours) {
      other_in += e.what == 'P';
      other_req += e.what == 'R';
      cancels += e.what == 'C';
      rejects += e.what == 'J';
      continue;
    }
    if (e.start == 0 || e.what == 'V') line += " " + std::string(1, e.what) + std::to_string(e.piece) + "@" + std::to_string(int(ms(e.at)));
  }
  std::printf("    trace (first block of each piece): %s\n    meanwhile other blocks in %d, other requests %d, cancels %d, rejects %d\n",
              line.c_str(), other_in, other_req, cancels, rejects);
}

double timed_read(uint16_t port, const std::string& path, uint64_t from) {
  if (g_abort_first) {
    Connection dropped(port, 120);
    dropped.send("GET", path, {{"Range", "bytes=" + std::to_string(from) + "-"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Connection c(port, 120);
  const auto t0 = Clock::now();
  Reply r = c.request("GET", path, {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + kRead - 1)}});
  const double ms = ms_since(t0);
  if (plen_for_trace > 0) print_trace(t0, Clock::now(), int(from / plen_for_trace), int((from + kRead - 1) / plen_for_trace));
  if (r.status != 206 || r.body.size() != kRead) {
    std::fprintf(stderr, "read at %llu: status %d, %zu bytes\n", static_cast<unsigned long long>(from), r.status, r.body.size());
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [RUNS] [lt|aria2]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string kind = argc > 3 ? argv[3] : "lt";
  const fs::path src = dir / "seed" / "Film.mp4";
  write_file(src, random_bytes(kSize, 11));
  const TorrentFile torrent = make_torrent(src, {}, 0);
  const int plen = lt::torrent_info(torrent.bytes, lt::from_span).piece_length();
  plen_for_trace = plen;

  std::unique_ptr<Seeder> lt_seeder;
  pid_t aria = -1;
  std::string endpoint;
  if (kind == "aria2") {
    // STREAM_SEEK_SEEDER_PORT pins aria2c's port, so that its traffic can be shaped from outside
    // (tc on lo): a peer on a slow link instead of a rate limiter's bursts.
    const char* pinned = std::getenv("STREAM_SEEK_SEEDER_PORT");
    const uint16_t port = pinned ? static_cast<uint16_t>(std::atoi(pinned)) : free_port();
    const fs::path tf = dir / "Film.torrent";
    std::ofstream(tf, std::ios::binary) << torrent.bytes;
    aria = ::fork();
    if (aria == 0) {
      if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);  // its summary at exit
      const std::string d = "--dir=" + (dir / "seed").string(), p = "--listen-port=" + std::to_string(port),
                        limit = "--max-upload-limit=" + std::to_string(kRate >> 10) + "K";
      ::execlp("aria2c", "aria2c", d.c_str(), "--seed-ratio=0.0", "--check-integrity=true", "--enable-dht=false",
               "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
               p.c_str(), limit.c_str(), "--console-log-level=warn", "--summary-interval=0", "--no-conf=true",
               "-T", tf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    endpoint = "127.0.0.1:" + std::to_string(port);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // aria2c checks the data before it listens
  } else {
    lt_seeder = std::make_unique<Seeder>(torrent, dir / "seed", kRate);
    endpoint = lt_seeder->endpoint();
    trace(lt_seeder->handle());
  }
  std::printf("%zu MiB file, pieces of %d KiB, seeder %s capped at %d KiB/s%s, load average %.2f\n", kSize >> 20,
              plen >> 10, kind.c_str(), kRate >> 10, g_abort_first ? ", each place asked for twice" : "", load_average());

  std::vector<double> first, seeks;
  for (int run = 0; run < runs; ++run) {
    Runtime rt;
    const fs::path root = dir / ("leech" + std::to_string(run));
    auto session = make_session(rt, root);
    auto streams = std::make_shared<Streams>(session);
    auto url = rt.run(velmora::media_stream::start(streams));
    if (!url) return 1;
    const BaseUrl base = parse_base(*url);
    const auto id = add_torrent(rt, *session, torrent.bytes, root / "out", {endpoint});
    const std::string path = base.path + "/" + std::to_string(id) + "/0";
    auto loc = session->locate_file(id, 0);
    if (!loc) return 1;
    trace(loc->handle);
    const auto started = Clock::now();
    while (loc->handle.status().total_payload_download < kStartBytes) {
      if (ms_since(started) > 60000) {
        std::fprintf(stderr, "no download\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("run %d:%s\n", run + 1, g_trace ? (" " + queue_line(loc->handle)).c_str() : "");
    if (auto p = streams->prefetch(id, 0); !p) return 1;
    first.push_back(timed_read(base.port, path, 0));
    std::printf("  first %llu KiB %.0f ms\n", static_cast<unsigned long long>(kRead >> 10), first.back());
    for (int k = 0; k < 3; ++k) {
      // The place 40-90 % in with none of its pieces there.
      uint64_t from = 0;
      for (int tries = 0; tries < 50; ++tries) {
        from = kSize * (40 + (run * 17 + k * 23 + tries * 7) % 50) / 100;
        const int a = int(from / plen), b = int((from + kRead - 1) / plen);
        bool none = true;
        for (int p = a; p <= b; ++p) none = none && !loc->handle.have_piece(lt::piece_index_t(p));
        if (none) break;
      }
      if (g_trace) std::printf("  before seek: %s\n", queue_line(loc->handle).c_str());
      seeks.push_back(timed_read(base.port, path, from));
      std::printf("  seek to %.0f %%: %.0f ms (deadlines held %zu)\n", 100.0 * double(from) / kSize, seeks.back(),
                  streams->deadline_count());
    }
    loc->handle.pause();  // no longer shares the seeder with the next run
    velmora::test::keep_for_process(std::move(session));
  }
  std::printf("first %llu KiB: median %.0f ms, worst %.0f ms; seek: median %.0f ms, worst %.0f ms "
              "(%d runs, load average %.2f)\n",
              static_cast<unsigned long long>(kRead >> 10), median(first), *std::max_element(first.begin(), first.end()), median(seeks),
              *std::max_element(seeks.begin(), seeks.end()), runs, load_average());
  if (aria > 0) {
    ::kill(aria, SIGTERM);
    ::waitpid(aria, nullptr, 0);
  }
  std::fflush(stdout);
  std::_Exit(0);  // the sessions were left to the process exit
}
