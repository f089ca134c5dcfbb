// Binding to one network interface, watched on real interfaces: the test moves into a network
// namespace of its own, with two veth links to a second namespace that holds a loopback-style
// seeder. The bound link is the seeder's route; the other link is a second route to the same
// seeder, which the kernel would use the moment the bound one goes. Where packets go is read from
// the kernel's interface counters, not from the settings.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "session_harness.hpp"

namespace velmora::test {
namespace {

using engine::NetworkSettings;

// Packets sent through `device` in this thread's namespace (/proc/self/net/dev), or -1.
long long tx_packets(const std::string& device) {
  std::ifstream in("/proc/self/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != device) continue;
    std::istringstream fields(line.substr(colon + 1));
    long long v[10] = {};
    for (auto& x : v) fields >> x;
    return v[9];  // receive: 8 fields, then transmit bytes, packets
  }
  return -1;
}

// A plain TCP connection attempt, bound to nothing, for up to five seconds.
bool connect_unbound(const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval t{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace named for this process, for the seeder's side; deleted at the end.
struct PeerNamespace {
  std::string name = "velmora-peer-" + std::to_string(::getpid());
  bool made = false;
  PeerNamespace() { made = sh("ip netns add " + name); }
  ~PeerNamespace() {
    if (made) sh("ip netns del " + name);
  }
  std::string exec(const std::string& command) const { return "ip netns exec " + name + " " + command; }
};

// How the bound interface goes away and comes back.
struct Cut {
  const char* name;
  const char* away;
  const char* back;
};

class InterfaceBindingTest : public SessionFixture, public ::testing::WithParamInterface<Cut> {
 protected:
  // Moves this (main) thread into a fresh network namespace, where threads made later also run,
  // and builds the two links. Empty on success, else why the kernel refused.
  std::string set_up_links() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    if (!peer.made) return "ip netns add failed";
    const std::vector<std::string> steps = {
        "ip link set lo up",
        "sysctl -w net.ipv6.conf.all.disable_ipv6=1",
        "sysctl -w net.ipv6.conf.default.disable_ipv6=1",
        peer.exec("sysctl -w net.ipv6.conf.all.disable_ipv6=1"),
        peer.exec("sysctl -w net.ipv6.conf.default.disable_ipv6=1"),
        "ip link add vbind0 type veth peer name vpeer0 netns " + peer.name,
        "ip link add valt0 type veth peer name vpeer1 netns " + peer.name,
        "ip addr add 10.77.1.1/24 dev vbind0",
        "ip addr add 10.77.2.1/24 dev valt0",
        "ip link set vbind0 up",
        "ip link set valt0 up",
        peer.exec("ip link set lo up"),
        peer.exec("ip addr add 10.77.1.2/24 dev vpeer0"),
        peer.exec("ip addr add 10.77.2.2/24 dev vpeer1"),
        peer.exec("ip link set vpeer0 up"),
        peer.exec("ip link set vpeer1 up"),
        // The way around: the seeder's bound-side address through the other link.
        "ip route add 10.77.1.0/24 via 10.77.2.2 dev valt0 metric 500",
    };
    for (const auto& s : steps)
      if (!sh(s)) return "refused: " + s;
    return "";
  }

  PeerNamespace peer;
};

TEST_P(InterfaceBindingTest, NothingLeavesThroughAnotherInterfaceWhileTheBoundOneIsAwayAndTheDownloadCompletes) {
  if (auto why = set_up_links(); !why.empty()) GTEST_SKIP() << "network namespaces are not available: " << why;

  make_content(dir.path / "seed", {{"data.bin", 6u << 20}}, 23);
  auto torrent = make_torrent(dir.path / "seed" / "data.bin", {}, 16 * 1024);
  // The seeder lives in the peer namespace: made on a thread that entered it, so libtorrent's
  // threads are there too.
  std::unique_ptr<Seeder> seeder;
  {
    std::thread maker([&] {
      int fd = ::open(("/var/run/netns/" + peer.name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      seeder = std::make_unique<Seeder>(torrent, dir.path / "seed", 256 * 1024);
      lt::settings_pack sp;
      const std::string port = std::to_string(seeder->port());
      sp.set_str(lt::settings_pack::listen_interfaces, "10.77.1.2:" + port + ",10.77.2.2:" + port);
      seeder->session().apply_settings(std::move(sp));
      (void)seeder->session().listen_port();  // answered once the new sockets are open
    });
    maker.join();
  }
  ASSERT_TRUE(seeder) << "could not enter the peer namespace";

  auto o = test_options(dir.path);
  o.network.interface_name = "vbind0";
  auto s = open(o);
  ASSERT_TRUE(s);
  const long long alt_before = tx_packets("valt0");
  ASSERT_GE(alt_before, 0);
  sess::AddOptions add;
  add.output_folder = dir.path / "dl";
  add.initial_peers = {"10.77.1.2:" + std::to_string(seeder->port())};
  auto added = rt.run(s->add(sess::AddSource::metainfo(torrent.bytes), add));
  ASSERT_TRUE(added && added->id) << (added ? "" : added.error().engine_text());
  const auto id = *added->id;
  ASSERT_TRUE(wait_stats(*s, id, [](const sess::TorrentStats& st) { return st.progress_bytes > 0; }, 60s));
  EXPECT_GT(tx_packets("vbind0"), 0);

  // The bound link goes away mid-download: the kernel's route to the seeder is now the other link.
  ASSERT_TRUE(sh(GetParam().away));
  const std::string away = "Network interface vbind0 is not available";
  EXPECT_TRUE(wait_stats(*s, id, [&](const sess::TorrentStats& st) { return st.error == away; }, 30s));
  std::this_thread::sleep_for(5s);  // a window in which a leak would show in the counters
  auto during = rt.run(s->stats(id));
  ASSERT_TRUE(during);
  EXPECT_FALSE(during->finished);
  EXPECT_EQ(tx_packets("valt0"), alt_before) << "packets left through the other interface";
  // The way around is real: an unbound connection attempt to the seeder's address goes out there
  // (whether the seeder, listening on the other device, answers does not matter).
  (void)connect_unbound("10.77.1.2", seeder->port());
  const long long alt_after_control = tx_packets("valt0");
  EXPECT_GT(alt_after_control, alt_before);

  // Back: the download resumes by itself and completes, still only through the bound link.
  ASSERT_TRUE(sh(GetParam().back));
  seeder->set_upload_limit(0);
  EXPECT_TRUE(wait_stats(*s, id, [](const sess::TorrentStats& st) { return st.finished && !st.error; }, 180s));
  EXPECT_TRUE(same_file(dir.path / "seed" / "data.bin", dir.path / "dl" / "data.bin"));
  EXPECT_EQ(tx_packets("valt0"), alt_after_control) << "packets left through the other interface";
  s.reset();
  seeder.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, InterfaceBindingTest,
    ::testing::Values(Cut{"LinkDown", "ip link set vbind0 down", "ip link set vbind0 up"},
                      Cut{"AddressRemoved", "ip addr flush dev vbind0", "ip addr add 10.77.1.1/24 dev vbind0"}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
