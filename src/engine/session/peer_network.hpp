// PeerNetwork: what the session lets through to and from peers, as the user's settings ask: the
// global rate limits, which every peer falls under (those on the local network and the loopback
// too: libtorrent's default puts them in an unlimited class of their own), whether other peers
// may connect to us, the encryption policy, a SOCKS5 proxy, port mapping (UPnP and NAT-PMP) and
// the one network interface everything must use.
//
// Incoming off means that no TCP socket listens on the peer port: the session listens instead on a
// port the system picks, which it needs for the UDP side of trackers, DHT and outgoing uTP, and
// refuses whatever connects there; outgoing connections, and downloads through them, go on.
// Incoming on again listens on the first free port from the configured one, as at start.
//
// An interface is bound by device name for listening (so trackers, DHT and local discovery, which
// libtorrent runs per listen socket) and for outgoing connections: nothing is sent through any
// other interface, also while it is missing, down or without an address. Meanwhile problem() says
// "Network interface NAME is not available"; traffic resumes by itself once it is back. With a
// proxy, a watcher checks now and then that it answers and takes the user name and password, and
// problem() says why not ("Proxy HOST:PORT refused the user name or password").
//
// Thread safety: every member may be called from any thread; apply() calls are serialised. The
// lt::session must outlive this object; stop() ends the watcher before the session goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <libtorrent/fwd.hpp>

#include "engine/network_settings.hpp"
#include "support/error.hpp"

namespace velmora::engine::session {

// Whether the port is free for TCP (listening) and UDP on all IPv4 interfaces right now.
bool port_free(uint16_t port);

// Whether the device exists, is up and running, and holds an IPv4 address or an IPv6 address
// beyond the link-local ones.
bool interface_available(const std::string& name);

// Whether `name` may be passed to libtorrent as a device: 1 to 15 of [A-Za-z0-9._-].
bool valid_interface_name(const std::string& name);

// The SOCKS5 greeting and, with a user name, its authentication (RFC 1928, 1929) against the
// proxy, bound to `interface_name` when it is not empty; nothing beyond. Fails with "Proxy
// HOST:PORT is not reachable" (cause: the system's text), "Proxy HOST:PORT needs a user name and
// password", "Proxy HOST:PORT refused the user name or password" or "Proxy HOST:PORT is not a
// SOCKS5 proxy". Blocks up to about five seconds.
Status probe_socks5(const ProxySettings& proxy, const std::string& interface_name);

class PeerNetwork {
 public:
  // Adds everything of `settings` but incoming connections to the settings the session is
  // created with, so that nothing is sent before they hold.
  static void add_settings(lt::settings_pack& pack, const NetworkSettings& settings);
  static void add_limits(lt::settings_pack& pack, const NetworkSettings& settings) { add_settings(pack, settings); }
  // libtorrent's listen_interfaces for `port`: every IPv4 address, or the interface's.
  static std::string listen_spec(const NetworkSettings& settings, uint16_t port);

  // `port` is the peer port the session bound at start, the first free one from `first_port`,
  // with `at_start` (what the session was created with).
  PeerNetwork(lt::session& session, uint16_t first_port, uint16_t port, const NetworkSettings& at_start);
  ~PeerNetwork();

  // At start, before torrents are restored: puts local peers under the global limits and, when
  // incoming connections are off, stops listening on the peer port. Fails as apply() does.
  Status start(const NetworkSettings& settings);

  // Applies new settings at once. Fails, with the rest applied all the same, with
  // "error listening on TCP" and "no free TCP ports in range P..E" when incoming connections are
  // turned on and no port of the range can be bound (they then stay off), or with
  // "error listening on TCP" and "no listen socket" when the session could bind no port at all.
  // A bound interface that is not available is no failure: the session waits for it.
  Status apply(const NetworkSettings& settings);

  // Ends the watcher; the session may then go.
  void stop();

  // The peer port: the one listened on while incoming connections are on; while they are off,
  // the one last listened on.
  uint16_t port() const { return port_.load(); }
  bool incoming() const { return incoming_.load(); }

  // Why traffic cannot flow as set, for every torrent's status; nullopt: nothing known wrong.
  std::optional<std::string> problem() const;
  // True once after each change of problem(), for the one listing that marks every torrent
  // changed.
  bool take_problem_change() { return problem_changed_.exchange(false); }

 private:
  Status open_incoming();
  Status close_incoming();
  void watch(std::stop_token stop);

  lt::session& session_;
  const uint16_t first_port_;
  std::atomic<uint16_t> port_;
  std::atomic<bool> incoming_{true};
  bool incoming_utp_ = true;  // as the session was created: uTP may be off altogether
  std::mutex apply_;

  mutable std::mutex state_;  // guards the three below
  NetworkSettings applied_;
  uint64_t generation_ = 0;  // counts applies, so the watcher checks a new proxy at once
  std::optional<std::string> problem_;
  std::atomic<bool> problem_changed_{false};
  std::condition_variable_any wake_;
  std::jthread watcher_;
};

}  // namespace velmora::engine::session
