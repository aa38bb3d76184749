// The handle of one DOM-mode capture: its input queue, the two channels it produces on, and its
// stop signal and task. The worker feeds the queue, drains both channels and closes the handle.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/stoppable.hpp"
#include "base/sync.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/pending_input.hpp"

namespace corvane_bridge::application_capture {

struct Limits {
  std::chrono::steady_clock::duration close = std::chrono::seconds(12);
};
Limits& limits();

inline constexpr std::size_t kEventCapacity = 4;
inline constexpr std::size_t kPacketCapacity = 1;

// What a capture task is given: its copy of the input queue, the sending ends of both channels
// and the stop signal's receiving end. The task ends both channels by returning.
struct TaskEnds {
  pending_input::Pending pending;
  base::Sender<nlohmann::json> events;
  base::Sender<media::Bytes> packets;
  base::StopReceiver stop;
};
using TaskBody = std::function<base::Awaitable<void>(TaskEnds)>;

class Capture {
 public:
  // Creates the queue, the channels and the stop signal and spawns `body` as the capture task on
  // `executor`. The page capture's own task is one such body.
  static Capture launch(const base::Executor& executor, TaskBody body);

  // Signals stop, waits for the task at most 12 s, aborts it on time-out and waits again.
  static base::Awaitable<void> close(Capture capture);

  Capture(Capture&&) noexcept = default;
  Capture& operator=(Capture&&) noexcept = default;
  // Dropping a capture that was not closed signals stop and aborts its task at once.

  pending_input::Pending pending;
  base::Receiver<nlohmann::json> events;
  base::Receiver<media::Bytes> packets;

 private:
  Capture(pending_input::Pending p, base::Receiver<nlohmann::json> e,
          base::Receiver<media::Bytes> k, base::StoppableTask t)
      : pending(std::move(p)), events(std::move(e)), packets(std::move(k)), task_(std::move(t)) {}
  base::StoppableTask task_;
};

}  // namespace corvane_bridge::application_capture
