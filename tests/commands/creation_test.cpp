// The create-torrent commands through the bridge: progress events while create_torrent_file
// hashes, and cancel_torrent_creation stopping it (or answering null when nothing runs).
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "commands/command_bridge.hpp"
#include "runtime.hpp"
#include "test_dir.hpp"

namespace velmora::commands {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// Records events; calls `on_event` (if set) inside emit, on the emitting thread.
class EventLog final : public ShellHandle {
 public:
  // emit reads this without taking mu_, so it must not be reassigned while an emit can be running.
  // The cancel test sets it before the first call and clears it after that call has answered.
  std::function<void(const json&)> on_event;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      // The lock covers only the append and is released before on_event runs, so a callback may
      // call events() or send a command that emits again without locking mu_ twice on one thread.
      std::lock_guard l(mu_);
      events_.push_back({std::string(event), json(payload)});
    }
    if (on_event) on_event(json(payload));
  }
  void notify(std::string_view, std::string_view) override {}
  void raise_main_window() override {}
  std::vector<std::pair<std::string, json>> events() const {
    // Returns a copy made under the lock, so a test can walk the events while another thread may
    // still be adding some.
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
};

using velmora::test::Runtime;

// Sends one request and waits for its answer (bounded).
Reply call(const CommandBridge& bridge, std::string_view cmd, const json& args) {
  // The promise is shared with the answer callback because a late answer may come after this
  // function has timed out and returned; the callback's copy keeps it alive for set_value.
  auto done = std::make_shared<std::promise<Reply>>();
  auto answer = done->get_future();
  bridge.handle(cmd, args, [done](Reply r) { done->set_value(std::move(r)); });
  // ADD_FAILURE is used because an ASSERT cannot return from a function with a result. The error
  // reply then makes the caller's own has_value check fail instead of leaving the test blocked.
  if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << cmd << " did not answer";
    return std::unexpected(std::string("no answer"));
  }
  return answer.get();
}

// The same size and seed give the same bytes, and size 0 leaves an empty file. A failed ASSERT
// returns only from this helper, so callers go on after it.
void write_random(const stdfs::path& p, size_t size, uint32_t seed) {
  stdfs::create_directories(p.parent_path());
  std::string bytes(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : bytes) c = static_cast<char>(rng());
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(f.good()) << p;
}

// A folder of several files, 40 MiB and some.
uint64_t make_folder(const stdfs::path& dir) {
  // The sizes add up to 42,000,002 bytes and include a one-byte and an empty file as edge cases.
  const size_t sizes[] = {9'000'000, 13'000'001, 1, 0, 20'000'000};
  uint64_t total = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // Odd indexes go to the subfolder, so part1.bin and part3.bin lie in sub and the others at the
    // top. The seed i + 1 gives each file its own bytes.
    write_random(dir / (i % 2 ? "sub" : ".") / ("part" + std::to_string(i) + ".bin"), sizes[i], uint32_t(i + 1));
    total += sizes[i];
  }
  return total;
}

json request(const stdfs::path& source, const stdfs::path& output) {
  return {{"request", {{"sourcePath", source.string()}, {"outputPath", output.string()}, {"trackers", json::array()}}}};
}

// Names everything directly in the folder except the content, so a temporary file under any name
// shows up as well as the output itself.
std::vector<std::string> leftovers(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename() != "content") out.push_back(e.path().filename().string());
  return out;
}

TEST(CreationCommands, ProgressEventsGrowToTheTotalOfAFolder) {
  TestDir t;
  const uint64_t total = make_folder(t.path / "content");
  Runtime rt;
  auto shell = std::make_shared<EventLog>();
  CommandBridge bridge(CommandState{nullptr, nullptr, shell}, rt.executor());
  const auto out = t.path / "content.torrent";

  // The clock spans the whole call, not just the hashing, so the event limit derived from it errs
  // on the generous side.
  const auto started = std::chrono::steady_clock::now();
  auto r = call(bridge, "create_torrent_file", request(t.path / "content", out));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["totalBytes"], total);

  auto events = shell->events();
  // At least two events are needed for the loop below: the first must report 0 and the last the
  // total, which one event cannot do for a non-empty folder.
  ASSERT_GE(events.size(), 2u);
  uint64_t last = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& [name, payload] = events[i];
    SCOPED_TRACE(payload.dump());
    EXPECT_EQ(name, "velmora://creation-progress");
    // With exactly three keys, the three lookups below leave no room for an extra one. This has to
    // stop the test on a mismatch, since operator[] on a const json requires the key to exist.
    ASSERT_EQ(payload.size(), 3u);
    EXPECT_EQ(payload["outputPath"], out.string());
    EXPECT_EQ(payload["totalBytes"], total);
    const auto hashed = payload["hashedBytes"].get<uint64_t>();
    if (i == 0) EXPECT_EQ(hashed, 0u);
    else EXPECT_GT(hashed, last);
    if (i + 1 == events.size()) EXPECT_EQ(hashed, total);
    else EXPECT_LT(hashed, total);
    last = hashed;
  }
  // Throttled: the start, the end, and at most one report per 250 ms between them.
  const auto quarters = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 250;
  // Example: 900 ms give 3 whole quarters, so at most 2 + 3 + 1 = 6 events pass; the last 1 is
  // slack for the division rounding down.
  EXPECT_LE(events.size(), size_t(2 + quarters + 1));
}

