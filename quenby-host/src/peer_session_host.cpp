// Session start and close, the offer, the video send task and the window-recovery watcher.
#include "quenby_host/peer_session_host.hpp"

#include <malloc.h>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "quenby_media/lib.hpp"
#include "quenby_platform/lib.hpp"
#include "quenby_proto/quality.hpp"
#include "rtc/turn_tcp.hpp"

namespace quenby_host::peer_session {

namespace sig = quenby_proto::signaling;

namespace {

constexpr std::string_view kPinnedGone = "目标应用窗口已关闭，请重新连接";

sig::WebRtcSignalRelayData relay_for(const sig::SignalingSessionGrant& grant,
                                     const std::string& room_id) {
  sig::WebRtcSignalRelayData relay;
  relay.session_id = grant.id;
  relay.session_token = grant.token;
  relay.room_id = room_id;
  relay.sender = grant.socket_id;
  relay.receiver = grant.peer_id;
  relay.is_remote_desk = true;
  return relay;
}

ports::PeerConnectionState to_port(rtc::PeerConnectionState s) {
  switch (s) {
    case rtc::PeerConnectionState::New:
      return ports::PeerConnectionState::kNew;
    case rtc::PeerConnectionState::Connecting:
      return ports::PeerConnectionState::kConnecting;
    case rtc::PeerConnectionState::Connected:
      return ports::PeerConnectionState::kConnected;
    case rtc::PeerConnectionState::Disconnected:
      return ports::PeerConnectionState::kDisconnected;
    case rtc::PeerConnectionState::Failed:
      return ports::PeerConnectionState::kFailed;
    case rtc::PeerConnectionState::Closed:
      return ports::PeerConnectionState::kClosed;
  }
  return ports::PeerConnectionState::kUnspecified;
}

// Sends a "remoteInputResult" without requestId on the message channel.
void send_window_lost(rtc::DataChannel& channel, std::string_view text) {
  nlohmann::ordered_json packet;
  packet["msgType"] = "remoteInputResult";
  packet["data"] = nlohmann::ordered_json{{"error", text}, {"inputBlocked", false}};
  (void)channel.send_text(packet.dump());
}

}  // namespace

std::string_view state_name(rtc::PeerConnectionState state) { return rtc::to_string(state); }

// Named so that the thread shows in a thread list.
constexpr const char* kFramePumpThreadName = "video-send";

// What the session runs beside its connection. The capture thread's receiving side runs on a
// thread of its own, because its receive blocks. stop() stops the receiver, which wakes that
// receive and sets the capture thread's stop flag, so both threads end even when no frame ever
// comes (no target); join() waits for both, so that no frame is written after it returns.
struct VideoSendTask {
  std::shared_ptr<quenby_media::CaptureReceiver> receiver;
  std::shared_ptr<TieredVideoTrack> track;  // its frame pump may wait for the answer
  base::OwnedThread pump;
  base::Task<void> watcher;
  // The RTCP reader.
  std::vector<base::Task<void>> side_tasks;

  ~VideoSendTask() {
    stop();
    join();
  }

