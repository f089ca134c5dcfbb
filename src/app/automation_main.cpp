// velmora-client-automation: the product with one test-only switch, `--automation`, which lets
// WebKitWebDriver drive the web view. Its engine runs without DHT and local peer discovery, so
// tests stay on the loopback. Never installed.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/run.hpp"

int main(int argc, char** argv) {
  // WebDriver's screenshots wait for the web view's next frame, which the renderer the product
  // prefers (DMA-BUF off) draws only when the page changes: a still page would never answer. Unless
  // the test chose, this build keeps WebKit's own renderer; the product's choice is tested on the
  // product binary.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 0);
  std::vector<char*> args;
  bool automation = false;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) automation = true;
    else args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  return velmora::app::run(int(args.size() - 1), args.data(), {.automation = automation, .loopback_only = true});
}
