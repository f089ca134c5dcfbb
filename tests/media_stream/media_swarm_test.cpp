// Streaming while the torrent downloads from a rate-limited seeder on loopback: exact bytes at
// random offsets, answers that wait for missing pieces, release on disconnect, and a real media
// client (ffprobe) reading through the media URL.

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/address.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/socket.hpp>

#include "engine/stream/streams.hpp"
#include "http_client.hpp"
#include "media_fixture.hpp"

using namespace media_test;
using velmora::engine::stream::FileStream;
using velmora::engine::stream::Streams;

namespace {

constexpr int kSlow = 1024;  // bytes/s: no piece of 256 KiB completes while a test looks
constexpr int kUnlimited = 0;

class Streaming : public ::testing::Test {
 protected:
  // Makes `name` with `data` in a seeder folder, seeds it at `rate` and adds it to our session.
  // Without `connect` the seeder is not given to the torrent: the test connects it.
  void setup(const std::string& name, const std::string& data, int piece_size, int rate, bool connect = true) {
    source = data;
    write_file(dir.path / "seed" / name, data);
    const TorrentFile torrent = make_torrent(dir.path / "seed" / name, {}, piece_size);
    seeder = std::make_unique<Seeder>(torrent, dir.path / "seed", rate);
    rt = new Runtime();
    session = make_session(*rt, dir.path / "leech");
    std::vector<std::string> peers;
    if (connect) peers.push_back(seeder->endpoint());
    id = add_torrent(*rt, *session, torrent.bytes, dir.path / "leech" / "out", peers);
    streams = std::make_shared<Streams>(session);
    auto started = rt->run(velmora::media_stream::start(streams));
    ASSERT_TRUE(started);
    base = parse_base(*started);
    path = base.path + "/" + std::to_string(id) + "/0";
  }
  void TearDown() override {
    delete rt;
    velmora::test::keep_for_process(std::move(session));  // the server's tasks still hold it
    seeder.reset();
  }
  // Connects the seeder to a torrent of 64 KiB pieces and expects at least `at_least` of its first
  // `count` pieces among the first `among` pieces to arrive. Left to itself the engine starts with
  // pieces at random places and goes on from them: 8 of 8 among 16 would happen about once in
  // 300,000, 8 of 16 among 16 only when it happens to start near the front.
  void expect_first_pieces_first(int count, int at_least, size_t among) {
    std::mutex mu;
    std::vector<int> order;
    const uint64_t token = session->subscribe([&](const velmora::engine::session::TorrentEvent& e) {
      if (e.id != id || e.kind != velmora::engine::session::TorrentEvent::Kind::PieceFinished) return;
      std::lock_guard lock(mu);
      order.push_back(e.piece);
    });
    auto loc = session->locate_file(id, 0);
    ASSERT_TRUE(loc);
    loc->handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder->port()));
    const bool arrived = eventually([&] { std::lock_guard lock(mu); return order.size() >= among; }, std::chrono::seconds(60));
    session->unsubscribe(token);
    ASSERT_TRUE(arrived);
    std::string seen;
    int opening = 0;
    for (size_t i = 0; i < among; ++i) {
      seen += std::to_string(order[i]) + " ";
      if (order[i] < count) ++opening;
    }
    EXPECT_GE(opening, at_least) << "pieces in arrival order: " << seen;
  }
  bool finished() {
    auto st = rt->run(session->stats(id));
    return st && st->finished;
  }
  // Waits, bounded, for `pred`.
  template <class P>
  static bool eventually(P pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  TestDir dir;
  std::string source;
  std::unique_ptr<Seeder> seeder;
  Runtime* rt = nullptr;
  std::shared_ptr<Session> session;
  std::shared_ptr<Streams> streams;
  TorrentId id = 0;
  BaseUrl base;
  std::string path;
};

}  // namespace

