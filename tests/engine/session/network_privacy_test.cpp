// The privacy side of the network settings on real loopback swarms: the encryption policy against
// seeders that require encryption or refuse it, and downloads through Debian's microsocks (a real
// SOCKS5 server), with and without a password, whose log shows the connections; a wrong password
// shows in the torrent's status.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session_stats.hpp>

#include "session_harness.hpp"

namespace velmora::test {
namespace {

using engine::EncryptionPolicy;
using engine::NetworkSettings;
using engine::ProxySettings;

// One 2 MiB file in 16 KiB pieces.
struct SmallFile {
  stdfs::path root;
  TorrentFile torrent;
  explicit SmallFile(const stdfs::path& dir) : root(dir) {
    make_content(dir, {{"data.bin", 2u << 20}}, 11);
    // 2 MiB in 16 KiB pieces makes 128 pieces.
    torrent = make_torrent(dir / "data.bin", {}, 16 * 1024);
  }
};

// Applies one policy to both directions of a seeder's session. The alert mask is widened here as
// well, because incoming_connection_alert, which the refused cases wait for, belongs to the peer
// category.
void set_encryption(lt::session& s, int policy, int level) {
  lt::settings_pack sp;
  sp.set_int(lt::settings_pack::alert_mask,
             int(static_cast<std::uint32_t>(lt::alert_category::error | lt::alert_category::status |
                                            lt::alert_category::peer)));
  sp.set_int(lt::settings_pack::out_enc_policy, policy);
  sp.set_int(lt::settings_pack::in_enc_policy, policy);
  sp.set_int(lt::settings_pack::allowed_enc_level, level);
  s.apply_settings(std::move(sp));
}

// Debian's microsocks on 127.0.0.1, its log in a file; ended by its PID.
class Microsocks {
 public:
  // An empty user starts the proxy without authentication. Otherwise the name and password are
  // passed as separate arguments, so a space in the password needs no quoting.
  Microsocks(const stdfs::path& dir, const std::string& user, const std::string& password) : log_(dir / "microsocks.log") {
    port_ = free_port();
    std::vector<std::string> args{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order they are added: standard output is opened on the log first,
    // then standard error is made a copy of it.
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The -1 keeps the destructor from signalling anything, since kill with a PID of -1 would
    // reach every process this user may signal.
    if (posix_spawnp(&pid_, "microsocks", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Ready once it accepts a connection.
    ready_ = pid_ > 0 && wait_until([&] { return probe(); }, 10s);
  }
  ~Microsocks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  // Reads the file afresh on each call, so the result holds what the proxy has written up to then.
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // Only connects and closes, without speaking SOCKS, so it shows that the port is listening but
  // says nothing about authentication.
  bool probe() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  stdfs::path log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

class NetworkPrivacyTest : public SessionFixture {
 protected:
  // Turns a failed query into an empty optional, so that callers can assert on it.
  std::optional<sess::TorrentStats> stats(sess::Session& s, sess::TorrentId id) {
    auto r = rt.run(s.stats(id));
    if (!r) return std::nullopt;
    return *r;
  }
  Result<sess::TorrentId> add(sess::Session& s, const SmallFile& content, const std::string& peer,
                              const stdfs::path& folder) {
    sess::AddOptions add;
    add.output_folder = folder;
    // The seeder's address is handed over directly, so no tracker or other discovery has to find
    // it.
    add.initial_peers = {peer};
    auto added = rt.run(s.add(sess::AddSource::metainfo(content.torrent.bytes), add));
    if (!added) return fail(added.error());
    return *added->id;
  }
};

// Our policy against the seeder's, and whether the connection it makes is encrypted; a pair that
// cannot agree never connects.
TEST_F(NetworkPrivacyTest, EncryptionPolicyAgainstSeedersThatRequireOrRefuseIt) {
  using sp = lt::settings_pack;
  // The field ours goes to our session through apply_network, and the two seeder fields go to
  // set_encryption. The value of encrypted is checked only where connects is true.
  struct Case {
    const char* name;
    EncryptionPolicy ours;
    int seeder_policy;
    int seeder_level;
    bool connects;
    bool encrypted;
  };
  const Case cases[] = {
      {"prefer / seeder requires", EncryptionPolicy::Prefer, sp::pe_forced, sp::pe_rc4, true, true},
      {"require / seeder prefers", EncryptionPolicy::Require, sp::pe_enabled, sp::pe_both, true, true},
      {"disable / seeder prefers", EncryptionPolicy::Disable, sp::pe_enabled, sp::pe_both, true, false},
      {"prefer / seeder refuses", EncryptionPolicy::Prefer, sp::pe_disabled, sp::pe_both, true, false},
      {"require / seeder refuses", EncryptionPolicy::Require, sp::pe_disabled, sp::pe_both, false, false},
      {"disable / seeder requires", EncryptionPolicy::Disable, sp::pe_forced, sp::pe_rc4, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works in its own numbered folder, so a file downloaded by one case cannot count as
    // progress in the next.
    const auto case_dir = dir.path / std::to_string(n++);
    SmallFile content(case_dir / "seed");
    Seeder seeder(content.torrent, content.root, 64 * 1024);  // slow, so the connection can be looked at
    // Done before our session learns the seeder's address, so the first connection already meets
    // this policy.
    set_encryption(seeder.session(), c.seeder_policy, c.seeder_level);
    auto o = test_options(case_dir);
    // Set at start; changed live below, so both paths are used.
    o.network.encryption = EncryptionPolicy::Prefer;
    auto s = open(o);
    ASSERT_TRUE(s);
    NetworkSettings live;
    live.encryption = c.ours;
    // Applied before the torrent is added, so its connections are made under the case's policy and
    // not under the Prefer set at start.
    ASSERT_TRUE(s->apply_network(live));
    sess::AddOptions add;
    add.output_folder = case_dir / "dl";
    add.initial_peers = {seeder.endpoint()};
    auto added = rt.run(s->add(sess::AddSource::metainfo(content.torrent.bytes), add));
    ASSERT_TRUE(added && added->id) << (added ? "" : added.error().engine_text());
    const auto id = *added->id;

    if (c.connects) {
      std::vector<lt::peer_info> peers;
      ASSERT_TRUE(wait_until(
          [&] {
            // The seeder's view is polled until the peer is past both connecting and handshake,
            // because the encryption flags are settled only then.
            seeder.handle().get_peer_info(peers);
            return !peers.empty() && (peers[0].flags & lt::peer_info::handshake) == 0 &&
                   (peers[0].flags & lt::peer_info::connecting) == 0;
          },
          // A preferring side's first try is plain; the encrypted retry waits out libtorrent's
          // reconnect time (60 s).
          150s));
      // Copied while the slow transfer still holds the connection open; after the limit is lifted
      // the download may end and the peer may leave.
      const auto flags = peers[0].flags;
      // Every encrypting pair here settles on the whole stream encrypted (RC4).
      EXPECT_EQ(bool(flags & lt::peer_info::rc4_encrypted), c.encrypted);
      // This flag would mean that only the handshake was encrypted and the payload went in the
      // clear.
      EXPECT_FALSE(flags & lt::peer_info::plaintext_encrypted);
      // Zero lifts the limit, so the rest of the file arrives well within the wait below.
      seeder.set_upload_limit(0);
      EXPECT_TRUE(wait_stats(*s, id, [](const sess::TorrentStats& st) { return st.finished; }, 90s));
      EXPECT_TRUE(same_file(content.root / "data.bin", case_dir / "dl" / "data.bin"));
    } else {
      // The seeder takes our connection and closes it at the handshake; nothing arrives.
      const int tcp_peers = lt::find_metric_idx("peer.num_tcp_peers");
      // An unknown metric name gives a negative index, which must not be used on the counters.
      ASSERT_GE(tcp_peers, 0);
      // The two flags track the order of events. A count of zero TCP peers means a closed
      // connection only after one has come in, because it is also zero before the first; a new
      // connection clears closed again.
      bool came = false, closed = false;
      ASSERT_TRUE(wait_until(
          [&] {
            // The statistics arrive later as an alert, so each poll asks for new ones and reads
            // whatever has been posted so far.
            seeder.session().post_session_stats();
            std::vector<lt::alert*> alerts;
            seeder.session().pop_alerts(&alerts);
            for (auto* a : alerts) {
              if (lt::alert_cast<lt::incoming_connection_alert>(a)) came = true, closed = false;
              if (auto* st = lt::alert_cast<lt::session_stats_alert>(a); st && came)
                closed = st->counters()[tcp_peers] == 0;
            }
            return came && closed;
          },
          60s));
      std::vector<lt::peer_info> peers;
      seeder.handle().get_peer_info(peers);
      EXPECT_TRUE(peers.empty());
      auto st = stats(*s, id);
      ASSERT_TRUE(st);
      // Together with the empty peer list, this shows that the two sides did not quietly fall back
      // to a connection one of them forbids.
      EXPECT_EQ(st->progress_bytes, 0u);
      EXPECT_FALSE(st->finished);
    }
  }
}

TEST_F(NetworkPrivacyTest, DownloadsThroughASocks5ProxyWithAndWithoutPassword) {
  struct Case {
    const char* name;
    std::string user, password;
  };
  // The space in the password checks that it reaches both the proxy's command line and the SOCKS
  // login whole.
  const Case cases[] = {{"no authentication", "", ""}, {"user name and password", "velmora", "s3cret pass"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto case_dir = dir.path / std::to_string(n++);
    stdfs::create_directories(case_dir);
    Microsocks proxy(case_dir, c.user, c.password);
    // A machine without microsocks skips the test instead of failing it.
    if (!proxy.ready()) GTEST_SKIP() << "microsocks could not be started (scripts/bootstrap installs it)";
    SmallFile content(case_dir / "seed");
    Seeder seeder(content.torrent, content.root);
    auto o = test_options(case_dir);
    auto s = open(o);
    ASSERT_TRUE(s);
    NetworkSettings n;
    n.proxy = ProxySettings{.host = "127.0.0.1", .port = proxy.port(), .username = c.user, .password = c.password};
    // The proxy is set before the torrent is added, so no connection to the seeder can be made
    // ahead of it.
    ASSERT_TRUE(s->apply_network(n));
    auto id = add(*s, content, seeder.endpoint(), case_dir / "dl");
    ASSERT_TRUE(id) << id.error().engine_text();
    EXPECT_TRUE(wait_stats(*s, *id, [](const sess::TorrentStats& st) { return st.finished; }, 90s));
    EXPECT_TRUE(same_file(content.root / "data.bin", case_dir / "dl" / "data.bin"));
    // The proxy made the connection to the seeder, and the password is in no status.
    const std::string log = proxy.log();
    // The log is the real proof: the seeder is reachable on loopback without the proxy, so a
    // finished download alone would not show which way it went.
    EXPECT_NE(log.find("connected to 127.0.0.1:" + std::to_string(seeder.port())), std::string::npos) << log;
    auto st = stats(*s, *id);
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->error) << *st->error;
  }
}

TEST_F(NetworkPrivacyTest, AWrongProxyPasswordShowsInTheTorrentsStatusAndItsFixClearsIt) {
  Microsocks proxy(dir.path, "velmora", "right");
  if (!proxy.ready()) GTEST_SKIP() << "microsocks could not be started (scripts/bootstrap installs it)";
  SmallFile content(dir.path / "seed");
  Seeder seeder(content.torrent, content.root);
  auto o = test_options(dir.path);
  // Here the proxy is part of the options at start, while the corrected password below arrives
  // through apply_network on the running session.
  o.network.proxy = ProxySettings{.host = "127.0.0.1", .port = proxy.port(), .username = "velmora", .password = "wrong"};
  auto s = open(o);
  ASSERT_TRUE(s);
  auto id = add(*s, content, seeder.endpoint(), dir.path / "dl");
  ASSERT_TRUE(id) << id.error().engine_text();
  const std::string expected = "Proxy 127.0.0.1:" + std::to_string(proxy.port()) + " refused the user name or password";
  // The whole message is compared, so its wording and the proxy's address and port are part of
  // what the test fixes.
  EXPECT_TRUE(wait_stats(*s, *id, [&](const sess::TorrentStats& st) { return st.error == expected; }, 30s))
      << "status: " << stats(*s, *id).value_or(sess::TorrentStats{}).error.value_or("(none)");
  auto st = stats(*s, *id);
  ASSERT_TRUE(st);
  // The seeder could be reached directly, so zero progress shows that a refused login does not
  // lead to a connection around the proxy.
  EXPECT_EQ(st->progress_bytes, 0u);
  EXPECT_EQ(st->error->find("wrong"), std::string::npos);

  // The right password: the message goes and the download completes.
  auto fixed = o.network;
  // Only the password differs from the first settings; host, port and user name are carried over
  // in the copy.
  fixed.proxy->password = "right";
  ASSERT_TRUE(s->apply_network(fixed));
  // Both conditions must hold in the same sample, so a download that finishes with the old message
  // still showing does not pass.
  EXPECT_TRUE(wait_stats(*s, *id, [](const sess::TorrentStats& st) { return st.finished && !st.error; }, 90s));
  EXPECT_TRUE(same_file(content.root / "data.bin", dir.path / "dl" / "data.bin"));
}

}  // namespace
}  // namespace velmora::test