  void stop() {
    if (track) track->release_waiters();
    if (receiver) receiver->stop();
    watcher.abort();
    for (auto& task : side_tasks) task.abort();
  }
  // Blocks for at most one capture tick and one frame write.
  void join() {
    pump.join();
    if (receiver) receiver->stop_and_join();
    // The encoder and frame buffers were freed in the capture thread's own malloc arena, which
    // keeps them from the system: give them back, or every closed session's memory stays taken.
    malloc_trim(0);
  }
};

namespace {

void pump_frames(TieredVideoTrack& track, quenby_media::H264CapturePipeline& pipeline,
                 quenby_media::CaptureReceiver& receiver,
                 const std::function<void()>& on_codec_lost);

// The frame pump: writes each frame the capture thread encodes. A pump that cannot start, or
// fails, ends the video: the capture thread stops with it.
base::OwnedThread start_frame_pump(std::shared_ptr<TieredVideoTrack> track,
                                   std::shared_ptr<quenby_media::H264CapturePipeline> pipeline,
                                   std::shared_ptr<quenby_media::CaptureReceiver> receiver,
                                   std::function<void()> on_codec_lost) {
  auto body = [track = std::move(track), pipeline = std::move(pipeline), receiver,
               on_codec_lost = std::move(on_codec_lost)] {
    try {
      pump_frames(*track, *pipeline, *receiver, on_codec_lost);
    } catch (const std::exception& e) {
      // The session's video ends (the capture thread with it); the session and process go on.
      base::log::warn(kLogTarget, fmt::format("Video send failed: {}", e.what()));
    }
    receiver->stop();
  };
  auto pump = base::OwnedThread::start(kFramePumpThreadName, std::move(body));
  if (!pump) {
    base::log::warn(kLogTarget,
                    fmt::format("Video send thread not started: {}", pump.error().text()));
    receiver->stop();
    return {};
  }
  return std::move(*pump);
}

void pump_frames(TieredVideoTrack& track, quenby_media::H264CapturePipeline& pipeline,
                 quenby_media::CaptureReceiver& receiver,
                 const std::function<void()>& on_codec_lost) {
  // Until the answer binds the track, frames go nowhere: the capture thread encodes its first
  // (the encoder is ready when the viewer answers) and then waits for the pump instead of
  // encoding for nothing while a start waits, perhaps in vain, for its answer.
  if (!track.wait_first_bind()) return;
  bool lost = false;
  while (auto frame = receiver.recv()) {
    // VP9 frames while AV1 is bound: the AV1 encoder failed for good and its VP9 fall-back
    // took over, which the bound track cannot carry. A new offer without AV1 moves the video to
    // a codec the host can still encode (once per binding).
    if (frame->codec == quenby_media::Codec::kVp9 &&
        track.bound_codec() == quenby_media::Codec::kAv1) {
      if (!lost && on_codec_lost) on_codec_lost();
      lost = true;
    } else {
      lost = false;
    }
    // A failed write (transport closing, a lost packet) gets a keyframe next time.
    if (!track.write_frame(*frame)) pipeline.force_keyframe_immediate();
  }
}

base::Awaitable<void> window_recovery_watcher(
    std::shared_ptr<quenby_media::H264CapturePipeline> pipeline,
    std::shared_ptr<quenby_platform::PlatformController> controller,
    std::shared_ptr<SessionShared> shared, std::shared_ptr<rtc::DataChannel> channel,
    std::chrono::milliseconds interval) {
  for (;;) {
    co_await base::sleep(interval);
    const auto current = pipeline->current_target();
    if (!current || current->is_screen) continue;
    const auto lost = *current;
    const bool alive =
        co_await base::run_blocking([&] { return controller->is_target_alive(lost); });
    if (alive) continue;
    WindowRecovery::Mode mode;
    {
      std::lock_guard lock(shared->mutex);
      mode = shared->recovery.mode;
    }
    std::optional<quenby_platform::DiscoveredTarget> found;
    if (const auto* app = std::get_if<WindowRecovery::ByApp>(&mode)) {
      auto r = co_await base::run_blocking([&] {
        return controller->resolve_target_with_mode(
            std::nullopt, std::nullopt, std::string_view("app"), std::string_view(app->app));
      });
      if (r) found = std::move(*r);
    } else if (std::holds_alternative<WindowRecovery::ByResumeToken>(mode)) {
      auto r = co_await base::run_blocking([&] {
        return controller->resolve_target(
            std::nullopt, lost.source.resume_token
                              ? std::optional<std::string_view>(*lost.source.resume_token)
                              : std::nullopt);
      });
      if (r) found = std::move(*r);
    }
    // The replacement applies only while the window examined is still the one captured.
    if (found) {
      auto target = std::move(*found);
      const bool focused = co_await base::run_blocking(
          [&] { return controller->wake_and_focus_target(target).has_value(); });
      if (focused && pipeline->current_target() == current) {
        pipeline->set_target(target);
        pipeline->request_keyframe();
        continue;
      }
      if (focused) continue;
    }
    if (pipeline->current_target() != current) continue;
    pipeline->clear_target();
    co_await shared->input.run([&] { controller->release_all_inputs(); });
    if (const auto* app = std::get_if<WindowRecovery::ByApp>(&mode)) {
      send_window_lost(*channel, "目标应用窗口「" + app->app + "」已关闭，请确认应用已启动后重试");
    } else {
      send_window_lost(*channel, kPinnedGone);
    }
  }
}

}  // namespace

// ---- the offer ------------------------------------------------------------------------------

struct Offerer {
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::shared_ptr<rtc::RtpSender> video_sender;
  std::string preferred_codec;
  sig::SignalingSessionGrant grant;
  std::string room_id;
  std::mutex mutex;
  socketio_client::SocketIoSender signalling;  // of the latest offer, under `mutex`

