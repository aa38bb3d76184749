#include "quenby_host/clipboard.hpp"

#include <exception>
#include <optional>
#include <string>

#include "quenby_host/peer_session_messages.hpp"
#include "quenby_platform/lib.hpp"
#include "quenby_proto/datachannel.hpp"

namespace quenby_host::clipboard {

void sync_after_input(const peer_session::MessageContext& ctx, const base::Executor& executor) {
  if (!ctx.controller || !ctx.controller->clipboard_dirty.exchange(false)) return;
  ctx.shared->hold(base::spawn(executor, sync_clipboard(ctx.controller, ctx.reply)));
}

base::Awaitable<void> sync_clipboard(
    std::shared_ptr<quenby_platform::PlatformController> controller,
    std::shared_ptr<rtc::DataChannel> reply) {
  co_await base::sleep(kSettle);
  std::optional<std::string> text;
  try {
    text = co_await base::run_blocking([&] { return controller->read_clipboard_text(); });
  } catch (const std::exception&) {
    // A failed read still answers, with no text.
  }
  peer_session::send_dc_packet(
      *reply, "remoteClipboardSync", std::nullopt,
      quenby_proto::datachannel::RemoteClipboardSyncData{.text = text.value_or("")}.to_json());
}

}  // namespace quenby_host::clipboard
