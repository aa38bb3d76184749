// A body the service's HTTP API answers with, read as the host reads it: the device credentials
// of "/desk_user/create", and the ICE servers of "/webrtc/ice-servers" down to the server list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenby_host/peer_session.hpp"
#include "quenby_proto/signaling.hpp"

namespace sig = quenby_proto::signaling;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(bytes), size);
  (void)sig::ApiResponse<sig::DeskUserCredentials>::from_text(body);
  if (auto servers = quenby_host::peer_session::ice_servers_from_body(body)) {
    // A server is kept only with an address to reach it by.
    for (const auto& server : *servers)
      if (server.urls.empty()) std::abort();
  }
  return 0;
}
