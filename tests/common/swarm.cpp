/*
 * Builds the parts of a torrent swarm on the local machine: reproducible content, a torrent over
 * it, a libtorrent session that seeds it and an opentracker child process. The bytes from
 * make_torrent are what a Seeder loads, and the hash beside them is what magnet links, the
 * tracker's whitelist and its scrape query are built from. Both constructors block, polling
 * through wait_until, until the seeder has checked its data or the tracker accepts connections. A
 * failed set-up step ends the process through die, so a constructed fixture is ready for use.
 */
#include "swarm.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

// POSIX leaves this declaration to the program; the tracker process is given the same environment
// as the test.
extern char** environ;

namespace velmora::test {

namespace stdfs = std::filesystem;

// Being noreturn, it lets callers go on without a return path. abort runs no destructors, so
// temporary folders made earlier stay on disk.
[[noreturn]] static void die(const std::string& why) {
  std::fprintf(stderr, "swarm fixture: %s\n", why.c_str());
  std::abort();
}

void make_content(const stdfs::path& root, const std::vector<ContentFile>& files, uint32_t seed) {
  for (const auto& f : files) {
    auto p = root / f.path;
    stdfs::create_directories(p.parent_path());
    // Seeding from the path as well makes a file's bytes independent of the other files and of
    // their order in the list. std::hash is implementation-defined, so the bytes are repeatable
    // with one standard library, not across different ones.
    std::seed_seq seq{seed, uint32_t(std::hash<std::string>{}(f.path))};
    std::mt19937_64 rng(seq);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> buf(64 * 1024 / 8);
    uint64_t left = f.size;
    while (left > 0) {
      for (auto& v : buf) v = rng();
      // The last block is cut to what remains: 100,000 bytes are written as 65,536 and then
      // 34,464. A size of 0 skips the loop and leaves an empty file.
      size_t n = size_t(std::min<uint64_t>(left, buf.size() * 8));
      out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(n));
      left -= n;
    }
    // Stream errors stick, so this one check also covers a failed open and failed writes in the
    // loop.
    if (!out) die("cannot write " + p.string());
  }
}

TorrentFile make_torrent(const stdfs::path& content, const std::vector<std::string>& trackers, int piece_size,
                         TorrentVersion version) {
  lt::file_storage fst;
  // The stored paths begin with the last component of content, which is why set_piece_hashes below
  // is given the parent folder as its base.
  lt::add_files(fst, content.string(), lt::create_flags_t{});
  if (fst.num_files() == 0) die("no files under " + content.string());
  // Empty flags select the hybrid form, with both v1 and v2 data.
  const lt::create_flags_t flags = version == TorrentVersion::v1   ? lt::create_torrent::v1_only
                                   : version == TorrentVersion::v2 ? lt::create_torrent::v2_only
                                                                   : lt::create_flags_t{};
  lt::create_torrent ct(fst, piece_size, flags);
  int tier = 0;
  // Each tracker gets a tier of its own, in list order: 0, 1, 2 and so on.
  for (const auto& t : trackers) ct.add_tracker(t, tier++);
  lt::error_code ec;
  lt::set_piece_hashes(ct, content.parent_path().string(), ec);
  if (ec) die("hashing failed: " + ec.message());
  TorrentFile t;
  lt::bencode(std::back_inserter(t.bytes), ct.generate());
  // Parsing the finished bytes again takes the hashes and the name from exactly what a client will
  // load.
  lt::torrent_info ti(t.bytes, lt::from_span);
  const auto& ih = ti.info_hashes();
  // Without a v1 hash, sha1_hash copies just the first 20 of the v2 hash's 32 bytes, which gives
  // the 40 hex digits.
  t.info_hash = lt::aux::to_hex(ih.has_v1() ? ih.v1 : lt::sha1_hash(ih.v2.data()));
  if (ih.has_v2()) t.v2_hash = lt::aux::to_hex(ih.v2);
  t.name = ti.name();
  return t;
}

std::string magnet_of(const TorrentFile& t, const std::vector<std::string>& trackers) {
  std::string m = "magnet:?xt=urn:btih:" + t.info_hash + "&dn=" + t.name;
  for (const auto& tr : trackers) {
    std::string enc;
    // The byte must be unsigned: isalnum is undefined for negative values other than EOF, and %02X
    // would print a sign-extended number. As an example, ':' becomes %3A and '/' becomes %2F.
    for (unsigned char c : tr) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
        enc += char(c);
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        enc += b;
      }
    }
    m += "&tr=" + enc;
  }
  return m;
}

