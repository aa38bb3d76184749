// The handlers of a session's "MessageChannel" and "ImageTransfer" data channels and the state
// they share with window recovery.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "base/thread.hpp"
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

// One thread that carries out a session's input (focusing, bounds, injection, releases) in
// arrival order. Input never queues behind the blocking pool's probes, decodes and listings, nor
// behind another session's work. The thread starts with the first job.
class InputWorker {
 public:
  InputWorker() = default;
  InputWorker(const InputWorker&) = delete;
  InputWorker& operator=(const InputWorker&) = delete;
  ~InputWorker() { close(); }

  // Jobs still queued, and every later one, fail with operation_aborted; the job in progress
  // finishes first. Returns once the thread has ended.
  void close();

  // Runs `fn` on the worker; the awaiting coroutine resumes on its own executor with fn's result
  // (or exception).
  template <typename F>
  base::Awaitable<std::invoke_result_t<F&>> run(F fn);

 private:
  // `job(true)` runs it, `job(false)` turns it down.
  using Job = std::move_only_function<void(bool)>;
  // Shared with the thread, which may outlive the worker when its own job drops the last handle.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool closed = false;
  };
  // False once closed.
  bool post(Job& job);
  static void loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  base::OwnedThread thread_;  // under state_->mutex
};

template <typename F>
base::Awaitable<std::invoke_result_t<F&>> InputWorker::run(F fn) {
  using R = std::invoke_result_t<F&>;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
  std::exception_ptr error;
  // The awaiting frame stays alive until the handler runs, so the worker writes straight into it.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<base::Executor>&, void()>(
      [this, &fn, &out, &error](auto handler) {
        auto back = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        Job job = [&fn, &out, &error, back = std::move(back),
                   handler = std::move(handler)](bool run) mutable {
          if (!run) {
            error = std::make_exception_ptr(
                boost::system::system_error(boost::asio::error::operation_aborted));
          } else {
            try {
              if constexpr (std::is_void_v<R>) {
                fn();
                out = true;
              } else {
                out.emplace(fn());
              }
            } catch (...) {
              error = std::current_exception();
            }
          }
          boost::asio::post(back, std::move(handler));
        };
        if (!post(job)) job(false);
      },
      boost::asio::use_awaitable_t<base::Executor>{});
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// The session's slots, each changed only under `mutex` and never across a wait.
struct SessionShared {
  std::mutex mutex;
  WindowRecovery recovery;
  std::optional<std::string> paste_session;
  std::optional<InFlightImageUpload> upload;
  std::shared_ptr<rtc::DataChannel> image_channel;

  // Window-list requests waiting for the next listing, and whether a listing task runs. A request
  // is answered by a listing started after it arrived; requests that pile up meanwhile share one.
  struct ListRequest {
    std::shared_ptr<rtc::DataChannel> reply;
    std::optional<std::string> request_id;
  };
  std::vector<ListRequest> list_waiting;
  bool listing = false;

  // The handlers' side tasks (text probes, clipboard reads, window listings) belong to the
  // session: abort_tasks() aborts them, and every task handed in after it at once.
  void hold(base::Task<void> task);
  void abort_tasks();

  InputWorker input;

 private:
  std::vector<base::Task<void>> tasks_;  // under `mutex`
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
