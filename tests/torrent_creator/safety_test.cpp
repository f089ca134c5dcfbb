// Crash safety of the write: every failure leaves an existing output as it was and no ".tmp"
// beside it. Failures are provoked without permission bits (the tests run as root): a folder
// where the temporary file goes, a file-size limit, a temporary file changed before read-back,
// a folder at the output path.
#include <csignal>
#include <regex>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "helpers.hpp"

namespace {

// Text that is not a torrent, so an output that was replaced, truncated or partly written cannot
// be mistaken for it.
const std::string kSentinel = "existing output, must survive";

// Lowers the file-size limit for the scope; writes past it fail with EFBIG instead of a signal.
struct FileSizeLimit {
  rlimit saved{};
  void (*old_handler)(int);
  explicit FileSizeLimit(rlim_t bytes) {
    // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends the
    // process. Both settings hold for the whole process, not just for this thread.
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again.
    rlimit lim = saved;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the steps in reverse: the old limit returns while the signal is still ignored, then the
  // old handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
  }
};

// A fresh directory for each use, holding a one-piece file, a folder of many files and an existing
// output. The output has a subfolder to itself, so a listing of ".tmp" files there shows only what
// creations left or a test placed.
struct Fixture {
  TestDir t;
  stdfs::path small, many, out;
  Fixture() {
    small = t.path / "small.bin";
    write_bytes(small, pattern(1000, 1));
    // A folder whose metainfo is larger than the 8192-byte write buffer.
    many = t.path / "many";
    // Each name has 44 characters before its number, so 300 names alone take over 13200 bytes in
    // the metainfo.
    for (int i = 0; i < 300; ++i)
      write_bytes(many / ("a_rather_long_file_name_for_a_big_file_list_" + std::to_string(i)), "x");
    out = t.path / "out/existing.torrent";
    write_bytes(out, kSentinel);
  }
};

// Changes one bit of the first piece digest. The result is still well-formed bencode of the same
// length, so parsing accepts it and only the comparison of info hashes can notice.
void flip_piece_byte(const std::string& temp) {
  std::string bytes = slurp(temp);
  // Matches only a torrent with a single piece, whose digests are one 20-byte SHA-1; the 1000-byte
  // small file gives that.
  size_t at = bytes.find("6:pieces20:");
  ASSERT_NE(at, std::string::npos);
  // The marker "6:pieces20:" is 11 characters long, so the digest starts 11 bytes after the match.
  bytes[at + 11] ^= 1;
  write_bytes(temp, bytes);
}

// One way to make a creation fail. `arm` installs hooks and `limit` builds a guard that lives only
// as long as the creation; either may be null. `error` is the complete expected chain text, not a
// part of it.
struct FailureCase {
  const char* what;
  bool big_folder;
  std::function<void(tc::CreateHooks&)> arm;
  std::function<std::unique_ptr<FileSizeLimit>()> limit;
  std::string error;
  bool named_only = false;  // provoked through the temporary's name, which an unnamed file lacks
};

TEST(CreatorWriteSafety, ExistingOutputSurvivesEveryFailureAndNoTempRemains) {
  // The two limits fail at different stages. The big folder's metainfo overflows the 8192-byte
  // buffer, so a write beyond 4096 bytes happens while serialising. The small file's metainfo fits
  // in the buffer, so nothing reaches the 16-byte limit before the final flush. Of the read-back
  // cases, "d4:infoi1ee" is valid bencode whose info is a number, which counts as a missing
  // dictionary.
  const FailureCase cases[] = {
      {"folder where the temp file goes", false,
       [](tc::CreateHooks& h) { h.before_create = [](const std::string& p) { stdfs::create_directory(p); }; },
       nullptr, "Could not create the torrent file: Is a directory", true},
      {"write past the size limit while serialising", true, nullptr,
       [] { return std::make_unique<FileSizeLimit>(4096); }, "Could not serialize torrent metadata: File too large"},
      {"write past the size limit at the final flush", false, nullptr,
       [] { return std::make_unique<FileSizeLimit>(16); }, "Could not finish writing the torrent file: File too large"},
      {"temp file gone before read-back", false,
       [](tc::CreateHooks& h) { h.before_verify = [](const std::string& p) { stdfs::remove(p); }; }, nullptr,
       "Could not verify the torrent file: No such file or directory", true},
      {"temp file truncated before read-back", false,
       [](tc::CreateHooks& h) { h.before_verify = [](const std::string& p) { stdfs::resize_file(p, 50); }; },
       nullptr, "Generated torrent metadata did not pass validation: unexpected end of input at byte 50"},
      {"temp file not a metainfo", false,
       [](tc::CreateHooks& h) { h.before_verify = [](const std::string& p) { write_bytes(p, "d4:infoi1ee"); }; },
       nullptr, "Generated torrent metadata did not pass validation: missing info dictionary"},
      {"piece digest changed before read-back", false,
       [](tc::CreateHooks& h) { h.before_verify = flip_piece_byte; }, nullptr,
       "Generated torrent info hash did not pass validation"},
  };
  // Each failure runs with a named temporary and with an unnamed file, except those that act on
  // the temporary's name.
  for (const auto& c : cases) for (bool named : {true, false}) {
    if (c.named_only && !named) continue;
    SCOPED_TRACE(named ? "named temporary" : "unnamed file");
    Fixture f;
    tc::CreateHooks hooks;
    hooks.named_temp = named;
    std::string temp_seen;
    if (c.arm) c.arm(hooks);
    // The case's own hook is kept and called from the wrapper, so `arm` has to run before this.
    // The wrapper records the path first, because the hook may put a folder there.
    auto inner_create = hooks.before_create;
    hooks.before_create = [&](const std::string& p) {
      temp_seen = p;
      if (inner_create) inner_create(p);
    };
    // Declared outside the block below so that the result outlives the size limit. It starts as an
    // error because the creation has not run yet.
    velmora::Result<tc::CreateTorrentSummary> r = std::unexpected(velmora::Error("not run"));
    {
      // The guard ends with this block, so the checks and any failure output run under the old
      // limit.
      auto limit = c.limit ? c.limit() : nullptr;
      r = tc::create(req(c.big_folder ? f.many : f.small, f.out), hooks);
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().chain_text(), c.error) << c.what;
    EXPECT_EQ(slurp(f.out), kSentinel) << c.what;
    // A folder the test itself put at the temp path is the test's to remove.
    if (stdfs::is_directory(temp_seen)) stdfs::remove(temp_seen);
    EXPECT_TRUE(tmp_files(f.out.parent_path()).empty()) << c.what;
  }
}

TEST(CreatorWriteSafety, FolderAtTheOutputPathSurvivesAFailedRename) {
  Fixture f;
  const auto out = f.t.path / "out/folder.torrent";
  // Writing a file inside makes the output path a folder that is not empty. The creation gets as
  // far as its last step, where a file cannot be renamed over a folder.
  write_bytes(out / "inside", "kept");
  auto r = tc::create(req(f.small, out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain_text(), "Could not save the torrent file: Is a directory");
  EXPECT_EQ(slurp(out / "inside"), "kept");
  EXPECT_TRUE(tmp_files(out.parent_path()).empty());
}

TEST(CreatorWriteSafety, SuccessReplacesTheOutputThroughAFreshTempBesideIt) {
  Fixture f;
  std::vector<std::string> temps;
  tc::CreateHooks hooks;
  hooks.named_temp = true;
  // Runs once the temporary is written but before it takes the output's place, so the old content
  // must still be readable there.
  hooks.before_verify = [&](const std::string& p) {
    temps.push_back(p);
    EXPECT_EQ(slurp(f.out), kSentinel);  // not replaced before the check
  };
  // The second round shows that a new name is drawn for each creation. The sentinel is put back at
  // the end of a round so that the hook's check means the same both times.
  for (int i = 0; i < 2; ++i) {
    auto r = tc::create(req(f.small, f.out), hooks);
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ(r->output_path, f.out.string());
    EXPECT_NE(slurp(f.out), kSentinel);
    write_bytes(f.out, kSentinel);
  }
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_NE(temps[0], temps[1]);
  // Escapes the regex characters in the path, so that its dots match only dots, then asks for a
  // lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. For
  // instance, "existing.torrent.0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0.tmp" has the right form.
  const std::regex form(std::regex_replace(f.out.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"(\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  for (const auto& p : temps) EXPECT_TRUE(std::regex_match(p, form)) << p;
  EXPECT_TRUE(tmp_files(f.out.parent_path()).empty());
}

// Two creations with different sources race for one path, with and without a file already there.
// Both must report success and leave no temporary behind.
TEST(CreatorWriteSafety, ConcurrentCreationsForOneOutputBothSucceed) {
  for (bool named : {true, false}) {
    for (bool existing : {true, false}) {
      SCOPED_TRACE(std::string(named ? "named temporary" : "unnamed file") + (existing ? ", replacing" : ""));
      Fixture f;
      if (!existing) stdfs::remove(f.out);
      tc::CreateHooks hooks;
      hooks.named_temp = named;
      // Both results are declared outside the block because the jthreads join at its end; reading
      // them earlier would race with the writes.
      velmora::Result<tc::CreateTorrentSummary> a, b;
      {
        std::jthread ta([&] { a = tc::create(req(f.many, f.out), hooks); });
        std::jthread tb([&] { b = tc::create(req(f.small, f.out), hooks); });
      }
      ASSERT_TRUE(a.has_value()) << a.error().chain_text();
      ASSERT_TRUE(b.has_value()) << b.error().chain_text();
      // Either creation may finish last, so both names are accepted. That the file decodes and
      // carries one of them shows a whole torrent from one creation.
      const std::string name = *decode_file(f.out).find("info")->find("name")->as_string();
      EXPECT_TRUE(name == "many" || name == "small.bin") << name;
      EXPECT_TRUE(tmp_files(f.out.parent_path()).empty());
    }
  }
}

// An unnamed file has no name before it is whole and verified: at no moment of a creation is there
// a temporary beside the output, whether the output is new or replaced. It gets the mode a named
// file would.
TEST(CreatorWriteSafety, UnnamedFileIsNamedOnlyAsTheOutput) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing" : "new output");
    Fixture f;
    if (!existing) stdfs::remove(f.out);
    tc::CreateHooks hooks;
    // Counts the hook's calls. Without this the expectations inside it could be skipped unnoticed
    // and the test would still pass.
    int verified = 0;
    hooks.before_verify = [&](const std::string& p) {
      ++verified;
      // The file has no directory entry yet, so it is reached through its open descriptor.
      EXPECT_TRUE(p.starts_with("/proc/self/fd/")) << p;
      EXPECT_EQ(tmp_files(f.out.parent_path()), std::vector<std::string>{});
      // One expectation serves both rounds: an existing output must still hold the sentinel, and a
      // new one must not exist, which to_string(false) renders as "0".
      EXPECT_EQ(existing ? slurp(f.out) : std::to_string(stdfs::exists(f.out)), existing ? kSentinel : "0");
    };
    auto r = tc::create(req(f.small, f.out), hooks);
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ(verified, 1);
    EXPECT_EQ(*decode_file(f.out).find("info")->find("name")->as_string(), "small.bin");
    EXPECT_TRUE(tmp_files(f.out.parent_path()).empty());

    // A second output made through a named temporary gives the mode to compare with, so the test
    // need not know the umask.
    const auto named_out = f.t.path / "out/named.torrent";
    tc::CreateHooks named;
    named.named_temp = true;
    ASSERT_TRUE(tc::create(req(f.small, named_out), named).has_value());
    EXPECT_EQ(stdfs::status(f.out).permissions(), stdfs::status(named_out).permissions());
  }
}

// A creation killed between linking its temporary and renaming it leaves NAME.torrent.UUID.tmp;
// the next creation into that folder removes it, but nothing that only looks alike and no
// temporary a running creation still holds.
TEST(CreatorWriteSafety, NextCreationRemovesOnlyAbandonedTemporaries) {
  Fixture f;
  const auto dir = f.out.parent_path();
  const std::string uuid = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  // One leftover of this output and one of another, as the cleanup goes by the form of the name
  // and not by the output being written.
  const std::vector<std::string> stale = {"existing.torrent." + uuid + ".tmp", "other.torrent." + uuid + ".tmp"};
  // Each name misses the form in one way: no UUID, nothing before ".torrent", upper-case digits,
  // version 3 instead of 4, text after ".tmp", one digit too many, or another extension.
  const std::vector<std::string> kept = {
      "notes.tmp", "x.torrent.tmp", ".torrent." + uuid + ".tmp", "x.torrent.0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0.tmp",
      "x.torrent.0f1e2d3c-4b5a-3968-8776-a5b4c3d2e1f0.tmp", "x.torrent." + uuid + ".tmp.bak",
      "x.torrent." + uuid + "0.tmp", "x.iso." + uuid + ".tmp"};
  for (const auto& n : stale) write_bytes(dir / n, "left by a killed creation");
  for (const auto& n : kept) write_bytes(dir / n, "not ours");
  // The folder and the link carry fully matching names, so only their file type can spare them.
  stdfs::create_directory(dir / ("folder.torrent." + uuid + ".tmp"));
  stdfs::create_symlink(dir / "notes.tmp", dir / ("link.torrent." + uuid + ".tmp"));
  const auto held = dir / ("held.torrent." + uuid + ".tmp");
  write_bytes(held, "a running creation's");
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so this one conflicts with an attempt through
  // another open even within the same process. It stands in for a creation still at work and is
  // held until the descriptor closes.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // Either way of writing must do the cleanup without touching the rest. The leftovers may go in
  // the first round; the entries to be kept have to survive both.
  for (bool named : {false, true}) {
    tc::CreateHooks hooks;
    hooks.named_temp = named;
    auto r = tc::create(req(f.small, f.out), hooks);
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  }
  // symlink_status looks at the entry itself, so nothing at all may remain under the name.
  for (const auto& n : stale) EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / n))) << n;
  for (const auto& n : kept) EXPECT_EQ(slurp(dir / n), "not ours") << n;
  EXPECT_TRUE(stdfs::is_directory(dir / ("folder.torrent." + uuid + ".tmp")));
  EXPECT_TRUE(stdfs::is_symlink(dir / ("link.torrent." + uuid + ".tmp")));
  EXPECT_EQ(slurp(held), "a running creation's");
  ::close(fd);
}

}  // namespace

