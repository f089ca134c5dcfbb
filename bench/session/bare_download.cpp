// Peer client for the download benchmark: bare libtorrent with its default settings (uTP and TCP;
// DHT, LSD, UPnP and NAT-PMP off to stay on loopback). Downloads TORRENT into OUT and exits when
// it is complete (after at most 10 minutes, with status 1).
#include <chrono>
#include <cstdio>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TORRENT OUT\n", argv[0]);
    return 2;
  }
  lt::settings_pack sp;
  sp.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  sp.set_bool(lt::settings_pack::enable_dht, false);
  sp.set_bool(lt::settings_pack::enable_lsd, false);
  sp.set_bool(lt::settings_pack::enable_upnp, false);
  sp.set_bool(lt::settings_pack::enable_natpmp, false);
  lt::session ses{lt::session_params(std::move(sp))};
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(std::string(argv[1]));
  atp.save_path = argv[2];
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto h = ses.add_torrent(std::move(atp));
  for (int i = 0; i < 60000; ++i) {
    if (h.status({}).is_seeding) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "download did not finish\n");
  return 1;
}