TEST(CreationCommands, CancelStopsTheRunningCreationAndLeavesNoFile) {
  TestDir t;
  make_folder(t.path / "content");
  Runtime rt;
  auto shell = std::make_shared<EventLog>();
  CommandBridge bridge(CommandState{nullptr, nullptr, shell}, rt.executor());
  const auto out = t.path / "content.torrent";

  // The cancel goes out as soon as hashing has started, as a press of "Cancel" would.
  std::promise<Reply> cancelled;
  auto cancel_answer = cancelled.get_future();
  std::once_flag once;
  // This runs on the emitting thread and uses the test's locals by reference, so they must outlive
  // the creation. call_once keeps later progress events from sending a second cancel, which would
  // set the promise twice.
  shell->on_event = [&](const json& payload) {
    std::call_once(once, [&] {
      bridge.handle("cancel_torrent_creation", {{"outputPath", payload["outputPath"]}},
                    [&](Reply r) { cancelled.set_value(std::move(r)); });
    });
  };
  auto r = call(bridge, "create_torrent_file", request(t.path / "content", out));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), wire::Failure("Torrent creation was cancelled", ErrorCode::cancelled));
  // The cancel's answer is awaited here and not in the callback, where waiting would hold up the
  // thread that is emitting.
  ASSERT_EQ(cancel_answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto c = cancel_answer.get();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(*c, nullptr);
  EXPECT_TRUE(leftovers(t.path).empty()) << testing::PrintToString(leftovers(t.path));
  // No report of the total: the content was never completely hashed.
  for (const auto& [name, payload] : shell->events()) EXPECT_EQ(payload["hashedBytes"], 0u);

  // The same path again, not cancelled: the earlier cancel does not linger.
  shell->on_event = nullptr;
  // Reusing the same output path matters: a cancel still remembered for that path would stop this
  // run too.
  r = call(bridge, "create_torrent_file", request(t.path / "content", out));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(stdfs::exists(out));
}

TEST(CreationCommands, CancelWithNothingRunningAnswersNullAndReadsItsArgument) {
  TestDir t;
  Runtime rt;
  auto shell = std::make_shared<EventLog>();
  CommandBridge bridge(CommandState{nullptr, nullptr, shell}, rt.executor());
  struct Case {
    json args;
    Reply expected;
  };
  // The first two cases show that the path needs neither to exist nor to be absolute; the last two
  // tell a missing key from one of the wrong type.
  const Case cases[] = {
      {{{"outputPath", (t.path / "none.torrent").string()}}, nlohmann::ordered_json(nullptr)},
      {{{"outputPath", "relative or anything"}}, nlohmann::ordered_json(nullptr)},
      {json::object(),
       std::unexpected(wire::Failure("invalid args `outputPath` for command `cancel_torrent_creation`: command "
                                     "cancel_torrent_creation missing required key outputPath",
                                     ErrorCode::invalid_input))},
      {{{"outputPath", 3}},
       std::unexpected(wire::Failure(
           "invalid args `outputPath` for command `cancel_torrent_creation`: invalid type: number, expected a string",
           ErrorCode::invalid_input))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Whole replies are compared, so for a refused argument both the message and the error code
    // must match.
    EXPECT_EQ(call(bridge, "cancel_torrent_creation", c.args), c.expected);
  }
  EXPECT_TRUE(shell->events().empty());
  EXPECT_TRUE(CommandBridge::knows("cancel_torrent_creation"));
}

}  // namespace
}  // namespace velmora::commands
