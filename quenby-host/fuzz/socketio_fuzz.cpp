// Text frames from the signalling server, one a line, through one connection's protocol as the
// host reads them: Engine.IO open and ping, the Socket.IO connect acknowledgement and events, each
// event that reads posted to the main loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "quenby_host/socketio_client.hpp"

namespace sio = quenby_host::socketio_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  auto [out, sent] = base::unbounded<sio::OutboundMessage>();
  auto [events, posted] = base::unbounded<sio::MainLoopItem>();
  sio::ConnectionProtocol protocol("U-1", "P w", sio::SocketIoSender(out), events);
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  for (;;) {
    auto end = text.find('\n');
    protocol.on_text(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Every frame the host answers with is one of its own.
  while (auto message = sent.try_recv()) {
    const auto& payload = message->payload;
    if (payload != "40" && payload != "3" && !payload.starts_with("42")) std::abort();
  }
  // Only a connect acknowledgement changes the session id: the last one posted holds it.
  const sio::Connected* last = nullptr;
  std::vector<sio::MainLoopItem> items;
  while (auto item = posted.try_recv()) items.push_back(std::move(*item));
  for (const auto& item : items)
    if (const auto* connected = std::get_if<sio::Connected>(&item.second)) last = connected;
  if (last && last->sid != protocol.session_id()) std::abort();
  return 0;
}