  base::Awaitable<base::Result<>> offer(socketio_client::SocketIoSender sender);
};

base::Awaitable<base::Result<>> Offerer::offer(socketio_client::SocketIoSender sender) {
  {
    std::lock_guard lock(mutex);
    signalling = sender;
  }
  // The order is worked out anew for every offer: an encoder lost since the last one drops out.
  const auto order = resolve_codec_preference_order(preferred_codec);
  if (video_sender) video_sender->set_codec_preferences(payload_types_of(order));
  auto offer = co_await peer_connection->create_offer();
  if (!offer) co_return std::unexpected(std::move(offer).error());
  const std::string sdp = offer->sdp;
  auto applied = co_await peer_connection->set_local_description(std::move(*offer));
  if (!applied) co_return applied;
  auto relay = relay_for(grant, room_id);
  relay.sdp = nlohmann::json{{"type", "offer"}, {"sdp", sdp}};
  auto sent = sender.emit_event("nativeWebRtcOffer", relay);
  if (!sent) co_return sent;
  base::log::info(kLogTarget, "Sent WebRTC SDP Offer to controller", {{"session_id", grant.id}});
  co_return base::Result<>{};
}

namespace {

// The session's own offer, through the signalling connection of its latest one.
base::Awaitable<void> reoffer(std::shared_ptr<Offerer> offerer) {
  socketio_client::SocketIoSender sender;
  {
    std::lock_guard lock(offerer->mutex);
    sender = offerer->signalling;
  }
  (void)co_await offerer->offer(std::move(sender));
}

}  // namespace

// ---- the session ----------------------------------------------------------------------------

// Who hears that the connection failed or closed for good: the handler runs once, whichever of
// the two comes first.
struct HostPeerSession::LostConnection {
  std::mutex mutex;
  std::function<void()> handler;
  bool lost = false;

