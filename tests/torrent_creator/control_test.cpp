// What a caller sees of a running creation and how it stops it (progress reports, stop requests,
// the registry of running creations), and the optional request fields (private flag, comment,
// web seeds) as libtorrent reads them back.
#include <libtorrent/torrent_info.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "helpers.hpp"
#include "torrent_creator/content.hpp"

namespace {

struct Report {
  uint64_t hashed, total;
};

// Records progress reports; optionally runs `on_report` inside the report (on a hashing thread).
struct Recorder {
  // Guards reports, overlapping and inside, since reports can arrive from different hashing
  // threads. The tests read these fields without the lock, but only after tc::create has returned.
  std::mutex mu;
  std::vector<Report> reports;
  std::function<void(const Report&)> on_report;
  // Set when a report begins while another has not finished, and not cleared afterwards, so a
  // single overlap is remembered to the end of the run.
  bool overlapping = false;
  bool inside = false;

  // The callback keeps a pointer to this recorder, so the recorder must outlive the creation that
  // uses the returned control.
  tc::CreateControl control(std::chrono::milliseconds interval) {
    tc::CreateControl c;
    c.progress_interval = interval;
    c.on_progress = [this](uint64_t hashed, uint64_t total) {
      {
        // The lock is released before on_report runs. Holding it for the whole callback would make
        // a second report wait, and an overlap could then not be noticed.
        std::lock_guard l(mu);
        overlapping |= inside;
        inside = true;
        reports.push_back({hashed, total});
      }
      if (on_report) on_report({hashed, total});
      std::lock_guard l(mu);
      inside = false;
    };
    return c;
  }
};

// A folder of several files whose pieces cross file boundaries: 6 pieces and a bit.
stdfs::path make_folder(const stdfs::path& root) {
  const auto dir = root / "album";
  write_bytes(dir / "one.bin", pattern(3'000'000, 1));
  write_bytes(dir / "sub/two.bin", pattern(5'500'000, 2));
  write_bytes(dir / "sub/empty.bin", "");
  write_bytes(dir / "three.bin", pattern(4'200'000, 3));
  return dir;
}

// Must be kept equal to the sizes written by make_folder; the empty file adds nothing.
constexpr uint64_t kFolderBytes = 3'000'000 + 5'500'000 + 4'200'000;

TEST(CreatorProgress, ReportsGrowFromZeroToTheTotalWithEveryThreadCount) {
  TestDir t;
  const auto dir = make_folder(t.path);
  for (unsigned threads : {1u, 2u, 0u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Recorder rec;
    tc::CreateHooks hooks;
    hooks.hash_threads = threads;
    // Interval 0: every hashed piece may report, so the order across threads is exercised.
    auto s = tc::create(req(dir, t.path / "album.torrent"), rec.control(std::chrono::milliseconds(0)), hooks);
    ASSERT_TRUE(s.has_value()) << s.error().chain_text();
    ASSERT_EQ(s->total_bytes, kFolderBytes);
    // The start and the end make two reports, so a third proves that progress was also reported in
    // between.
    ASSERT_GE(rec.reports.size(), 3u);
    EXPECT_EQ(rec.reports.front().hashed, 0u);
    EXPECT_EQ(rec.reports.back().hashed, kFolderBytes);
    for (size_t i = 0; i < rec.reports.size(); ++i) {
      EXPECT_EQ(rec.reports[i].total, kFolderBytes);
      // Growth has to be strict, so a repeated value fails as well. Two threads that added their
      // bytes in one order and reported in the other would be caught here.
      if (i > 0) EXPECT_GT(rec.reports[i].hashed, rec.reports[i - 1].hashed) << i;
      // The total is reported once, at the end.
      if (i + 1 < rec.reports.size()) EXPECT_LT(rec.reports[i].hashed, kFolderBytes) << i;
    }
    // Reports must come one at a time even with several hashing threads, so a caller's callback
    // need not cope with running twice at once.
    EXPECT_FALSE(rec.overlapping);
  }
}

TEST(CreatorProgress, ThrottledReportsAndContentWithoutBytes) {
  TestDir t;
  const auto dir = make_folder(t.path);
  Recorder rec;
  // An interval far longer than the hashing: only the start and the end are reported.
  auto s = tc::create(req(dir, t.path / "album.torrent"), rec.control(std::chrono::hours(1)));
  ASSERT_TRUE(s.has_value()) << s.error().chain_text();
  // The first and last reports are not held back by the interval, so a caller sees the start and
  // the end however long the interval is.
  ASSERT_EQ(rec.reports.size(), 2u);
  EXPECT_EQ(rec.reports[0].hashed, 0u);
  EXPECT_EQ(rec.reports[1].hashed, kFolderBytes);

  write_bytes(t.path / "empty.bin", "");
  Recorder none;
  // Content without bytes still gives two reports, both 0 of 0. Strict growth does not hold here,
  // and a caller that computes a percentage must handle a total of zero.
  s = tc::create(req(t.path / "empty.bin", t.path / "empty.torrent"), none.control(std::chrono::milliseconds(0)));
  ASSERT_TRUE(s.has_value()) << s.error().chain_text();
  ASSERT_EQ(none.reports.size(), 2u);
  EXPECT_EQ(none.reports[0].hashed, 0u);
  EXPECT_EQ(none.reports[1].hashed, 0u);
  EXPECT_EQ(none.reports[1].total, 0u);
}

// Stops a creation at a given point; each leaves no output and no temporary file, gives the exact
// text, and an older file at the output path survives.
TEST(CreatorStop, StoppedAnywhereBeforeTheRenameLeavesNothing) {
  struct Case {
    const char* what;
    unsigned threads;
    // Arms the stop: given the stop source, the recorder and the hooks.
    std::function<void(std::stop_source&, Recorder&, tc::CreateHooks&)> arm;
  };
  // The rows stop the creation at successive stages: after listing, during hashing, and once the
  // temporary file is written. The lambdas keep a reference to the stop source, which lives in the
  // loop body below together with the recorder and hooks and so lasts through the call.
  const Case cases[] = {
      {"before hashing starts", 0,
       [](std::stop_source& s, Recorder&, tc::CreateHooks& h) { h.after_listing = [&s] { s.request_stop(); }; }},
      {"mid-hash, parallel", 0,
       [](std::stop_source& s, Recorder& r, tc::CreateHooks&) {
         r.on_report = [&s](const Report& p) {
           // Waits for two pieces, 4194304 bytes, so that hashing is well under way. The stop is
           // requested from inside a progress report and must not block there.
           if (p.hashed >= 2 * tc::kPieceLength) s.request_stop();
         };
       }},
      {"mid-hash, one thread", 1,
       [](std::stop_source& s, Recorder& r, tc::CreateHooks&) {
         r.on_report = [&s](const Report& p) {
           // The opening report has zero bytes and is passed over, so the stop comes after
           // something has been hashed.
           if (p.hashed > 0) s.request_stop();
         };
       }},
      {"after the write, before the rename", 0,
       [](std::stop_source& s, Recorder&, tc::CreateHooks& h) {
         h.before_verify = [&s](const std::string&) { s.request_stop(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir t;
    const auto dir = make_folder(t.path);
    const auto out = t.path / "album.torrent";
    // Without an older file the test could show only that no output appears, not that a stopped
    // creation leaves the existing one alone.
    write_bytes(out, "older file");
    std::stop_source stop;
    Recorder rec;
    tc::CreateHooks hooks;
    hooks.hash_threads = c.threads;
    c.arm(stop, rec, hooks);
    // With an interval of zero every hashed piece may report. A long interval could hold back the
    // very report that is meant to request the stop.
    auto control = rec.control(std::chrono::milliseconds(0));
    control.stop = stop.get_token();
    auto r = tc::create(req(dir, out), control, hooks);
    ASSERT_FALSE(r.has_value());
    // All four stages give the same text, so a caller can recognise a cancelled creation without
    // knowing how far it got.
    EXPECT_EQ(r.error().chain_text(), "Torrent creation was cancelled");
    EXPECT_EQ(slurp(out), "older file");
    EXPECT_TRUE(tmp_files(t.path).empty());
    // The stop came before the last piece: the total was never reported.
    if (!rec.reports.empty() && std::string_view(c.what).starts_with("mid-hash"))
      EXPECT_LT(rec.reports.back().hashed, kFolderBytes);
  }
}

TEST(CreatorRunning, CancelStopsEveryCreationOfThatPathAndNothingElse) {
  auto running = tc::RunningCreations::make();
  // Cancelling a path with nothing running returns zero and is not remembered: the creations
  // started next for this path are still there to be stopped by the later call.
  EXPECT_EQ(running->cancel("/x/a.torrent"), 0u);
  // The returned handle keeps the creation registered until it is reset or destroyed. The same
  // path may be registered more than once, and each start gets a handle of its own.
  auto a1 = running->start("/x/a.torrent");
  auto a2 = running->start("/x/a.torrent");
  auto b = running->start("/x/b.torrent");
  // The result is the number of running creations that were told to stop, two here, and the handle
  // for the other path keeps an unstopped token.
  EXPECT_EQ(running->cancel("/x/a.torrent"), 2u);
  EXPECT_TRUE(a1->token().stop_requested());
  EXPECT_TRUE(a2->token().stop_requested());
  EXPECT_FALSE(b->token().stop_requested());
  a1.reset();
  a2.reset();
  // Ended creations are forgotten; a new one for the same path starts unstopped.
  EXPECT_EQ(running->cancel("/x/a.torrent"), 0u);
  auto a3 = running->start("/x/a.torrent");
  EXPECT_FALSE(a3->token().stop_requested());
  // The creation for b was still registered after all the calls for the other path, so it is found
  // and counted now.
  EXPECT_EQ(running->cancel("/x/b.torrent"), 1u);
}

// libtorrent prints the v1 hash as 40 lower-case hex digits, the same form as info_hash in the
// summary, so the two can be compared as strings.
std::string lt_hash(const lt::torrent_info& ti) {
  std::ostringstream o;
  o << ti.info_hashes().v1;
  return o.str();
}

TEST(CreatorExtras, OptionalFieldsReachTheMetainfoAndTheirAbsenceChangesNothing) {
  TestDir t;
  const auto dir = make_folder(t.path);
  const auto file = t.path / "single.bin";
  // 3145735 bytes, more than one piece: the second holds the remaining 1048583, so the comparison
  // with mktorrent covers a short last piece.
  write_bytes(file, pattern(3 * 1024 * 1024 + 7, 9));

  // Without the optional fields: the keys written before they existed, and mktorrent's hash.
  auto plain = tc::create(req(file, t.path / "plain.torrent"));
  ASSERT_TRUE(plain.has_value()) << plain.error().chain_text();
  const auto plain_meta = decode_file(t.path / "plain.torrent");
  EXPECT_EQ(keys(plain_meta), (std::vector<std::string>{"created by", "creation date", "encoding", "info"}));
  EXPECT_EQ(keys(*plain_meta.find("info")), (std::vector<std::string>{"length", "name", "piece length", "pieces"}));
  // The value after -l is an exponent: 2 to the power 21 is 2097152, the piece length used by the
  // creator. With any other value the hashes would differ even for identical content.
  auto [rc, shown] = run("mktorrent -l 21 -t 1 -o '" + (t.path / "mk.torrent").string() + "' '" + file.string() + "' 2>&1");
  ASSERT_EQ(rc, 0) << shown;
  lt::error_code ec;
  lt::torrent_info mk((t.path / "mk.torrent").string(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The hashes can be equal only if both programs wrote the same info dictionary, which checks the
  // encoding against an independent tool.
  EXPECT_EQ(plain->info_hash, lt_hash(mk));

  struct Case {
    const char* what;
    stdfs::path source;
    bool is_private;
    std::string comment;
    std::vector<std::string> web_seeds;
    bool same_hash;                      // as the same source without extras
    std::string comment_read;            // what libtorrent reads back
    std::vector<std::string> seeds_read;
  };
  // Comment and web seeds lie outside the info dictionary and leave the hash alone, while the
  // private flag lies inside and changes it. White space is trimmed only at the ends of the
  // comment, so its inner line break stays. Blank and repeated seeds are dropped, which turns
  // three entries into two.
  const std::vector<Case> cases = {
      {"explicit defaults", file, false, "", {}, true, "", {}},
      {"blank comment and blank seeds", file, false, " \n\t", {"", "  "}, true, "", {}},
      {"comment and seeds", file, false, "  Made for the archive\nsecond line ", {" https://mirror.example/files/single.bin ", "http://127.0.0.1:8080/a", "http://127.0.0.1:8080/a"},
       true, "Made for the archive\nsecond line", {"https://mirror.example/files/single.bin", "http://127.0.0.1:8080/a"}},
      {"private single file", file, true, "", {}, false, "", {}},
      {"private folder with everything", dir, true, "Ünïcode comment ✓", {"https://seed.example/album/"}, false,
       "Ünïcode comment ✓", {"https://seed.example/album/"}},
  };
  // The private folder row needs a base made from the same folder; comparing it with the single
  // file would give a different hash whatever the flag did.
  auto folder_plain = tc::create(req(dir, t.path / "album-plain.torrent"));
  ASSERT_TRUE(folder_plain.has_value());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = req(c.source, t.path / ("extras" + std::to_string(n++) + ".torrent"));
    r.is_private = c.is_private;
    r.comment = c.comment;
    r.web_seeds = c.web_seeds;
    auto s = tc::create(r);
    ASSERT_TRUE(s.has_value()) << s.error().chain_text();
    const auto& base = c.source == file ? *plain : *folder_plain;
    // Comparing the two truth values checks both directions: an equal hash where a change was
    // expected fails too.
    EXPECT_EQ(s->info_hash == base.info_hash, c.same_hash);
    EXPECT_EQ(s->total_bytes, base.total_bytes);

    lt::torrent_info ti(r.output_path, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(lt_hash(ti), s->info_hash);
    EXPECT_EQ(ti.priv(), c.is_private);
    EXPECT_EQ(ti.comment(), c.comment_read);
    std::vector<std::string> seeds;
    for (const auto& w : ti.web_seeds()) seeds.push_back(w.url);
    EXPECT_EQ(seeds, c.seeds_read);
    const auto meta = decode_file(r.output_path);
    // libtorrent returns an empty comment and no seeds whether a key is missing or empty, so the
    // decoded file is checked to show that the keys are left out. The same goes for private, which
    // is absent and not stored as zero.
    EXPECT_EQ(meta.find("comment") != nullptr, !c.comment_read.empty());
    EXPECT_EQ(meta.find("url-list") != nullptr, !c.seeds_read.empty());
    EXPECT_EQ(meta.find("info")->find("private") != nullptr, c.is_private);
  }
}

TEST(CreatorExtras, WebSeedChecksAndTheRequestReader) {
  struct SeedCase {
    std::vector<std::string> input;
    std::string error;  // empty: accepted
  };
  std::vector<std::string> blank65(65, " ");
  // The limit of 64 counts blank entries, as it does for trackers. The long URL is 17 + 2048 =
  // 2065 bytes. udp is refused here although trackers may use it, and the upper-case HTTP scheme
  // is accepted.
  const SeedCase seeds[] = {
      {{"https://a.example/x", "HTTP://B.example"}, ""},
      {blank65, "A torrent can contain at most 64 web seeds"},
      {{"http://a.example/" + std::string(2048, 'a')}, "A web seed URL is too long"},
      {{"udp://tracker.example:6969/announce"}, "Web seeds must use http or https URLs"},
      {{"ftp://files.example/a"}, "Web seeds must use http or https URLs"},
      {{"file:///srv/a"}, "Web seeds must use http or https URLs"},
      {{"javascript:alert(1)"}, "Web seeds must use http or https URLs"},
      {{"mirror.example/files"}, "Invalid web seed URL: "},  // followed by the parser's reason
      {{"http://exa mple.com/"}, "Invalid web seed URL: "},
  };
  for (const auto& c : seeds) {
    auto r = tc::normalize_web_seeds(c.input);
    if (c.error.empty()) {
      // front() needs at least one entry, so a new row must not have an empty input list.
      EXPECT_TRUE(r.has_value()) << c.input.front();
    } else {
      ASSERT_FALSE(r.has_value()) << c.input.front();
      // An expected text that ends in ": " is only a prefix. The size check after it makes sure
      // that a reason really follows, without fixing the parser's wording.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(r.error().chain_text().starts_with(c.error)) << r.error().chain_text();
        EXPECT_GT(r.error().chain_text().size(), c.error.size());
      } else {
        EXPECT_EQ(r.error().chain_text(), c.error);
      }
    }
  }

  // A bad web seed stops the creation before any hashing, and nothing is written.
  TestDir t;
  write_bytes(t.path / "a.bin", "abc");
  auto bad = req(t.path / "a.bin", t.path / "a.torrent");
  bad.web_seeds = {"udp://x.example:1"};
  auto r = tc::create(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain_text(), "Web seeds must use http or https URLs");
  EXPECT_FALSE(stdfs::exists(t.path / "a.torrent"));

  using nlohmann::json;
  struct ReadCase {
    json j;
    std::string error;
  };
  const json base = {{"sourcePath", "/a"}, {"outputPath", "/a.torrent"}, {"trackers", json::array()}};
  // Works on a copy of base, so a row changes one key and does not affect the rows after it.
  auto with = [&](const char* key, json v) {
    json j = base;
    j[key] = std::move(v);
    return j;
  };
  // Types are not converted: the number 1 is refused for private just as the string "yes" is, and
  // a single string is not taken as a list of one seed.
  const ReadCase reads[] = {
      {base, ""},
      {with("private", true), ""},
      {with("private", "yes"), "`private` must be a boolean"},
      {with("private", 1), "`private` must be a boolean"},
      {with("comment", 5), "`comment` must be a string"},
      {with("webSeeds", "http://a"), "`webSeeds` must be an array of strings"},
      {with("webSeeds", json::array({"http://a", 1})), "`webSeeds` must be an array of strings"},
  };
  for (const auto& c : reads) {
    auto r = tc::request_from_json(c.j);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.j.dump();
    } else {
      ASSERT_FALSE(r.has_value()) << c.j.dump();
      EXPECT_EQ(r.error().chain_text(), c.error);
    }
  }
  // The inner braces around the single seed make an array of one string, which the reader
  // requires; a bare string would be refused.
  auto full = tc::request_from_json(
      {{"sourcePath", "/a"}, {"outputPath", "/a.torrent"}, {"trackers", json::array()}, {"private", true},
       {"comment", "c"}, {"webSeeds", {"http://a.example/"}}});
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->is_private);
  EXPECT_EQ(full->comment, "c");
  EXPECT_EQ(full->web_seeds, std::vector<std::string>{"http://a.example/"});
  // The first row above already required base to be accepted, and a failed ASSERT would have ended
  // the test there, so the result is used without another check.
  auto defaults = tc::request_from_json(base);
  EXPECT_FALSE(defaults->is_private);
  EXPECT_TRUE(defaults->comment.empty());
  EXPECT_TRUE(defaults->web_seeds.empty());
}

}  // namespace
