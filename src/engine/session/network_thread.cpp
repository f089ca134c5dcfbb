#include "engine/session/network_thread.hpp"

#include <memory>

#include <boost/asio/post.hpp>
#include <libtorrent/aux_/session_interface.hpp>
#include <libtorrent/torrent.hpp>

namespace velmora::engine::session {

bool run_on_network_thread(const lt::torrent_handle& h, std::function<void()> fn) {
  // The public API has no way to the network thread; the torrent behind the handle knows its
  // session's io_context (only inline members are used: libtorrent exports none of these).
  std::shared_ptr<lt::torrent> t = h.native_handle();
  if (!t) return false;
  boost::asio::post(t->session().get_context(), std::move(fn));
  return true;
}

}  // namespace velmora::engine::session
