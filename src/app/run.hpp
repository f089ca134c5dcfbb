// The program's single entry: builds the window shell, runs the set-up step and the event loop.
// Call once, from main(), on the main thread.
#pragma once

namespace velmora::app {

struct RunOptions {
  // Test-only builds: WebKitWebDriver may drive the web view (tests give it a private
  // XDG_RUNTIME_DIR, so the single instance is theirs alone).
  bool automation = false;
  // Test-only builds: no DHT or local peer discovery, so nothing leaves the loopback.
  bool loopback_only = false;
};

// Returns the process's exit status when the application ends: 0 after it was ended (window closed
// without running in the background, Ctrl+Q, --quit), after --quit found nothing running, or after a
// second launch was forwarded; 1 after a failed start, whose message went to standard error.
int run(int argc, char** argv, RunOptions options = {});

}  // namespace velmora::app
