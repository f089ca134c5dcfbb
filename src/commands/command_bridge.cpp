/*
 * Looks up a command by name, reads its arguments and either answers at once or starts a coroutine
 * that answers later. A prepare function runs inside handle on the caller's thread and returns an
 * Outcome: a finished Reply, or an AsyncBody that handle spawns on the runtime. Engine operations
 * go through engine_task and answer, while work that blocks is moved on to run_blocking. Because a
 * body runs after its prepare function has returned, it carries copies of the handles and
 * arguments it needs. Results and errors become replies mostly through to_reply, and exceptions
 * are turned into failures in handle.
 */
#include "commands/command_bridge.hpp"

#include <array>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>


#include "wire/args.hpp"
#include "wire/records.hpp"
#include "wire/requests.hpp"
#include "support/async.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "default_client/default_client.hpp"
#include "torrent_creator/torrent_creator.hpp"

namespace velmora::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using wire::Args;
using wire::Rejection;
using wire::added_json;
using wire::list_json;
using wire::read_add_request;
using wire::read_torrent_source;
using wire::torrent_details_json;

// A started asynchronous command: builds its task on a runtime thread.
using AsyncBody = std::function<asio::awaitable<Reply>()>;
// A synchronous answer (or a rejection) now, or the task that answers later.
using Outcome = std::variant<Reply, AsyncBody>;
using Prepare = Outcome (*)(const CommandState&, const Args&);

// A plain function pointer, not a std::function, keeps the entry a literal type so that the table
// can be constexpr. The name views a string literal and so stays valid for the whole run.
struct Command {
  std::string_view name;
  Prepare prepare;
};

// Used for arguments that could not be read, so the failure carries invalid_input and is answered
// before any operation starts.
Reply reject(Rejection text) { return std::unexpected(wire::Failure(std::move(text), ErrorCode::invalid_input)); }

// The JSON form of each kind of result an operation answers with (wire/records.hpp).
ordered_json as_json(const std::vector<engine::TorrentSummary>& torrents) { return list_json(torrents); }
ordered_json as_json(const engine::AddedTorrent& added) { return added_json(added); }
ordered_json as_json(const engine::TorrentDetails& detailed) { return torrent_details_json(detailed); }
ordered_json as_json(std::string text) { return ordered_json(std::move(text)); }

// Maps an operation's result to a reply: an error becomes a failure, a void success becomes JSON
// null, and any other value goes to the as_json overload for its type. A new result type therefore
// needs an overload above, or this does not compile.
template <class T>
Reply to_reply(Result<T> r) {
  if (!r) return std::unexpected(wire::failure_of(r.error()));
  // Must be a compile-time branch: with a void T there is no value to dereference in the other
  // one.
  if constexpr (std::is_void_v<T>) {
    return ordered_json(nullptr);
  } else {
    // Serialising can throw, for example when dumping is not involved but a value has the wrong
    // JSON type; caught here, it becomes an ordinary failure reply.
    try {
      return as_json(std::move(*r));
    } catch (const nlohmann::json::exception& e) {  // the library's message should it ever throw
      return std::unexpected(wire::Failure(e.what()));
    }
  }
}

// The coroutine frames take the engine handle and the task by value, so they own everything they
// touch however long the operation runs.
template <class T>
asio::awaitable<Reply> answer(std::shared_ptr<engine::TorrentEngine> keep, engine::Task<T> task) {
  auto r = co_await std::move(task);
  (void)keep;
  co_return to_reply(std::move(r));
}

// An engine operation as an asynchronous command: `call` runs on the runtime and returns its Task.
template <class Call>
Outcome engine_task(const CommandState& s, Call call) {
  // Copies the engine handle out of the state, since the body runs after this function has
  // returned and must not refer to s.
  auto engine = s.app->engine;
  // The lambda is not a coroutine itself; it passes its captures to answer, whose frame holds the
  // engine for as long as the task runs. The call on the engine is made only when the body is
  // invoked, not while the arguments are being read.
  return AsyncBody([engine, call = std::move(call)]() { return answer(engine, call(*engine)); });
}

// Work that blocks (hashing a large folder for minutes, writing a file) runs on a thread of its
// own so that the runtime keeps serving snapshots and other commands meanwhile.
asio::awaitable<Reply> run_blocking(std::function<Reply()> work) {
  // The calling coroutine is suspended here without holding its runtime thread until the work has
  // produced its reply.
  Reply r = co_await async::run_detached(std::move(work));
  co_return r;
}

// ---- engine commands -------------------------------------------------------------------------

