#include "headless_host.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "commands/command_bridge.hpp"
#include "support/async.hpp"
#include "wire/envelope.hpp"

namespace velmora::headless {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Whole lines only, never interleaved; each line is one message of the envelope (wire/envelope.hpp).
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const ordered_json& j) { write_text(wire::write(j)); }
  void write_text(const std::string& text) {
    std::lock_guard lock(mu_);
    out_ << text << '\n';
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

class HeadlessShell final : public ShellHandle {
 public:
  explicit HeadlessShell(LineWriter& w) : out_(w) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    out_.write_text(wire::event(event, payload));
  }
  void emit_text(std::string_view event, std::string payload_json) override {
    out_.write_text(wire::event_text(event, payload_json));
  }
  void notify(std::string_view title, std::string_view body) override {
    ordered_json n;
    n["title"] = title;
    n["body"] = body;
    out_.write(ordered_json{{"notification", n}});
  }
  void raise_main_window() override {}

 private:
  LineWriter& out_;
};

// Counts answers still owed, so that end of input can wait for them.
class Pending {
 public:
  void add() {
    std::lock_guard l(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace

int run_host(const HostOptions& options, std::istream& in, std::ostream& out, std::ostream& err) {
  LineWriter writer(out);
  auto shell = std::make_shared<HeadlessShell>(writer);

  // The runtime is never destroyed: destroying it would end the snapshot task's frame, dropping
  // the last engine reference on a stopped runtime, whose shutdown then waits forever. As in the
  // app, nothing runs at exit; the engine keeps its files current as it works. The kept list
  // holds it on purpose (and is never destroyed either, as a leak check runs after the static
  // destructors), so that a leak checker sees it as kept and reports only real leaks.
  static std::mutex kept_mu;
  static auto* kept = new std::vector<async::Runtime*>;
  auto& runtime = *new async::Runtime;
  {
    std::lock_guard l(kept_mu);
    kept->push_back(&runtime);
  }
  auto stop_runtime = [&] { runtime.stop(); };

  auto open_sources = std::make_shared<open_sources::OpenSourceState>();
  app::SetupInputs setup{.open_sources = open_sources,
                         .launch_args = options.sources,
                         .data_dir = options.data_dir,
                         .make_engine = options.make_engine,
                         .runtime = runtime.executor(),
                         .shell = shell,
                         .start_snapshots = options.start_snapshots};
  auto state = app::set_up(setup);
  if (!state) {
    err << app::setup_failure_text(state.error()) << std::endl;
    stop_runtime();
    return 1;
  }
  writer.write(ordered_json{{"ready", true}});

  commands::CommandBridge bridge(commands::CommandState{*state, open_sources, shell}, runtime.executor());
  Pending pending;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = wire::parse_request(line);
    if (!request) {
      writer.write_text(wire::answer(request.error().id, std::unexpected(wire::Failure(request.error().text, ErrorCode::invalid_input))));
      continue;
    }
    pending.add();
    bridge.handle(request->cmd, request->args, [&writer, &pending, id = request->id](commands::Reply r) {
      writer.write_text(wire::answer(id, r));
      pending.done();
    });
  }
  pending.wait(std::chrono::seconds(120));
  stop_runtime();
  return 0;
}

}  // namespace velmora::headless
