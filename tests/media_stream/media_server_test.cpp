// The media server over HTTP on loopback, against a real session holding a complete torrent:
// every kind of answer with its status, headers (in order) and body.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/stream/streams.hpp"
#include "http_client.hpp"
#include "media_fixture.hpp"

using namespace media_test;
namespace ses = velmora::engine::session;

namespace {

using Names = std::vector<std::string>;
// Compared with `names()` as a vector, so order and count matter as well as presence. The server's
// own 404 answers carry exactly these five, and a 416 adds `Content-Range` at the end.
const Names kErrorHeaders = {"Content-Type", "Content-Length", "Access-Control-Allow-Origin",
                             "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"};
// An OPTIONS answer has these three and nothing else; an added `Content-Length` would fail the
// comparison.
const Names kCors = {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                     "Access-Control-Allow-Headers"};

// One runtime, session, torrent and server are built once and shared by the whole suite. The tests
// only read this state, so they can run in any order; a test that removed the torrent or changed a
// file would break the others.
class MediaServer : public ::testing::Test {
 protected:
  // The order matters: the files are written before the torrent is made from them, and the torrent
  // is added with their parent folder as its place on disk, so the content is already there and no
  // peer is needed. The server starts only once the torrent is finished, so no answer has to wait
  // for pieces.
  static void SetUpTestSuite() {
    dir = new TestDir();
    rt = new Runtime();
    const fs::path content = dir->path / "data" / "pack";
    clip = random_bytes(1000, 1);
    sound = random_bytes(3000, 2);
    write_file(content / "clip.mp4", clip);
    write_file(content / "sound.alac", sound);
    write_file(content / "empty.webm", "");
    // 1536 KiB is twelve steps of 128 KiB, the number that the timing test below counts on.
    film = random_bytes(1536 * 1024, 3);
    write_file(content / "film.mkv", film);
    const std::string metainfo = make_torrent(content, {}, 16 * 1024).bytes;
    session = make_session(*rt, dir->path);
    id = add_torrent(*rt, *session, metainfo, dir->path / "data", {}, /*overwrite=*/true);
    ASSERT_TRUE(wait_finished(*rt, *session, id, std::chrono::seconds(30)));
    auto details = rt->run(session->details(id));
    ASSERT_TRUE(details);
    // The place of a file in the torrent is looked up by name rather than assumed from the order
    // of writing, because that index is the last segment of a media URL. A name that is not found
    // would leave its index at 0.
    for (size_t i = 0; i < details->files.size(); ++i) {
      const auto& name = details->files[i].name;
      if (name.ends_with("clip.mp4")) clip_index = i;
      if (name.ends_with("sound.alac")) sound_index = i;
      if (name.ends_with("empty.webm")) empty_index = i;
      if (name.ends_with("film.mkv")) film_index = i;
    }
    auto started = rt->run(velmora::media_stream::start(std::make_shared<velmora::engine::stream::Streams>(session)));
    ASSERT_TRUE(started) << started.error().message;
    // Token and port differ from one start to the next, so the tests build their URLs from the
    // parsed base instead of fixed text.
    base = parse_base(*started);
  }
  static void TearDownTestSuite() {
    delete rt;  // stops the runtime; the server's tasks keep their session until the process ends
    velmora::test::keep_for_process(std::move(session));  // never destroyed without a runtime
    delete dir;
  }

  // Takes plain numbers and checks nothing, so that tests can also name torrents and files that do
  // not exist.
  static std::string url(uint64_t torrent, uint64_t file) {
    return base.path + "/" + std::to_string(torrent) + "/" + std::to_string(file);
  }

  static inline TestDir* dir = nullptr;
  static inline Runtime* rt = nullptr;
  static inline std::shared_ptr<Session> session;
  static inline TorrentId id = 0;
  static inline size_t clip_index = 0, sound_index = 0, empty_index = 0, film_index = 0;
  static inline std::string clip, sound, film;
  static inline BaseUrl base;
};

}  // namespace

