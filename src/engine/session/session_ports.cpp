#include "engine/session/session_impl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/settings_pack.hpp>

#include "engine/session/transport.hpp"

namespace velmora::engine::session {

using namespace std::chrono_literals;

Status SessionImpl::bind_listener() {
  uint32_t end32 = std::min<uint32_t>(uint32_t(opts_.first_port) + 20, 65535);
  uint16_t end = uint16_t(end32);
  for (uint32_t p = opts_.first_port; p < end32; ++p) {
    if (!port_free(uint16_t(p))) continue;
    lt::settings_pack sp;
    sp.set_str(lt::settings_pack::listen_interfaces, PeerNetwork::listen_spec(opts_.network, uint16_t(p)));
    ses_->apply_settings(std::move(sp));
    // listen_port() is answered on the network thread after the settings took effect, so every
    // listen alert of this attempt is queued by the time it returns.
    uint16_t got = ses_->listen_port();
    std::vector<lt::alert*> alerts;
    ses_->pop_alerts(&alerts);
    bool failed = false;
    for (auto* a : alerts)
      if (auto* f = lt::alert_cast<lt::listen_failed_alert>(a); f && f->socket_type == lt::socket_type_t::tcp) failed = true;
    // A bound interface that is away: the session waits for it on this port (fail closed).
    // Behind a proxy libtorrent accepts no peers and reports no port, though it listens.
    const auto& bound = opts_.network.interface_name;
    if ((!failed && (got == p || (got == 0 && opts_.network.proxy))) || (!bound.empty() && !interface_available(bound))) {
      port_ = uint16_t(p);
      return {};
    }
  }
  return fail("error listening on TCP", "no free TCP ports in range " + std::to_string(opts_.first_port) + ".." + std::to_string(end));
}

Status SessionImpl::start_listening() {
  if (auto s = bind_listener(); !s) return s;
  min_reconnect_time_ = ses_->get_settings().get_int(lt::settings_pack::min_reconnect_time);
  if (opts_.enable_utp) {
    grow_udp_receive_buffers(port_);
    std::weak_ptr<SessionImpl> w = weak_from_this();
    auto strand = strand_;
    ses_->add_extension(local_tcp_plugin(ses_->get_context(), [w, strand] {
      asio::post(strand, [w] {
        if (auto self = w.lock()) self->redial_at_once();
      });
    }));
  }
  network_ = std::make_unique<PeerNetwork>(*ses_, opts_.first_port, port_, opts_.network);
  return network_->start(opts_.network);
}

void SessionImpl::redial_at_once() {
  if (closed_ || !ses_) return;
  lt::settings_pack now;
  now.set_int(lt::settings_pack::min_reconnect_time, 0);
  ses_->apply_settings(std::move(now));
  redial_timer_.expires_after(3s);
  std::weak_ptr<SessionImpl> w = weak_from_this();
  redial_timer_.async_wait([w](boost::system::error_code ec) {
    auto self = w.lock();
    if (ec || !self || self->closed_ || !self->ses_) return;
    lt::settings_pack back;
    back.set_int(lt::settings_pack::min_reconnect_time, self->min_reconnect_time_);
    self->ses_->apply_settings(std::move(back));
  });
}

}  // namespace velmora::engine::session
