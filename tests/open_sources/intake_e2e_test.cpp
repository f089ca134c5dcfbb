// The intake through the real headless binary: its SOURCE arguments are the launch arguments.
// The binary runs in a network namespace of its own (loopback only), so the product's engine,
// DHT included, cannot reach any other host and its port range is its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test_dir.hpp"

extern char** environ;

namespace {

using nlohmann::json;
namespace fsys = std::filesystem;

struct Outcome {
  std::vector<json> lines;
  std::string err;
  int status = -1;
};

// Runs `argv` inside `unshare -n` from `cwd` with HOME and XDG_* under `home`, writes `input` to
// its standard input and collects its output lines until it has answered `answers` requests (then
// it is ended) or it exits; ended after 90 s in any case. `status` is its exit status when it
// exited by itself, else -1.
Outcome run_isolated(std::vector<std::string> argv, const fsys::path& cwd, const fsys::path& home,
                     const std::string& input, int answers) {
  std::vector<std::string> full = {"unshare", "-n", "sh", "-c", "ip link set lo up && cd \"$0\" && exec \"$@\"",
                                   cwd.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_")) continue;
    env_store.emplace_back(kv);
  }
  for (const char* d : {"config", "share", "cache", "run"}) fsys::create_directories(home / d);
  env_store.push_back("HOME=" + home.string());
  env_store.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env_store.push_back("XDG_DATA_HOME=" + (home / "share").string());
  env_store.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env_store.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  std::vector<char*> envp, args;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : full) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  Outcome o;
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return o;
  }
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);

  std::string out_text;
  auto answered = [&] {
    int n = 0;
    for (std::size_t at = 0; (at = out_text.find("{\"id\":", at)) != std::string::npos; ++at) ++n;
    return n >= answers;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && !answered() && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 500) <= 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open_fds;
        continue;
      }
      (f.fd == out[0] ? out_text : o.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (open_fds > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(out_text);
  for (std::string line; std::getline(lines, line);) {
    auto j = json::parse(line, nullptr, false);
    // Snapshots are the engine's; the intake's lines are what these tests read.
    if (!(j.is_object() && j.contains("event") && j["event"] == "velmora://snapshot")) o.lines.push_back(std::move(j));
  }
  return o;
}

TEST(IntakeE2E, HeadlessLaunchArgumentsAreOfferedThroughTheCommand) {
  TestDir dir;
  fsys::path work = dir.path / "work dir";
  fsys::create_directories(work);
  std::ofstream(work / "Film.TORRENT") << "d4:infod4:name1:aee";
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  auto o = run_isolated({VELMORA_BINARY_DIR "/velmora-headless", "--data-dir", (dir.path / "data").string(), "--loopback-only",
                         "Film.TORRENT", magnet, "https://example.com/x.torrent", "notes.txt"},
                        work, dir.path / "home",
                        R"({"id":1,"cmd":"take_pending_open_sources","args":{}})"
                        "\n"
                        R"({"id":2,"cmd":"take_pending_open_sources","args":{}})"
                        "\n",
                        2);
  if (o.err.find("The torrent engine is not part of this build") != std::string::npos) {
    GTEST_SKIP() << "this build's headless host has no engine";
  }
  ASSERT_GE(o.lines.size(), 4u) << o.err;
  EXPECT_EQ(o.lines[0], json({{"kind", "event"}, {"event", "velmora://open-source-available"}, {"payload", nullptr}}));
  EXPECT_EQ(o.lines[1], json({{"ready", true}}));
  std::map<int, json> answers;
  int events = 0;
  for (const auto& l : o.lines) {
    if (l.contains("id")) answers[l["id"].get<int>()] = l;
    if (l.contains("event") && l["event"] == "velmora://open-source-available") ++events;
  }
  EXPECT_EQ(events, 1);
  EXPECT_EQ(answers[1], json({{"kind", "answer"}, {"id", 1}, {"ok", {(work / "Film.TORRENT").string(), magnet}}}));
  EXPECT_EQ(answers[2], json({{"kind", "answer"}, {"id", 2}, {"ok", json::array()}}));
}

}  // namespace
