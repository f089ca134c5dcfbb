// Integration tests of the transport plugin on a bare libtorrent session with default transports
// (uTP first) against real loopback seeders: local peers are reached over TCP without waiting for
// a uTP time-out, whether they speak uTP or not. The session's part (letting the peer redial at
// once) is covered in session_network_test; here min_reconnect_time is 0 from the start.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/session/transport.hpp"
#include "swarm.hpp"
#include "test_dir.hpp"

namespace velmora::test {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// What our session saw of its connections to the seeder.
struct Connections {
  std::vector<lt::socket_type_t> attempts;  // outgoing connection attempts, in order
  int utp_timeouts = 0;                     // attempts that ended in a time-out
  int utp_with_data = 0;                    // uTP connections seen carrying payload
  int tcp_with_data = 0;
  int redials = 0;  // closes reported by the plugin
  std::vector<lt::socket_type_t> seeder_attached;  // our connections that reached the seeder's torrent
};

bool is_utp(lt::socket_type_t t) { return t == lt::socket_type_t::utp || t == lt::socket_type_t::utp_ssl; }

struct Case {
  const char* name;
  bool seeder_speaks_utp;
};

class TransportTest : public ::testing::TestWithParam<Case> {};

TEST_P(TransportTest, LocalSeederIsReachedOverTcpWithoutAUtpWait) {
  TestDir dir;
  make_content(dir.path / "seed", {{"t/data.bin", 12 * 1048576}}, 21);
  auto t = make_torrent(dir.path / "seed" / "t", {}, 256 * 1024);
  // Slow enough to look at the connection while it carries data.
  Seeder seeder(t, dir.path / "seed", 2 * 1048576, GetParam().seeder_speaks_utp);

  {
    lt::settings_pack ssp;
    ssp.set_int(lt::settings_pack::alert_mask, int(static_cast<std::uint32_t>(lt::alert_category::connect)));
    seeder.session().apply_settings(std::move(ssp));
  }
  auto sp = loopback_settings();
  sp.set_bool(lt::settings_pack::enable_outgoing_utp, true);  // libtorrent's defaults
  sp.set_bool(lt::settings_pack::enable_incoming_utp, true);
  sp.set_int(lt::settings_pack::min_reconnect_time, 0);
  sp.set_int(lt::settings_pack::alert_mask,
             int(static_cast<std::uint32_t>(lt::alert_category::connect | lt::alert_category::status | lt::alert_category::error)));
  lt::session ses{lt::session_params(std::move(sp))};
  Connections seen;
  std::atomic<int> redials{0};
  ses.add_extension(engine::session::local_tcp_plugin(ses.get_context(), [&] { ++redials; }));

  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(t.bytes, lt::from_span);
  atp.save_path = (dir.path / "dl").string();
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  atp.peers.push_back(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder.port()));
  auto h = ses.add_torrent(std::move(atp));

  auto observe = [&] {
    std::vector<lt::alert*> alerts;
    ses.pop_alerts(&alerts);
    for (auto* a : alerts) {
      if (auto* c = lt::alert_cast<lt::peer_connect_alert>(a); c && c->direction == lt::peer_connect_alert::direction_t::out)
        seen.attempts.push_back(c->socket_type);
      else if (auto* d = lt::alert_cast<lt::peer_disconnected_alert>(a); d && d->error == boost::asio::error::timed_out)
        ++seen.utp_timeouts;
    }
    seeder.session().pop_alerts(&alerts);
    for (auto* a : alerts)
      if (auto* c = lt::alert_cast<lt::peer_connect_alert>(a); c && c->direction == lt::peer_connect_alert::direction_t::in)
        seen.seeder_attached.push_back(c->socket_type);
    std::vector<lt::peer_info> peers;
    h.get_peer_info(peers);
    for (auto& p : peers) {
      if (p.total_download == 0) continue;
      (p.flags & lt::peer_info::utp_socket) ? ++seen.utp_with_data : ++seen.tcp_with_data;
    }
    return h.status().is_seeding;
  };
  ASSERT_TRUE(wait_until(observe, 120s)) << "the download did not finish";
  observe();
  seen.redials = redials;

  // Data flowed over TCP only.
  EXPECT_GT(seen.tcp_with_data, 0);
  EXPECT_EQ(seen.utp_with_data, 0);
  // At most one uTP attempt (closed by the plugin before any reply), never a time-out, and every
  // later attempt over TCP.
  ASSERT_FALSE(seen.attempts.empty());
  EXPECT_EQ(seen.utp_timeouts, 0);
  for (size_t i = 1; i < seen.attempts.size(); ++i) EXPECT_FALSE(is_utp(seen.attempts[i])) << "attempt " << i << " over uTP";
  if (is_utp(seen.attempts.front())) EXPECT_EQ(seen.redials, 1);
  // The seeder never got as far as a BitTorrent handshake over uTP with us.
  ASSERT_FALSE(seen.seeder_attached.empty());
  for (auto t : seen.seeder_attached) EXPECT_FALSE(is_utp(t)) << "a uTP connection reached the seeder's torrent";
  RecordProperty("attempts", int(seen.attempts.size()));
}

INSTANTIATE_TEST_SUITE_P(Seeders, TransportTest,
                         ::testing::Values(Case{"TcpOnly", false}, Case{"SpeaksUtp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
