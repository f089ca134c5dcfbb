/*
 * Exercises finding and changing the desktop's handler for torrents, and the quoting of a program
 * path for a desktop entry. The fixture points the XDG variables at a temporary tree, the tests
 * write desktop entries and association files into it, and then they compare the reported status
 * and the files left on disk. The public functions take no arguments and rely on those variables,
 * while the platform ones accept explicit folders or a program path. The environment belongs to
 * the whole process, so these tests must not run in parallel threads.
 */
#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "default_client/default_client.hpp"
#include "default_client/platform/xdg.hpp"
#include "test_dir.hpp"

namespace fsys = std::filesystem;
using namespace velmora::default_client;
using platform::kDesktopId;

namespace {

// The unnamed stream is closed at the end of the statement, so the text can be read back as soon
// as this returns.
void write(const fsys::path& p, const std::string& text) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The extra text follows the MimeType line and so belongs to the [Desktop Entry] group; it has to
// bring its own line end. Exec names a harmless real program.
std::string app_entry(const std::string& mime_types = "", const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=App\nExec=/bin/true %U\nMimeType=" + mime_types + "\n" + extra;
}

// A private XDG world: every folder the lookup reads lives under one temporary folder, set
// through the environment exactly as the product reads it.
class Xdg : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it in declaration order.
  TestDir dir;
  fsys::path config_home = dir.path / "config";
  fsys::path config_dir = dir.path / "etc-xdg";
  fsys::path data_home = dir.path / "data";
  fsys::path data_dir = dir.path / "usr-share";

  void SetUp() override {
    // Only the config folder is created here; write makes the others when a test puts something
    // into them, so a test may run with those folders absent.
    fsys::create_directories(config_home);
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", config_dir.c_str(), 1);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    setenv("XDG_DATA_DIRS", data_dir.c_str(), 1);
    // The desktop of the machine running the tests would otherwise bring in its own
    // desktop-specific association file. This also undoes the value set by an earlier test.
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  void install_system_app(const std::string& id, const std::string& mime = "") {
    write(data_dir / "applications" / id, app_entry(mime));
  }
  // This entry lists no MIME types, so being installed does not by itself make it the handler; an
  // association has to name it.
  void install_our_entry() { write(data_dir / "applications" / std::string(kDesktopId), app_entry()); }
};

}  // namespace

TEST_F(Xdg, NoHandlerGivesNullAndFalse) {
  // Comparing the dumped text also fixes the order of the keys, and shows that a missing handler
  // is written as null and not left out.
  EXPECT_EQ(get_default_client_status().dump(), R"({"supported":true,"isDefault":false,"currentHandler":null})");
}