lt::settings_pack loopback_settings() {
  lt::settings_pack sp;
  // Port 0 lets the kernel choose, so several sessions can run side by side; the Seeder asks its
  // session for the real port afterwards.
  sp.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  sp.set_bool(lt::settings_pack::enable_dht, false);
  sp.set_bool(lt::settings_pack::enable_lsd, false);
  sp.set_bool(lt::settings_pack::enable_upnp, false);
  sp.set_bool(lt::settings_pack::enable_natpmp, false);
  sp.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  sp.set_bool(lt::settings_pack::enable_incoming_utp, false);
  sp.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  sp.set_int(lt::settings_pack::alert_mask, int(static_cast<std::uint32_t>(lt::alert_category::error | lt::alert_category::status)));
  return sp;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    // The last call catches a condition that came true after the check above. Once pred has
    // returned true it is not called again, which the waitpid predicates need, as a child can be
    // reaped only once.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // The zeroed sin_port asks the kernel for any unused port. The socket is closed before
  // returning, so another process may take the port first; OpenTracker retries for that reason.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Loopback peers sit in the unlimited local class by default; put every address in the global
// class so that a rate limit applies to them too.
static void every_peer_in_global_class(lt::session& ses) {
  lt::ip_filter classes;
  // The value is a bit mask of peer classes. With only the global bit set, the peers are no longer
  // in the local class.
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                   1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
  ses.set_peer_class_filter(classes);
}

Seeder::Seeder(const TorrentFile& t, const stdfs::path& data_folder, int upload_rate_limit, bool allow_utp) {
  auto sp = loopback_settings();
  sp.set_bool(lt::settings_pack::enable_outgoing_utp, allow_utp);
  sp.set_bool(lt::settings_pack::enable_incoming_utp, allow_utp);
  if (upload_rate_limit > 0) {
    sp.set_int(lt::settings_pack::upload_rate_limit, upload_rate_limit);
  }
  ses_ = std::make_unique<lt::session>(lt::session_params(std::move(sp)));
  if (upload_rate_limit > 0) {
    every_peer_in_global_class(*ses_);
  }
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(t.bytes, lt::from_span);
  atp.save_path = data_folder.string();
  // libtorrent's default flags add a torrent paused and auto-managed; clearing both makes it start
  // at once, outside the queue.
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  h_ = ses_->add_torrent(std::move(atp));
  // is_seeding turns true only after the files on disk have been checked against the piece hashes.
  bool ok = wait_until([&] { return h_.status().is_seeding; }, std::chrono::seconds(60));
  if (!ok) die("seeder data did not check complete in " + data_folder.string());
  port_ = ses_->listen_port();
  if (port_ == 0) die("seeder has no listen port");
}

Seeder::~Seeder() = default;

void Seeder::set_upload_limit(int bytes_per_second) {
  if (bytes_per_second > 0) every_peer_in_global_class(*ses_);
  lt::settings_pack sp;
  // Negative values become 0, which means unlimited. The pack holds this one setting, so the
  // session's other settings keep their values.
  sp.set_int(lt::settings_pack::upload_rate_limit, std::max(0, bytes_per_second));
  ses_->apply_settings(std::move(sp));
}

OpenTracker::OpenTracker(const std::vector<std::string>& info_hashes) {
  // mkdtemp replaces the X characters in place, so it needs a writable string and not a path's
  // constant text.
  std::string tmpl = (stdfs::temp_directory_path() / "velmora-tracker-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  dir_ = tmpl;
  // opentracker chroots here and drops to nobody: the folder must be world-readable.
  ::chmod(dir_.c_str(), 0755);
  {
    // The inner block closes the stream, so the list is fully written before the tracker starts
    // and reads it.
    std::ofstream wl(dir_ / "whitelist");
    for (const auto& h : info_hashes) wl << h << "\n";
  }
  ::chmod((dir_ / "whitelist").c_str(), 0644);
  // Each attempt takes a new port, and the loop ends as soon as pid_ is set.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    std::string p = std::to_string(port_);
    // The whitelist path is absolute inside the chroot, where dir_ is the root. TCP (-p) and UDP
    // (-P) use the same port number.
    std::vector<std::string> args = {"opentracker", "-i", "127.0.0.1", "-p", p, "-P", p, "-d", dir_.string(), "-w", "/whitelist"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "opentracker", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die("cannot start opentracker");
    // Up when it accepts a connection; gone when the port was taken in between.
    bool up = wait_until(
        [&] {
          int s = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port_);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(s);
          // An exited child ends the wait as well, and this waitpid reaps it; the check below
          // tells the two outcomes apart.
          return ok || ::waitpid(pid, nullptr, WNOHANG) == pid;
        },
        std::chrono::seconds(10));
    // A connection alone could have reached another process that took the port, so the child must
    // also still be running: waitpid with WNOHANG returns 0 for that.
    if (up && ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) die("opentracker did not come up");
}

bool OpenTracker::has_seeder(const std::string& info_hash_hex) const {
  std::string query;
  // Turns each pair of hex digits into one escaped byte: "ab12" becomes "%ab%12".
  for (size_t i = 0; i + 1 < info_hash_hex.size(); i += 2) query += "%" + info_hash_hex.substr(i, 2);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /scrape?info_hash=" + query + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buf[4096];
      // Ends when the server closes the connection, when a receive fails or takes longer than 2
      // seconds, or once 64 KiB have been collected.
      for (ssize_t n; reply.size() < 65536 && (n = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
    }
  }
  ::close(s);
  // The bencoded answer holds "8:completei<N>e" with N the seeders.
  auto at = reply.find("8:completei");
  // The searched text is 11 characters long, so at + 11 is the first digit of the count. A count
  // of 0 gives false, and 12 gives true through its '1'.
  return at != std::string::npos && at + 11 < reply.size() && reply[at + 11] >= '1' && reply[at + 11] <= '9';
}

OpenTracker::~OpenTracker() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // The predicate reaps the child, so SIGKILL and a blocking wait follow only if it ignored
    // SIGTERM for 5 seconds.
    if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  stdfs::remove_all(dir_, ec);
}

bool same_file_now(const stdfs::path& a, const stdfs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  // With both end iterators given, files of different lengths compare as unequal instead of one
  // being read past its end.
  return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(), std::istreambuf_iterator<char>(y),
                    std::istreambuf_iterator<char>());
}

bool same_file(const stdfs::path& a, const stdfs::path& b, std::chrono::milliseconds settle) {
  const auto until = std::chrono::steady_clock::now() + settle;
  // The comparison comes before the clock check, so even a settle of 0 compares once. A file that
  // cannot be opened counts as different and is retried.
  while (!same_file_now(a, b)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace velmora::test
