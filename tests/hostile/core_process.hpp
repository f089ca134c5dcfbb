// The core as a child process for crash tests: velmora-headless on a data folder, spoken to in
// JSON lines, and killed with SIGKILL (by its PID) whenever a test chooses.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::test {

class CoreProcess {
 public:
  CoreProcess(const std::string& binary, const std::filesystem::path& data_dir, const std::filesystem::path& home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      ::execl(binary.c_str(), binary.c_str(), "--data-dir", data_dir.c_str(), "--loopback-only", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~CoreProcess() { kill(); }
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends one request; false once the core is gone.
  bool send(const nlohmann::json& request) {
    std::string line = request.dump() + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(to_, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  // The next line of output within `limit`, or nullopt (time-out or end of output).
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) return j;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::read(from_, tmp, sizeof tmp);
      if (n <= 0) {
        ::close(from_);
        from_ = -1;
        return std::nullopt;
      }
      buf_.append(tmp, size_t(n));
    }
  }

  // Waits for the answer to request `id` (other lines are passed to `seen`).
  template <class Seen>
  std::optional<nlohmann::json> answer(int id, std::chrono::milliseconds limit, Seen seen) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (line->contains("id") && (*line)["id"] == id) return line;
      seen(*line);
    }
    return std::nullopt;
  }
  std::optional<nlohmann::json> answer(int id, std::chrono::milliseconds limit) {
    return answer(id, limit, [](const nlohmann::json&) {});
  }

  // Waits for {"ready":true}.
  bool ready(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto line = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!line) return false;
      if (*line == nlohmann::json{{"ready", true}}) return true;
    }
    return false;
  }

  // Closes the core's input, which ends it cleanly; SIGKILL if it has not exited within `limit`.
  bool finish(std::chrono::milliseconds limit) {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        kill();
        return true;
      }
      next(std::chrono::milliseconds(20));  // keeps its output flowing
    }
    kill();
    return false;
  }

  // SIGKILL, then reap. Safe to call twice.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace velmora::test
