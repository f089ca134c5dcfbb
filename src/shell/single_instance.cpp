/*
 * Lets one process act as the primary and passes later launches to it. claim() tries a file lock:
 * the winner listens on a Unix socket, and a loser connects, sends its working directory and
 * arguments as one length-prefixed frame and waits for "ok". On the primary, each connection is
 * read asynchronously from on_incoming() through read_header() and read_body(), and every path
 * ends in finish_incoming(), which frees it. The lock is held for the life of the object, and it
 * alone decides who may replace the socket file.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include "core/identity.hpp"
#include "shell/gobject_ptr.hpp"
#include "support/fs.hpp"

namespace velmora::shell {
namespace {

// Checked before the body is allocated, because a 4-byte length could otherwise ask for almost 4
// GiB.
constexpr size_t kMaxLaunchBytes = 1u << 20;

// Only an absolute XDG_RUNTIME_DIR is considered. The result of mkdir is ignored since the folder
// usually exists already; the check that follows decides. It uses lstat, so a symbolic link is
// refused, and mode 0750 fails because 0750 & 077 is 050.
std::filesystem::path instance_dir(const std::filesystem::path& fallback) {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    std::filesystem::path d = std::filesystem::path(r) / identity::kAppId;
    ::mkdir(d.c_str(), 0700);
    struct stat st{};
    // Only a private folder of ours: anyone else could impersonate the running instance.
    if (::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
      return d;
  }
  return fallback;
}

// A NUL goes before each argument, never after the last. "/home" with "app" and "x" becomes
// "/home", NUL, "app", NUL, "x": 11 bytes. The directory field is present even when empty, so the
// first field is never an argument.
std::string pack_launch(const std::vector<std::string>& args) {
  std::string body;
  GCharPtr cwd(g_get_current_dir());
  body += cwd ? cwd.get() : "";
  for (const auto& a : args) {
    body.push_back('\0');
    body += a;
  }
  return body;
}

// One second launch being read; owns its connection.
struct IncomingLaunch {
  // A reference of its own keeps the connection open through the asynchronous reads, after the
  // "incoming" signal has returned.
  GObjectPtr<GSocketConnection> conn;
  guint8 header[4];
  std::string body;
  // Borrowed: points at the SingleInstance's on_second_, which must outlive the read.
  SecondInstanceHandler* handler;
};

// Takes ownership of `raw`, so each launch must come here exactly once and not be used afterwards.
// With `ok` false the connection closes without a reply, which the sender treats as a failed
// attempt.
void finish_incoming(IncomingLaunch* raw, bool ok) {
  std::unique_ptr<IncomingLaunch> in(raw);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(in->conn.get()));
  if (ok) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at each NUL and keeps empty pieces, so empty arguments survive. At least one piece is
    // always pushed, even for an empty body, which makes begin() + 1 below valid.
    for (;;) {
      size_t z = in->body.find('\0', start);
      parts.push_back(in->body.substr(start, z == std::string::npos ? std::string::npos : z - start));
      if (z == std::string::npos) break;
      start = z + 1;
    }
    std::optional<std::string> cwd;
    if (!parts.empty() && !parts[0].empty()) cwd = parts[0];
    std::vector<std::string> args(parts.begin() + 1, parts.end());
    // Confirmed before the handler runs, so the second launch can exit without waiting for
    // whatever the handler does.
    g_output_stream_write_all(out, "ok", 2, nullptr, nullptr, nullptr);
    if (*in->handler) (*in->handler)(std::move(args), std::move(cwd));
  }
  g_io_stream_close(G_IO_STREAM(in->conn.get()), nullptr, nullptr);
}

void read_body(GObject* src, GAsyncResult* res, gpointer d) {
  auto* in = static_cast<IncomingLaunch*>(d);
  gsize got = 0;
  // A sender that closes early gives a successful read with fewer bytes, so the count is compared
  // too; a cut-off command line is never handed on.
  bool ok = g_input_stream_read_all_finish(G_INPUT_STREAM(src), res, &got, nullptr) && got == in->body.size();
  finish_incoming(in, ok);
}

void read_header(GObject* src, GAsyncResult* res, gpointer d) {
  auto* in = static_cast<IncomingLaunch*>(d);
  gsize n = 0;
  if (!g_input_stream_read_all_finish(G_INPUT_STREAM(src), res, &n, nullptr) || n != 4) {
    finish_incoming(in, false);
    return;
  }
  // Most significant byte first: 0, 0, 1, 44 gives 256 + 44 = 300. The bytes are unsigned and
  // widened before shifting, so no sign bit can spread.
  size_t len = (size_t(in->header[0]) << 24) | (size_t(in->header[1]) << 16) | (size_t(in->header[2]) << 8) |
               size_t(in->header[3]);
  if (len > kMaxLaunchBytes) {
    finish_incoming(in, false);
    return;
  }
  // Sized before the read starts, since GIO writes straight into this buffer; the body must not be
  // changed until read_body() runs.
  in->body.resize(len);
  if (len == 0) {
    finish_incoming(in, true);
    return;
  }
  g_input_stream_read_all_async(G_INPUT_STREAM(src), in->body.data(), len, G_PRIORITY_DEFAULT, nullptr, read_body,
                                in);
}

// The header buffer must outlive this call, so the state lives on the heap and passes from
// callback to callback.
gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  auto* in = new IncomingLaunch{GObjectPtr<GSocketConnection>(G_SOCKET_CONNECTION(g_object_ref(conn))), {}, {},
                                static_cast<SecondInstanceHandler*>(data)};
  GInputStream* is = g_io_stream_get_input_stream(G_IO_STREAM(conn));
  g_input_stream_read_all_async(is, in->header, 4, G_PRIORITY_DEFAULT, nullptr, read_header, in);
  return TRUE;
}

}  // namespace

// The socket file goes while the lock is still held; the other way round, a new primary could have
// its fresh socket deleted. A process that only forwarded its launch has no service_ and leaves
// the primary's file alone.
SingleInstance::~SingleInstance() {
  if (service_) {
    g_socket_service_stop(service_.get());
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<bool> SingleInstance::claim(const std::filesystem::path& fallback_dir, const std::vector<std::string>& argv,
                                   SecondInstanceHandler on_second) {
  auto dir = instance_dir(fallback_dir);
  if (dir.empty()) return true;  // nowhere private to meet: run alone
  if (auto c = fs::create_dirs(dir); !c) return fail("Could not prepare the single-instance folder", c.error().message);
  auto lock_path = dir / "instance.lock";
  socket_path_ = dir / "instance.sock";
  // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
  // lock after this process ends.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return fail("Could not open the single-instance lock", system_error_text(errno));
  // The kernel drops the lock when its holder dies, so a leftover lock file blocks nobody. Holding
  // it is also what makes removing the old socket right: no living primary can be using it.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    on_second_ = std::move(on_second);
    ::unlink(socket_path_.c_str());  // left behind by a process that was killed
    service_.reset(g_socket_service_new());
    GObjectPtr<GSocketAddress> addr(g_unix_socket_address_new(socket_path_.c_str()));
    GError* raw_err = nullptr;
    bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service_.get()), addr.get(), G_SOCKET_TYPE_STREAM,
                                            G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &raw_err);
    GErrorPtr err(raw_err);
    if (!ok) return fail("Could not listen for second launches", error_text(err.get()));
    ::chmod(socket_path_.c_str(), 0600);
    // The handler gets the address of on_second_, which stays fixed because the class cannot be
    // copied; it was filled above, before any connection can arrive.
    g_signal_connect(service_.get(), "incoming", G_CALLBACK(on_incoming), &on_second_);
    g_socket_service_start(service_.get());
    return true;
  }
  // Another process is the primary: hand it this launch. It may sit between its lock and its
  // listen, so retry a bounded number of times.
  std::string body = pack_launch(argv);
  std::string frame = {char((body.size() >> 24) & 0xff), char((body.size() >> 16) & 0xff),
                       char((body.size() >> 8) & 0xff), char(body.size() & 0xff)};
  frame += body;
  std::string last_error = "no answer";
  // The pauses add up to 40 x 50 ms = 2 s. A primary that accepts but stays silent can take
  // longer, as each blocking socket operation may wait up to 5 s.
  for (int attempt = 0; attempt < 40; ++attempt) {
    GObjectPtr<GSocketClient> client(g_socket_client_new());
    g_socket_client_set_timeout(client.get(), 5);
    GObjectPtr<GSocketAddress> addr(g_unix_socket_address_new(socket_path_.c_str()));
    GError* raw_err = nullptr;
    GObjectPtr<GSocketConnection> conn(
        g_socket_client_connect(client.get(), G_SOCKET_CONNECTABLE(addr.get()), nullptr, &raw_err));
    if (!conn) {
      GErrorPtr err(raw_err);
      last_error = error_text(err.get());
      g_usleep(50 * 1000);
      continue;
    }
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn.get()));
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn.get()));
    char reply[2] = {};
    gsize got = 0;
    // The chain stops at the first failure, so at most one call sets raw_err. A short or different
    // reply sets none, which is why "no answer" stands in below.
    bool ok = g_output_stream_write_all(out, frame.data(), frame.size(), nullptr, nullptr, &raw_err) &&
              g_input_stream_read_all(in, reply, 2, &got, nullptr, &raw_err) && got == 2 && reply[0] == 'o' &&
              reply[1] == 'k';
    GErrorPtr err(raw_err);
    if (!ok) last_error = err ? error_text(err.get()) : "no answer";
    g_io_stream_close(G_IO_STREAM(conn.get()), nullptr, nullptr);
    if (ok) return false;
    g_usleep(50 * 1000);
  }
  return fail("The running instance did not answer", last_error);
}

}  // namespace velmora::shell