TEST_F(MediaServer, BaseUrlForm) {
  EXPECT_EQ(base.token.size(), 32u);
  // Upper-case digits and dashes fail here too: the token is a UUID written as bare lower-case
  // hex. Without dashes the version digit follows 8 + 4 digits, which puts it at index 12.
  EXPECT_EQ(base.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(base.token[12], '4');  // version 4
  EXPECT_EQ(base.path, "/media/" + base.token);
}

TEST_F(MediaServer, RangesOfA1000ByteFile) {
  // An absent `range` sends no header at all, which is not the same as an empty one: the first
  // gets the whole file with 200, the second a 416. An absent `content_range` means the header
  // must be missing. `from` and `count` are not used in the 416 rows.
  struct Row {
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    size_t from, count;
  };
  // An end past the file is cut to the last byte: 900-5000 gives 900-999, 100 bytes. A suffix
  // longer than the file gives all of it, and a plus sign before a number is accepted. Several
  // ranges, another case of the unit, a space after the equals sign and a non-ASCII byte all make
  // the header invalid, which is answered with 416 rather than ignored.
  const std::vector<Row> rows = {
      {std::nullopt, 200, std::nullopt, 0, 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=+5-9", 206, "bytes 5-9/1000", 5, 5},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5-4", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 416, "bytes */1000", 0, 0},
      {"Bytes=0-1", 416, "bytes */1000", 0, 0},
      {"bytes= 0-1", 416, "bytes */1000", 0, 0},
      {"bytes=abc-", 416, "bytes */1000", 0, 0},
      {"items=0-1", 416, "bytes */1000", 0, 0},
      {"", 416, "bytes */1000", 0, 0},
      {std::string("bytes=0-1") + static_cast<char>(0xE9), 416, "bytes */1000", 0, 0},
  };
  Connection c(base.port);  // one keep-alive connection for the whole table
  for (const auto& row : rows) {
    SCOPED_TRACE(row.range.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> h;
    if (row.range) h.emplace_back("Range", *row.range);
    Reply r = c.request("GET", url(id, clip_index), h);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header("Content-Range"), row.content_range);
    // A refused range has the error headers and a text body, none of the headers checked further
    // down, hence the `continue`.
    if (row.status == 416) {
      Names want = kErrorHeaders;
      want.push_back("Content-Range");
      EXPECT_EQ(r.names(), want);
      EXPECT_EQ(r.body, "Invalid range");
      continue;
    }
    Names want = {"Accept-Ranges", "Cache-Control", "Access-Control-Allow-Origin",
                  "Access-Control-Expose-Headers", "Content-Length"};
    // The names are compared in order, and `Content-Range` stands between `Content-Length` and
    // `Content-Type`, so it has to be added at this point.
    if (row.status == 206) want.push_back("Content-Range");
    want.push_back("Content-Type");
    EXPECT_EQ(r.names(), want);
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Accept-Ranges, Content-Length, Content-Range");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(row.count));
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.body, clip.substr(row.from, row.count));
  }
}

// A web view's network process passes a body on only when the connection goes quiet: the start of
// an answer from disk goes out in 128 KiB steps 8 ms apart rather than in one burst.
TEST_F(MediaServer, TheStartOfABodyFromDiskGoesOutInSteps) {
  Connection c(base.port);
  // The clock starts before the request is sent and only a lower bound is checked, so a slow
  // machine cannot fail the test.
  const auto t0 = std::chrono::steady_clock::now();
  Reply r = c.request("GET", url(id, film_index), {{"Range", "bytes=0-"}});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 206);
  // Compared inside `EXPECT_TRUE` so that a mismatch does not print two bodies of 1.5 MiB.
  EXPECT_TRUE(r.body == film) << "body differs";
  // Twelve steps: the last one is due 11 × 8 ms after the first.
  EXPECT_GE(took, std::chrono::milliseconds(88));
}

