#include "corvane_bridge/application_capture.hpp"

namespace corvane_bridge::application_capture {

Limits& limits() {
  static Limits l;
  return l;
}

namespace {
// The frame keeps the body (and a lambda's captures) alive for as long as the task runs.
base::Awaitable<void> run_body(TaskBody body, TaskEnds ends) { co_await body(std::move(ends)); }
}  // namespace

Capture Capture::launch(const base::Executor& executor, TaskBody body) {
  pending_input::Pending pending;
  auto [events_tx, events_rx] = base::bounded<nlohmann::json>(kEventCapacity);
  auto [packets_tx, packets_rx] = base::bounded<media::Bytes>(kPacketCapacity);
  auto [stop_tx, stop_rx] = base::stop_signal();
  auto task = base::spawn(
      executor, run_body(std::move(body), TaskEnds{pending, std::move(events_tx),
                                                   std::move(packets_tx), std::move(stop_rx)}));
  return Capture(std::move(pending), std::move(events_rx), std::move(packets_rx),
                 base::StoppableTask(std::move(stop_tx), std::move(task)));
}

base::Awaitable<void> Capture::close(Capture capture) {
  co_await base::StoppableTask::close(std::move(capture.task_), limits().close);
}

}  // namespace corvane_bridge::application_capture
