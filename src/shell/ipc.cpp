#include "shell/ipc.hpp"

#include <utility>

namespace velmora::shell {

std::string_view bootstrap_script() {
  static constexpr std::string_view kScript = R"JS((() => {
  if (window.__VELMORA__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
    } catch (e) {
      pending.delete(id);
      reject(String(e && e.message ? e.message : e));
    }
  });
  const listen = (event, handler) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const dispatch = (m) => {
    if (!m || typeof m !== 'object') return;
    if (m.kind === 'answer') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if ('error' in m) p.reject(m.error); else p.resolve(m.ok === undefined ? null : m.ok);
    } else if (m.kind === 'event') {
      const set = listeners.get(m.event);
      if (!set) return;
      for (const entry of [...set]) {
        try { entry.handler(m.payload === undefined ? null : m.payload); }
        catch (e) { setTimeout(() => { throw e; }); }
      }
    }
  };
  Object.defineProperty(window, '__VELMORA__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__VELMORA_DISPATCH__', { value: dispatch });
})();
)JS";
  return kScript;
}

std::optional<Request> parse_request(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto id = j.find("id");
  auto cmd = j.find("cmd");
  if (id == j.end() || !id->is_number_integer() || cmd == j.end() || !cmd->is_string()) return std::nullopt;
  Request r{id->get<int64_t>(), cmd->get<std::string>(), nlohmann::json::object()};
  if (auto a = j.find("args"); a != j.end() && !a->is_null()) {
    if (!a->is_object()) return std::nullopt;
    r.args = std::move(*a);
  }
  return r;
}

namespace {
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string answer_ok(int64_t id, const nlohmann::ordered_json& result) {
  nlohmann::ordered_json m;
  m["kind"] = "answer";
  m["id"] = id;
  m["ok"] = result;
  return dump(m);
}

std::string answer_error(int64_t id, std::string_view text) {
  nlohmann::ordered_json m;
  m["kind"] = "answer";
  m["id"] = id;
  m["error"] = text;
  return dump(m);
}

std::string event_message(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json m;
  m["kind"] = "event";
  m["event"] = event;
  m["payload"] = payload;
  return dump(m);
}

std::string event_message_text(std::string_view event, std::string_view payload_json) {
  std::string head = dump(nlohmann::ordered_json{{"kind", "event"}, {"event", event}});
  head.pop_back();  // the closing brace
  head.reserve(head.size() + payload_json.size() + 13);
  head += ",\"payload\":";
  head += payload_json;
  head += '}';
  return head;
}

std::optional<std::string> OffScreenHold::offer(std::string_view event, std::string message) {
  if (on_screen_ || event != kSnapshotEvent) return message;
  held_ = std::move(message);
  return std::nullopt;
}

std::optional<std::string> OffScreenHold::set_on_screen(bool on_screen) {
  on_screen_ = on_screen;
  if (!on_screen_) return std::nullopt;
  return std::exchange(held_, std::nullopt);
}

}  // namespace velmora::shell
