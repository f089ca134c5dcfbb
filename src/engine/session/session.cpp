#include "engine/session/session.hpp"

namespace velmora::engine::session {
class SessionImpl {};
Session::Session(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;
Result<std::shared_ptr<Session>> Session::create(Executor, SessionOptions) { return fail("not implemented"); }
Result<std::shared_ptr<Session>> Session::create(Executor ex, std::filesystem::path o, std::filesystem::path s, uint16_t p) {
  SessionOptions opts; opts.output_folder = std::move(o); opts.session_folder = std::move(s); opts.first_port = p;
  return create(std::move(ex), std::move(opts));
}
uint16_t Session::listen_port() const { return 0; }
Executor Session::executor() const { return {}; }
boost::asio::awaitable<Result<AddedTorrent>> Session::add(AddSource, AddOptions) { co_return fail("not implemented"); }
boost::asio::awaitable<Result<std::vector<TorrentSummary>>> Session::list() { co_return fail("not implemented"); }
boost::asio::awaitable<Result<TorrentStats>> Session::stats(TorrentId) { co_return fail("not implemented"); }
boost::asio::awaitable<Result<TorrentDetails>> Session::details(TorrentId) { co_return fail("not implemented"); }
boost::asio::awaitable<Result<std::vector<PeerEntry>>> Session::peers(TorrentId) { co_return fail("not implemented"); }
boost::asio::awaitable<Result<std::vector<std::string>>> Session::trackers(TorrentId) { co_return fail("not implemented"); }
boost::asio::awaitable<Status> Session::pause(TorrentId) { co_return fail("not implemented"); }
boost::asio::awaitable<Status> Session::resume(TorrentId) { co_return fail("not implemented"); }
boost::asio::awaitable<Status> Session::forget(TorrentId) { co_return fail("not implemented"); }
boost::asio::awaitable<Status> Session::delete_with_files(TorrentId) { co_return fail("not implemented"); }
Result<FileLocation> Session::locate_file(TorrentId, uint64_t) { return fail("not implemented"); }
Status Session::include_file(TorrentId, uint64_t) { return fail("not implemented"); }
uint64_t Session::subscribe(EventListener) { return 0; }
void Session::unsubscribe(uint64_t) {}
const char* state_name(TorrentState s) {
  switch (s) {
    case TorrentState::Initializing: return "initializing";
    case TorrentState::Live: return "live";
    case TorrentState::Paused: return "paused";
    case TorrentState::Error: return "error";
  }
  return "error";
}
std::string speed_text(double) { return {}; }
std::string remaining_text(std::chrono::nanoseconds) { return {}; }
}  // namespace velmora::engine::session
