#include "engine/session/peer_network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include <libtorrent/address.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

namespace velmora::engine::session {
namespace {

int rate_limit(uint64_t bytes_per_sec) { return int(std::min<uint64_t>(bytes_per_sec, INT_MAX)); }

// Every address in the global class; the local ranges libtorrent exempts by default stay in the
// local class as well (their peers are still unchoked beyond the slots) but no longer escape the
// global limits.
lt::ip_filter peer_classes() {
  const auto global = 1u << static_cast<uint32_t>(lt::session::global_peer_class_id);
  const auto local = global | 1u << static_cast<uint32_t>(lt::session::local_peer_class_id);
  struct Range {
    const char* first;
    const char* last;
    uint32_t classes;
  };
  static constexpr Range ranges[] = {
      {"0.0.0.0", "255.255.255.255", global},
      {"10.0.0.0", "10.255.255.255", local},
      {"172.16.0.0", "172.31.255.255", local},
      {"192.168.0.0", "192.168.255.255", local},
      {"169.254.0.0", "169.254.255.255", local},
      {"127.0.0.0", "127.255.255.255", local},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", global},
      {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", local},
      {"::1", "::1", local},
  };
  lt::ip_filter f;
  for (const auto& r : ranges) f.add_rule(lt::make_address(r.first), lt::make_address(r.last), r.classes);
  return f;
}

}  // namespace

bool port_free(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int one = 1;
  int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (t < 0) return false;
  ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(t, 1) == 0;
  int u = -1;
  if (ok) {
    u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u >= 0) ::setsockopt(u, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = u >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(t);
  if (u >= 0) ::close(u);
  return ok;
}

void PeerNetwork::add_limits(lt::settings_pack& pack, const NetworkSettings& s) {
  pack.set_int(lt::settings_pack::download_rate_limit, rate_limit(s.download_bytes_per_sec));
  pack.set_int(lt::settings_pack::upload_rate_limit, rate_limit(s.upload_bytes_per_sec));
}

PeerNetwork::PeerNetwork(lt::session& session, uint16_t first_port, uint16_t port)
    : session_(session), first_port_(first_port), port_(port) {
  incoming_utp_ = session_.get_settings().get_bool(lt::settings_pack::enable_incoming_utp);
}

Status PeerNetwork::start(const NetworkSettings& s) {
  session_.set_peer_class_filter(peer_classes());
  return apply(s);
}

Status PeerNetwork::apply(const NetworkSettings& s) {
  std::lock_guard lock(apply_);
  lt::settings_pack limits;
  add_limits(limits, s);
  session_.apply_settings(std::move(limits));
  if (s.incoming == incoming_.load()) return {};
  return s.incoming ? open_incoming() : close_incoming();
}

Status PeerNetwork::close_incoming() {
  // Port 0: the system picks one for the UDP side (which refuses incoming uTP here) and for a TCP
  // socket that closes whatever it accepts. A pick that fails for UDP is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    lt::settings_pack sp;
    sp.set_bool(lt::settings_pack::enable_incoming_tcp, false);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, false);
    sp.set_str(lt::settings_pack::listen_interfaces, attempt % 2 == 0 ? "0.0.0.0:0" : "");
    session_.apply_settings(std::move(sp));
    // listen_port() is answered on the network thread after the settings took effect.
    if (attempt % 2 == 0 && session_.listen_port() != 0) {
      incoming_ = false;
      return {};
    }
  }
  incoming_ = false;
  return fail("error listening on TCP", "no listen socket");
}

Status PeerNetwork::open_incoming() {
  const uint32_t end = std::min<uint32_t>(uint32_t(first_port_) + 20, 65535);
  for (uint32_t p = first_port_; p < end; ++p) {
    if (!port_free(uint16_t(p))) continue;
    lt::settings_pack sp;
    sp.set_bool(lt::settings_pack::enable_incoming_tcp, true);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, incoming_utp_);
    sp.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:" + std::to_string(p));
    session_.apply_settings(std::move(sp));
    if (session_.listen_port() == p) {
      port_ = uint16_t(p);
      incoming_ = true;
      return {};
    }
  }
  // Nothing of the range could be bound: stay reachable for trackers and DHT, still refusing peers.
  (void)close_incoming();
  return fail("error listening on TCP",
              "no free TCP ports in range " + std::to_string(first_port_) + ".." + std::to_string(end));
}

}  // namespace velmora::engine::session
