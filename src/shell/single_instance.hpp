// The single-instance channel: an exclusive lock and a Unix socket in a private folder of ours
// ($XDG_RUNTIME_DIR/APP_ID, else the given fallback). The first process takes the lock and
// listens; a later one hands its command line and working directory to the first through the
// socket (4-byte big-endian length, then cwd and arguments separated by NUL, at most 1 MiB;
// answered "ok") and ends. Main thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "shell/gobject_ptr.hpp"
#include "shell/shell.hpp"


namespace velmora::shell {

class SingleInstance {
 public:
  SingleInstance() = default;
  // Stops listening, removes the socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Shell::claim_single_instance: true when this process is the primary (later launches then
  // reach `on_second` on the main thread), false once this launch was handed to the running one.
  // Fails with "Could not prepare the single-instance folder", "Could not open the
  // single-instance lock", "Could not listen for second launches" or "The running instance did
  // not answer" (each with its cause). Without a private folder, this process runs alone (true).
  Result<bool> claim(const std::filesystem::path& fallback_dir, const std::vector<std::string>& argv,
                     SecondInstanceHandler on_second);

 private:
  int lock_fd_ = -1;
  GObjectPtr<GSocketService> service_;
  std::filesystem::path socket_path_;
  SecondInstanceHandler on_second_;
};

}  // namespace velmora::shell
