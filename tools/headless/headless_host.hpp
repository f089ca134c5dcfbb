// The headless host: the app's set-up step, command bridge and snapshot task without a window,
// speaking JSON lines. Requests arrive one per line as {"id":…,"cmd":"name","args":{…}}; answers
// are {"id":…,"ok":result} or {"id":…,"error":"text"}; events {"event":"velmora://…","payload":…};
// notifications {"notification":{"title":…,"body":…}}; {"ready":true} once set-up has finished.
// End of input ends the host after every started command has answered; the engine is left
// running for the process's exit (nothing runs at exit).
//
// The reading thread plays the main thread: synchronous commands run on it. Output lines are
// written whole, one at a time, from whichever thread produces them.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "app/setup.hpp"

namespace velmora::headless {

struct HostOptions {
  std::filesystem::path data_dir;
  std::vector<std::string> sources;  // launch arguments: links and files to open
  app::EngineFactory make_engine;
  bool start_snapshots = true;
};

// Runs the host over `in`/`out`; set-up failures go to `err`. `in` must not be tied to `out`. Returns the exit status:
// 0 after end of input, 1 when set-up failed.
int run_host(const HostOptions& options, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace velmora::headless
