// velmora-client-automation: the product with one test-only switch, `--automation`, which lets
// WebKitWebDriver drive the web view. Its engine runs without DHT and local peer discovery, so
// tests stay on the loopback. Never installed.
#include <cstring>
#include <vector>

#include "app/run.hpp"

int main(int argc, char** argv) {
  std::vector<char*> args;
  bool automation = false;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) automation = true;
    else args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  return velmora::app::run(int(args.size() - 1), args.data(), {.automation = automation, .loopback_only = true});
}
