// Peer client for the download benchmark: bare libtorrent with its default settings (uTP and TCP;
// DHT, LSD, UPnP and NAT-PMP off to stay on loopback). Downloads TORRENT into OUT and exits when
// it is complete (after at most 10 minutes, with status 1). With PEER (127.0.0.1:PORT) it also
// connects to that peer itself, for a seeder that no tracker lists (bench/session/memory.sh).
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s TORRENT OUT [127.0.0.1:PORT]\n", argv[0]);
    return 2;
  }
  lt::settings_pack sp;
  sp.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  sp.set_bool(lt::settings_pack::enable_dht, false);
  sp.set_bool(lt::settings_pack::enable_lsd, false);
  sp.set_bool(lt::settings_pack::enable_upnp, false);
  sp.set_bool(lt::settings_pack::enable_natpmp, false);
  if (argc == 4) {
    // TCP only towards the one seeder: libtorrent tries uTP first, and libtorrent's uTP on loopback
    // runs at a few MiB/s, which would measure the transport rather than the seeder.
    sp.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, false);
  }
  lt::session ses{lt::session_params(std::move(sp))};
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(std::string(argv[1]));
  atp.save_path = argv[2];
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto h = ses.add_torrent(std::move(atp));
  std::optional<lt::tcp::endpoint> peer;
  if (argc == 4) {
    std::string a = argv[3];
    auto colon = a.rfind(':');
    peer.emplace(boost::asio::ip::make_address(a.substr(0, colon)), uint16_t(std::stoi(a.substr(colon + 1))));
  }
  for (int i = 0; i < 60000; ++i) {
    auto st = h.status({});
    if (st.is_seeding) return 0;
    // Again each second while unconnected: the first try may come before the torrent has started.
    if (peer && st.num_peers == 0 && i % 100 == 0) h.connect_peer(*peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "download did not finish\n");
  return 1;
}
