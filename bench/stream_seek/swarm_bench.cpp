// Stream reads from a swarm that looks like the internet: seeders (uncapped aria2c) each behind
// their own link, shaped with tc htb on lo, some slow, one with added latency, one that takes
// requests and then sends nothing for 20 s.
//
//   stream_swarm_bench DIR [CASE...]
//
// Needs root and an htb root qdisc on lo with handle 1: and classes 1:11-1:14 filtered on the
// source addresses 127.0.0.11-14 (swarm.sh makes them and removes them at exit); each case sets
// the rates of its classes. Every peer has its own loopback address, so that the product, which
// allows one connection per IP, connects to all of them: aria2c listens there itself, or, for a
// peer with latency or a stall, a relay there stands in front of it (these kernels have no netem).
//
// Each run adds the torrent (128 MiB file, 256 KiB pieces) afresh, lets the first 256 KiB come in
// (the peers are connected and sending), then presses play: the file's opening is asked for as
// the app does (Streams::prefetch) and its first 1.5 MiB read through the stream server by a plain
// HTTP range client. Then seeks to places none of whose pieces are there, each reading 1.5 MiB,
// with a short watch between them. As WebKit's player does, each place is asked for once
// open-ended, dropped before its first byte, and asked for again (STREAM_SWARM_ABORT_FIRST=0 turns
// that off). At the end the last run's torrent completes and the same places are read again with
// every byte on disk: the stream server's own floor.
// Wire time: the bytes missing when the read was asked for, at the total rate of the peers that
// send (the stalled one not counted).
// STREAM_SWARM_RUNS (2) and STREAM_SWARM_SEEKS (5 per run) set the counts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/stream/streams.hpp"
#include "http_client.hpp"
#include "media_fixture.hpp"

using namespace media_test;
using Clock = std::chrono::steady_clock;
using velmora::engine::stream::Streams;

namespace {

constexpr size_t kSize = 128u << 20;
constexpr int kPiece = 256 << 10;
constexpr uint64_t kRead = 1536 << 10;
constexpr int64_t kStartBytes = 256 << 10;
constexpr auto kStall = std::chrono::seconds(20);
constexpr auto kBetweenStalls = std::chrono::seconds(2);
const bool g_abort_first = !std::getenv("STREAM_SWARM_ABORT_FIRST") || std::string(std::getenv("STREAM_SWARM_ABORT_FIRST")) != "0";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

double load_average() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void run_or_die(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// A peer's link: its rate (MiB/s), added latency one way (toward us, as netem on its uplink would
// add it), and whether it stalls.
struct Peer {
  double mib_per_sec;
  int delay_ms = 0;
  bool stalls = false;
};
struct Case {
  std::string name;
  std::vector<Peer> peers;
};
const std::vector<Case> kCases = {
    {"one-4M", {{4}}},
    {"three-1-4-16M", {{1}, {4}, {16}}},
    {"four-one-stalls", {{4}, {4}, {4}, {4, 0, true}}},
    {"one-8M-150ms", {{8, 150}}},
};

// A TCP relay on its own loopback address in front of a seeder: forwards both ways; what goes
// toward the leech is held for the latency, and with `stalls`, once it has carried its first
// block, is held back for 20 s at a time (2 s of sending between), while requests still go up.
class Relay {
 public:
  Relay(const std::string& ip, uint16_t upstream, int delay_ms, bool stalls)
      : upstream_(upstream), delay_(delay_ms), stalls_(stalls) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) {
      std::perror("relay bind");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint_ = ip + ":" + std::to_string(ntohs(a.sin_port));
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  void accept_loop() {
    while (!stop_) {
      int down = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (down < 0) return;
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The hop to the seeder is not part of the link: a small window keeps what it holds (the
      // seeder's send buffer and ours) to about what a peer's own socket holds, so that the
      // link's buffer is the only one in between.
      int window = 64 << 10;
      ::setsockopt(up, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(upstream_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        ::close(down);
        continue;
      }
      int one = 1;
      ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(down, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      fds_.push_back(up);
      fds_.push_back(down);
      pumps_.emplace_back([this, up, down] { copy(down, up); });
      pumps_.emplace_back([this, up, down] { toward_leech(up, down); });
    }
  }
  void copy(int from, int to) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(to, buf, size_t(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  void toward_leech(int up, int down) {
    struct Chunk {
      Clock::time_point due;
      std::string bytes;
    };
    std::deque<Chunk> queue;
    uint64_t carried = 0;
    Clock::time_point stall_until{}, send_until = Clock::time_point::max();
    bool open = true;
    char buf[65536];
    while (open || !queue.empty()) {
      const auto now = Clock::now();
      if (stalls_ && carried > 20000 && send_until == Clock::time_point::max()) {
        stall_until = now + kStall;  // first block carried: from now on, silent for 20 s
        send_until = stall_until + kBetweenStalls;
      }
      if (stalls_ && now >= send_until) {
        stall_until = now + kStall;
        send_until = stall_until + kBetweenStalls;
      }
      const bool silent = stalls_ && now < stall_until;
      while (!silent && !queue.empty() && queue.front().due <= now) {
        if (!send_all(down, queue.front().bytes.data(), queue.front().bytes.size())) return;
        carried += queue.front().bytes.size();
        queue.pop_front();
      }
      int wait_ms = 200;
      if (silent) wait_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(stall_until - now).count()) + 1;
      else if (!queue.empty())
        wait_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - now).count()) + 1;
      if (!open) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, std::min(wait_ms, 200))));
        continue;
      }
      // While silent nothing is read from the seeder either: it blocks, as behind a dead link.
      pollfd p{up, short(silent ? 0 : POLLIN), 0};
      if (::poll(&p, 1, std::max(0, std::min(wait_ms, 200))) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0) open = false;
        else queue.push_back({Clock::now() + std::chrono::milliseconds(delay_), std::string(buf, size_t(n))});
      }
      if (stop_) return;
    }
    ::shutdown(down, SHUT_WR);
  }

  uint16_t upstream_;
  int delay_;
  bool stalls_;
  int listen_ = -1;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// aria2c seeding; on `ip` (its own loopback address) when given, else on every address.