  void fire() {
    std::function<void()> h;
    {
      std::lock_guard lock(mutex);
      if (lost) return;
      lost = true;
      h = std::move(handler);
    }
    if (h) h();
  }
};

void HostPeerSession::on_connection_lost(std::function<void()> handler) {
  {
    std::lock_guard lock(lost_->mutex);
    if (!lost_->lost) {
      lost_->handler = std::move(handler);
      return;
    }
  }
  handler();
}

// A session dropped without close aborts what it runs (the connection closes itself in the
// background when its last handle goes).
HostPeerSession::~HostPeerSession() {
  if (shared_) shared_->abort_tasks();
}

ports::PeerConnectionState HostPeerSession::connection_state() const {
  return to_port(peer_connection_->connection_state());
}

bool HostPeerSession::has_remote_description() const {
  return peer_connection_->remote_description().has_value();
}

boost::asio::awaitable<base::Result<>> HostPeerSession::set_remote_description(
    ports::SessionDescription description) {
  rtc::SdpType type;
  if (description.type == "answer") {
    type = rtc::SdpType::Answer;
  } else if (description.type == "offer") {
    type = rtc::SdpType::Offer;
  } else if (description.type == "pranswer") {
    type = rtc::SdpType::Pranswer;
  } else if (description.type == "rollback") {
    type = rtc::SdpType::Rollback;
  } else {
    co_return base::fail("unknown variant `" + description.type +
                         "`, expected one of `offer`, `pranswer`, `answer`, `rollback`");
  }
  auto parsed = rtc::SessionDescription::parse(type, std::move(description.sdp));
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  // A declined video section: connected, yet without a picture, when the controller's browser
  // decodes none of the codecs offered (or wants no video).
  const bool declined =
      type == rtc::SdpType::Answer && parsed->sdp.find("\nm=video 0 ") != std::string::npos;
  auto applied = co_await peer_connection_->set_remote_description(std::move(*parsed));
  if (applied && declined)
    base::log::warn(kLogTarget, "Controller's answer declines the video",
                    {{"session_id", grant_.id}});
  co_return applied;
}

boost::asio::awaitable<base::Result<>> HostPeerSession::add_ice_candidate(
    ports::CandidateInit candidate) {
  rtc::IceCandidateInit init{.candidate = std::move(candidate.candidate),
                             .sdp_mid = std::move(candidate.sdp_mid),
                             .sdp_mline_index = candidate.sdp_m_line_index,
                             .username_fragment = std::move(candidate.username_fragment)};
  co_return co_await peer_connection_->add_ice_candidate(std::move(init));
}

void HostPeerSession::request_keyframe() { pipeline_->request_keyframe(); }

boost::asio::awaitable<base::Result<>> HostPeerSession::send_offer(
    socketio_client::SocketIoSender sender) {
  co_return co_await offerer_->offer(std::move(sender));
}

boost::asio::awaitable<void> HostPeerSession::close() {
  if (shared_) shared_->abort_tasks();
  if (video_task_) video_task_->stop();
  // The join blocks (one capture tick, one frame write), so it runs on the blocking pool.
  // gcc12-workaround: the lambda captures by reference: g++ 12 destroys a by-value capture of a
  // co_awaited temporary twice.
  const std::shared_ptr<VideoSendTask> task = video_task_;
  const std::shared_ptr<SessionShared> shared = shared_;
  co_await base::run_blocking([&task, &shared] {
    if (task) task->join();
    // Input still queued is dropped; the one being injected ends first.
    if (shared) shared->input.close();
  });
  // A start that failed before its connection was made closes what it had.
  if (peer_connection_) (void)co_await peer_connection_->close();
}

// ---- start ----------------------------------------------------------------------------------

IceRequest http_ice_request(std::shared_ptr<http::HttpClient> http) {
  return
      [http](std::string url, std::string token,
             std::chrono::milliseconds timeout) -> base::Awaitable<base::Result<http::Response>> {
        http::Request request;
        request.method = "POST";
        request.url = std::move(url);
        request.bearer_token = std::move(token);
        request.timeout = timeout;
        co_return co_await http->send(std::move(request));
      };
}

boost::asio::awaitable<base::Result<std::unique_ptr<ports::PeerSession>>>
SessionFactory::create_and_start(sig::VoQuenbyStartRemoteResult result,
                                 const config::HostConfig& config,
                                 std::shared_ptr<http::HttpClient> http,
                                 socketio_client::SocketIoSender sender,
                                 std::shared_ptr<ports::PlatformController>,
                                 ports::StartStop stop) {
  if (controller_source_.get && !controller_) controller_ = controller_source_.get();
  auto started = co_await start(std::move(result), config, http_ice_request(std::move(http)),
                                std::move(sender), std::move(stop));
  if (!started) co_return std::unexpected(std::move(started).error());
  co_return std::unique_ptr<ports::PeerSession>(std::move(*started));
}

IceSettings ice_settings_for(IceSettings base, const config::HostConfig& config) {
  base.fallback_stun_url = config.signaling.fallback_stun_url;
  return base;
}

// The starts in progress, so that a start knows whether another one runs beside it.
struct SessionFactory::Starts {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::vector<std::pair<std::uint64_t, ports::StartStop>> running;  // null: never stopped
};

SessionFactory::SessionFactory(std::shared_ptr<quenby_platform::PlatformController> controller,
                               SessionOptions options)
    : controller_(std::move(controller)),
      options_(std::move(options)),
      starts_(std::make_shared<Starts>()) {}

SessionFactory::SessionFactory(ControllerSource controller_source, SessionOptions options)
    : controller_source_(std::move(controller_source)),
      options_(std::move(options)),
      starts_(std::make_shared<Starts>()) {}

namespace {

// Counts a start as in progress while it lives.
class StartInProgress {
 public:
  StartInProgress(std::shared_ptr<SessionFactory::Starts> starts, ports::StartStop stop)
      : starts_(std::move(starts)) {
    std::lock_guard lock(starts_->mutex);
    id_ = starts_->next++;
    starts_->running.emplace_back(id_, std::move(stop));
  }
  ~StartInProgress() {
    std::lock_guard lock(starts_->mutex);
    std::erase_if(starts_->running, [this](const auto& s) { return s.first == id_; });
  }
  StartInProgress(const StartInProgress&) = delete;
  StartInProgress& operator=(const StartInProgress&) = delete;