TEST_F(MediaServer, HeadAnswersLikeGetWithoutBody) {
  Connection c(base.port);
  const std::vector<std::pair<std::string, std::string>> range = {{"Range", "bytes=0-99"}};
  Reply head = c.request("HEAD", url(id, clip_index), range);
  Reply get = c.request("GET", url(id, clip_index), range);  // same connection: no stray body bytes
  EXPECT_EQ(head.status, 206);
  // Includes `Content-Length`: HEAD announces the 100 bytes it does not send.
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(get.body, clip.substr(0, 100));

  Reply head_error = c.request("HEAD", url(id, 99));
  EXPECT_EQ(head_error.status, 404);
  EXPECT_EQ(head_error.header("Content-Length"), "12");  // "invalid file", not sent
  // The last byte of the file, at offset 999. It arrives intact only if the HEAD error before it
  // left no body on the connection.
  Reply after = c.request("GET", url(id, clip_index), {{"Range", "bytes=-1"}});
  EXPECT_EQ(after.body, clip.substr(999));
}

TEST_F(MediaServer, OptionsChecksNothing) {
  // A valid path, one with a wrong token and words for numbers, and one with an unknown torrent
  // get the same 204. The explicit `std::string` gives the list a single element type.
  for (const std::string& path : {url(id, clip_index), std::string("/media/wrong/abc/def"),
                                  "/media/" + base.token + "/999/999"}) {
    Reply r = request(base.port, "OPTIONS", path);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.names(), kCors) << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Range");
  }
}

TEST_F(MediaServer, WrongTokenBeforeAnyEngineCall) {
  // The near misses are a changed last character, one character too few, one too many, and the
  // same digits in upper case.
  std::string changed = base.token;
  changed[31] = changed[31] == '0' ? '1' : '0';
  std::string upper = base.token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<std::string> tokens = {changed, base.token.substr(0, 31), base.token + "0", upper, "x"};
  for (const auto& t : tokens) {
    // A token that happens to hold no letters is its own upper-case form, and would rightly be
    // accepted.
    if (t == base.token) continue;
    // A torrent that does not exist: the token answer proves the engine was not asked.
    for (const std::string& ids : {"/" + std::to_string(id) + "/" + std::to_string(clip_index),
                                   std::string("/999/0")}) {
      Reply r = request(base.port, "GET", "/media/" + t + ids);
      EXPECT_EQ(r.status, 404) << t;
      EXPECT_EQ(r.body, "Media stream not found") << t;
      EXPECT_EQ(r.names(), kErrorHeaders);
    }
  }
}

TEST_F(MediaServer, EngineErrorsPassThrough) {
  struct Row {
    uint64_t torrent, file;
    std::string body;
  };
  // The bodies are the engine's own messages, unchanged. The torrent holds four files, so index 99
  // is out of range.
  const std::vector<Row> rows = {{999, 0, "torrent 999 not found"},
                                 {id, 99, "invalid file"},
                                 {id + 1, 0, "torrent " + std::to_string(id + 1) + " not found"}};
  for (const auto& row : rows) {
    Reply r = request(base.port, "GET", url(row.torrent, row.file));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.names(), kErrorHeaders);
  }
}

// The extension `.alac` gets no type: the header is left out rather than filled with a generic
// one, and the body is served in full.
TEST_F(MediaServer, UnknownMediaTypeServedWithoutContentType) {
  Reply r = request(base.port, "GET", url(id, sound_index));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  EXPECT_EQ(r.header("Content-Length"), "3000");
  EXPECT_EQ(r.body, sound);
}

TEST_F(MediaServer, EmptyFileIsAlways416) {
  // No byte of an empty file can be named by a range, and a request without one gets the 416 as
  // well, not a 200 with no body.
  for (std::optional<std::string> range : {std::optional<std::string>(), std::optional<std::string>("bytes=0-")}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (range) h.emplace_back("Range", *range);
    Reply r = request(base.port, "GET", url(id, empty_index), h);
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.header("Content-Range"), "bytes */0");
    EXPECT_EQ(r.body, "Invalid range");
  }
}