pid_t start_aria2(const fs::path& dir, const fs::path& torrent, uint16_t port, const std::string& ip) {
  std::fflush(stdout);  // or the child writes our buffered lines again
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
    const std::string d = "--dir=" + dir.string(), p = "--listen-port=" + std::to_string(port),
                      i = "--interface=" + (ip.empty() ? std::string("0.0.0.0") : ip);
    ::execlp("aria2c", "aria2c", d.c_str(), i.c_str(), "--seed-ratio=0.0", "--check-integrity=true", "--enable-dht=false",
             "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
             p.c_str(), "--console-log-level=warn", "--summary-interval=0", "--no-conf=true", "-T", torrent.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool listening(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

double timed_read(uint16_t port, const std::string& path, uint64_t from) {
  if (g_abort_first) {
    Connection dropped(port, 120);
    dropped.send("GET", path, {{"Range", "bytes=" + std::to_string(from) + "-"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dropped.abort();
  }
  Connection c(port, 120);
  const auto t0 = Clock::now();
  Reply r = c.request("GET", path, {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + kRead - 1)}});
  const double ms = ms_since(t0);
  if (r.status != 206 || r.body.size() != kRead) {
    std::fprintf(stderr, "read at %llu: status %d, %zu bytes\n", static_cast<unsigned long long>(from), r.status, r.body.size());
    std::exit(1);
  }
  return ms;
}

// With STREAM_SWARM_TRACE: what the leech has asked each peer for, before a read.
std::string queue_line(const lt::torrent_handle& h) {
  if (!std::getenv("STREAM_SWARM_TRACE")) return "";
  std::vector<lt::peer_info> peers;
  h.get_peer_info(peers);
  std::string out = "\n      queues:";
  for (const auto& p : peers)
    out += " " + p.ip.address().to_string() + " " + std::to_string(p.download_queue_length) + " blocks (target " +
           std::to_string(p.target_dl_queue_length) + ", " + std::to_string(lt::total_milliseconds(p.download_queue_time)) +
           " ms, " + std::to_string(p.payload_down_speed >> 10) + " KiB/s);";
  return out;
}

int missing_pieces(const lt::torrent_handle& h, uint64_t from) {
  int n = 0;
  for (int p = int(from / kPiece); p <= int((from + kRead - 1) / kPiece); ++p) n += !h.have_piece(lt::piece_index_t(p));
  return n;
}

struct Figures {
  std::vector<double> opening, opening_wire, seek, seek_wire, floor_opening, floor_seek;
};

void print_line(const char* what, const std::vector<double>& got, const std::vector<double>& wire,
                const std::vector<double>& floor) {
  std::printf("  %-8s median %5.0f ms, worst %5.0f ms | wire median %4.0f ms, worst %4.0f ms | x wire: median %.2f, worst %.2f"
              " | floor (on disk) median %3.0f ms, worst %3.0f ms\n",
              what, median(got), worst(got), median(wire), worst(wire), median(wire) > 0 ? median(got) / median(wire) : 0,
              worst(wire) > 0 ? worst(got) / worst(wire) : 0, median(floor), worst(floor));
}

void run_case(const Case& c, const fs::path& dir, const TorrentFile& torrent, int runs, int seeks_per_run) {
  // Links: class 1:(11+i) for relay i (swarm.sh made the classes and their filters on the
  // relay's address as source).
  for (size_t i = 0; i < c.peers.size(); ++i) {
    const long kbit = long(c.peers[i].mib_per_sec * 1048576 * 8 / 1000);
    run_or_die("tc class change dev lo parent 1: classid 1:" + std::to_string(11 + i) + " htb rate " + std::to_string(kbit) +
               "kbit ceil " + std::to_string(kbit) + "kbit burst 128k cburst 128k");
  }
  const fs::path tf = dir / "Film.torrent";
  std::ofstream(tf, std::ios::binary) << torrent.bytes;
  std::vector<pid_t> seeders;
  std::vector<std::unique_ptr<Relay>> relays;
  std::vector<std::string> endpoints;
  double rate = 0;
  for (size_t i = 0; i < c.peers.size(); ++i) {
    // A peer with latency or a stall is a relay in front of aria2c; any other is aria2c itself on
    // its own address.
    const bool relayed = c.peers[i].delay_ms > 0 || c.peers[i].stalls;
    const std::string ip = "127.0.0." + std::to_string(11 + i);
    const uint16_t port = free_port();
    seeders.push_back(start_aria2(dir / "seed", tf, port, relayed ? "" : ip));
    const auto t0 = Clock::now();
    while (!listening(relayed ? "127.0.0.1" : ip, port)) {
      if (ms_since(t0) > 60000) {
        std::fprintf(stderr, "aria2c did not listen\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (relayed) {
      relays.push_back(std::make_unique<Relay>(ip, port, c.peers[i].delay_ms, c.peers[i].stalls));
      endpoints.push_back(relays.back()->endpoint());
    } else {
      endpoints.push_back(ip + ":" + std::to_string(port));
    }
    if (!c.peers[i].stalls) rate += c.peers[i].mib_per_sec;
  }
  std::printf("case %s: %zu peers, %.0f MiB/s in all from those that send, load average %.2f\n", c.name.c_str(),
              c.peers.size(), rate, load_average());
  auto wire_ms = [&](int pieces) { return double(pieces) * kPiece / (rate * 1048576) * 1000; };

  Figures f;
  std::vector<uint64_t> places;
  std::shared_ptr<velmora::engine::session::Session> last_session;
  std::shared_ptr<Streams> last_streams;
  TorrentId last_id = 0;
  BaseUrl last_base;
  lt::torrent_handle last_handle;
  for (int run = 0; run < runs; ++run) {
    static Runtime rt;  // the sessions are left to the process exit, as their tasks need it
    const fs::path root = dir / (c.name + "-" + std::to_string(run));
    auto session = make_session(rt, root);
    auto streams = std::make_shared<Streams>(session);
    auto url = rt.run(velmora::media_stream::start(streams));
    if (!url) std::exit(1);
    const BaseUrl base = parse_base(*url);
    const auto id = add_torrent(rt, *session, torrent.bytes, root / "out", endpoints);
    const std::string path = base.path + "/" + std::to_string(id) + "/0";
    auto loc = session->locate_file(id, 0);
    if (!loc) std::exit(1);
    const auto added = Clock::now();
    while (loc->handle.status().total_payload_download < kStartBytes) {
      if (ms_since(added) > 60000) {
        std::fprintf(stderr, "no download\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int opening_missing = missing_pieces(loc->handle, 0);
    const auto pressed = Clock::now();
    if (auto p = streams->prefetch(id, 0); !p) std::exit(1);
    timed_read(base.port, path, 0);
    const double opening = ms_since(pressed);
    f.opening.push_back(opening);
    f.opening_wire.push_back(wire_ms(opening_missing));
    std::printf("  run %d: play %.0f ms after the add: %.0f ms for 1.5 MiB (%d pieces missing, wire %.0f ms)\n", run + 1,
                std::chrono::duration<double, std::milli>(pressed - added).count(), opening, opening_missing,
                f.opening_wire.back());
    for (int k = 0; k < seeks_per_run; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a viewer watches a moment
      uint64_t from = 0;
      for (int tries = 0; tries < 100; ++tries) {
        from = (kSize - kRead) * uint64_t(10 + (run * 37 + k * 53 + tries * 11) % 85) / 100 / kPiece * kPiece;
        if (missing_pieces(loc->handle, from) == int((kRead + kPiece - 1) / kPiece)) break;
      }
      const int missing = missing_pieces(loc->handle, from);
      const std::string before = queue_line(loc->handle);
      const double ms = timed_read(base.port, path, from);
      f.seek.push_back(ms);
      f.seek_wire.push_back(wire_ms(missing));
      places.push_back(from);
      std::printf("    seek to %2.0f %%: %5.0f ms (%d pieces missing, wire %.0f ms)%s\n", 100.0 * double(from) / kSize, ms, missing,
                  f.seek_wire.back(), before.c_str());
    }
    if (run + 1 < runs) {
      loc->handle.pause();  // no longer shares the peers with the next run
      velmora::test::keep_for_process(std::move(session));
      velmora::test::keep_for_process(std::move(streams));
    } else {
      last_session = session;
      last_streams = streams;
      last_id = id;
      last_base = base;
      last_handle = loc->handle;
    }
  }
  // The floor: the same reads with every byte on disk.
  {
    const auto t0 = Clock::now();
    while (!last_handle.status().is_finished) {
      if (ms_since(t0) > 180000) {
        std::fprintf(stderr, "the last run did not finish\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string path = last_base.path + "/" + std::to_string(last_id) + "/0";
    f.floor_opening.push_back(timed_read(last_base.port, path, 0));
    for (uint64_t from : places) f.floor_seek.push_back(timed_read(last_base.port, path, from));
    last_handle.pause();
    velmora::test::keep_for_process(std::move(last_session));
    velmora::test::keep_for_process(std::move(last_streams));
  }
  for (auto& r : relays) r.reset();
  for (pid_t p : seeders) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  std::printf("case %s (%d runs, %zu seeks, reads of 1.5 MiB, load average %.2f):\n", c.name.c_str(), runs, f.seek.size(),
              load_average());
  print_line("opening", f.opening, f.opening_wire, f.floor_opening);
  print_line("seek", f.seek, f.seek_wire, f.floor_seek);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [CASE...]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  std::vector<std::string> wanted(argv + 2, argv + argc);
  const int runs = env_int("STREAM_SWARM_RUNS", 2), seeks = env_int("STREAM_SWARM_SEEKS", 5);
  write_file(dir / "seed" / "Film.mp4", random_bytes(kSize, 7));
  const TorrentFile torrent = make_torrent(dir / "seed" / "Film.mp4", {}, kPiece);
  std::printf("%zu MiB file, pieces of %d KiB, seeders: aria2c uncapped behind tc htb links on lo, TCP%s\n", kSize >> 20,
              kPiece >> 10, g_abort_first ? "; each place asked for twice, the first dropped (as WebKit does)" : "");
  for (const auto& c : kCases)
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), c.name) != wanted.end()) {
      const fs::path cd = dir / c.name;
      fs::create_directories(cd);
      fs::create_symlink(dir / "seed", cd / "seed");
      run_case(c, cd, torrent, runs, seeks);
      for (int r = 0; r < runs; ++r) fs::remove_all(cd / (c.name + "-" + std::to_string(r)) / "out");
    }
  std::fflush(stdout);
  std::_Exit(0);  // the sessions were left to the process exit
}
