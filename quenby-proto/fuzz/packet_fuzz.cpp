// A "MessageChannel" text from a controller: the packet, then every payload reader on its data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenby_proto/datachannel.hpp"

using namespace quenby_proto::datachannel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto packet = MessageChannelPacket::from_text(text);
  if (!packet) return 0;

  // What the host writes reads back as the same packet.
  auto again = MessageChannelPacket::from_text(packet->to_text());
  if (!again || !(*again == *packet)) std::abort();

  const auto& data = packet->data;
  (void)RemoteWindowsRequestData::from_json(data);
  if (auto select = RemoteWindowSelectRequestData::from_json(data)) (void)select->validate_pin();
  (void)RemoteControllerStateData::from_json(data);
  (void)RemoteBehaviorData::from_json(data);
  (void)RemoteImagePasteRequestData::from_json(data);
  (void)deserialize_behavior_type(data);
  (void)deserialize_id_as_string(data);
  return 0;
}
