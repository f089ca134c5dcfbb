// velmora-daemon driven by a third-party remote client, Debian's transmission-remote, downloading
// from a loopback seeder found through a loopback opentracker: list, add a .torrent and a magnet,
// stop, start, limits, verify (refused), remove with and without data; then SIGTERM. Also: one
// daemon per data folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "support/fs.hpp"
#include "swarm.hpp"
#include "test_dir.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

const std::string kDaemon = VELMORA_BINARY_DIR "/velmora-daemon";
const std::string kRemote = "/usr/bin/transmission-remote";

// The daemon as a child process with its output in a file; ended by its PID.
class Daemon {
 public:
  Daemon(const std::filesystem::path& data_dir, const std::filesystem::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(kDaemon.c_str(), kDaemon.c_str(), "--data-dir", data_dir.c_str(), "--loopback-only", nullptr);
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends SIGTERM and waits (bounded) for the exit; the exit status, or -1.
  int terminate() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 600; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

class RemoteDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kRemote)) << "transmission-cli is missing: run scripts/bootstrap";
    rpc_port_ = test::free_port();
    nlohmann::json s = {{"downloadLocation", (dir_.path / "downloads").string()},
                        {"askWhereToSave", false},
                        {"launchAtLogin", false},
                        {"continueInBackground", true},
                        {"completionNotifications", false},
                        {"confirmRemove", true},
                        {"confirmDeleteFiles", true},
                        {"downloadLimitKbps", 0},
                        {"uploadLimitKbps", 0},
                        {"listeningPort", test::free_port()},
                        {"incomingConnections", true},
                        {"appearance", "system"},
                        {"remoteEnabled", true},
                        {"remotePort", rpc_port_},
                        {"remoteUsername", "admin"},
                        {"remotePassword", "let me in"}};
    std::filesystem::create_directories(data());
    std::ofstream(data() / "settings.json") << s.dump();
  }

  std::filesystem::path data() const { return dir_.path / "data"; }

  velmora::testing::ChildResult remote(std::vector<std::string> args, bool auth = true) {
    std::vector<std::string> argv{kRemote, "127.0.0.1:" + std::to_string(rpc_port_)};
    if (auth) {
      argv.push_back("-n");
      argv.push_back("admin:let me in");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return velmora::testing::run_child(argv, {}, {}, 30s);
  }
  std::string list() { return remote({"-l"}).out; }

  TestDir dir_;
  uint16_t rpc_port_ = 0;
};

TEST_F(RemoteDaemonTest, TransmissionRemoteDrivesTheDaemon) {
  // Two torrents served by one seeder each, announced to one tracker.
  test::make_content(dir_.path / "seed" / "alpha", {{"a.bin", 3 << 20}, {"b.txt", 70000}}, 1);
  test::make_content(dir_.path / "seed" / "beta", {{"c.bin", 1 << 20}}, 2);
  auto probe_a = test::make_torrent(dir_.path / "seed" / "alpha");
  auto probe_b = test::make_torrent(dir_.path / "seed" / "beta");
  test::OpenTracker tracker({probe_a.info_hash, probe_b.info_hash});
  auto alpha = test::make_torrent(dir_.path / "seed" / "alpha", {tracker.announce_url()});
  auto beta = test::make_torrent(dir_.path / "seed" / "beta", {tracker.announce_url()});
  test::Seeder seed_a(alpha, dir_.path / "seed");
  test::Seeder seed_b(beta, dir_.path / "seed");
  ASSERT_TRUE(test::wait_until([&] { return tracker.has_seeder(alpha.info_hash) && tracker.has_seeder(beta.info_hash); }, 30s));
  const auto torrent_file = dir_.path / "alpha.torrent";
  std::ofstream(torrent_file, std::ios::binary) << alpha.bytes;

  Daemon daemon(data(), dir_.path / "daemon.log");
  ASSERT_TRUE(test::wait_until([&] { return remote({"-l"}).status == 0; }, 30s)) << *fs::read_file(dir_.path / "daemon.log");

  // Credentials are asked for, and the password never reaches the settings file.
  EXPECT_NE(remote({"-l"}, false).status, 0);
  EXPECT_EQ(fs::read_file(data() / "settings.json")->find("let me in"), std::string::npos);

  // A second daemon on the same folder refuses to start.
  auto second = velmora::testing::run_child({kDaemon, "--data-dir", data().string(), "--loopback-only"}, {}, {}, 30s);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("is using the data folder"), std::string::npos) << second.err;

  // Add a .torrent (sent inline, as the client reads the file) and a magnet.
  auto added = remote({"-a", torrent_file.string()});
  EXPECT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("success"), std::string::npos) << added.out;
  auto magnet = remote({"-a", test::magnet_of(beta, {tracker.announce_url()})});
  EXPECT_EQ(magnet.status, 0) << magnet.out << magnet.err;
  // The same torrent again is a duplicate, not a second one.
  EXPECT_EQ(remote({"-a", torrent_file.string()}).status, 0);

  ASSERT_TRUE(test::wait_until(
      [&] {
        auto l = list();
        return l.find("alpha") != std::string::npos && l.find("beta") != std::string::npos &&
               l.find("100%") != std::string::npos && l.find("100%", l.find("100%") + 1) != std::string::npos;
      },
      90s))
      << list() << *fs::read_file(dir_.path / "daemon.log");
  EXPECT_TRUE(test::same_file(dir_.path / "seed" / "alpha" / "a.bin", dir_.path / "downloads" / "alpha" / "a.bin"));
  EXPECT_TRUE(test::same_file(dir_.path / "seed" / "beta" / "c.bin", dir_.path / "downloads" / "beta" / "c.bin"));

  // Stop and start by id (ids as the list shows them: 1 and 2).
  EXPECT_EQ(remote({"-t", "1", "-S"}).status, 0);
  EXPECT_TRUE(test::wait_until([&] { return list().find("Stopped") != std::string::npos; }, 10s)) << list();
  EXPECT_EQ(remote({"-t", "1", "-s"}).status, 0);
  EXPECT_TRUE(test::wait_until([&] { return list().find("Stopped") == std::string::npos; }, 10s)) << list();

  // Global limits reach the settings file; what the engine cannot do is refused, not faked.
  EXPECT_EQ(remote({"-d", "300"}).status, 0);
  EXPECT_NE(fs::read_file(data() / "settings.json")->find("\"downloadLimitKbps\": 300"), std::string::npos);
  EXPECT_EQ(remote({"-D"}).status, 0);
  auto verify = remote({"-t", "1", "-v"});
  EXPECT_NE(verify.status, 0);
  EXPECT_NE((verify.out + verify.err).find("not supported"), std::string::npos) << verify.out << verify.err;

  // Remove with data, then without.
  EXPECT_EQ(remote({"-t", "2", "--remove-and-delete"}).status, 0);
  EXPECT_TRUE(test::wait_until([&] { return !std::filesystem::exists(dir_.path / "downloads" / "beta" / "c.bin"); }, 20s));
  EXPECT_EQ(remote({"-t", "1", "-r"}).status, 0);
  EXPECT_TRUE(test::wait_until([&] { return list().find("alpha") == std::string::npos; }, 10s)) << list();
  EXPECT_TRUE(std::filesystem::exists(dir_.path / "downloads" / "alpha" / "a.bin"));

  EXPECT_EQ(daemon.terminate(), 0);
  const auto log = *fs::read_file(data() / "logs" / "velmora-client.log");
  EXPECT_NE(log.find("daemon stopped"), std::string::npos);
  EXPECT_EQ(log.find("let me in"), std::string::npos);
}

}  // namespace