TEST_F(Xdg, HandlerFollowsTheRegistryOrder) {
  // Each case describes a whole tree of files and the handler expected from it; an empty handler
  // means that none is found.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // path under the temp folder -> content
    std::optional<std::string> desktop;        // XDG_CURRENT_DESKTOP
    std::optional<std::string> handler;
    bool is_default;
  };
  const std::string ours(kDesktopId);
  // This app declares the public type itself, so it can be found even where no association file
  // names it, as the vendor case shows. There the subfolder becomes part of the id:
  // vendor/other.desktop is vendor-other.desktop.
  const std::string other_app = app_entry("application/x-bittorrent;");
  Case cases[] = {
      {"another app for the public type wins over us for the own type",
       {{"usr-share/applications/other.desktop", other_app},
        {"usr-share/applications/" + ours, app_entry()},
        {"config/mimeapps.list",
         "[Default Applications]\napplication/x-bittorrent=other.desktop;\napplication/x-torrent=" + ours + ";\n"}},
       {}, "other.desktop", false},
      {"own type consulted when the public type has none",
       {{"usr-share/applications/" + ours, app_entry()},
        {"config/mimeapps.list", "[Default Applications]\napplication/x-torrent=" + ours + ";\n"}},
       {}, ours, true},
      {"a default that is not installed is skipped for the next",
       {{"usr-share/applications/" + ours, app_entry()},
        {"config/mimeapps.list", "[Default Applications]\napplication/x-bittorrent=gone.desktop;" + ours + ";\n"}},
       {}, ours, true},
      {"user config beats the distribution's defaults",
       {{"usr-share/applications/other.desktop", other_app},
        {"usr-share/applications/" + ours, app_entry()},
        {"usr-share/applications/mimeapps.list", "[Default Applications]\napplication/x-bittorrent=other.desktop\n"},
        {"config/mimeapps.list", "[Default Applications]\napplication/x-bittorrent=" + ours + "\n"}},
       {}, ours, true},
      {"distribution defaults apply when the user has none",
       {{"usr-share/applications/other.desktop", other_app},
        {"usr-share/applications/mimeapps.list", "[Default Applications]\napplication/x-bittorrent=other.desktop\n"}},
       {}, "other.desktop", false},
      {"the desktop-specific file comes first",
       {{"usr-share/applications/other.desktop", other_app},
        {"usr-share/applications/" + ours, app_entry()},
        {"config/gnome-mimeapps.list", "[Default Applications]\napplication/x-bittorrent=other.desktop\n"},
        {"config/mimeapps.list", "[Default Applications]\napplication/x-bittorrent=" + ours + "\n"}},
       "ubuntu:GNOME", "other.desktop", false},
      {"without defaults, an entry that lists the type is the handler",
       {{"usr-share/applications/vendor/other.desktop", other_app}}, {}, "vendor-other.desktop", false},
      {"a removed association is not used",
       {{"usr-share/applications/other.desktop", other_app},
        {"config/mimeapps.list", "[Removed Associations]\napplication/x-bittorrent=other.desktop;\n"}},
       {}, std::nullopt, false},
      {"a hidden user entry masks the system one",
       {{"usr-share/applications/other.desktop", other_app},
        {"data/applications/other.desktop", "[Desktop Entry]\nHidden=true\n"},
        {"config/mimeapps.list", "[Default Applications]\napplication/x-bittorrent=other.desktop\n"}},
       {}, std::nullopt, false},
      {"the id comparison is exact",
       {{"usr-share/applications/App.Velmora.Client.desktop", app_entry()},
        {"config/mimeapps.list", "[Default Applications]\napplication/x-bittorrent=App.Velmora.Client.desktop\n"}},
       {}, "App.Velmora.Client.desktop", false},
  };
  for (const auto& c : cases) {
    // A new folder per case keeps the files of one case from deciding the next.
    TestDir world;
    // The folders are handed over directly, so the fixture's variables play no part in where this
    // lookup searches.
    platform::XdgDirs dirs{world.path / "config", {world.path / "etc-xdg"}, world.path / "data",
                           {world.path / "usr-share"}, {}};
    if (c.desktop) {
      setenv("XDG_CURRENT_DESKTOP", c.desktop->c_str(), 1);
      // The desktop list is taken from the real parser, so the case covers how "ubuntu:GNOME" is
      // split and matched to gnome-mimeapps.list. The variable is unset again at once so that it
      // does not reach later cases.
      dirs.desktops = platform::XdgDirs::from_environment().desktops;
      unsetenv("XDG_CURRENT_DESKTOP");
    }
    for (const auto& [rel, text] : c.files) write(world.path / rel, text);
    DefaultClientStatus s = platform::status(dirs);
    EXPECT_EQ(s.current_handler, c.handler) << c.name;
    EXPECT_EQ(s.is_default, c.is_default) << c.name;
    EXPECT_TRUE(s.supported);
  }
}

