// What the service sends the bridge: a command-channel frame (the request, its command and
// what the command carries), the channel grant, and the device API's reply.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/url.hpp"
#include "corvane_bridge/gateway.hpp"
#include "corvane_bridge/protocol.hpp"

namespace {

namespace cb = corvane_bridge;

void command(const cb::gateway::Command& c) {
  if (auto* input = std::get_if<cb::gateway::Command::Input>(&c.value)) (void)input->command.dump();
  if (auto* offer = std::get_if<cb::gateway::Command::DomOffer>(&c.value)) {
    (void)cb::protocol::valid_secret(offer->key);
    for (const auto& server : offer->iceServers) (void)server.validate();
  }
  if (auto* folder = std::get_if<cb::gateway::Command::OpenWorkspaceFolder>(&c.value))
    (void)cb::gateway::workspace_components(folder->path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  if (auto parsed = base::json::parse(text)) {
    if (auto request = cb::gateway::Request::read(*parsed)) command(request->command);
    if (auto c = cb::gateway::Command::read(*parsed)) command(*c);
    if (auto grant = cb::gateway::Grant::read(*parsed)) (void)base::Url::parse(grant->url);
  }
  if (auto device = base::record::from_text<cb::protocol::DeviceResult>(
          text, cb::protocol::read_device_result, false))
    (void)device->is_paired();
  return 0;
}
