/*
 * Answers the command bridge's questions about the default-client role: gathers the XDG folders
 * from the environment on each call, leaves the work to the platform functions and turns the
 * resulting status into JSON.
 */
#include "default_client/default_client.hpp"

#include "default_client/platform/xdg.hpp"

namespace velmora::default_client {

nlohmann::ordered_json to_json(const DefaultClientStatus& status) {
  nlohmann::ordered_json json;
  json["supported"] = status.supported;
  json["isDefault"] = status.is_default;
  json["currentHandler"] = status.current_handler ? nlohmann::ordered_json(*status.current_handler) : nullptr;
  return json;
}

DefaultClientStatus status() { return platform::status(platform::XdgDirs::from_environment()); }

Result<DefaultClientStatus> make_default() {
  // Looked up first, so that a failure here returns before the registry is touched.
  auto exe = platform::running_executable();
  if (!exe) return fail(exe.error());
  return platform::make_default(platform::XdgDirs::from_environment(), *exe);
}

nlohmann::ordered_json get_default_client_status() { return to_json(status()); }

Result<nlohmann::ordered_json> make_default_torrent_client() {
  auto result = make_default();
  if (!result) return fail(result.error());
  return to_json(*result);
}

}  // namespace velmora::default_client