namespace {

// Files that change between the listing and the reading fail the hash on every thread count,
// without hanging the pool and without writing anything.
TEST(CreatorWriteSafety, ContentChangingUnderTheHashFailsCleanly) {
  // A change applied after the files were listed and before they are read, with the error it must
  // cause.
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> change;
    // "SRC" stands for the source folder, whose path is known only once the fixture exists.
    std::string cause;  // after the folder path
  };
  const Case cases[] = {
      {"file shrank", [](const stdfs::path& src) { stdfs::resize_file(src / "b", 1000); },
       "error reading \"SRC/b\": unexpected end of file"},
      {"file vanished", [](const stdfs::path& src) { stdfs::remove(src / "c"); },
       "error opening \"SRC/c\": No such file or directory"},
      {"file became a link", [](const stdfs::path& src) {
         // The link leads to a readable file, so following it would succeed. The expected text is
         // that of ELOOP, which an open that refuses links returns.
         stdfs::remove(src / "c");
         stdfs::create_symlink(src / "a", src / "c");
       }, "error opening \"SRC/c\": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    // One thread, two, and five. Only one file is disturbed, so the message must be the same
    // whichever thread meets it.
    for (unsigned threads : {1u, 2u, 5u}) {
      Fixture f;
      const auto src = f.t.path / "src";
      // The sizes add up to nine full pieces and ten bytes, thus ten pieces, more than the largest
      // number of threads. Work is still waiting when a read fails early.
      write_bytes(src / "a", pattern(5 * 2097152 + 1, 1));
      write_bytes(src / "b", pattern(3 * 2097152, 2));
      write_bytes(src / "c", pattern(2097152 + 9, 3));
      tc::CreateHooks hooks;
      hooks.hash_threads = threads;
      // The lambda refers to `c` and `src`, which both outlive the creation below.
      hooks.after_listing = [&] { c.change(src); };
      auto r = tc::create(req(src, f.out), hooks);
      ASSERT_FALSE(r.has_value()) << c.what;
      std::string cause = c.cause;
      cause.replace(cause.find("SRC"), 3, src.string());
      EXPECT_EQ(r.error().chain_text(), "Could not hash the selected content: " + cause) << c.what << ", " << threads;
      EXPECT_EQ(slurp(f.out), kSentinel);
      EXPECT_TRUE(tmp_files(f.out.parent_path()).empty());
    }
  }
}

}  // namespace
