#include "engine/session/peer_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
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

std::string proxy_name(const ProxySettings& p) {
  const bool v6 = p.host.find(':') != std::string::npos;
  return (v6 ? "[" + p.host + "]" : p.host) + ":" + std::to_string(p.port);
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool receive_exactly(int fd, unsigned char* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::recv(fd, out + done, count - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A TCP connection to the proxy within five seconds, bound to the interface when one is set.
Result<int> connect_to(const ProxySettings& p, const std::string& interface_name) {
  const std::string name = proxy_name(p);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(p.port);
  if (int rc = ::getaddrinfo(p.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail("Proxy " + name + " is not reachable", ::gai_strerror(rc));
  std::string why = "no address";
  int connected = -1;
  for (auto* a = found; a && connected < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (!interface_name.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface_name.c_str(), socklen_t(interface_name.size())) != 0) {
      why = std::strerror(errno);
      ::close(fd);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd w{fd, POLLOUT, 0};
      rc = ::poll(&w, 1, 5000) == 1 ? 0 : (errno = ETIMEDOUT, -1);
      if (rc == 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) rc = (errno = err, -1);
      }
    }
    if (rc == 0) {
      connected = fd;
    } else {
      why = std::strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (connected < 0) return fail("Proxy " + name + " is not reachable", why);
  ::fcntl(connected, F_SETFL, ::fcntl(connected, F_GETFL) & ~O_NONBLOCK);
  timeval t{5, 0};
  ::setsockopt(connected, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(connected, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  return connected;
}

}  // namespace

bool valid_interface_name(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool interface_available(const std::string& name) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return false;
  bool found = false;
  for (auto* a = all; a && !found; a = a->ifa_next) {
    if (!a->ifa_name || name != a->ifa_name || !a->ifa_addr) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_RUNNING) == 0) continue;
    if (a->ifa_addr->sa_family == AF_INET) found = true;
    if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      found = !IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr);
    }
  }
  ::freeifaddrs(all);
  return found;
}

Status probe_socks5(const ProxySettings& p, const std::string& interface_name) {
  const std::string name = proxy_name(p);
  auto fd = connect_to(p, interface_name);
  if (!fd) return fail(fd.error());
  Socket sock{*fd};
  const bool auth = !p.username.empty();
  const Error unreachable("Proxy " + name + " is not reachable", {"the connection was closed"});
  // Version 5, one method: user name and password (2) or none (0).
  if (!send_all(sock.fd, std::string{'\x05', '\x01', auth ? '\x02' : '\x00'})) return fail(unreachable);
  unsigned char reply[2];
  if (!receive_exactly(sock.fd, reply, 2)) return fail(unreachable);
  if (reply[0] != 5) return fail("Proxy " + name + " is not a SOCKS5 proxy");
  if (reply[1] == 0xff) {
    return fail(auth ? "Proxy " + name + " refused the user name or password"
                     : "Proxy " + name + " needs a user name and password");
  }
  if (reply[1] == 0) return {};
  if (reply[1] != 2 || !auth) return fail("Proxy " + name + " is not a SOCKS5 proxy");
  if (p.username.size() > 255 || p.password.size() > 255)
    return fail("Proxy " + name + " refused the user name or password");
  std::string login{'\x01', char(p.username.size())};
  login += p.username;
  login += char(p.password.size());
  login += p.password;
  const bool sent = send_all(sock.fd, login);
  // The password leaves this buffer before it goes.
  std::fill(login.begin(), login.end(), '\0');
  if (!sent || !receive_exactly(sock.fd, reply, 2)) return fail(unreachable);
  if (reply[1] != 0) return fail("Proxy " + name + " refused the user name or password");
  return {};
}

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

void PeerNetwork::add_settings(lt::settings_pack& pack, const NetworkSettings& s) {
  using sp = lt::settings_pack;
  pack.set_int(sp::download_rate_limit, rate_limit(s.download_bytes_per_sec));
  pack.set_int(sp::upload_rate_limit, rate_limit(s.upload_bytes_per_sec));
  switch (s.encryption) {
    case EncryptionPolicy::Prefer:
      pack.set_int(sp::out_enc_policy, sp::pe_enabled);
      pack.set_int(sp::in_enc_policy, sp::pe_enabled);
      pack.set_int(sp::allowed_enc_level, sp::pe_both);
      pack.set_bool(sp::prefer_rc4, false);
      break;
    case EncryptionPolicy::Require:
      // The whole stream, not only the handshake.
      pack.set_int(sp::out_enc_policy, sp::pe_forced);
      pack.set_int(sp::in_enc_policy, sp::pe_forced);
      pack.set_int(sp::allowed_enc_level, sp::pe_rc4);
      pack.set_bool(sp::prefer_rc4, true);
      break;
    case EncryptionPolicy::Disable:
      pack.set_int(sp::out_enc_policy, sp::pe_disabled);
      pack.set_int(sp::in_enc_policy, sp::pe_disabled);
      pack.set_int(sp::allowed_enc_level, sp::pe_both);
      pack.set_bool(sp::prefer_rc4, false);
      break;
  }
  if (s.proxy) {
    const auto& p = *s.proxy;
    pack.set_int(sp::proxy_type, p.username.empty() ? sp::socks5 : sp::socks5_pw);
    pack.set_str(sp::proxy_hostname, p.host);
    pack.set_int(sp::proxy_port, p.port);
    pack.set_str(sp::proxy_username, p.username);
    pack.set_str(sp::proxy_password, p.password);
    pack.set_bool(sp::proxy_peer_connections, p.peers);
    pack.set_bool(sp::proxy_tracker_connections, p.trackers);
    // Host names are looked up by the proxy, not leaked to the local resolver.
    pack.set_bool(sp::proxy_hostnames, true);
  } else {
    pack.set_int(sp::proxy_type, sp::none);
    pack.set_str(sp::proxy_hostname, "");
    pack.set_str(sp::proxy_username, "");
    pack.set_str(sp::proxy_password, "");
  }
  pack.set_bool(sp::enable_upnp, s.port_mapping);
  pack.set_bool(sp::enable_natpmp, s.port_mapping);
  // A name that is not a device never reaches libtorrent's lists, where "," or ":" would mean more.
  const bool bound = !s.interface_name.empty();
  pack.set_str(sp::outgoing_interfaces, bound && valid_interface_name(s.interface_name) ? s.interface_name
                                        : bound ? "-"  // no such device: nothing goes out
                                                : "");
}

std::string PeerNetwork::listen_spec(const NetworkSettings& s, uint16_t port) {
  if (s.interface_name.empty()) return "0.0.0.0:" + std::to_string(port);
  // Not a device name: listen nowhere rather than everywhere.
  if (!valid_interface_name(s.interface_name)) return "";
  return s.interface_name + ":" + std::to_string(port);
}

PeerNetwork::PeerNetwork(lt::session& session, uint16_t first_port, uint16_t port, const NetworkSettings& at_start)
    : session_(session), first_port_(first_port), port_(port), applied_(at_start) {
  incoming_utp_ = session_.get_settings().get_bool(lt::settings_pack::enable_incoming_utp);
  applied_.incoming = true;  // the session listens on the peer port until start() says otherwise
  watcher_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
}

PeerNetwork::~PeerNetwork() { stop(); }

void PeerNetwork::stop() {
  if (!watcher_.joinable()) return;
  watcher_.request_stop();
  watcher_.join();
}

Status PeerNetwork::start(const NetworkSettings& s) {
  session_.set_peer_class_filter(peer_classes());
  return apply(s);
}

Status PeerNetwork::apply(const NetworkSettings& s) {
  std::lock_guard lock(apply_);
  lt::settings_pack pack;
  add_settings(pack, s);
  session_.apply_settings(std::move(pack));
  bool rebind = false;
  {
    std::lock_guard l(state_);
    rebind = s.incoming != applied_.incoming || s.interface_name != applied_.interface_name;
    applied_ = s;
    ++generation_;
  }
  wake_.notify_all();
  if (!rebind) return {};
  return s.incoming ? open_incoming() : close_incoming();
}

std::optional<std::string> PeerNetwork::problem() const {
  std::lock_guard l(state_);
  return problem_;
}

void PeerNetwork::watch(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  uint64_t probed = UINT64_MAX;  // the generation whose proxy was last asked
  Clock::time_point next_probe{};
  std::optional<std::string> proxy_problem;
  std::unique_lock lk(state_);
  while (!stop.stop_requested()) {
    const NetworkSettings s = applied_;
    const uint64_t generation = generation_;
    lk.unlock();
    std::optional<std::string> found;
    if (!s.interface_name.empty() && !interface_available(s.interface_name)) {
      found = "Network interface " + s.interface_name + " is not available";
    } else if (s.proxy) {
      if (probed != generation || Clock::now() >= next_probe) {
        auto r = probe_socks5(*s.proxy, s.interface_name);
        proxy_problem = r ? std::nullopt : std::optional(r.error().chain_text());
        // A failing proxy is asked again soon, so that its fix shows; a working one now and then.
        next_probe = Clock::now() + (r ? std::chrono::seconds(60) : std::chrono::seconds(5));
        probed = generation;
      }
      found = proxy_problem;
    }
    lk.lock();
    if (generation != generation_) continue;  // settings changed meanwhile: look again
    if (found != problem_) problem_changed_ = true;
    problem_ = found;
    // Nothing to watch without an interface or a proxy: sleep until the settings change.
    const bool watching = !s.interface_name.empty() || s.proxy;
    auto changed = [&] { return generation_ != generation; };
    if (watching) wake_.wait_for(lk, stop, std::chrono::seconds(1), changed);
    else wake_.wait(lk, stop, changed);
  }
}

Status PeerNetwork::close_incoming() {
  NetworkSettings s;
  {
    std::lock_guard l(state_);
    s = applied_;
  }
  // Port 0: the system picks one for the UDP side (which refuses incoming uTP here) and for a TCP
  // socket that closes whatever it accepts. A pick that fails for UDP is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    lt::settings_pack sp;
    sp.set_bool(lt::settings_pack::enable_incoming_tcp, false);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, false);
    sp.set_str(lt::settings_pack::listen_interfaces, attempt % 2 == 0 ? listen_spec(s, 0) : "");
    session_.apply_settings(std::move(sp));
    // listen_port() is answered on the network thread after the settings took effect.
    if (attempt % 2 == 0 && (session_.listen_port() != 0 || s.proxy)) {
      incoming_ = false;
      return {};
    }
    // A bound interface that is away: the session listens there once it is back.
    if (attempt == 0 && !s.interface_name.empty() && !interface_available(s.interface_name)) {
      incoming_ = false;
      return {};
    }
  }
  incoming_ = false;
  return fail("error listening on TCP", "no listen socket");
}

Status PeerNetwork::open_incoming() {
  NetworkSettings s;
  {
    std::lock_guard l(state_);
    s = applied_;
  }
  const uint32_t end = std::min<uint32_t>(uint32_t(first_port_) + 20, 65535);
  for (uint32_t p = first_port_; p < end; ++p) {
    if (!port_free(uint16_t(p))) continue;
    lt::settings_pack sp;
    sp.set_bool(lt::settings_pack::enable_incoming_tcp, true);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, incoming_utp_);
    sp.set_str(lt::settings_pack::listen_interfaces, listen_spec(s, uint16_t(p)));
    session_.apply_settings(std::move(sp));
    // Behind a proxy libtorrent accepts no peers and reports no port, though it listens.
    const uint16_t got = session_.listen_port();
    if (got == p || (got == 0 && s.proxy) || (!s.interface_name.empty() && !interface_available(s.interface_name))) {
      // Listening, or waiting on this port for the bound interface to come back.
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