Outcome list_torrents(const CommandState& s, const Args&) {
  return engine_task(s, [](engine::TorrentEngine& e) { return e.list(); });
}

// Arguments are read one at a time and the first bad one ends the command: if both source and
// destination are wrong, the answer speaks of source. The other commands with several arguments
// follow the same pattern.
Outcome inspect_torrent(const CommandState& s, const Args& a) {
  auto source = a.record("source", read_torrent_source);
  if (!source) return reject(source.error());
  auto destination = a.text("destination");
  if (!destination) return reject(destination.error());
  return engine_task(s, [source = *source, destination = *destination](engine::TorrentEngine& e) {
    return e.inspect(source, destination);
  });
}

// Names the inspection by its source, read with the same reader as inspect_torrent, as there is no
// id for it in either call.
Outcome cancel_inspection(const CommandState& s, const Args& a) {
  auto source = a.record("source", read_torrent_source);
  if (!source) return reject(source.error());
  return engine_task(s, [source = *source](engine::TorrentEngine& e) { return e.cancel_inspection(source); });
}

Outcome add_torrent(const CommandState& s, const Args& a) {
  auto request = a.record("request", read_add_request);
  if (!request) return reject(request.error());
  // The two default options come from the settings as they stand at this call and overwrite
  // whatever the request held for them. A later change to the settings does not affect an add that
  // is already under way.
  const auto settings = s.app->settings->get();
  request->options.sequential = settings.sequential_by_default;
  request->options.first_last_pieces_first = settings.first_last_pieces_first_by_default;
  return engine_task(s, [request = *request](engine::TorrentEngine& e) { return e.add(request); });
}

Outcome pause_torrent(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  return engine_task(s, [id = *id](engine::TorrentEngine& e) { return e.pause(id); });
}

Outcome resume_torrent(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  return engine_task(s, [id = *id](engine::TorrentEngine& e) { return e.resume(id); });
}

// The deleteFiles flag has to be read successfully before the engine is asked for anything, so a
// bad flag is a rejection and not a removal with an assumed value.
Outcome remove_torrent(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  auto delete_files = a.boolean("deleteFiles");
  if (!delete_files) return reject(delete_files.error());
  return engine_task(s, [id = *id, del = *delete_files](engine::TorrentEngine& e) { return e.remove(id, del); });
}

Outcome torrent_details(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  return engine_task(s, [id = *id](engine::TorrentEngine& e) { return e.details(id); });
}

// Both the id and the whole change are read first, so a malformed record is rejected without a
// call to the engine.
Outcome set_torrent_options(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  auto change = a.record("options", wire::read_options_change);
  if (!change) return reject(change.error());
  return engine_task(s, [id = *id, change = *change](engine::TorrentEngine& e) { return e.set_options(id, change); });
}

Outcome move_torrent_in_queue(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  auto move = a.record("move", wire::read_queue_move);
  if (!move) return reject(move.error());
  return engine_task(s, [id = *id, move = *move](engine::TorrentEngine& e) { return e.move_in_queue(id, move); });
}

Outcome verify_torrent(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  return engine_task(s, [id = *id](engine::TorrentEngine& e) { return e.verify(id); });
}

Outcome announce_torrent(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  return engine_task(s, [id = *id](engine::TorrentEngine& e) { return e.announce(id); });
}

Outcome torrent_magnet_link(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  return engine_task(s, [id = *id](engine::TorrentEngine& e) { return e.magnet_link(id); });
}

// Writes the torrent's metainfo to the file the user chose in the save dialog (replaced whole, or
// left as it was when writing fails).
asio::awaitable<Reply> write_torrent_file(std::shared_ptr<engine::TorrentEngine> engine, engine::TorrentId id,
                                          std::string path) {
  auto bytes = co_await engine->torrent_file(id);
  // Wrapping the error in a Result<void> reuses the error mapping of to_reply without needing a
  // JSON form for the bytes.
  if (!bytes) co_return to_reply(Result<void>(std::unexpected(bytes.error())));
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  std::function<Reply()> work = [bytes = std::move(*bytes), path]() -> Reply {
    // The log gets the path and the full error chain, while the reply carries the fixed text with
    // just the error's own message as its cause.
    if (auto ok = fs::atomic_replace(std::filesystem::path(path), bytes); !ok) {
      log::warn("commands", "could not save torrent file " + path + ": " + ok.error().chain_text());
      return std::unexpected(wire::failure_of(Error("Could not save torrent file", {ok.error().message})));
    }
    return ordered_json(nullptr);
  };
  // The work owns the bytes and a copy of the path, so the writing thread does not depend on this
  // coroutine's locals.
  Reply r = co_await run_blocking(std::move(work));
  co_return r;
}

