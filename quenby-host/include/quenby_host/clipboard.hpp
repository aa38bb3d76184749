// Clipboard text to the controller: after an input that sent a copy or cut shortcut, the host
// reads the pasteboard and sends its text as "remoteClipboardSync" on the message channel.
#pragma once

#include <chrono>
#include <memory>

#include "base/runtime.hpp"

namespace quenby_platform {
class PlatformController;
}
namespace rtc {
class DataChannel;
}
namespace quenby_host::peer_session {
struct MessageContext;
}

namespace quenby_host::clipboard {

// How long the copy or cut gets to reach the pasteboard before it is read.
inline constexpr std::chrono::milliseconds kSettle{60};

// After a successful input: tests and clears the controller's copy-or-cut flag in one step, so
// that each shortcut syncs once, and when it was set starts the sync task, held by the session.
void sync_after_input(const peer_session::MessageContext& ctx, const base::Executor& executor);

// The sync task: waits kSettle, reads the pasteboard on the blocking pool and sends its text
// ("" when there is none) with no requestId.
base::Awaitable<void> sync_clipboard(
    std::shared_ptr<quenby_platform::PlatformController> controller,
    std::shared_ptr<rtc::DataChannel> reply);

}  // namespace quenby_host::clipboard
