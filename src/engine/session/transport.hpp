// Transport tuning of our session: fast uTP on fast links, TCP for peers on the local network.
//
// uTP lost most of its speed on fast links because of the socket's receive buffer, not the
// protocol: a seeder's congestion window grows without bound when the link adds no delay, it
// bursts faster than the network thread drains the UDP socket, the kernel's default buffer
// (208 KiB) overflows, and every loss costs a retransmission or a 500 ms time-out. On loopback
// that meant 5-15 MiB/s against 150 over TCP. A larger receive buffer on our UDP sockets removes
// the loss (0 losses, about 105 MiB/s). The buffer is set on the UDP sockets only: libtorrent's
// own recv_socket_buffer_size would also pin the TCP sockets' buffers and switch off the kernel's
// TCP autotuning.
//
// Even loss-free, uTP moves 1,400-byte datagrams, one system call each, against TCP's large
// segments, so on a local link it stays well below TCP. Peers on the local network or loopback
// are therefore reached over TCP (see local_tcp_plugin); internet peers keep uTP, whose delay-based
// congestion control protects the user's router. libtorrent 2.0 has no per-peer transport choice:
// it dials uTP first to every peer it has not seen fail over uTP, and falls back to TCP only after
// the uTP connect times out (about 3 s against a peer that speaks TCP only). A plugin cannot see
// a peer before libtorrent dials it, only the connection it creates; the plugin therefore marks
// the peer TCP-only there and closes that uTP attempt on the network thread's next turn, after
// one SYN datagram and long before any time-out. libtorrent then redials the peer over TCP at its
// next connect round, provided the session lets it reconnect at once (the caller lowers
// min_reconnect_time for a moment).
//
// Thread safety: free functions without shared state; grow_udp_receive_buffers may be called from
// any thread; the plugin runs on libtorrent's network thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <libtorrent/extensions.hpp>
#include <libtorrent/io_context.hpp>

namespace velmora::engine::session {

// The receive buffer we ask for (the kernel caps it at net.core.rmem_max).
inline constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;

// Grows the receive buffer of this process's UDP sockets bound to `port` (libtorrent's uTP and DHT
// sockets of the listen port). Returns how many sockets were changed.
int grow_udp_receive_buffers(uint16_t port);

// A session extension (for lt::session::add_extension): peers on the local network or loopback
// are marked TCP-only as soon as any connection with them exists, and an outgoing uTP connection
// to one is closed before it gets a reply. `on_redial` runs on libtorrent's network thread after
// each such close; it must only hand over (the session then lets the peer reconnect at once).
// `network` is the session's network thread (lt::session::get_context()).
using ExtensionFactory = std::function<std::shared_ptr<lt::torrent_plugin>(const lt::torrent_handle&, lt::client_data_t)>;
ExtensionFactory local_tcp_plugin(lt::io_context& network, std::function<void()> on_redial);

}  // namespace velmora::engine::session
