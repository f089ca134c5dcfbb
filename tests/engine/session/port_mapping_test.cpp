// Port mapping turned on and off live, watched from the router's side: the test moves into a
// network namespace of its own whose default route leads over a veth link to a second namespace,
// where a UDP socket on the NAT-PMP port stands in for the router and records what arrives. The
// link has addresses of the benchmarking range (inside these namespaces only): libtorrent maps no
// port for an address of a private range, which it takes for a local network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "session_harness.hpp"

namespace velmora::test {
namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct RouterNamespace {
  std::string name = "velmora-router-" + std::to_string(::getpid());
  bool made = false;
  RouterNamespace() { made = sh("ip netns add " + name); }
  ~RouterNamespace() {
    if (made) sh("ip netns del " + name);
  }
  std::string exec(const std::string& command) const { return "ip netns exec " + name + " " + command; }
};

// A port mapping request: the protocol (6 TCP, 17 UDP) and the port to map.
struct MappingRequest {
  int protocol = 0;
  uint16_t internal_port = 0;
};

class PortMappingTest : public SessionFixture {
 protected:
  std::string set_up_router() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    if (!router.made) return "ip netns add failed";
    const std::vector<std::string> steps = {
        "ip link set lo up",
        "sysctl -w net.ipv6.conf.all.disable_ipv6=1",
        "sysctl -w net.ipv6.conf.default.disable_ipv6=1",
        "ip link add vlan0 type veth peer name vrouter0 netns " + router.name,
        "ip addr add 198.18.0.2/24 dev vlan0",
        "ip link set vlan0 up",
        router.exec("ip addr add 198.18.0.1/24 dev vrouter0"),
        router.exec("ip link set vrouter0 up"),
        "ip route add default via 198.18.0.1",
    };
    for (const auto& s : steps)
      if (!sh(s)) return "refused: " + s;
    // The router's NAT-PMP socket, made from a thread inside its namespace.
    std::thread maker([&] {
      int ns = ::open(("/var/run/netns/" + router.name).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      natpmp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5351);
      ::inet_pton(AF_INET, "198.18.0.1", &a.sin_addr);
      if (::bind(natpmp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(natpmp);
        natpmp = -1;
      }
    });
    maker.join();
    return natpmp < 0 ? "the router's socket could not be made" : "";
  }

  // The mapping requests that arrived since the last call: PCP MAP requests (RFC 6887), which
  // libtorrent sends to the router's NAT-PMP port first.
  std::vector<MappingRequest> received() {
    std::vector<MappingRequest> out;
    unsigned char buf[1100];
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = ::recv(natpmp, buf, sizeof buf, 0);
      if (n < 0) break;
      ++asked;
      // Version 2, opcode MAP; after the 24-byte header a 12-byte nonce, the protocol, three
      // reserved bytes and the internal port.
      if (n >= 60 && buf[0] == 2 && (buf[1] & 0x7f) == 1)
        out.push_back({buf[36], uint16_t(buf[40] << 8 | buf[41])});
    }
    return out;
  }

  ~PortMappingTest() override {
    if (natpmp >= 0) ::close(natpmp);
  }

  RouterNamespace router;
  int natpmp = -1;
  int asked = 0;  // packets of any kind
};

TEST_F(PortMappingTest, TurnedOnLiveItAsksTheRouterToMapTheListeningPortAndOffByDefaultItAsksNothing) {
  if (auto why = set_up_router(); !why.empty()) GTEST_SKIP() << "network namespaces are not available: " << why;
  auto o = test_options(dir.path);
  auto s = open(o);
  ASSERT_TRUE(s);
  // Off (the default): a window in which a request would arrive.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(asked, 0);

  engine::NetworkSettings on;
  on.port_mapping = true;
  ASSERT_TRUE(s->apply_network(on));
  std::vector<MappingRequest> got;
  bool tcp = false;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto r : received()) got.push_back(r);
        for (auto r : got) tcp = tcp || (r.protocol == 6 && r.internal_port == s->listen_port());
        return tcp;
      },
      30s))
      << asked << " packets, " << got.size() << " mapping requests, none for TCP port " << s->listen_port();
}

}  // namespace
}  // namespace velmora::test
