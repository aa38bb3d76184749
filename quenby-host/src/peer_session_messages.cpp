// "MessageChannel" dispatch, window listing and selection. Every message is handled to its end
// before the next is read; input runs on the session's own input worker, other blocking platform
// work on the blocking pool, never on the runtime's I/O threads.
#include "quenby_host/peer_session_messages.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <random>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "quenby_host/clipboard.hpp"
#include "quenby_host/peer_session.hpp"
#include "quenby_media/lib.hpp"
#include "quenby_platform/lib.hpp"

namespace quenby_host::peer_session {

namespace dc = quenby_proto::datachannel;

namespace {

constexpr std::string_view kHostPlatform = "macos";
constexpr std::string_view kHostVersion = "0.4.9";
constexpr std::string_view kPinnedStale = "固定窗口已失效，请重新打开应用";
constexpr std::string_view kNoUpload = "未找到已上传的图片数据";
constexpr std::string_view kPasteSessionStale = "图片粘贴会话已失效，请重新选择窗口";
constexpr std::string_view kNoTarget = "当前未选中目标窗口";
constexpr auto kSettle = std::chrono::milliseconds(60);
// Text is typed key by key while every later input of the session waits: a paste longer than a
// DOM-mode viewer's text command (16000 UTF-16 units) would hold the session for minutes. It is
// refused whole rather than typed in part.
constexpr std::size_t kTypedTextUnits = 16000;
constexpr std::string_view kTextTooLong = "粘贴的文字过长（最多 16000 个字符），请分段粘贴。";

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// "val" first; the named key only when "data" has no "val".
const nlohmann::json* quality_value(const nlohmann::json& data, const char* name) {
  if (!data.is_object()) return nullptr;
  if (auto it = data.find("val"); it != data.end()) return &*it;
  if (auto it = data.find(name); it != data.end()) return &*it;
  return nullptr;
}

std::string new_paste_session_id() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return fmt::format("{:x}", static_cast<std::uint32_t>(generator()));
}

// Text under a click: reported to the controller unless it is a password field. The log keeps
// the text's length and flags, never the text (it may be a password or a token).
void probe_text(const MessageContext& ctx, quenby_platform::ScreenPoint point,
                std::optional<std::uint64_t> window, std::uint64_t seq,
                boost::asio::any_io_executor executor) {
  auto controller = ctx.controller;
  auto reply = ctx.reply;
  ctx.shared->hold(base::spawn(
      executor,
      [](std::shared_ptr<quenby_platform::PlatformController> controller,
         std::shared_ptr<rtc::DataChannel> reply, quenby_platform::ScreenPoint point,
         std::optional<std::uint64_t> window, std::uint64_t seq) -> base::Awaitable<void> {
        // The click takes effect meanwhile; no thread waits for it.
        co_await base::sleep(kSettle);
        auto info = co_await base::run_blocking([&] {
          base::log::info(
              kLogTarget,
              fmt::format("Probing text sync at px={}, py={}, target_hwnd={}", point.x, point.y,
                          window ? fmt::format("Some({})", *window) : std::string("None")));
          return controller->inspect_text_at_point(point.x, point.y, window);
        });
        if (!info) {
          base::log::debug(kLogTarget, fmt::format("No text sync info discovered at ({}, {})",
                                                   point.x, point.y));
          co_return;
        }
        base::log::info(kLogTarget,
                        fmt::format("Discovered text sync info: text_length={}, is_password={}, "
                                    "is_multi_line={}, append_only={}",
                                    base::text::scalar_count(info->text), info->is_password,
                                    info->is_multi_line, info->append_only));
        if (info->is_password) co_return;
        dc::RemoteTextSyncData data{.seq = seq,
                                    .text = info->text,
                                    .is_password = false,
                                    .is_multi_line = info->is_multi_line,
                                    .append_only = info->append_only};
        send_dc_packet(*reply, "remoteTextSync", std::nullopt, data.to_json());
      }(std::move(controller), std::move(reply), point, window, seq)));
}

base::Awaitable<void> handle_controller_state(const MessageContext& ctx,
                                              const dc::MessageChannelPacket& packet) {
  auto state = dc::RemoteControllerStateData::from_json(packet.data);
  const bool visible = state ? state->visible : false;
  const bool video = state ? state->video : false;
  const bool was_active = ctx.pipeline->lease().is_video_active();
  const bool on = ctx.pipeline->lease_handle()->update_controller_state(visible, video);
  if (on && !was_active) ctx.pipeline->request_keyframe();
  if (!on && ctx.controller) {
    auto controller = ctx.controller;
    co_await ctx.shared->input.run([&] { controller->release_all_inputs(); });
  }
  dc::RemoteControllerStateResultData result{.supported = true,
                                             .host_platform = std::string(kHostPlatform),
                                             .host_version = std::string(kHostVersion)};
  send_dc_packet(*ctx.reply, "remoteControllerStateResult", packet.request_id, result.to_json());
}

base::Awaitable<void> handle_input(const MessageContext& ctx,
                                   const dc::MessageChannelPacket& packet) {
  auto input = dc::RemoteBehaviorData::from_json(packet.data);
  if (!input) co_return;
  const auto target = ctx.pipeline->current_target();
  auto controller = ctx.controller;
  if (!controller) co_return;
  std::optional<quenby_platform::DiscoveredTarget> platform_target;
  if (target) platform_target = *target;

  if (input->type == "resumeInput") {
    if (platform_target)
      co_await ctx.shared->input.run([&] { controller->focus_target(*platform_target); });
    send_dc_packet(*ctx.reply, "remoteInputResult", packet.request_id,
                   dc::RemoteInputResultData{}.to_json());
    co_return;
  }
  if ((input->type == "keyboardType" || input->type == "keyboardReplace") && input->text &&
      base::text::utf16_length(*input->text) > kTypedTextUnits) {
    // Nothing was typed; the input that follows goes on as before.
    send_dc_packet(
        *ctx.reply, "remoteInputResult", packet.request_id,
        dc::RemoteInputResultData{.error = std::string(kTextTooLong), .input_blocked = false}
            .to_json());
    co_return;
  }
  const auto injected = co_await ctx.shared->input.run(
      [&]() -> std::pair<base::Result<void>, std::optional<quenby_proto::window::WindowBounds>> {
        std::optional<quenby_proto::window::WindowBounds> bounds;
        if (platform_target) {
          controller->ensure_target_focused_for_input(*platform_target, *input);
          bounds = controller->live_target_bounds(*platform_target);
        }
        return {controller->inject_input(*input, bounds), bounds};
      });
  auto executor = co_await boost::asio::this_coro::executor;
  if (!injected.first) {
    send_dc_packet(
        *ctx.reply, "remoteInputResult", packet.request_id,
        dc::RemoteInputResultData{.error = injected.first.error().text(), .input_blocked = true}
            .to_json());
  } else {
    clipboard::sync_after_input(ctx, executor);
  }
  if ((input->type == "mouseClick" || input->type == "leftClick") && input->x && input->y) {
    const auto rect = injected.second.value_or(quenby_platform::kDefaultTargetRect);
    const auto point = quenby_platform::map_normalized_coords(rect, *input->x, *input->y);
    std::optional<std::uint64_t> window;
    if (target && !target->is_screen) window = target->native_id;
    probe_text(ctx, point, window, input->sync_seq.value_or(0), executor);
  }
}

base::Awaitable<void> handle_image_paste(const MessageContext& ctx,
                                         const dc::MessageChannelPacket& packet) {
  auto request = dc::RemoteImagePasteRequestData::from_json(packet.data);
  if (!request) co_return;
  std::shared_ptr<rtc::DataChannel> channel;
  {
    std::lock_guard lock(ctx.shared->mutex);
    channel = ctx.shared->image_channel;
  }
  std::optional<InFlightImageUpload> upload;
  {
    std::lock_guard lock(ctx.shared->mutex);
    upload = std::exchange(ctx.shared->upload, std::nullopt);
  }
  auto error = [&](std::string message) {
    if (channel)
      send_image_control(*channel,
                         {dc::ImageTransferServerControl::Error{request->id, std::move(message)}});
  };
  if (!upload) co_return error(std::string(kNoUpload));
  if (upload->id != request->id || upload->session_id != request->session_id || !upload->completed)
    co_return error(std::string(kPasteSessionStale));
  const auto target = ctx.pipeline->current_target();
  if (!target) co_return error(std::string(kNoTarget));
  auto controller = ctx.controller;
  if (!controller) co_return error(std::string(kNoTarget));
  const auto platform_target = *target;
  base::Result<void> pasted;
  std::optional<std::string> job_failure;
  try {
    pasted = co_await base::run_blocking([&] {
      return controller->validate_and_paste_image(upload->mime, upload->bytes, platform_target);
    });
  } catch (const std::exception& e) {
    job_failure = e.what();
  }
  if (job_failure) co_return error(fmt::format("图片粘贴任务异常: {}", *job_failure));
  if (!pasted) co_return error(pasted.error().text());
  if (channel) send_image_control(*channel, {dc::ImageTransferServerControl::Done{request->id}});
}

base::Awaitable<void> handle_windows_request(const MessageContext& ctx,
                                             const dc::MessageChannelPacket& packet) {
  auto controller = ctx.controller;
  if (!controller) co_return;
  {
    std::lock_guard lock(ctx.shared->mutex);
    ctx.shared->list_waiting.push_back({ctx.reply, packet.request_id});
    if (ctx.shared->listing) co_return;  // the running task takes it with its next listing
    ctx.shared->listing = true;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Listing the windows costs the window server a round of queries; a controller's burst of
  // requests is answered by a few listings, not one each. The lists go out beside the channel's
  // other answers. The task belongs to `shared`, which outlives it.
  ctx.shared->hold(base::spawn(
      executor,
      [](std::shared_ptr<quenby_platform::PlatformController> controller,
         SessionShared* shared) -> base::Awaitable<void> {
        // An aborted task (the session ending) or a failed listing leaves no request stranded
        // behind a task that no longer runs.
        struct Running {
          SessionShared* shared;
          bool ended = false;
          ~Running() {
            if (ended) return;
            std::lock_guard lock(shared->mutex);
            shared->listing = false;
          }
        } running{shared};
        for (;;) {
          std::vector<SessionShared::ListRequest> batch;
          {
            std::lock_guard lock(shared->mutex);
            if (shared->list_waiting.empty()) {
              shared->listing = false;
              running.ended = true;
              co_return;
            }
            batch.swap(shared->list_waiting);
          }
          auto listed =
              co_await base::run_blocking([&] { return controller->enumerate_targets(); });
          std::vector<nlohmann::json> sources;
          sources.reserve(listed.first.size() + 1);
          for (const auto& source : listed.first) {
            sources.push_back(dc::RemoteWindowsResultData{
                .source = source, .done = std::nullopt, .error = std::nullopt}
                                  .to_json());
          }
          sources.push_back(dc::RemoteWindowsResultData{
              .source = std::nullopt, .done = true, .error = std::nullopt}
                                .to_json());
          for (const auto& request : batch) {
            for (const auto& data : sources) {
              send_dc_packet(*request.reply, "remoteWindowsResult", request.request_id, data);
            }
          }
        }
      }(controller, ctx.shared.get())));
}

base::Awaitable<void> handle_window_select(const MessageContext& ctx,
                                           const dc::MessageChannelPacket& packet) {
  auto parsed = dc::RemoteWindowSelectRequestData::from_json(packet.data);
  const auto request = parsed ? *parsed : dc::RemoteWindowSelectRequestData{};
  auto controller = ctx.controller;
  auto fail = [&](std::string text) {
    dc::RemoteWindowSelectedData answer;
    answer.error = std::move(text);
    answer.host_platform = std::string(kHostPlatform);
    answer.host_version = std::string(kHostVersion);
    send_dc_packet(*ctx.reply, "remoteWindowSelected", packet.request_id, answer.to_json());
  };
  if (!controller) co_return fail(std::string(kNoTarget));
  if (request.pin) {
    if (auto valid = request.validate_pin(); !valid) co_return fail(valid.error().text());
  }
  auto resolved =
      co_await base::run_blocking([&]() -> base::Result<quenby_platform::DiscoveredTarget> {
        auto target = controller->resolve_target_with_mode(
            opt_view(request.id), opt_view(request.resume_token), opt_view(request.mode),
            opt_view(request.app));
        if (!target) return target;
        if (request.pin && (target->is_screen || !request.id || target->source.id != *request.id))
          return base::fail(std::string(kPinnedStale));
        target->pinned = request.pin;
        if (auto focused = controller->wake_and_focus_target(*target); !focused)
          return std::unexpected(focused.error());
        return target;
      });
  if (!resolved) co_return fail(resolved.error().text());
  const auto& target = *resolved;

  WindowRecovery::Mode mode = WindowRecovery::ByResumeToken{};
  const std::string app = request.app ? std::string(base::text::trim(*request.app)) : std::string();
  if (request.pin) {
    mode = WindowRecovery::Pinned{};
  } else if (target.is_screen) {
    mode = WindowRecovery::ByResumeToken{};
  } else if (!app.empty()) {
    mode = WindowRecovery::ByApp{app};
  } else if (target.executable_name) {
    mode = WindowRecovery::ByApp{*target.executable_name};
  } else if (target.source.app_name) {
    mode = WindowRecovery::ByApp{*target.source.app_name};
  }
  std::optional<std::string> paste_session;
  {
    std::lock_guard lock(ctx.shared->mutex);
    ctx.shared->recovery.mode = mode;
    if (ctx.image_transfer_enabled) {
      paste_session = new_paste_session_id();
      ctx.shared->paste_session = paste_session;
    } else {
      ctx.shared->paste_session.reset();
    }
  }
  dc::RemoteWindowSelectedData answer;
  answer.id = target.source.id;
  answer.name = target.source.name;
  answer.resume_token = target.source.resume_token;
  answer.image_paste_session = paste_session;
  answer.host_platform = std::string(kHostPlatform);
  answer.host_version = std::string(kHostVersion);
  if (request.pin) answer.pinned = true;
  ctx.pipeline->set_target(target);
  send_dc_packet(*ctx.reply, "remoteWindowSelected", packet.request_id, answer.to_json());
}

}  // namespace

bool InputWorker::post(Job& job) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  state_->jobs.push_back(std::move(job));
  if (!thread_.running()) {
    auto started = base::OwnedThread::start("session-input", [state = state_] { loop(state); });
    if (!started) {
      // No thread to be had: this input is turned down, the session goes on.
      job = std::move(state_->jobs.back());
      state_->jobs.pop_back();
      return false;
    }
    thread_ = std::move(*started);
  }
  state_->wake.notify_one();
  return true;
}