TEST_F(Xdg, MakeDefaultTurnsStatusTrueAndKeepsEveryOtherLine) {
  install_system_app("other.desktop", "application/x-bittorrent;");
  // The text holds what a rewrite could easily lose: a comment, a blank line, another type's
  // entries, an unknown group and a line without an equals sign. It also removes our own
  // association, which the change has to lift.
  const std::string original =
      "# managed by hand\n"
      "[Default Applications]\n"
      "text/html=firefox.desktop\n"
      "application/x-bittorrent=other.desktop;\n"
      "\n"
      "[Added Associations]\n"
      "application/x-bittorrent=other.desktop;\n"
      "image/png=viewer.desktop;\n"
      "[Removed Associations]\n"
      "application/x-torrent=" + std::string(kDesktopId) + ";\n"
      "[X-Unknown Group]\n"
      "weird line without equals\n";
  write(config_home / "mimeapps.list", original);
  EXPECT_FALSE(status().is_default);

  auto result = make_default_torrent_client();
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(result->dump(),
            R"({"supported":true,"isDefault":true,"currentHandler":"app.velmora.Client.desktop"})");
  // Reads the status afresh, so the returned result must agree with what is now on disk.
  EXPECT_EQ(get_default_client_status(), *result);

  // Every line that is not about our two types is still there, in its order.
  auto lines_without_our_types = [](const std::string& text) {
    // Dropping the lines of our two types from both texts leaves only what must survive the
    // change.
    std::vector<std::string> kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("application/x-bittorrent=") && !line.starts_with("application/x-torrent=")) {
        kept.push_back(line);
      }
    }
    return kept;
  };
  std::string written = slurp(config_home / "mimeapps.list");
  auto kept = lines_without_our_types(written);
  auto expected = lines_without_our_types(original);
  // New keys may add lines; the old ones must appear as a subsequence.
  auto it = kept.begin();
  for (const auto& line : expected) {
    // Each search starts at the previous match, so a line that was kept but moved ahead of its
    // predecessor counts as lost.
    it = std::find(it, kept.end(), line);
    ASSERT_NE(it, kept.end()) << "lost: " << line << "\nin:\n" << written;
  }
  // Ours first in the associations, the other app kept after it; our removal lifted.
  EXPECT_NE(written.find("[Added Associations]\napplication/x-bittorrent=app.velmora.Client.desktop;other.desktop;\n"),
            std::string::npos) << written;
  EXPECT_EQ(written.find("[Removed Associations]\napplication/x-torrent"), std::string::npos) << written;
  // The single entry is mimeapps.list itself; a temporary file left from writing it would make
  // two.
  EXPECT_EQ(std::distance(fsys::directory_iterator(config_home), fsys::directory_iterator()), 1);
}

TEST_F(Xdg, MakeDefaultWritesALaunchableEntryWhenNoneIsInstalled) {
  // An executable at an awkward path that records its arguments.
  fsys::path odd = dir.path / "we$ird \"dir\" \\x";
  fsys::path exe = odd / "velmora-client";
  fsys::path record = dir.path / "argv.txt";
  // The script writes its own path and its arguments to a .part file and then renames it. The loop
  // below waits for the final name, so it cannot read a half-written record.
  write(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + ".part'\nmv '" + record.string() +
                 ".part' '" + record.string() + "'\n");
  fsys::permissions(exe, fsys::perms::owner_all);

  // The program is passed in, so the entry names this script and not the running test binary.
  auto s = platform::make_default(platform::XdgDirs::from_environment(), exe);
  ASSERT_TRUE(s) << s.error().chain_text();
  EXPECT_TRUE(s->is_default);
  fsys::path entry = data_home / "applications" / std::string(kDesktopId);
  ASSERT_TRUE(fsys::exists(entry));

  // GIO reads the entry back and launches exactly that executable with the URI.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  // GIO gives null for an entry it cannot load, for instance when the program in Exec is not
  // found, so wrong quoting can already fail here.
  ASSERT_NE(info, nullptr);
  // The list holds a string literal, so g_list_free, which frees only the list nodes, is the right
  // release.
  GList* uris = g_list_append(nullptr, const_cast<char*>("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"));
  GError* err = nullptr;
  EXPECT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &err)) << (err ? err->message : "");
  g_list_free(uris);
  g_object_unref(info);
  // The launch returns without waiting for the script to finish, so the record is polled for up to
  // 200 × 25 ms = 5 seconds.
  for (int i = 0; i < 200 && !fsys::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Exactly two lines are expected: the unchanged path of the program, and the magnet link as its
  // only argument.
  EXPECT_EQ(slurp(record), exe.string() + "\nmagnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567\n");

  // A second call from the same executable leaves the entry alone; from another one it follows.
  auto first = slurp(entry);
  ASSERT_TRUE(platform::make_default(platform::XdgDirs::from_environment(), exe));
  EXPECT_EQ(slurp(entry), first);
  ASSERT_TRUE(platform::make_default(platform::XdgDirs::from_environment(), "/opt/velmora/velmora-client"));
  // Only the entry's text is checked, so this second program does not have to exist.
  EXPECT_NE(slurp(entry).find("Exec=\"/opt/velmora/velmora-client\" %U\n"), std::string::npos);
}