// These requests are turned away before the media handler answers, which shows in the missing CORS
// headers that its own errors carry.
TEST_F(MediaServer, FrameworkAnswers) {
  const std::string t = base.token;
  struct Row {
    std::string method, path;
    int status;
    bool empty_body;
  };
  // An id that is not an unsigned number is a 400 with a text. A path of another shape or case is
  // an empty 404. The method is judged before token and ids, so DELETE with a wrong token is a
  // 405, not a 404.
  const std::vector<Row> rows = {
      {"GET", "/media/" + t + "/abc/0", 400, false},
      {"GET", "/media/" + t + "/1/-1", 400, false},
      {"HEAD", "/media/" + t + "/1/x", 400, false},
      {"GET", "/media/" + t + "/1", 404, true},
      {"GET", "/media/" + t + "/1/0/", 404, true},
      {"GET", "/media/" + t + "/1/0/extra", 404, true},
      {"GET", "/MEDIA/" + t + "/1/0", 404, true},
      {"GET", "/", 404, true},
      {"GET", "/media//1/0", 404, true},
      {"POST", url(id, clip_index), 405, true},
      {"DELETE", "/media/wrong/abc/def", 405, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    Reply r = request(base.port, row.method, row.path);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
    if (row.empty_body) {
      EXPECT_EQ(r.header("Content-Length"), "0");
    }
    if (row.status == 405) {
      EXPECT_EQ(r.header("Allow"), "GET,HEAD,OPTIONS");
    }
    // The HEAD row is left out because its answer has no body to look at.
    if (row.status == 400 && row.method == "GET") {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.body.empty());
    }
  }
  // Segments are percent-decoded before they are parsed; the query is not part of the path.
  auto encode = [](const std::string& digits) {
    std::string out;
    // ASCII digits are 0x30 to 0x39, so a digit's code is `%3` followed by the digit itself: "12"
    // becomes "%31%32". This works for digits only.
    for (char ch : digits) out += std::string("%3") + ch;
    return out;
  };
  Reply encoded = request(base.port, "GET", "/media/" + t + "/" +
                                                encode(std::to_string(id)) + "/" +
                                                encode(std::to_string(clip_index)) + "?x=1");
  EXPECT_EQ(encoded.status, 200);
  EXPECT_EQ(encoded.body, clip);
}

TEST_F(MediaServer, AnotherStartHasAnotherTokenAndPort) {
  auto second = rt->run(velmora::media_stream::start(std::make_shared<velmora::engine::stream::Streams>(session)));
  ASSERT_TRUE(second);
  BaseUrl b2 = parse_base(*second);
  EXPECT_NE(b2.token, base.token);
  EXPECT_NE(b2.port, base.port);
  // The path is valid on the first server, and both serve the same session, so only the token can
  // be what the second one refuses.
  Reply old_url = request(b2.port, "GET", url(id, clip_index));
  EXPECT_EQ(old_url.status, 404);
  EXPECT_EQ(old_url.body, "Media stream not found");
  Reply fresh = request(b2.port, "GET", b2.path + "/" + std::to_string(id) + "/" + std::to_string(clip_index));
  EXPECT_EQ(fresh.body, clip);
}

TEST_F(MediaServer, ListensOnLoopbackOnly) {
  // Any address of this machine other than 127.0.0.1 must refuse the port.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);  // route lookup only, nothing is sent
  // Connecting a datagram socket only picks a route and with it a local address, which
  // `getsockname` then reads. Without a route there is no other address to try, so the test is
  // skipped.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no non-loopback interface";
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Keeps the address just found and swaps in the server's port. A server bound to all interfaces
  // would accept this connection.
  local.sin_port = htons(base.port);
  EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ::close(s);
}

TEST_F(MediaServer, ManyConnectionsAtOnce) {
  std::vector<std::thread> threads;
  // The threads only count their successes; the one check is made after all have been joined: 8
  // threads × 20 requests = 160.
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      Connection c(base.port);
      for (int i = 0; i < 20; ++i) {
        // Spreads the offsets over the file and keeps them within 0-999, so no request can earn a
        // 416. Thread 2 at step 3 asks from 74 + 303 = 377 and expects the remaining 623 bytes.
        size_t from = static_cast<size_t>((t * 37 + i * 101) % 1000);
        Reply r = c.request("GET", url(id, clip_index), {{"Range", "bytes=" + std::to_string(from) + "-"}});
        if (r.status == 206 && r.body == clip.substr(from)) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 160);
}