void InputWorker::loop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->closed || !state->jobs.empty(); });
    if (state->jobs.empty()) return;  // closed
    Job job = std::move(state->jobs.front());
    state->jobs.pop_front();
    const bool run = !state->closed;
    lock.unlock();
    job(run);
    job = nullptr;
    lock.lock();
  }
}

void InputWorker::close() {
  base::OwnedThread thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    thread = std::move(thread_);
    state_->wake.notify_one();
  }
  // When the last handle went in a job of its own, the thread lets itself go and ends by itself.
  thread.join();
}

void SessionShared::hold(base::Task<void> task) {
  std::vector<base::Task<void>> finished;
  std::lock_guard lock(mutex);
  if (tasks_closed_) return;  // aborted as `task` goes
  // Finished tasks make room, so a long session holds only what still runs.
  auto still_running =
      std::partition(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.is_finished(); });
  std::move(still_running, tasks_.end(), std::back_inserter(finished));
  tasks_.erase(still_running, tasks_.end());
  tasks_.push_back(std::move(task));
}

void SessionShared::abort_tasks() {
  std::vector<base::Task<void>> tasks;
  {
    std::lock_guard lock(mutex);
    tasks_closed_ = true;
    tasks.swap(tasks_);
    list_waiting.clear();  // their channels; nothing answers them now
  }
}

