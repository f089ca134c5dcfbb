// Start-up failures through the real binaries: the exact message on stderr, a failure status, and
// nothing written.
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "storage/settings/settings.hpp"
#include "test_dir.hpp"

namespace velmora::app {
namespace {

using testing::run_child;

// Each test writes a settings file that must stop start-up, runs a real binary to its end and
// checks for status 1, the prefixed message on stderr and an untouched data directory. The
// headless program goes through a table of bad files; the window program runs once, on a virtual
// display. The bytes of settings.json are read back afterwards, so a failed start that repairs or
// replaces the file is caught.
const std::string kHeadless = VELMORA_BINARY_DIR "/velmora-headless";
const std::string kClient = VELMORA_BINARY_DIR "/velmora-client";
constexpr const char* kPrefix = "Failed to setup app: error encountered during setup hook: ";

std::string read_all(const std::filesystem::path& p) {
  // Binary mode keeps the comparison exact to the byte; a file that cannot be opened reads as an
  // empty string.
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_all(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The change is applied to valid defaults, so the text parses and only the altered value can cause
// the failure.
std::string settings_with(const std::function<void(settings::Settings&)>& change) {
  auto s = settings::Settings::defaults();
  change(s);
  return settings::serialize_settings(s);
}

struct Case {
  const char* what;
  // A function, because the text may depend on the temporary folder of the row and may need other
  // files prepared there.
  std::function<std::string(const std::filesystem::path& home)> settings_text;  // settings.json contents
  std::string message;  // the text after the prefix
};

TEST(SetupFailure, HeadlessHostPrintsTheMessageAndWritesNothing) {
  const std::vector<Case> cases = {
      {"damaged settings.json", [](auto&) { return std::string("{\"downloadLocation\": \"/tmp\", "); },
       "Settings file is invalid"},
      {"settings of the wrong type", [](auto&) { return std::string("[1,2,3]"); }, "Settings file is invalid"},
      {"download folder below a regular file",
       [](const std::filesystem::path& home) {
         // A regular file stands where a parent folder is needed, so creating "sub" below it fails
         // with the system's "Not a directory". The blocker lies beside the data folder, which
         // keeps it out of the listing checked later.
         write_all(home / "blocker", "not a folder");
         return settings_with([&](settings::Settings& s) { s.download_location = (home / "blocker" / "sub").string(); });
       },
       "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    auto data = dir.path / "data";
    auto file = data / "settings.json";
    write_all(file, c.settings_text(dir.path));
    const std::string before = read_all(file);
    auto r = run_child({kHeadless, "--data-dir", data.string()}, {{"HOME", dir.path.string()}}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kPrefix) + c.message + "\n");
    EXPECT_EQ(r.out, "");  // never ready
    EXPECT_EQ(read_all(file), before);
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(data)) entries.push_back(e.path().filename().string());
    // The exact list catches anything left behind before the failure, whatever its name.
    EXPECT_EQ(entries, std::vector<std::string>{"settings.json"});  // no session folder, nothing else
  }
}

TEST(SetupFailure, WindowAppPrintsTheMessageAndExitsWithFailure) {
  TestDir dir;
  // This path has to agree with the XDG_DATA_HOME passed below, since the program derives its data
  // folder from that variable.
  auto data = dir.path / "share" / "app.velmora.Client";
  auto file = data / "settings.json";
  write_all(file, "{ not json");
  std::filesystem::create_directories(dir.path / "run");
  // The runtime directory is meant to be accessible to its owner alone.
  std::filesystem::permissions(dir.path / "run", std::filesystem::perms::owner_all);
  // The -a option picks a free display number, so parallel runs do not collide. The XDG variables
  // and the in-memory settings backend keep the program away from the real user's files.
  auto r = run_child({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x900x24", kClient},
                     {{"HOME", dir.path.string()},
                      {"XDG_DATA_HOME", (dir.path / "share").string()},
                      {"XDG_CONFIG_HOME", (dir.path / "config").string()},
                      {"XDG_CACHE_HOME", (dir.path / "cache").string()},
                      {"XDG_RUNTIME_DIR", (dir.path / "run").string()},
                      {"GSETTINGS_BACKEND", "memory"}});
  EXPECT_EQ(r.status, 1);
  // GTK may warn on stderr before; the failure is the last line.
  ASSERT_FALSE(r.err.empty());
  // Searching from size() - 2 skips the final newline: in "warn\nfail\n" the search starts at
  // index 8, finds the newline at 4, and the text from 5 is "fail\n". With no earlier newline the
  // whole text is the last line.
  auto last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) == std::string::npos ? 0 : r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_EQ(last, std::string(kPrefix) + "Settings file is invalid\n");
  EXPECT_EQ(read_all(file), "{ not json");
  EXPECT_FALSE(std::filesystem::exists(data / "window-state.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "session"));
}

}  // namespace
}  // namespace velmora::app
