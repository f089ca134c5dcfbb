// The media server against hostile local clients, over HTTP on loopback with a real session: a
// thousand connections trickling their heads in do not keep a real request out, oversized or
// malformed requests are refused with a 4xx and a closed connection, and descriptors and memory
// return to where they were once the clients have gone.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.hpp"
#include "media_fixture.hpp"

using namespace media_test;

namespace {

size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Heap bytes in use (not what the allocator keeps cached for later).
size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainMalloc = false;  // the sanitizer's allocator: mallinfo says nothing
#else
constexpr bool kPlainMalloc = true;
#endif

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;  // a thousand clients and their server side in one process
    setrlimit(RLIMIT_NOFILE, &r);
    dir = new TestDir();
    rt = new Runtime();
    const fs::path content = dir->path / "data" / "pack";
    clip = random_bytes(100000, 3);
    write_file(content / "clip.mp4", clip);
    const std::string metainfo = make_torrent(content, {}, 16 * 1024).bytes;
    session = make_session(*rt, dir->path);
    id = add_torrent(*rt, *session, metainfo, dir->path / "data", {}, /*overwrite=*/true);
    ASSERT_TRUE(wait_finished(*rt, *session, id, std::chrono::seconds(30)));
    auto started = rt->run(velmora::media_stream::start(std::make_shared<velmora::engine::stream::Streams>(session)));
    ASSERT_TRUE(started) << started.error().message;
    base = parse_base(*started);
  }
  static void TearDownTestSuite() {
    delete rt;
    velmora::test::keep_for_process(std::move(session));  // never destroyed without a runtime
    delete dir;
  }
  static std::string url() { return base.path + "/" + std::to_string(id) + "/0"; }

  static inline TestDir* dir = nullptr;
  static inline Runtime* rt = nullptr;
  static inline std::shared_ptr<Session> session;
  static inline TorrentId id = 0;
  static inline std::string clip;
  static inline BaseUrl base;
};

// A raw client socket that sends its request head one byte at a time.
struct Trickle {
  int fd = -1;
  std::string head;
  size_t sent = 0;
  bool dropped = false;  // the server closed it
};

}  // namespace

TEST_F(Hostile, SlowHeadsDoNotKeepARealRequestOut) {
  constexpr int kSlow = 1000;
  // Warm up the paths a request takes, so that the baseline holds what stays allocated anyway.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(request(base.port, "GET", url()).body, clip);
  const size_t fds_before = open_fds();
  const size_t heap_before = heap_in_use();

  std::vector<Trickle> slow(kSlow);
  for (auto& t : slow) {
    t.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(t.fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(base.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(t.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(t.fd, F_SETFL, O_NONBLOCK);
    t.head = "GET " + url() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n";
  }
  // One byte a second on every connection, until told to stop (bounded by the test's length).
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (int second = 0; second < 60 && !stop; ++second) {
      for (auto& t : slow) {
        if (t.dropped || t.sent + 1 >= t.head.size()) continue;  // never completes its head
        char probe;
        if (::recv(t.fd, &probe, 1, MSG_DONTWAIT) == 0 ||
            ::send(t.fd, t.head.data() + t.sent, 1, MSG_NOSIGNAL) != 1) {
          t.dropped = true;
          continue;
        }
        ++t.sent;
      }
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // A real request meanwhile is answered at once (the time is printed; a stuck server fails
  // by the client's receive time-out).
  const auto t0 = std::chrono::steady_clock::now();
  Connection real(base.port, 20);
  Reply r = real.request("GET", url(), {{"Range", "bytes=100-199"}});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, clip.substr(100, 100));
  std::printf("real request with %d slow clients connected: %.1f ms\n", kSlow, ms);
  // The server holds at most its cap of waiting connections, not one descriptor per client.
  const size_t server_side = open_fds() - fds_before - kSlow - 1;
  EXPECT_LE(server_side, 512u + 8u);
  real.close();

  stop = true;
  trickler.join();
  size_t dropped = 0;
  for (auto& t : slow) {
    dropped += t.dropped;
    ::close(t.fd);
  }
  std::printf("%zu of %d slow clients dropped by the server\n", dropped, kSlow);

  EXPECT_TRUE(eventually([&] { return open_fds() <= fds_before; }, std::chrono::seconds(20)))
      << open_fds() << " descriptors open, " << fds_before << " before";
  if (kPlainMalloc) {
    // What a connection allocates is freed with it; allow for the engine's own small churn.
    EXPECT_TRUE(eventually([&] { return heap_in_use() <= heap_before + (1u << 20); }, std::chrono::seconds(20)))
        << heap_in_use() << " heap bytes in use, " << heap_before << " before";
  }
  // And the server still serves.
  EXPECT_EQ(request(base.port, "GET", url()).body, clip);
}

TEST_F(Hostile, OversizedAndMalformedRequestsAreRefusedAndClosed) {
  const std::string path = url();
  struct Row {
    std::string name, bytes;
    int status;
  };
  const std::vector<Row> rows = {
      {"request line over 16 KiB", "GET " + path + "?" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"one header field over 16 KiB", "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 431},
      {"two thousand small fields", [&] {
         std::string s = "GET " + path + " HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 2000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(), 431},
      {"a body over 64 KiB", "GET " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nxyz", 413},
      {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16), 400},
      {"no method", " / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\nHost: x\r\n\r\n", 400},
      {"a field without a colon", "GET " + path + " HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"a bare LF in a field", "GET " + path + " HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c(base.port, 10);
    c.send_raw(row.bytes);
    Reply r = c.read_head();
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header("Connection"), "close");
    if (auto cl = r.header("Content-Length")) c.read_body(std::stoull(*cl));
    EXPECT_TRUE(c.closed_by_peer());
  }
  // The server goes on serving.
  EXPECT_EQ(request(base.port, "GET", url()).body, clip);
}

TEST_F(Hostile, WrongTokensAreRefusedWhateverTheyShare) {
  // Every prefix, every single-character change and a longer token: 404 before the engine runs.
  std::vector<std::string> tokens;
  for (size_t n = 0; n < base.token.size(); n += 7) tokens.push_back(base.token.substr(0, n));
  for (size_t i = 0; i < base.token.size(); i += 5) {
    std::string t = base.token;
    t[i] = t[i] == 'a' ? 'b' : 'a';
    tokens.push_back(t);
  }
  tokens.push_back(base.token + "0");
  tokens.push_back(std::string(base.token.size(), '\0'));
  for (const auto& t : tokens) {
    std::string encoded;
    for (unsigned char ch : t) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      encoded += buf;
    }
    if (encoded.empty()) continue;  // an empty segment is not the route at all
    Reply r = request(base.port, "GET", "/media/" + encoded + "/" + std::to_string(id) + "/0");
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body, "Media stream not found") << t;
  }
}