TEST_F(Streaming, RandomRangesReturnTheSourceBytes) {
  setup("movie.mkv", random_bytes(6 << 20, 7), 256 * 1024, 1536 * 1024);
  ASSERT_FALSE(finished());
  std::atomic<int> good{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      Connection c(base.port, 60);
      for (int i = 0; i < 6; ++i) {
        uint64_t from = rng() % source.size();
        uint64_t count = 1 + rng() % (512 * 1024);
        uint64_t to = std::min<uint64_t>(from + count, source.size()) - 1;
        Reply r = c.request("GET", path, {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
        const std::string want = source.substr(from, to - from + 1);
        if (r.status == 206 && r.body == want) {
          ++good;
        } else {
          size_t at = 0;
          while (at < std::min(want.size(), r.body.size()) && want[at] == r.body[at]) ++at;
          ADD_FAILURE() << "range " << from << "-" << to << ": status " << r.status << ", "
                        << r.body.size() << " bytes, first difference at " << from + at;
        }
      }
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(good.load(), 18);
  // The whole file through one request once everything is there.
  ASSERT_TRUE(eventually([&] { return finished(); }, std::chrono::seconds(60)));
  Reply whole = request(base.port, "GET", path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == source);
}

TEST_F(Streaming, RangeOverMissingPiecesWaitsThenCompletes) {
  setup("movie.mp4", random_bytes(4 << 20, 8), 256 * 1024, kSlow);
  Connection c(base.port, 60);
  const uint64_t from = source.size() - 300 * 1024;
  c.send("GET", path, {{"Range", "bytes=" + std::to_string(from) + "-"}});
  Reply head = c.read_head();  // comes while nothing of the range can have arrived
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(300 * 1024));
  EXPECT_EQ(head.header("Content-Type"), "video/mp4");
  auto stats = rt->run(session->stats(id));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->progress_bytes, 0u);
  EXPECT_EQ(c.buffered(), 0u);
  EXPECT_TRUE(eventually([this] { return streams->deadline_count() >= 1; }));  // wanted pieces
  seeder->set_upload_limit(kUnlimited);
  EXPECT_TRUE(c.read_body(300 * 1024) == source.substr(from));
  // The connection stays usable and the stream is gone with its deadlines.
  Reply again = c.request("GET", path, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(again.body, source.substr(0, 10));
  EXPECT_TRUE(eventually([this] { return streams->deadline_count() == 0; }));
}

TEST_F(Streaming, ClientLeavingMidBodyReleasesTheStream) {
  setup("movie.webm", random_bytes(4 << 20, 9), 256 * 1024, kSlow);
  const size_t baseline = streams->open_count();
  {
    Connection c(base.port, 60);
    c.send("GET", path, {{"Range", "bytes=1000000-"}});
    Reply head = c.read_head();
    ASSERT_EQ(head.status, 206);
    EXPECT_TRUE(eventually([&] { return streams->open_count() == baseline + 1; }));
    EXPECT_TRUE(eventually([this] { return streams->deadline_count() >= 1; }));
    c.abort();
  }
  // Released while its pieces are still missing: the wait ends with the client, not the data.
  EXPECT_TRUE(eventually([&] { return streams->open_count() == baseline; }));
  EXPECT_EQ(streams->deadline_count(), 0u);
  EXPECT_FALSE(finished());

  {  // An orderly close mid-body does the same.
    Connection c(base.port, 60);
    c.send("GET", path);
    ASSERT_EQ(c.read_head().status, 200);
    c.close();
  }
  EXPECT_TRUE(eventually([&] { return streams->open_count() == baseline; }));
  EXPECT_EQ(streams->deadline_count(), 0u);

  {  // So does a close behind a pipelined request that the server has not read yet.
    Connection c(base.port, 60);
    c.send("GET", path, {{"Range", "bytes=2000000-"}});
    ASSERT_EQ(c.read_head().status, 206);
    c.send("GET", path, {{"Range", "bytes=0-9"}});
    EXPECT_TRUE(eventually([&] { return streams->open_count() == baseline + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the request is seen first
    c.close();
  }
  EXPECT_TRUE(eventually([&] { return streams->open_count() == baseline; }));
  EXPECT_EQ(streams->deadline_count(), 0u);
}

// What a player's source does on a seek: drop the connection that waits for pieces, open another
// at the new place. The new one gets its bytes; nothing of the old one stays.
TEST_F(Streaming, ReconnectAtANewOffsetAfterDroppingAWait) {
  setup("movie.mp4", random_bytes(4 << 20, 10), 256 * 1024, kSlow);
  const size_t baseline = streams->open_count();
  {
    Connection old(base.port, 60);
    old.send("GET", path, {{"Range", "bytes=3000000-"}});
    ASSERT_EQ(old.read_head().status, 206);
    ASSERT_TRUE(eventually([this] { return streams->deadline_count() >= 1; }));
    old.close();
  }
  Connection c(base.port, 60);
  const uint64_t from = 1200000, count = 300000;
  c.send("GET", path, {{"Range", "bytes=" + std::to_string(from) + "-"}});
  ASSERT_EQ(c.read_head().status, 206);
  EXPECT_TRUE(eventually([&] { return streams->open_count() == baseline + 1; }));  // the new one only
  seeder->set_upload_limit(kUnlimited);
  EXPECT_TRUE(c.read_body(count) == source.substr(from, count));
  c.close();
  EXPECT_TRUE(eventually([&] { return streams->open_count() == baseline; }));
  EXPECT_TRUE(eventually([this] { return streams->deadline_count() == 0; }));
}

// WebKit's player drops its request after a seek before the first byte and asks for the same place
// again. The second stream goes on as the first was, waiting for the pieces right at it: with the
// read-ahead asked for too, the engine would fetch those pieces beside, or ahead of, the first.
TEST_F(Streaming, AskingAgainWhereARequestWasDroppedWaitsForThePiecesThereFirst) {
  setup("movie.dat", random_bytes(8 << 20, 14), 64 * 1024, kSlow);  // 128 pieces
  std::vector<char> buf(64 * 1024);
  size_t at_first = 0;
  for (int request = 0; request < 2; ++request) {
    auto s = streams->open(id, 0);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->seek(4u << 20));  // piece 64
    auto f = asio::co_spawn(rt->ctx, (*s)->read(buf), asio::use_future);
    ASSERT_TRUE(eventually([this] { return streams->deadline_count() >= 1; }));
    if (request == 0) at_first = streams->deadline_count();
    else EXPECT_EQ(streams->deadline_count(), at_first) << "the read-ahead came with the pieces at the reader";
    (*s)->cancel();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    s->reset();
    EXPECT_EQ(streams->deadline_count(), 0u);
  }
  EXPECT_EQ(at_first, 8u);
}

TEST_F(Streaming, FfprobeReadsAFileStillDownloading) {
  const fs::path made = dir.path / "made.mp4";
  // moov at the end (no faststart): the prober must seek to the end through a range request.
  const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=4:size=320x240:rate=25 "
                          "-f lavfi -i sine=frequency=440:duration=4 -c:v mpeg4 -b:v 3M -c:a aac -shortest -y '" +
                          made.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  setup("clip.mp4", read_file(made), 64 * 1024, 512 * 1024);
  ASSERT_FALSE(finished());
  const std::string probe = "timeout 90 ffprobe -v error -show_entries format=duration:stream=codec_type "
                            "-of default=noprint_wrappers=1 'http://127.0.0.1:" +
                            std::to_string(base.port) + path + "' 2>&1";
  FILE* p = ::popen(probe.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("codec_type=video"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_type=audio"), std::string::npos) << out;
  auto d = out.find("duration=");
  ASSERT_NE(d, std::string::npos) << out;
  double duration = std::stod(out.substr(d + 9));
  EXPECT_NEAR(duration, 4.0, 0.2) << out;
}

TEST_F(Streaming, StreamsShareDeadlinesAndReleaseThemWhenClosed) {
  setup("movie.mkv", random_bytes(4 << 20, 10), 256 * 1024, kSlow);
  EXPECT_EQ(streams->open(999, 0).error().message, "torrent 999 not found");
  EXPECT_EQ(streams->open(id, 1).error().message, "invalid file");

  auto a = streams->open(id, 0);
  auto b = streams->open(id, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->length(), source.size());
  EXPECT_EQ((*a)->seek(source.size() + 1).error().message, "seek past end of file");
  std::vector<char> buf_a(64 * 1024), buf_b(64 * 1024);
  ASSERT_TRUE((*a)->seek(source.size()));
  EXPECT_EQ(rt->run((*a)->read(buf_a)), 0u);  // end of file

  // Two readers wait at the same place; the pieces keep their deadlines while either wants them.
  ASSERT_TRUE((*a)->seek(1 << 20));
  ASSERT_TRUE((*b)->seek(1 << 20));
  auto fa = asio::co_spawn(rt->ctx, (*a)->read(buf_a), asio::use_future);
  auto fb = asio::co_spawn(rt->ctx, (*b)->read(buf_b), asio::use_future);
  ASSERT_TRUE(eventually([this] { return streams->deadline_count() >= 1; }));
  const size_t held = streams->deadline_count();
  (*a)->cancel();
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fa.get().error().message, "stream cancelled");
  a->reset();
  // The second reader may register its wants only now; either way the pieces stay wanted.
  EXPECT_TRUE(eventually([this, held] { return streams->deadline_count() == held; }));
  EXPECT_EQ(fb.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);  // still waiting

  seeder->set_upload_limit(kUnlimited);
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto got = fb.get();
  ASSERT_TRUE(got);
  EXPECT_GT(*got, 0u);
  EXPECT_EQ(std::string(buf_b.data(), *got), source.substr(1 << 20, *got));
  b->reset();
  EXPECT_TRUE(eventually([this] { return streams->deadline_count() == 0; }));
}

// What was asked of the seeder for a place no reader wants any more is withdrawn, so that it does
// not come before what a remaining reader waits for; the other reader's pieces keep theirs.
TEST_F(Streaming, AReaderLeavingWithdrawsItsRequestsAndSparesTheOthers) {
  setup("movie.mkv", random_bytes(8 << 20, 13), 256 * 1024, kSlow);  // 32 pieces
  auto loc = session->locate_file(id, 0);
  ASSERT_TRUE(loc);
  const lt::torrent_handle h = loc->handle;
  const auto wanted = [&](int piece) { return h.piece_priority(lt::piece_index_t(piece)) == lt::top_priority; };
  const auto requested = [&](int piece) {
    std::vector<lt::partial_piece_info> queue;
    h.get_download_queue(queue);
    for (const auto& pp : queue)
      if (static_cast<int>(pp.piece_index) == piece)
        for (int b = 0; b < pp.blocks_in_piece; ++b)
          if (pp.blocks[b].state == lt::block_info::requested) return true;
    return false;
  };
  auto x = streams->open(id, 0);
  auto y = streams->open(id, 0);
  ASSERT_TRUE(x && y);
  std::vector<char> buf_x(64 * 1024), buf_y(64 * 1024);
  ASSERT_TRUE((*x)->seek(4u << 20));  // piece 16
  auto fx = asio::co_spawn(rt->ctx, (*x)->read(buf_x), asio::use_future);
  ASSERT_TRUE(eventually([&] { return requested(16); }));
  ASSERT_TRUE((*y)->seek(7u << 20));  // piece 28: a new reader elsewhere
  auto fy = asio::co_spawn(rt->ctx, (*y)->read(buf_y), asio::use_future);
  EXPECT_TRUE(eventually([&] { return wanted(28); }));
  EXPECT_TRUE(wanted(16)) << "the first reader's piece lost its deadline";
  EXPECT_TRUE(requested(16)) << "the first reader's request was withdrawn";

  (*x)->cancel();
  ASSERT_EQ(fx.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  x->reset();
  EXPECT_TRUE(eventually([&] { return !requested(16) && !wanted(16); })) << "still asked for the place left";
  EXPECT_TRUE(wanted(28));

  (*y)->cancel();
  ASSERT_EQ(fy.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  y->reset();
  EXPECT_TRUE(eventually([this] { return streams->deadline_count() == 0; }));
}

TEST_F(Streaming, RemovingTheTorrentEndsAWaitingBody) {
  setup("movie.mp4", random_bytes(2 << 20, 11), 256 * 1024, kSlow);
  const size_t baseline = streams->open_count();
  Connection c(base.port, 60);
  c.send("GET", path, {{"Range", "bytes=0-"}});
  ASSERT_EQ(c.read_head().status, 206);
  ASSERT_TRUE(eventually([this] { return streams->deadline_count() >= 1; }));
  ASSERT_TRUE(rt->run(session->forget(id)));
  // The promised length cannot be kept: the server closes the connection instead.
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return streams->open_count() == baseline; }));
  EXPECT_EQ(streams->deadline_count(), 0u);
}

TEST_F(Streaming, PrefetchFetchesTheOpeningPiecesFirst) {
  // 64 pieces; a player's first reads are the first MiB, of which pieces 0-7 get deadlines. A name
  // no player plays: the torrent alone leads with none of its pieces.
  setup("movie.dat", random_bytes(4 << 20, 12), 64 * 1024, 256 * 1024, /*connect=*/false);
  EXPECT_EQ(streams->prefetch(999, 0).error().message, "torrent 999 not found");
  EXPECT_EQ(streams->prefetch(id, 1).error().message, "invalid file");
  ASSERT_TRUE(streams->prefetch(id, 0));
  EXPECT_EQ(streams->deadline_count(), 0u);  // held by no stream
  expect_first_pieces_first(8, 8, 16);
  seeder->set_upload_limit(kUnlimited);
  ASSERT_TRUE(eventually([&] { return finished(); }, std::chrono::seconds(60)));
  EXPECT_EQ(read_file(dir.path / "leech" / "out" / "movie.dat"), source);
}

TEST_F(Streaming, ANewTorrentFetchesTheOpeningOfItsMediaFirst) {
  // Nothing asked for: play may be pressed while it downloads. Priorities, not deadlines: the engine
  // asks a fast peer for runs of adjacent pieces, so a run that starts at the opening's last piece
  // goes on past it, ahead of the opening's remaining pieces (seen: 9 of 16 under load).
  setup("movie.mp4", random_bytes(4 << 20, 13), 64 * 1024, 256 * 1024, /*connect=*/false);
  expect_first_pieces_first(16, 8, 16);  // the first MiB
  EXPECT_EQ(streams->deadline_count(), 0u);
}
