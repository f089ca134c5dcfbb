// Running code on libtorrent's network thread, where calls on a torrent handle take effect at once
// and in the order made, with nothing of the engine's own in between.
//
// Calls on a torrent handle from another thread are only queued for the network thread, so the
// engine may act on the first of several related calls before the others arrive. Setting piece
// deadlines is such a case: the engine cancels every request to peers for pieces without a
// deadline when the first deadline is set, and run from another thread that happens when only a
// few of the new deadlines are set (cancelling requests for the others as well).
//
// Thread safety: any thread; `fn` runs on the network thread and must not block.
#pragma once

#include <functional>

#include <libtorrent/torrent_handle.hpp>

namespace velmora::engine::session {

// Runs `fn` on the network thread of the session that holds the torrent of `h`, after the calls
// already made on handles. Returns false, without running `fn`, when the torrent is gone.
bool run_on_network_thread(const lt::torrent_handle& h, std::function<void()> fn);

}  // namespace velmora::engine::session
