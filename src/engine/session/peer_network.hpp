// PeerNetwork: what the session lets through to and from peers, as the user's settings ask: the
// global download and upload rate limits, which every peer falls under (those on the local network
// and the loopback too: libtorrent's default puts them in an unlimited class of their own), and
// whether other peers may connect to us.
//
// Incoming off means that no TCP socket listens on the peer port: the session listens instead on a
// port the system picks, which it needs for the UDP side of trackers, DHT and outgoing uTP, and
// refuses whatever connects there; outgoing connections, and downloads through them, go on.
// Incoming on again listens on the first free port from the configured one, as at start.
//
// Thread safety: every member may be called from any thread; apply() calls are serialised. The
// lt::session must outlive this object.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <libtorrent/fwd.hpp>

#include "engine/network_settings.hpp"
#include "support/error.hpp"

namespace velmora::engine::session {

// Whether the port is free for TCP (listening) and UDP on all IPv4 interfaces right now.
bool port_free(uint16_t port);

class PeerNetwork {
 public:
  // Adds the rate limits to the settings the session is created with.
  static void add_limits(lt::settings_pack& pack, const NetworkSettings& settings);

  // `port` is the peer port the session bound at start, the first free one from `first_port`.
  PeerNetwork(lt::session& session, uint16_t first_port, uint16_t port);

  // At start, before torrents are restored: puts local peers under the global limits and, when
  // incoming connections are off, stops listening on the peer port. Fails as apply() does.
  Status start(const NetworkSettings& settings);

  // Applies new settings at once. Fails, with the limits applied all the same, with
  // "error listening on TCP" and "no free TCP ports in range P..E" when incoming connections are
  // turned on and no port of the range can be bound (they then stay off), or with
  // "error listening on TCP" and "no listen socket" when the session could bind no port at all.
  Status apply(const NetworkSettings& settings);

  // The peer port: the one listened on while incoming connections are on; while they are off,
  // the one last listened on.
  uint16_t port() const { return port_.load(); }
  bool incoming() const { return incoming_.load(); }

 private:
  Status open_incoming();
  Status close_incoming();

  lt::session& session_;
  const uint16_t first_port_;
  std::atomic<uint16_t> port_;
  std::atomic<bool> incoming_{true};
  bool incoming_utp_ = true;  // as the session was created: uTP may be off altogether
  std::mutex apply_;
};

}  // namespace velmora::engine::session