TEST_F(Xdg, MakeDefaultLeavesAnInstalledEntryAlone) {
  install_our_entry();
  ASSERT_TRUE(platform::make_default(platform::XdgDirs::from_environment(), "/somewhere/velmora-client"));
  // The entry in the system folder is enough, so no copy may appear in the user's folder.
  EXPECT_FALSE(fsys::exists(data_home / "applications" / std::string(kDesktopId)));
  // An entry the user installed in their own folder is not replaced either.
  write(data_home / "applications" / std::string(kDesktopId), app_entry("", "X-Mine=1\n"));
  ASSERT_TRUE(platform::make_default(platform::XdgDirs::from_environment(), "/somewhere/velmora-client"));
  // The X-Mine line marks an entry that make_default did not write. Unlike its own entry in the
  // test before, this one must stay the same byte for byte even though the program differs.
  EXPECT_EQ(slurp(data_home / "applications" / std::string(kDesktopId)), app_entry("", "X-Mine=1\n"));
}

TEST_F(Xdg, RefusedWritesGiveTheErrorWithItsCode) {
  install_our_entry();
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture the fixture and get the config
    // folder as their argument.
    void (*arrange)(const fsys::path& config_home);
    // The code in the text is a negative Linux errno: -21 is EISDIR, for a folder where the file
    // should be, and -20 is ENOTDIR, for a file where the folder should be.
    std::string text;
  } cases[] = {
      {"mimeapps.list is a folder", [](const fsys::path& c) { fsys::create_directories(c / "mimeapps.list"); },
       "Linux could not set Velmora as the default client (error -21)"},
      {"the config folder is a file",
       [](const fsys::path& c) {
         fsys::remove_all(c);
         write(c, "not a folder");
       },
       "Linux could not set Velmora as the default client (error -20)"},
  };
  for (const auto& c : cases) {
    // remove_all takes away a folder as well as a plain file, so the second case's file in place
    // of the folder is cleared the same way.
    fsys::remove_all(config_home);
    fsys::create_directories(config_home);
    c.arrange(config_home);
    auto result = make_default_torrent_client();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().chain_text(), c.text) << c.name;
  }
  // No temporary file is left behind.
  fsys::remove_all(config_home);
  fsys::create_directories(config_home / "mimeapps.list");
  ASSERT_FALSE(make_default_torrent_client());
  // The one entry left is the mimeapps.list folder created just above.
  EXPECT_EQ(std::distance(fsys::directory_iterator(config_home), fsys::directory_iterator()), 1);
}

TEST_F(Xdg, OverriddenByADesktopSpecificDefaultIsNotAccepted) {
  install_our_entry();
  install_system_app("other.desktop", "application/x-bittorrent;");
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  // This file is for the KDE desktop named above and takes precedence over the plain
  // mimeapps.list, so the other app stays the handler.
  write(config_home / "kde-mimeapps.list", "[Default Applications]\napplication/x-bittorrent=other.desktop\n");
  auto result = make_default_torrent_client();
  ASSERT_FALSE(result);
  // The text carries no error code, unlike that of a refused write: the failure is that the
  // handler afterwards is still another one.
  EXPECT_EQ(result.error().chain_text(), "Linux did not accept the default-client change");
  EXPECT_EQ(status().current_handler, "other.desktop");
}

TEST(ExecLine, QuotesByTheDesktopEntryRules) {
  // Two layers of escaping add up. Inside the quotes '$' becomes \$, and the entry's string rules
  // double that backslash to \\$; a single backslash thus ends up as four. A percent sign is
  // doubled, so that it does not start a field code such as %U.
  struct Case {
    std::string program;
    // Empty when no line can be made, as for a relative path or one with a line break.
    std::optional<std::string> exec;
  } cases[] = {
      {"/usr/bin/velmora-client", R"("/usr/bin/velmora-client" %U)"},
      {"/home/a b/velmora-client", R"("/home/a b/velmora-client" %U)"},
      {R"(/p/we$ird "dir" \x/velmora-client)", R"("/p/we\\$ird \\"dir\\" \\\\x/velmora-client" %U)"},
      {"/p/100%/velmora-client", R"("/p/100%%/velmora-client" %U)"},
      {"relative/velmora-client", std::nullopt},
      {"/p/new\nline", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::exec_line(c.program), c.exec) << c.program;
}
