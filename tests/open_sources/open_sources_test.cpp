/*
 * Checks how texts handed over from outside (launch arguments, opened URLs, second and forwarded
 * launches) become entries in a pending queue, and what the shell is asked to do about them. The
 * first two tests feed tables to normalize and torrent_path, which decide what is accepted and in
 * which form. The queue and route tests push texts into an OpenSourceState, then drain it and
 * compare. A RecordingShell beside each state logs the requests as text, and reading that log also
 * empties it, so each comparison covers just the calls since the one before.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "open_sources/intake.hpp"
#include "open_sources/open_sources.hpp"

using namespace velmora;
using namespace velmora::open_sources;

namespace {

// Records what the intake asked of the shell, in order.
class RecordingShell : public ShellHandle {
 public:
  // Takes the lock because the concurrency test enqueues from several threads with one shell. A
  // null JSON payload dumps as "null", which is how that word gets into kOneEvent.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    calls_.push_back("emit " + std::string(event) + " " + payload.dump());
  }
  void notify(std::string_view title, std::string_view) override {
    std::lock_guard lock(mu_);
    calls_.push_back("notify " + std::string(title));
  }
  void raise_main_window() override {
    std::lock_guard lock(mu_);
    calls_.push_back("raise");
  }
  // Swaps in an empty list under the lock, so the next take() returns later calls only.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Compared as a whole list, so the event has to come before the raise, and an unexpected notify
// would fail the comparison too.
const std::vector<std::string> kOneEvent = {"emit velmora://open-source-available null", "raise"};
const std::vector<std::string> kNoEvent = {};

using Items = std::vector<std::string>;

}  // namespace

TEST(Normalize, EveryFormOfInput) {
  const std::optional<std::filesystem::path> cwd = "/home/u/dl";
  const std::optional<std::filesystem::path> none;
  // The trimming order shows in the quoted cases: outer white space goes first, then the quotes,
  // and nothing is trimmed again after that. "..torrent" passes because its stem is "." and its
  // extension ".torrent", while "/tmp/.torrent" is a bare dot-file name with no extension.
  struct Case {
    std::string input;
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> expected;
  } cases[] = {
      // Paths: relative ones joined to the working directory (or "."), absolute ones as given.
      {"Movie.TORRENT", cwd, "/home/u/dl/Movie.TORRENT"},
      {"sub/x.torrent", none, "./sub/x.torrent"},
      {"/srv/x.Torrent", cwd, "/srv/x.Torrent"},
      {"..torrent", cwd, "/home/u/dl/..torrent"},
      // file: URLs: no host or localhost, decoded; any other host dropped.
      {"file:///tmp/a.torrent", cwd, "/tmp/a.torrent"},
      {"file://localhost/tmp/a.torrent", none, "/tmp/a.torrent"},
      {"FILE://LOCALHOST/tmp/a.torrent", none, "/tmp/a.torrent"},
      {"file://fileserver/tmp/a.torrent", none, std::nullopt},
      {"file://192.168.1.4/tmp/a.torrent", none, std::nullopt},
      {"file:///tmp/my%20file.torrent", none, "/tmp/my file.torrent"},
      {"file:///tmp/a.txt", none, std::nullopt},
      {"file:///etc%2Fx.torrent", none, std::nullopt},
      // Magnet links kept exactly as written, scheme case included.
      {"MAGNET:?xt=urn:btih:ABCDEF", cwd, "MAGNET:?xt=urn:btih:ABCDEF"},
      {"magnet:?xt=urn:btih:abc&dn=a b%20c", none, "magnet:?xt=urn:btih:abc&dn=a b%20c"},
      // Quotes and white space (Unicode too) trimmed.
      {"  \"/tmp/x.torrent\"  ", none, "/tmp/x.torrent"},
      {"\t\"\"magnet:?xt=urn:btih:abc\"\n", none, "magnet:?xt=urn:btih:abc"},
      {"\u00A0\u3000/tmp/x.torrent\u2029", none, "/tmp/x.torrent"},
      {"\" /tmp/x.torrent \"", none, std::nullopt},  // the space inside the quotes stays: " .torrent " is no extension
      // Dropped.
      {"https://example.com/x.torrent", cwd, std::nullopt},
      {"/tmp/x.torrent.txt", cwd, std::nullopt},
      {"\" \"\"", cwd, std::nullopt},
      {"   ", cwd, std::nullopt},
      {"", cwd, std::nullopt},
      {"/tmp/.torrent", cwd, std::nullopt},
      {"/tmp/x.torrents", cwd, std::nullopt},
      {"/usr/bin/velmora-client", cwd, std::nullopt},
      // A drive-letter text is a path as written, never joined.
      {"C:\\Users\\me\\x.torrent", cwd, "C:\\Users\\me\\x.torrent"},
      {"c:x.TORRENT", cwd, "c:x.TORRENT"},
      {"C:\\x.txt", cwd, std::nullopt},
      // Invalid UTF-8 in a path becomes U+FFFD.
      {"/tmp/\xff.torrent", none, "/tmp/\uFFFD.torrent"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.input, c.cwd), c.expected) << "input: [" << c.input << "]";
}

TEST(TorrentPath, LastExtensionOnly) {
  // A trailing slash does not hide the extension ("/a/b.torrent/"), but an extension on a parent
  // folder does not count ("/a.torrent/b").
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {"/a/b.torrent", true},   {"b.TORRENT", true},         {"/a.torrent/b", false}, {"/a/.torrent", false},
      {"/a/b.torrent.txt", false}, {"/a/b.torrentt", false}, {"/a/b.", false},        {"/a/b.tor\xffnt", false},
      {"/a/b.torrent/", true},  {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(torrent_path(c.path).has_value(), c.accepted) << c.path;
}

TEST(Queue, DuplicatesWhilePendingAreQueuedOnceAndCauseOneEvent) {
  OpenSourceState state;
  RecordingShell shell;
  const std::string m = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";

  // Two new items arrive in one batch, with one of them repeated, and still cause a single event:
  // announcements are per batch, not per item.
  enqueue(state, shell, Items{m, m, "/t/a.torrent"}, std::nullopt);
  EXPECT_EQ(shell.take(), kOneEvent);
  enqueue(state, shell, Items{m}, std::nullopt);
  // The quoted path equals a pending entry only once its quotes are trimmed, so duplicates have to
  // be looked for after normalising.
  enqueue(state, shell, Items{"\"/t/a.torrent\"", "https://x/y.torrent"}, std::nullopt);
  EXPECT_EQ(shell.take(), kNoEvent);  // nothing new: no event, no raise
  enqueue(state, shell, Items{"/t/b.torrent"}, std::nullopt);
  EXPECT_EQ(shell.take(), kOneEvent);

  // Entries come out in order of first arrival across the batches, and the call empties the queue:
  // the next one gives an empty array, not null.
  EXPECT_EQ(take_pending_open_sources(state), nlohmann::json({m, "/t/a.torrent", "/t/b.torrent"}));
  EXPECT_EQ(take_pending_open_sources(state), nlohmann::json::array());

  // Once drained, the same link is queued again and announced again.
  enqueue(state, shell, Items{m}, std::nullopt);
  EXPECT_EQ(shell.take(), kOneEvent);
  EXPECT_EQ(take_pending_open_sources(state), nlohmann::json({m}));
}

TEST(Queue, ConcurrentEnqueuesKeepEachItemOnceAndInOrderPerCaller) {
  OpenSourceState state;
  RecordingShell shell;
  constexpr int kThreads = 4, kItems = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; state and shell
    // can be references since both outlive the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        // Every thread delivers the shared items too; each must end up queued once.
        enqueue(state, shell, Items{"/t/" + std::to_string(t) + "-" + std::to_string(i) + ".torrent",
                                    "/shared/" + std::to_string(i) + ".torrent"},
                std::nullopt);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto taken = state.take_all();
  // 4 threads deliver 200 own and 200 shared items each, 1600 in all; the shared ones collapse to
  // 200, which leaves 800 + 200 = 1000.
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kThreads * kItems + kItems));
  std::set<std::string> unique(taken.begin(), taken.end());
  // The total alone could hide one lost item behind one duplicate; no repeats among 1000 entries
  // rules that out.
  EXPECT_EQ(unique.size(), taken.size());
  for (int t = 0; t < kThreads; ++t) {  // one caller's items keep their order
    std::string prefix = "/t/" + std::to_string(t) + "-";
    // Starts below zero so that item 0 passes the strictly greater check.
    int last = -1;
    for (const auto& item : taken) {
      if (!item.starts_with(prefix)) continue;
      // stoi stops at the first character that is not a digit, so "17.torrent" gives 17. Shared
      // items are not checked for order, as any of the threads may be first to queue one.
      int n = std::stoi(item.substr(prefix.size()));
      EXPECT_GT(n, last);
      last = n;
    }
  }
}

TEST(Routes, EachRouteQueuesWhatItShould) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; everything they
    // touch comes in as arguments.
    void (*deliver)(OpenSourceState&, ShellHandle&);
    std::vector<std::string> queued;
  } cases[] = {
      {"launch arguments join the working directory",
       [](OpenSourceState& s, ShellHandle& sh) {
         from_launch_arguments(s, sh, Items{"Film.TORRENT", "MAGNET:?xt=urn:btih:AB"}, "/home/u");
       },
       {"/home/u/Film.TORRENT", "MAGNET:?xt=urn:btih:AB"}},
      {"opened URLs arrive in serialised form",
       [](OpenSourceState& s, ShellHandle& sh) {
         // Parsing as a URL lower-cases the scheme and escapes the space, unlike the launch route
         // above, which keeps a magnet as written. "no url" does not parse and is dropped without
         // harming its neighbours.
         from_opened_urls(s, sh, Items{"MAGNET:?xt=urn:btih:AB&dn=a b", "file://localhost/t/x%20y.torrent", "no url"});
       },
       {"magnet:?xt=urn:btih:AB&dn=a%20b", "/t/x y.torrent"}},
      {"a deep-link payload is a JSON array of URL texts",
       [](OpenSourceState& s, ShellHandle& sh) {
         from_opened_urls_payload(s, sh, R"(["file:///t/a.torrent","magnet:?xt=urn:btih:CD"])");
       },
       {"/t/a.torrent", "magnet:?xt=urn:btih:CD"}},
      {"other payloads are ignored whole",
       [](OpenSourceState& s, ShellHandle& sh) {
         from_opened_urls_payload(s, sh, R"({"url":"magnet:?xt=urn:btih:CD"})");
         // The single number discards the entire array, including the valid magnet in front of it.
         from_opened_urls_payload(s, sh, R"(["magnet:?xt=urn:btih:CD", 3])");
         from_opened_urls_payload(s, sh, "magnet:?xt=urn:btih:CD");
       },
       {}},
      {"a second launch drops its program path and its magnet arguments",
       [](OpenSourceState& s, ShellHandle& sh) {
         // The magnet filter is case-sensitive: "magnet:" is dropped, while "MAGNET:" stays and is
         // queued as written.
         from_second_launch(s, sh, Items{"/usr/bin/velmora-client", "magnet:?xt=urn:btih:EF", "b.torrent", "MAGNET:?xt=urn:btih:EF"},
                            "/w");
       },
       {"/w/b.torrent", "MAGNET:?xt=urn:btih:EF"}},
      {"a second launch with only a magnet queues nothing",
       [](OpenSourceState& s, ShellHandle& sh) {
         from_second_launch(s, sh, Items{"/usr/bin/velmora-client", "magnet:?xt=urn:btih:EF"}, "/w");
       },
       {}},
      {"a forwarded launch takes its magnet arguments as opened URLs",
       [](OpenSourceState& s, ShellHandle& sh) {
         // The magnet comes out escaped, as from the URL route, and the path joined to "/w", yet
         // both together may cause only one event.
         from_forwarded_launch(s, sh, Items{"/usr/bin/velmora-client", "magnet:?xt=urn:btih:EF&dn=a b", "c.torrent"}, "/w");
       },
       {"magnet:?xt=urn:btih:EF&dn=a%20b", "/w/c.torrent"}},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, since a link left pending by one case would count as a
    // duplicate in the next.
    OpenSourceState state;
    RecordingShell shell;
    c.deliver(state, shell);
    EXPECT_EQ(state.take_all(), c.queued) << c.name;
    EXPECT_EQ(shell.take(), c.queued.empty() ? kNoEvent : kOneEvent) << c.name;
  }
}

TEST(Routes, CurrentDirIsTheProcessWorkingDirectory) {
  auto cwd = current_dir();
  // Stops the test here if there is no directory, because the next line dereferences the optional.
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, std::filesystem::current_path());
}
