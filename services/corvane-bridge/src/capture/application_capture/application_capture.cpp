#include "corvane_bridge/application_capture.hpp"

#include "corvane_bridge/dom/native_dialogs.hpp"
#include "corvane_bridge/files_page.hpp"
#include "corvane_bridge/inspector.hpp"

namespace corvane_bridge::application_capture {

namespace {

// The frame keeps the body (and a lambda's captures) alive for as long as the task runs.
base::Awaitable<void> run_body(TaskBody body, TaskEnds ends) { co_await body(std::move(ends)); }

// The capture task: the loop until stop, then the page torn down and the channels ended.
base::Awaitable<void> capture_task(applications::Spec spec, std::string profile, std::string stun,
                                   Seams seams, Limits limits, TaskEnds ends) {
  auto executor = co_await base::asio::this_coro::executor;
  auto state = std::make_unique<State>(executor, std::move(spec), std::move(profile),
                                       std::move(stun), std::move(seams), limits);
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
  co_await state->end_side_tasks();
  state.reset();
  // Leaving drops both senders: the worker sees both channels end.
}

// The main-process inspector, prepared and waiting for its hook.
class PendingInspector final : public PendingMain {
 public:
  explicit PendingInspector(inspector::Inspector::Prepared prepared)
      : prepared_(std::move(prepared)) {}
  base::Awaitable<base::Result<std::unique_ptr<dom::MainSession>>> hook() override {
    if (!prepared_) co_return base::fail(std::string(inspector::kClosed));
    inspector::Inspector::Prepared taken = std::move(*prepared_);
    prepared_.reset();
    BASE_CO_TRY(auto hooked, co_await inspector::Inspector::hook(std::move(taken)));
    co_return dom::native_dialogs::main_session(std::move(hooked));
  }
  base::Awaitable<void> abandon() override {
    if (!prepared_) co_return;
    inspector::Inspector::Prepared taken = std::move(*prepared_);
    prepared_.reset();
    co_await inspector::Inspector::abandon(std::move(taken));
  }

 private:
  std::optional<inspector::Inspector::Prepared> prepared_;
};

}  // namespace

Seams Seams::standard(const std::string& profile) {
  Seams seams;
  seams.page.files = files::page_uploads();
  const std::filesystem::path uploads = std::filesystem::path(profile) / "uploads";
  seams.native = [uploads](
                     std::string owner, std::string frame,
                     std::string target) -> base::Result<std::unique_ptr<dom::NativeDialogs>> {
    return std::make_unique<dom::native_dialogs::NativeDialogs>(owner, std::move(frame),
                                                                std::move(target), uploads);
  };
  seams.main =
      [](std::string target, applications::Spec spec,
         platform::Process process) -> base::Awaitable<base::Result<std::unique_ptr<PendingMain>>> {
    inspector::Scripts scripts = dom::native_dialogs::main_scripts();
    auto preparing = inspector::Inspector::prepare(std::move(target), std::move(spec),
                                                   std::move(process), std::move(scripts));
    BASE_CO_TRY(auto prepared, co_await std::move(preparing));
    std::unique_ptr<PendingMain> pending = std::make_unique<PendingInspector>(std::move(prepared));
    co_return pending;
  };
  seams.browser = std::make_shared<browser::Controlled>(profile);
  seams.browser_snapshot = [](window_observer::BrowserPair pair)
      -> base::Awaitable<base::Result<applications::WindowSnapshot>> {
    browser::Controlled observed = browser::Controlled::from_proof(std::move(pair));
    co_return co_await browser::snapshot(observed);
  };
  return seams;
}

Capture Capture::launch(const base::Executor& executor, TaskBody body,
                        std::chrono::steady_clock::duration close_limit) {
  Inputs pending;
  auto [events_tx, events_rx] = base::bounded<base::json::Value>(kEventCapacity);
  auto [packets_tx, packets_rx] = base::bounded<media::Bytes>(kPacketCapacity);
  auto [stop_tx, stop_rx] = base::stop_signal();
  auto task = base::spawn(
      executor, run_body(std::move(body), TaskEnds{pending, std::move(events_tx),
                                                   std::move(packets_tx), std::move(stop_rx)}));
  return Capture(std::move(pending), std::move(events_rx), std::move(packets_rx),
                 base::StoppableTask(std::move(stop_tx), std::move(task)), close_limit);
}

Capture Capture::start(const base::Executor& executor, applications::Spec spec, std::string profile,
                       std::string stun, Limits limits) {
  Seams seams = Seams::standard(profile);
  return start(executor, std::move(spec), std::move(profile), std::move(stun), std::move(seams),
               limits);
}

Capture Capture::start(const base::Executor& executor, applications::Spec spec, std::string profile,
                       std::string stun, Seams seams, Limits limits) {
  return launch(
      executor,
      [spec = std::move(spec), profile = std::move(profile), stun = std::move(stun),
       seams = std::move(seams), limits](TaskEnds ends) {
        return capture_task(spec, profile, stun, seams, limits, std::move(ends));
      },
      limits.close);
}

base::Awaitable<void> Capture::close(Capture capture) {
  co_await base::StoppableTask::close(std::move(capture.task_), capture.close_limit_);
}

}  // namespace corvane_bridge::application_capture
