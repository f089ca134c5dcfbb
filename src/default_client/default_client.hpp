// The default-client role for `.torrent` files: whether this application is the desktop's
// default handler, and making it so. The answers of the commands get_default_client_status and
// make_default_torrent_client. The work is done by the platform functions (platform/xdg.hpp);
// this header is what the command bridge uses.
//
// Thread safety: keeps no state; every call asks the desktop's registry afresh. Safe from any
// thread, though the commands call it on the main thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace velmora::default_client {

struct DefaultClientStatus {
  bool supported = true;
  // currentHandler exists and equals our desktop id byte for byte.
  bool is_default = false;
  // The desktop id of the default handler, or nothing when the registry names none.
  std::optional<std::string> current_handler;

  bool operator==(const DefaultClientStatus&) const = default;
};

// {"supported":…, "isDefault":…, "currentHandler": text or null}, in that order.
nlohmann::ordered_json to_json(const DefaultClientStatus& status);

// The current status for the public type, else the own type. Never fails.
DefaultClientStatus status();

// Makes this application the default for both types, then re-reads the status. Fails with
// "Linux could not set Velmora as the default client (error N)" (N a negative errno) when a
// write fails, or "Linux did not accept the default-client change" when the registry still
// names another handler afterwards.
Result<DefaultClientStatus> make_default();

// The commands, as the bridge answers them.
nlohmann::ordered_json get_default_client_status();
Result<nlohmann::ordered_json> make_default_torrent_client();

}  // namespace velmora::default_client