  // No other start that is still wanted is in progress.
  bool alone() const {
    std::lock_guard lock(starts_->mutex);
    return std::ranges::none_of(starts_->running, [this](const auto& s) {
      return s.first != id_ && !(s.second && s.second->load());
    });
  }

 private:
  std::shared_ptr<SessionFactory::Starts> starts_;
  std::uint64_t id_ = 0;
};

}  // namespace

boost::asio::awaitable<base::Result<std::unique_ptr<HostPeerSession>>> SessionFactory::start(
    sig::VoQuenbyStartRemoteResult result, const config::HostConfig& config, IceRequest ice,
    socketio_client::SocketIoSender sender, ports::StartStop stop) {
  // 1. The grant and the stream data.
  if (!result.session) co_return base::fail("Missing session grant in voQuenbyStartRemoteResult");
  if (!result.data) co_return base::fail("Missing data in voQuenbyStartRemoteResult");
  const StartInProgress in_progress(starts_, stop);
  auto session = std::unique_ptr<HostPeerSession>(new HostPeerSession());
  session->grant_ = std::move(*result.session);
  const auto& data = *result.data;
  session->room_id_ = data.room_id;
  session->desk_user_uuid_ = data.desk_user_uuid;

  // 5.-6. Quality and the activity lease.
  auto quality =
      quenby_proto::quality::VideoQualityPreset::from_name(config.capture.default_quality)
          .settings();
  quality.max_bitrate = data.max_bitrate;
  quality.resolution_ratio = data.resolution_ratio;
  quality.max_framerate = data.max_framerate;
  auto lease = std::make_shared<quenby_media::VideoActivityLease>(
      config.capture.respect_activity_lease, config.capture.activity_lease_ttl_ms);

  // 8. The pipeline, serving the codec the host prefers until the answer names one.
  auto order = resolve_codec_preference_order(config.capture.preferred_codec);
  const quenby_media::Codec initial_codec =
      order.empty() ? quenby_media::Codec::kH264 : order.front();
  session->pipeline_ =
      options_.capture_sources
          ? std::make_shared<quenby_media::H264CapturePipeline>(
                quality, lease, quenby_media::system_pipeline_clock(), options_.capture_sources)
          : std::make_shared<quenby_media::H264CapturePipeline>(quality, lease);
  session->pipeline_->set_negotiated_codec(initial_codec);

  // 11. The initial target; every failure leaves the session without one.
  const auto& initial = config.capture.initial_target;
  if (controller_ && !initial.empty() && initial != "none") {
    auto controller = controller_;
    auto pipeline = session->pipeline_;
    co_await base::run_blocking([&] {
      if (initial == "primary_screen") {
        auto target = controller->resolve_target_with_mode(
            std::nullopt, std::nullopt, std::string_view("screen"), std::nullopt);
        if (target) pipeline->set_target(*target);
        return;
      }
      auto target =
          controller->resolve_target_with_mode(std::string_view(initial), std::nullopt,
                                               std::string_view("app"), std::string_view(initial));
      if (target && controller->wake_and_focus_target(*target)) pipeline->set_target(*target);
    });
  }

  // The capture starts before the connection is made, so that the first picture and the encoder
  // (made and warmed on it) are ready by the time the viewer answers; the connection's set-up
  // takes as long as the encoder's creation. Only a start alone does so: in a burst of starts,
  // each one that a later start stops would make an encoder for nobody.
  session->video_task_ = std::make_shared<VideoSendTask>();
  if (!(stop && stop->load()) && in_progress.alone()) {
    session->video_task_->receiver = std::make_shared<quenby_media::CaptureReceiver>(
        quenby_media::start_capture_thread(session->pipeline_));
  }

  // From here on a failed start closes what it made (the capture thread is joined off the
  // loop's threads).
  auto connected =
      co_await connect(*session, config, std::move(ice), std::move(sender), stop, order, lease);
  if (!connected) {
    co_await session->close();
    co_return std::unexpected(std::move(connected).error());
  }
  co_return std::move(session);
}

boost::asio::awaitable<base::Result<>> SessionFactory::connect(
    HostPeerSession& session, const config::HostConfig& config, IceRequest ice,
    socketio_client::SocketIoSender sender, ports::StartStop stop,
    std::vector<quenby_media::Codec> order,
    std::shared_ptr<quenby_media::VideoActivityLease> lease) {
  // Checked after each wait of the start and before its capture runs.
  const auto stopped = [&stop] { return stop && stop->load(); };
  const auto stopped_error = [] { return base::fail("session start stopped: no longer wanted"); };

  // 2. ICE servers with their TCP TURN relays.
  const IceSettings ice_settings = ice_settings_for(options_.ice, config);
  auto servers = co_await fetch_ice_servers_or_fallback(
      std::move(ice), config.signaling.api_base_url, session.grant_.token, ice_settings);
  auto prepared = co_await prepare_rtc_ice_servers(std::move(servers), options_.relays);
  session.turn_bridges_ = std::move(prepared.bridges);
  prepared.servers =
      co_await resolve_ice_server_names(std::move(prepared.servers), ice_settings.lookup_timeout);
  if (stopped()) co_return stopped_error();

  // 3. The media side of the stack.
  rtc::MediaEngine media;
  auto feedback = default_video_rtcp_feedback();
  BASE_CO_CHECK(register_tiered_video_codecs_with_order(media, order, feedback));
  rtc::InterceptorRegistry interceptors;
  BASE_CO_CHECK(rtc::register_default_interceptors(media, interceptors));
  rtc::SettingEngine settings;
  settings.set_network_types({rtc::NetworkType::Udp4});
  if (!options_.interface_addresses.empty())
    settings.set_interface_addresses(options_.interface_addresses);
  const rtc::Api api(std::move(settings), std::move(media), std::move(interceptors));

  // 4. The peer connection.
  auto executor = co_await boost::asio::this_coro::executor;
  auto pc = api.new_peer_connection(executor,
                                    rtc::Configuration{.ice_servers = std::move(prepared.servers)});
  if (!pc) co_return std::unexpected(std::move(pc).error());
  session.peer_connection_ = std::move(*pc);
  auto& peer = *session.peer_connection_;

  // 7. Connection state.
  session.lost_ = std::make_shared<HostPeerSession::LostConnection>();
  peer.on_connection_state_change([id = session.grant_.id, lease, controller = controller_,
                                   lost = session.lost_](rtc::PeerConnectionState state) {
    if (state == rtc::PeerConnectionState::Connected) lease->touch();
    base::log::info(kLogTarget, "WebRTC peer connection state changed",
                    {{"session_id", id}, {"state", state_name(state)}});
    // A viewer gone without a session end (browser closed or killed, network lost) leaves no
    // key or button held on the desktop; the session itself stays until the main loop ends it
    // (a disconnected one may still come back).
    if ((state == rtc::PeerConnectionState::Disconnected ||
         state == rtc::PeerConnectionState::Failed || state == rtc::PeerConnectionState::Closed) &&
        controller)
      controller->release_all_inputs();
    if (state == rtc::PeerConnectionState::Failed || state == rtc::PeerConnectionState::Closed)
      lost->fire();
  });

  // 9.-10. Track and the RTCP reader.
  auto track = std::make_shared<TieredVideoTrack>(std::move(feedback), session.pipeline_);
  auto rtp_sender = peer.add_track(track);
  if (!rtp_sender) co_return std::unexpected(std::move(rtp_sender).error());
  // A remote desktop shows each frame as soon as it is decoded: no jitter buffer held back.
  (*rtp_sender)->set_playout_delay(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  session.offerer_ = std::make_shared<Offerer>();
  session.offerer_->peer_connection = session.peer_connection_;
  session.offerer_->video_sender = *rtp_sender;
  session.offerer_->preferred_codec = config.capture.preferred_codec;
  session.offerer_->grant = session.grant_;
  session.offerer_->room_id = session.room_id_;
  session.offerer_->signalling = sender;
  session.video_task_->side_tasks.push_back(
      base::spawn(executor, run_rtcp_reader(*rtp_sender, session.pipeline_)));

  // 12. Local candidates go to the controller one by one.
  peer.on_ice_candidate([sender, grant = session.grant_,
                         room = session.room_id_](std::optional<rtc::IceCandidate> c) {
    if (!c) return;
    auto init = c->to_init();
    if (!init) return;
    auto relay = relay_for(grant, room);
    nlohmann::json record;
    record["candidate"] = init->candidate;
    record["sdpMLineIndex"] = init->sdp_mline_index.value_or(0);
    // The stack's own mid ("0"), not the empty text: aiortc matches a candidate to its transport
    // by mid alone and drops one whose mid names none (Chromium falls back on the line index).
    record["sdpMid"] = init->sdp_mid.value_or("");
    record["usernameFragment"] = nullptr;
    relay.candidate = std::move(record);
    (void)sender.emit_event("nativeWebRtcCandidate", relay);
  });

  // 13. The host's two channels.
  auto message_channel = peer.create_data_channel("MessageChannel");
  if (!message_channel) co_return std::unexpected(std::move(message_channel).error());
  auto image_channel = peer.create_data_channel("ImageTransfer");
  if (!image_channel) co_return std::unexpected(std::move(image_channel).error());

  // 14.-17. Handlers of the channels, the host's and the controller's.
  auto shared = std::make_shared<SessionShared>();
  session.shared_ = shared;
  shared->image_channel = *image_channel;
  const MessageContext context{.reply = *message_channel,
                               .controller = controller_,
                               .pipeline = session.pipeline_,
                               .shared = shared,
                               .image_transfer_enabled = config.image_transfer.enabled};
  setup_message_channel_handlers(*message_channel, context);
  setup_image_transfer_handlers(*image_channel, shared);
  peer.on_data_channel([context, shared](std::shared_ptr<rtc::DataChannel> channel) {
    base::log::info(kLogTarget, "Host received incoming DataChannel from controller",
                    {{"label", channel->label()}});
    if (channel->label() == "MessageChannel") {
      setup_message_channel_handlers(channel, context);
    } else if (channel->label() == "ImageTransfer") {
      {
        std::lock_guard lock(shared->mutex);
        shared->image_channel = channel;
      }
      setup_image_transfer_handlers(channel, shared);
    }
  });

  // 18. The video send task: the watcher, then the capture loop (unless it runs already). A start
  // no longer wanted ends here, before a capture thread of its own builds an encoder.
  if (stopped()) co_return stopped_error();
  auto& task = *session.video_task_;
  if (controller_) {
    task.watcher =
        base::spawn(executor, window_recovery_watcher(session.pipeline_, controller_, shared,
                                                      *message_channel, options_.watcher_interval));
  }
  task.track = track;
  if (!task.receiver) {
    task.receiver = std::make_shared<quenby_media::CaptureReceiver>(
        quenby_media::start_capture_thread(session.pipeline_));
  }
  task.pump =
      start_frame_pump(track, session.pipeline_, task.receiver,
                       [shared, offerer = std::weak_ptr<Offerer>(session.offerer_), executor] {
                         if (auto o = offerer.lock())
                           shared->hold(base::spawn(executor, reoffer(std::move(o))));
                       });

  // 21. The offer, when the host offers.
  if (session.grant_.offerer) BASE_CO_CHECK(co_await session.send_offer(std::move(sender)));
  co_return base::Result<>{};
}

}  // namespace quenby_host::peer_session
