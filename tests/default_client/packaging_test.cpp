/*
 * Checks the desktop entry in its two forms: installed by CMake, and written by make_default for a
 * run in place. Each test produces the entry in its own temporary folder, has
 * desktop-file-validate judge it, then reads Exec and MimeType back through GLib. Both program
 * paths hold characters that need quoting, so an escaping mistake shows up as a different argument
 * list.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "default_client/platform/xdg.hpp"
#include "test_dir.hpp"

extern char** environ;
namespace fsys = std::filesystem;

namespace {

// Runs a program with its arguments (no shell) and returns its exit status, -1 if it did not run.
int run(std::vector<std::string> args) {
  // The pointers refer to the strings in args, so args must stay unchanged until the program has
  // been spawned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A program ended by a signal has no exit status and gives -1 too.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The program of an entry's Exec line, read back the way launchers read it.
std::vector<std::string> exec_argv(const fsys::path& entry, const char* group = "Desktop Entry") {
  std::vector<std::string> out;
  GKeyFile* kf = g_key_file_new();
  // An entry that cannot be loaded leaves the result empty, so the caller's comparison fails.
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, group, "Exec", nullptr);
    gchar** argv = nullptr;
    // Two layers of quoting come off here: g_key_file_get_string undoes the key file's escapes,
    // then this splits by shell rules. A missing Exec key gives null and is skipped.
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(kf);
  return out;
}

std::vector<std::string> mime_types(const fsys::path& entry) {
  std::vector<std::string> out;
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar** list = g_key_file_get_string_list(kf, "Desktop Entry", "MimeType", nullptr, nullptr);
    // The list is null when the key is missing; the loop checks for that and g_strfreev accepts
    // it.
    for (gchar** t = list; t && *t; ++t) out.emplace_back(*t);
    g_strfreev(list);
  }
  g_key_file_free(kf);
  return out;
}

// The tests compare whole vectors, so the order of the types in the entry matters as well.
const std::vector<std::string> kDeclaredTypes = {"x-scheme-handler/magnet", "application/x-bittorrent",
                                                 "application/x-torrent"};

}  // namespace

TEST(Packaging, InstalledEntryIsValidAndLaunchesTheInstalledExecutable) {
  TestDir dir;
  // A space, dollar sign, backtick and double quote each need care inside a quoted Exec argument.
  fsys::path prefix = dir.path / "pre fix$`\"";
  ASSERT_EQ(run({CMAKE_COMMAND, "--install", VELMORA_BINARY_DIR, "--prefix", prefix.string(), "--component", "desktop"}),
            0);
  fsys::path entry = prefix / "share/applications/app.velmora.Client.desktop";
  ASSERT_TRUE(fsys::exists(entry));
  EXPECT_EQ(run({"desktop-file-validate", entry.string()}), 0);
  EXPECT_EQ(exec_argv(entry), (std::vector<std::string>{(prefix / "bin/velmora-client").string(), "%U"}));
  EXPECT_EQ(exec_argv(entry, "Desktop Action Quit"),
            (std::vector<std::string>{(prefix / "bin/velmora-client").string(), "--quit"}));
  EXPECT_EQ(mime_types(entry), kDeclaredTypes);
}

TEST(Packaging, EntryWrittenForARunInPlaceIsValid) {
  TestDir dir;
  // Nothing is created at this path; only its spelling in the entry is tested, with a space to
  // force quoting.
  fsys::path exe = dir.path / "build dir" / "velmora-client";
  velmora::default_client::platform::XdgDirs dirs{dir.path / "config", {}, dir.path / "data", {}, {}};
  ASSERT_TRUE(velmora::default_client::platform::make_default(dirs, exe));
  fsys::path entry = dir.path / "data/applications/app.velmora.Client.desktop";
  EXPECT_EQ(run({"desktop-file-validate", entry.string()}), 0);
  EXPECT_EQ(exec_argv(entry), (std::vector<std::string>{exe.string(), "%U"}));
  EXPECT_EQ(exec_argv(entry, "Desktop Action Quit"), (std::vector<std::string>{exe.string(), "--quit"}));
  EXPECT_EQ(mime_types(entry), kDeclaredTypes);
}