Outcome save_torrent_file(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  auto path = a.text("path");
  if (!path) return reject(path.error());
  // A relative path would be resolved against the process's working directory, which the window
  // knows nothing of. Checked here, it is refused before the engine builds any metainfo for it.
  if (!std::filesystem::path(*path).is_absolute())
    return Reply(std::unexpected(wire::Failure("Torrent file path must be absolute", ErrorCode::invalid_input)));
  auto engine = s.app->engine;
  return AsyncBody([engine, id = *id, path = *path]() { return write_torrent_file(engine, id, path); });
}

// Answers synchronously: the engine is called directly on the thread that called handle, not
// through engine_task, so this call holds that thread until it returns.
Outcome media_stream_url(const CommandState& s, const Args& a) {
  auto id = a.u64("id");
  if (!id) return reject(id.error());
  auto file = a.u64("fileId");
  if (!file) return reject(file.error());
  return to_reply(s.app->engine->media_stream_url(*id, *file));
}

// ---- settings commands -----------------------------------------------------------------------

Outcome get_settings(const CommandState& s, const Args&) {
  return Reply(settings::to_json(s.app->settings->get()));
}

// The record is saved first; its rate limits and incoming connections then reach the running
// engine at once. A failure there is the answer, though the record stays saved.
Outcome save_settings(const CommandState& s, const Args& a) {
  auto next = a.record("settings", settings::read_settings);
  if (!next) return reject(next.error());
  // A failed save returns here and leaves the running engine untouched. After a good one the
  // network settings are worked out for the current local minute, so while the alternative limits
  // are in force it is those that reach the engine, not the global limits just saved.
  if (auto saved = s.app->settings->save(std::move(*next)); !saved) return to_reply(std::move(saved));
  // From the store: the window's record leaves out the proxy password the store kept.
  return to_reply(s.app->engine->apply_network(network_settings(s.app->settings->get())));
}

// ---- torrent creator -------------------------------------------------------------------------


Outcome create_torrent_file(const CommandState& s, const Args& a) {
  auto request = a.record("request", torrent_creator::request_from_json);
  if (!request) return reject(request.error());
  // Registered before the answer to this call, so a cancel sent right after it finds the creation.
  auto ticket = s.creations->start(request->output_path);
  // There are two hops: this body runs on the runtime and the inner function on the blocking
  // thread. Both hold copies of the request, ticket and shell, so neither refers to the command's
  // arguments or state.
  return AsyncBody([request = *request, ticket, shell = s.shell]() {
    return run_blocking([request, ticket, shell]() -> Reply {
      torrent_creator::CreateControl control;
      // The link to cancellation: the ticket was registered under the output path, and
      // cancel_torrent_creation passes such a path to the same registry.
      control.stop = ticket->token();
      if (shell) {
        // Capturing by reference is enough because the callback sits in control, a local of this
        // function, and the request and shell belong to the closure that is running.
        control.on_progress = [&shell, &output = request.output_path](uint64_t hashed, uint64_t total) {
          ordered_json payload;
          payload["outputPath"] = output;
          payload["hashedBytes"] = hashed;
          payload["totalBytes"] = total;
          shell->emit(kCreationProgressEvent, payload);
        };
      }
      auto summary = torrent_creator::create(request, control);
      if (!summary) return std::unexpected(wire::failure_of(summary.error()));
      return torrent_creator::to_json(*summary);
    });
  });
}

// Answers null at once, without waiting for the creation to stop. How the creation ended is told
// by the reply to its own create_torrent_file call.
Outcome cancel_torrent_creation(const CommandState& s, const Args& a) {
  auto output = a.text("outputPath");
  if (!output) return reject(output.error());
  s.creations->cancel(*output);
  return Reply(ordered_json(nullptr));
}

// ---- desktop integration ---------------------------------------------------------------------

Outcome get_default_client_status(const CommandState&, const Args&) {
  return Reply(default_client::get_default_client_status());
}

// Runs on the calling thread, and on success passes the JSON value on as it is, without going
// through as_json.
Outcome make_default_torrent_client(const CommandState&, const Args&) {
  auto r = default_client::make_default_torrent_client();
  if (!r) return Reply(std::unexpected(wire::Failure(r.error().message, r.error().code)));  // its text alone, no chain
  return Reply(std::move(*r));
}

