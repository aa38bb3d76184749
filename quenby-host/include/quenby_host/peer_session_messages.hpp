// The handlers of a session's "MessageChannel" and "ImageTransfer" data channels and the state
// they share with window recovery.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "quenby_platform/lib.hpp"
#include "quenby_proto/datachannel.hpp"
#include "rtc/data_channel.hpp"

namespace quenby_platform {
class PlatformController;
struct DiscoveredTarget;
}  // namespace quenby_platform
namespace quenby_media {
class H264CapturePipeline;
}

namespace quenby_host::peer_session {

// How the host recovers when the captured window goes away.
struct WindowRecovery {
  struct ByResumeToken {
    friend bool operator==(const ByResumeToken&, const ByResumeToken&) = default;
  };
  struct ByApp {
    std::string app;
    friend bool operator==(const ByApp&, const ByApp&) = default;
  };
  struct Pinned {
    friend bool operator==(const Pinned&, const Pinned&) = default;
  };
  using Mode = std::variant<ByResumeToken, ByApp, Pinned>;
  Mode mode = ByResumeToken{};
};

inline constexpr std::uint64_t kMaxImageUpload = 10'485'760;

struct InFlightImageUpload {
  std::string id;
  std::string session_id;
  std::string mime;
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;
  bool completed = false;
};

// The session's slots, each changed only under `mutex` and never across a wait.
struct SessionShared {
  std::mutex mutex;
  WindowRecovery recovery;
  std::optional<std::string> paste_session;
  std::optional<InFlightImageUpload> upload;
  std::shared_ptr<rtc::DataChannel> image_channel;

  // The handlers' side tasks (text probes, clipboard reads, window listings) belong to the
  // session: abort_tasks() aborts them, and every task handed in after it at once.
  void hold(base::Task<void> task);
  void abort_tasks();

 private:
  std::vector<base::AbortOnDrop<void>> tasks_;  // under `mutex`
  bool tasks_closed_ = false;
};

struct MessageContext {
  std::shared_ptr<rtc::DataChannel> reply;
  std::shared_ptr<quenby_platform::PlatformController> controller;  // null: no input or targets
  std::shared_ptr<quenby_media::H264CapturePipeline> pipeline;
  std::shared_ptr<SessionShared> shared;
  bool image_transfer_enabled = true;
};

// One packet as compact text; a failed send is dropped.
void send_dc_packet(rtc::DataChannel& channel, std::string_view msg_type,
                    const std::optional<std::string>& request_id, const nlohmann::json& data);
void send_image_control(rtc::DataChannel& channel,
                        const quenby_proto::datachannel::ImageTransferServerControl& control);

// Handles one message to its end (answers included).
base::Awaitable<void> dispatch_message(MessageContext ctx, rtc::DataChannelMessage message);
void setup_message_channel_handlers(std::shared_ptr<rtc::DataChannel> listen, MessageContext ctx);

// One "ImageTransfer" message: the upload's controls and bytes.
base::Awaitable<void> handle_image_transfer_message(std::shared_ptr<rtc::DataChannel> channel,
                                                    std::shared_ptr<SessionShared> shared,
                                                    rtc::DataChannelMessage message);
void setup_image_transfer_handlers(std::shared_ptr<rtc::DataChannel> channel,
                                   std::shared_ptr<SessionShared> shared);

}  // namespace quenby_host::peer_session
