#include "corvane_bridge/application_capture.hpp"

namespace corvane_bridge::application_capture {

namespace {

// The frame keeps the body (and a lambda's captures) alive for as long as the task runs.
base::Awaitable<void> run_body(TaskBody body, TaskEnds ends) { co_await body(std::move(ends)); }

// The capture task: the loop until stop, then the page torn down and the channels ended.
base::Awaitable<void> capture_task(applications::Spec spec, std::string profile, std::string stun,
                                   Seams seams, TaskEnds ends) {
  auto executor = co_await base::asio::this_coro::executor;
  auto state = std::make_unique<State>(executor, std::move(spec), std::move(profile),
                                       std::move(stun), std::move(seams));
  {
    auto stop = base::stopped(ends.stop);
    auto running = state->run(ends.pending, ends.events, ends.packets);
    // The run's own end (an error) is nobody's business: the channels' end says it all.
    (void)co_await base::race(std::move(stop), std::move(running));
  }
  state->invalidate_observer();
  co_await state->close_page();
  state->windows.clear();
  state->selected.clear();
  state.reset();
  // Leaving drops both senders: the worker sees both channels end.
}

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

Capture Capture::start(const base::Executor& executor, applications::Spec spec, std::string profile,
                       std::string stun, Seams seams) {
  return launch(executor, [spec = std::move(spec), profile = std::move(profile),
                           stun = std::move(stun), seams = std::move(seams)](TaskEnds ends) {
    return capture_task(spec, profile, stun, seams, std::move(ends));
  });
}

base::Awaitable<void> Capture::close(Capture capture) {
  co_await base::StoppableTask::close(std::move(capture.task_), limits().close);
}

}  // namespace corvane_bridge::application_capture
