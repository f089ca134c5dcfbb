/*
 * Holds the shell's side of the message channel: the script that gives the page invoke and listen,
 * the check on what the page posts, and the hold on snapshots while the window is off screen. The
 * three share no state. The id the script gives a request is what leads the answer back to its
 * promise.
 */
#include "shell/ipc.hpp"

#include <utility>

namespace velmora::shell {

// invoke files its promise under the id before posting, so that the answer finds it; if posting
// throws, the promise is taken out and rejected. dispatch loops over a copy of the listeners,
// since a handler may unlisten, and rethrows a handler's error from a timer so that the others
// still run.
std::string_view bootstrap_script() {
  static constexpr std::string_view kScript = R"JS((() => {
  if (window.__VELMORA__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args, options) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject, detailed: Boolean(options && options.detailed) });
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
      if (!('error' in m)) p.resolve(m.ok === undefined ? null : m.ok);
      else p.reject(p.detailed ? { message: m.error, code: m.code || 'unspecified' } : m.error);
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
  auto r = wire::parse_request(text);
  // An id of 1.5 or "7" is refused here, even if the envelope parsed.
  if (!r || !r->id.is_number_integer()) return std::nullopt;
  return Request{r->id.get<int64_t>(), std::move(r->cmd), std::move(r->args)};
}

std::optional<std::string> OffScreenHold::offer(std::string_view event, std::string message) {
  if (on_screen_ || event != kSnapshotEvent) return message;
  held_ = std::move(message);
  return std::nullopt;
}

std::optional<std::string> OffScreenHold::set_on_screen(bool on_screen) {
  on_screen_ = on_screen;
  if (!on_screen_) return std::nullopt;
  // The exchange empties held_; a plain move would leave the optional set, and a second call would
  // deliver a leftover message.
  return std::exchange(held_, std::nullopt);
}

}  // namespace velmora::shell
