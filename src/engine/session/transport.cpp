#include "engine/session/transport.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_peer.hpp>

namespace velmora::engine::session {

namespace {

std::optional<uint16_t> bound_udp_port(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::nullopt;
}

// Marks a peer TCP-only: libtorrent dials uTP while either flag is set (and sets
// confirmed_supports_utp again whenever a uTP connection completes).
void mark_tcp_only(lt::torrent_peer& tp) {
  tp.supports_utp = false;
  tp.confirmed_supports_utp = false;
}

struct LocalPeersOverTcp final : lt::torrent_plugin {
  LocalPeersOverTcp(lt::io_context& network, std::function<void()> on_redial)
      : network_(network), on_redial_(std::move(on_redial)) {}
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
    if (!pc.on_local_network()) return nullptr;
    std::shared_ptr<lt::peer_connection> c = pc.native_handle();
    if (!c) return nullptr;
    // Any connection with a local peer, incoming ones too, settles its transport for later dials.
    if (lt::torrent_peer* tp = c->peer_info_struct()) mark_tcp_only(*tp);
    if (!pc.is_outgoing()) return nullptr;
    lt::peer_info info;
    pc.get_peer_info(info);
    if (!(info.flags & lt::peer_info::utp_socket)) return nullptr;
    // We are called before the connection starts, where it cannot be closed yet: close it as
    // soon as the network thread is free, long before a reply or the uTP time-out.
    std::weak_ptr<lt::peer_connection> weak = c;
    boost::asio::post(network_, [weak, on_redial = on_redial_] {
      auto c = weak.lock();
      if (!c || c->is_disconnecting()) return;
      lt::torrent_peer* tp = c->peer_info_struct();
      if (!tp) return;
      mark_tcp_only(*tp);
      lt::peer_connection_handle(c).disconnect(lt::errors::make_error_code(lt::errors::no_error), lt::operation_t::connect,
                                               lt::peer_connection_interface::normal);
      if (on_redial) on_redial();
    });
    return nullptr;
  }
  lt::io_context& network_;
  std::function<void()> on_redial_;
};

}  // namespace

int grow_udp_receive_buffers(uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  int changed = 0;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(d)) continue;
    if (bound_udp_port(int(fd)) != port) continue;
    int want = kUdpReceiveBuffer, have = 0;
    socklen_t len = sizeof have;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 && have >= want) continue;
    if (::setsockopt(int(fd), SOL_SOCKET, SO_RCVBUF, &want, sizeof want) == 0) ++changed;
  }
  ::closedir(d);
  return changed;
}

ExtensionFactory local_tcp_plugin(lt::io_context& network, std::function<void()> on_redial) {
  return [&network, on_redial = std::move(on_redial)](const lt::torrent_handle&, lt::client_data_t) -> std::shared_ptr<lt::torrent_plugin> {
    return std::make_shared<LocalPeersOverTcp>(network, on_redial);
  };
}

}  // namespace velmora::engine::session