void send_dc_packet(rtc::DataChannel& channel, std::string_view msg_type,
                    const std::optional<std::string>& request_id, const nlohmann::json& data) {
  const dc::MessageChannelPacket packet(std::string(msg_type), request_id, data);
  (void)channel.send_text(packet.to_text());
}

void send_image_control(rtc::DataChannel& channel, const dc::ImageTransferServerControl& control) {
  (void)channel.send_text(control.to_text());
}

base::Awaitable<void> dispatch_message(MessageContext ctx, rtc::DataChannelMessage message) {
  if (!base::text::is_valid_utf8(message.data)) co_return;
  auto packet = dc::MessageChannelPacket::from_text(message.data);
  if (!packet) co_return;
  const auto& type = packet->msg_type;
  if (type == "requestKeyframe") {
    ctx.pipeline->request_keyframe();
  } else if (type == "changeMaxBitrate") {
    if (const auto* v = quality_value(packet->data, "maxBitrate"); v && v->is_number()) {
      const double rate = v->get<double>();
      ctx.pipeline->update_quality([rate](auto& q) { q.max_bitrate = rate; });
    }
  } else if (type == "changeMaxFramerate") {
    if (const auto* v = quality_value(packet->data, "maxFramerate"); v && v->is_number_unsigned()) {
      const auto fps = static_cast<std::uint32_t>(v->get<std::uint64_t>());
      ctx.pipeline->update_quality([fps](auto& q) { q.max_framerate = fps; });
    }
  } else if (type == "changeResolutionRatio") {
    if (const auto* v = quality_value(packet->data, "resolutionRatio"); v && v->is_number()) {
      const double ratio = v->get<double>();
      ctx.pipeline->update_quality([ratio](auto& q) { q.resolution_ratio = ratio; });
    }
  } else if (type == "remoteControllerState") {
    co_await handle_controller_state(ctx, *packet);
  } else if (type == "voQuenbyBehavior") {
    co_await handle_input(ctx, *packet);
  } else if (type == "remoteImagePaste") {
    co_await handle_image_paste(ctx, *packet);
  } else if (type == "remoteWindowsRequest") {
    co_await handle_windows_request(ctx, *packet);
  } else if (type == "remoteWindowSelect") {
    co_await handle_window_select(ctx, *packet);
  }
}

void setup_message_channel_handlers(std::shared_ptr<rtc::DataChannel> listen, MessageContext ctx) {
  listen->on_message_async(
      [ctx = std::move(ctx)](rtc::DataChannelMessage message) -> boost::asio::awaitable<void> {
        co_await dispatch_message(ctx, std::move(message));
      });
}

}  // namespace quenby_host::peer_session
