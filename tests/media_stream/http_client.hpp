// A tiny blocking HTTP/1.1 client for tests: raw socket, headers kept in wire order, every wait
// bounded by a receive time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace media_test {

// Sends requests over one TCP connection and parses the replies out of a receive buffer that the
// reading methods share. A request goes out first, then read_head cuts the header block off the
// buffer, and read_body or read_some take the bytes behind it. Whatever arrives beyond the part
// asked for stays buffered, so a body has to be consumed before the next read_head, or its bytes
// would be parsed as a status line.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (auto& [k, v] : headers) n.push_back(k);
    return n;
  }
  // Compares names without regard to case and returns the first match; repeated headers show only
  // in the vector. An empty value is still a value, while nullopt means the header was not sent.
  std::optional<std::string> header(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i]))) eq = false;
      if (eq) return v;
    }
    return std::nullopt;
  }
};

// One keep-alive connection to 127.0.0.1:port.
class Connection {
 public:
  explicit Connection(uint16_t port, int timeout_s = 30) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // The limit holds for each socket call, not for a whole reply: a server that trickles bytes
    // restarts it with every receive. Zero would mean waiting without limit.
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here before the throw.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset, as a player dropping a connection does.
  void abort() {
    // Linger switched on with zero seconds makes close drop unsent data and send RST instead of
    // the usual FIN.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  void send_raw(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; otherwise SIGPIPE would end the test process.
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      done += static_cast<size_t>(n);
    }
  }

  void send(const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    send_raw(req);
  }

  // Reads a status line and headers.
  Reply read_head() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Reply r;
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // In "HTTP/1.1 206 Partial Content" the version and space fill indexes 0 to 8, so the three
    // characters from 9 give 206.
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header has no line end, since the cut at the blank line removed it.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
      pos = e + 2;
    }
    return r;
  }

  // Reads exactly n body bytes.
  std::string read_body(uint64_t n) {
    while (buf_.size() < n) fill();
    std::string b = buf_.substr(0, n);
    buf_.erase(0, n);
    return b;
  }

  // Reads up to n bytes that are available (at least one).
  std::string read_some(size_t n) {
    if (buf_.empty()) fill();
    std::string b = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, b.size());
    return b;
  }

  Reply request(const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    send(method, target, headers);
    Reply r = read_head();
    // These replies carry no body even when they state a Content-Length; reading one would block
    // until the time-out.
    if (method != "HEAD" && r.status != 204 && r.status != 304) {
      auto cl = r.header("Content-Length");
      if (cl) r.body = read_body(std::stoull(*cl));
    }
    return r;
  }

  // True when the server closed the connection (reads EOF) within the time-out.
  bool closed_by_peer() {
    if (!buf_.empty()) return false;
    char c;
    // Only an orderly close gives 0; a time-out or a reset gives -1 and so counts as not closed.
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0;
  }
  // Bytes already received but not consumed.
  size_t buffered() const { return buf_.size(); }

 private:
  void fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) throw std::runtime_error(n == 0 ? "connection closed" : "receive timed out");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int fd_ = -1;
  std::string buf_;
};

inline Reply request(uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Connection c(port);
  return c.request(method, target, headers);
}

}  // namespace media_test
