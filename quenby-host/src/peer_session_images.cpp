// "ImageTransfer": uploads announced with "start", bytes in binary pieces, checked on "finish",
// kept until a paste takes them.
#include "base/text.hpp"
#include "quenby_host/peer_session_messages.hpp"
#include "quenby_platform/clipboard.hpp"
#include "quenby_platform/lib.hpp"

namespace quenby_host::peer_session {

namespace dc = quenby_proto::datachannel;

namespace {

constexpr std::string_view kNoPasteSession = "当前窗口不支持粘贴图片或会话已过期";
constexpr std::string_view kTooLarge = "图片大小超出限制（最大 10 MiB）";
constexpr std::string_view kOverflow = "图片数据超出声明大小";
constexpr std::string_view kLost = "图片上传状态已丢失";
constexpr std::string_view kIncomplete = "上传图片分片大小不完整";

dc::ImageTransferServerControl error(std::string id, std::string_view message) {
  return {dc::ImageTransferServerControl::Error{std::move(id), std::string(message)}};
}

}  // namespace

base::Awaitable<void> handle_image_transfer_message(std::shared_ptr<rtc::DataChannel> channel,
                                                    std::shared_ptr<SessionShared> shared,
                                                    rtc::DataChannelMessage message) {
  if (!message.is_string) {
    std::optional<std::string> overflowed;
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->upload) co_return;
      auto& upload = *shared->upload;
      if (upload.bytes.size() + message.data.size() > upload.size) {
        overflowed = upload.id;
        shared->upload.reset();
      } else {
        upload.bytes.insert(upload.bytes.end(), message.data.begin(), message.data.end());
      }
    }
    if (overflowed) send_image_control(*channel, error(*overflowed, kOverflow));
    co_return;
  }
  if (!base::text::is_valid_utf8(message.data)) co_return;
  auto control = dc::ImageTransferClientControl::from_text(message.data);
  if (!control) co_return;

  if (const auto* start = std::get_if<dc::ImageTransferClientControl::Start>(&control->value)) {
    std::optional<std::string> session;
    {
      std::lock_guard lock(shared->mutex);
      shared->image_channel = channel;
      session = shared->paste_session;
    }
    if (!session || *session != start->session_id)
      co_return send_image_control(*channel, error(start->id, kNoPasteSession));
    if (start->size == 0 || start->size > kMaxImageUpload)
      co_return send_image_control(*channel, error(start->id, kTooLarge));
    InFlightImageUpload upload{.id = start->id,
                               .session_id = start->session_id,
                               .mime = start->mime,
                               .bytes = {},
                               .size = start->size,
                               .completed = false};
    upload.bytes.reserve(start->size);
    {
      std::lock_guard lock(shared->mutex);
      shared->upload = std::move(upload);
    }
    co_return send_image_control(*channel, {dc::ImageTransferServerControl::Ready{start->id}});
  }
  if (const auto* finish = std::get_if<dc::ImageTransferClientControl::Finish>(&control->value)) {
    // The upload leaves the slot while its image is decoded on the pool (up to 25 Mpx, hundreds
    // of milliseconds): the slot's lock is not held meanwhile, so clicks, selections and the
    // watcher that take it do not wait for the decode.
    const std::string id = finish->id;
    std::optional<InFlightImageUpload> taken;
    {
      std::lock_guard lock(shared->mutex);
      taken = std::exchange(shared->upload, std::nullopt);
    }
    if (!taken) co_return send_image_control(*channel, error(id, kLost));
    if (taken->id != id || taken->bytes.size() != taken->size)
      co_return send_image_control(*channel, error(id, kIncomplete));
    auto checked = co_await base::run_blocking(
        [&] { return quenby_platform::validate_uploaded_image(taken->mime, taken->bytes); });
    if (!checked) co_return send_image_control(*channel, error(id, checked.error().text()));
    taken->completed = true;
    dc::ImageTransferServerControl answer{dc::ImageTransferServerControl::Uploaded{id}};
    {
      std::lock_guard lock(shared->mutex);
      // A new upload started meanwhile (on another "ImageTransfer" channel) takes the slot.
      if (shared->upload)
        answer = error(id, kLost);
      else
        shared->upload = std::move(taken);
    }
    co_return send_image_control(*channel, answer);
  }
  std::lock_guard lock(shared->mutex);
  shared->upload.reset();
}

void setup_image_transfer_handlers(std::shared_ptr<rtc::DataChannel> channel,
                                   std::shared_ptr<SessionShared> shared) {
  std::weak_ptr<rtc::DataChannel> weak = channel;
  // The stack hands over one message at a time and waits for its handling, so the pieces of an
  // upload are appended in order and its inbound buffer is what bounds the backlog.
  channel->on_message_async(
      [weak, shared](rtc::DataChannelMessage message) -> boost::asio::awaitable<void> {
        auto channel = weak.lock();
        if (!channel) co_return;
        co_await handle_image_transfer_message(channel, shared, std::move(message));
      });
}

}  // namespace quenby_host::peer_session