Outcome take_pending_open_sources(const CommandState& s, const Args&) {
  return Reply(ordered_json(open_sources::take_pending_open_sources(*s.open_sources)));
}

// The command table: names matched byte for byte; each entry reads its arguments in this order.
constexpr std::array kCommands{
    Command{"list_torrents", list_torrents},
    Command{"inspect_torrent", inspect_torrent},
    Command{"cancel_inspection", cancel_inspection},
    Command{"add_torrent", add_torrent},
    Command{"pause_torrent", pause_torrent},
    Command{"resume_torrent", resume_torrent},
    Command{"remove_torrent", remove_torrent},
    Command{"torrent_details", torrent_details},
    Command{"media_stream_url", media_stream_url},
    Command{"set_torrent_options", set_torrent_options},
    Command{"move_torrent_in_queue", move_torrent_in_queue},
    Command{"verify_torrent", verify_torrent},
    Command{"announce_torrent", announce_torrent},
    Command{"torrent_magnet_link", torrent_magnet_link},
    Command{"save_torrent_file", save_torrent_file},
    Command{"create_torrent_file", create_torrent_file},
    Command{"cancel_torrent_creation", cancel_torrent_creation},
    Command{"get_settings", get_settings},
    Command{"save_settings", save_settings},
    Command{"get_default_client_status", get_default_client_status},
    Command{"make_default_torrent_client", make_default_torrent_client},
    Command{"take_pending_open_sources", take_pending_open_sources},
};

// A linear scan with an exact, case-sensitive comparison; null means an unknown name. The pointer
// leads into the constant table, so it can be kept for any length of time.
const Command* find(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

CommandBridge::CommandBridge(CommandState state, boost::asio::any_io_executor runtime)
    : state_(std::move(state)), runtime_(std::move(runtime)) {}

// Uses the same lookup as handle, so the two cannot disagree about a name.
bool CommandBridge::knows(std::string_view name) { return find(name) != nullptr; }

// The views refer to the string literals in the table and stay valid after the returned vector is
// gone.
std::vector<std::string_view> CommandBridge::names() {
  std::vector<std::string_view> out;
  for (const auto& c : kCommands) out.push_back(c.name);
  return out;
}

// Takes one of three ways, each ending in one answer: an unknown name, a reply that prepare
// already has, or a spawned body. In the last case handle returns before the answer exists, so
// respond must be callable later and from a runtime thread.
void CommandBridge::handle(std::string_view name, const nlohmann::json& args, Responder respond) const {
  const Command* c = find(name);
  if (!c) {
    respond(std::unexpected(wire::Failure("Command " + std::string(name) + " not found", ErrorCode::not_found)));
    return;
  }
  // Wrapping the try block in a lambda called on the spot lets both the normal and the failing
  // path initialise outcome. An exception from prepare becomes a Reply and is then answered like
  // any other immediate result.
  Outcome outcome = [&]() -> Outcome {
    try {
      // Passes the table's own name to Args, not the caller's view. The args reference is good
      // only during this call, which is why the prepare functions copy out what their bodies need.
      return c->prepare(state_, Args(c->name, args));
    } catch (const std::exception& e) {  // a reader or serialiser that throws must not take the shell down
      log::error("commands", "command " + std::string(name) + " failed: " + e.what());
      return Reply(std::unexpected(wire::Failure("Command " + std::string(name) + " failed: " + e.what())));
    }
  }();
  if (auto* now = std::get_if<Reply>(&outcome)) {
    respond(std::move(*now));
    return;
  }
  auto body = std::get<AsyncBody>(std::move(outcome));
  // The handler runs after handle has returned, so it owns the responder and a string copy of the
  // name; the caller's view may no longer be valid by then.
  auto done = [respond = std::move(respond), cmd = std::string(name)](std::exception_ptr ep, Reply r) {
    // Has to be tested first: when the coroutine ended with an exception, r is merely a
    // default-constructed Reply and not an answer.
    if (ep) {
      std::string what = "unknown error";
      // An exception_ptr gives no direct access to what it holds, so it is rethrown here just to
      // read the message.
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        // Not a std::exception: nothing to say beyond "unknown error", logged below.
      }
      log::error("commands", "command " + cmd + " failed: " + what);
      respond(std::unexpected(wire::Failure("Command " + cmd + " failed: " + what)));
      return;
    }
    respond(std::move(r));
  };
  // Returns without waiting for the body. An exception that leaves the body arrives in done as its
  // first argument instead of escaping into the runtime's threads.
  boost::asio::co_spawn(runtime_, std::move(body), std::move(done));
}

}  // namespace velmora::commands
