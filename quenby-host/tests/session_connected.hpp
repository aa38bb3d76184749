// A started session and a controller peer connection of our own stack connected to it on
// loopback, with the host's two channels open (the channel tests and the input bench).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "corvane_test/inbox.hpp"
#include "quenby_host/config.hpp"
#include "quenby_host/peer_session_host.hpp"
#include "quenby_media/mac_capture.hpp"
#include "quenby_media/video_encoder.hpp"
#include "quenby_platform/lib.hpp"
#include "rtc/api.hpp"
#include "session_support.hpp"

namespace quenby_host::session_test {

// A display that never gives a picture: the capture thread idles.
inline std::shared_ptr<const quenby_media::mac_capture::CaptureSources> no_pictures() {
  auto s = std::make_shared<quenby_media::mac_capture::CaptureSources>();
  s->main_display_id = [] { return si::DisplayId{1}; };
  s->display_bounds = [](si::DisplayId) { return si::Rect{0, 0, 64, 64}; };
  s->display_create_image = [](si::DisplayId) -> si::ImageRef { return nullptr; };
  s->window_list_create_image = [](si::Rect, std::uint32_t, si::WindowId,
                                   std::uint32_t) -> si::ImageRef { return nullptr; };
  s->query_live_window_bounds = [](std::uint64_t) { return std::nullopt; };
  s->is_window_frontmost_on_screen = [](std::uint64_t) { return false; };
  s->is_exact_window_frontmost_on_screen = [](std::uint64_t) { return false; };
  return s;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

struct Controller {
  std::shared_ptr<rtc::PeerConnection> pc;
  corvane_test::Inbox<std::optional<rtc::IceCandidate>> candidates;
  corvane_test::Inbox<std::shared_ptr<rtc::DataChannel>> channels;
  corvane_test::Inbox<std::string> messages;  // "MessageChannel"
  corvane_test::Inbox<std::string> images;    // "ImageTransfer"
};

struct Connected {
  explicit Connected(base::RuntimeOptions options = {}) : rt(options) {}

  base::Runtime rt;
  std::unique_ptr<peer_session::HostPeerSession> session;
  Controller c;
  std::shared_ptr<rtc::DataChannel> message_channel, image_channel;

  // What went wrong, or "" once both channels are open.
  std::string connect(std::shared_ptr<quenby_platform::PlatformController> platform) {
    namespace ps = peer_session;
    ps::SessionOptions options;
    options.interface_addresses = {"127.0.0.1"};
    options.capture_sources = no_pictures();
    options.watcher_interval = 100ms;
    ps::SessionFactory factory(std::move(platform), options);
    config::HostConfig config;
    auto [tx, rx] = base::unbounded<socketio_client::OutboundMessage>();
    auto started = rt.block_on(factory.start(
        start_result(), config,
        [](std::string, std::string, std::chrono::milliseconds)
            -> base::Awaitable<base::Result<http::Response>> { co_return base::fail("offline"); },
        socketio_client::SocketIoSender(tx)));
    if (!started) return "start: " + started.error().text();
    session = std::move(*started);

    rtc::SettingEngine settings;
    settings.set_network_types({rtc::NetworkType::Udp4});
    settings.set_interface_addresses({"127.0.0.1"});
    rtc::MediaEngine media;
    if (!ps::register_tiered_video_codecs_with_order(media, std::vector{quenby_media::Codec::kH264},
                                                     ps::default_video_rtcp_feedback()))
      return "codecs";
    rtc::InterceptorRegistry interceptors;
    if (!rtc::register_default_interceptors(media, interceptors)) return "interceptors";
    const rtc::Api api(settings, media, interceptors);
    auto pc = api.new_peer_connection(rt.executor(), {});
    if (!pc) return "peer connection: " + pc.error().text();
    c.pc = *pc;
    c.pc->on_ice_candidate(
        [this](std::optional<rtc::IceCandidate> cand) { c.candidates.push(cand); });
    c.pc->on_data_channel([this](std::shared_ptr<rtc::DataChannel> ch) {
      auto* inbox = ch->label() == "MessageChannel" ? &c.messages : &c.images;
      ch->on_message([inbox](rtc::DataChannelMessage m) { inbox->push(m.data); });
      c.channels.push(ch);
    });

    if (!eventually([&] {
          auto d = session->peer_connection()->local_description();
          return d && d->sdp.find("a=candidate") != std::string::npos;
        }))
      return "the host gathered no candidate";
    std::this_thread::sleep_for(300ms);
    const auto offer = *session->peer_connection()->local_description();
    const std::string answered =
        rt.block_on([](std::shared_ptr<rtc::PeerConnection> pc,
                       rtc::SessionDescription offer) -> base::Awaitable<std::string> {
          if (!co_await pc->set_remote_description(offer)) co_return "";
          auto answer = co_await pc->create_answer();
          if (!answer) co_return "";
          if (!co_await pc->set_local_description(*answer)) co_return "";
          co_return "ok";
        }(c.pc, offer));
    if (answered != "ok") return "the controller could not answer";
    for (;;) {
      auto cand = c.candidates.pop();
      if (!cand) return "the controller's candidates did not end";
      if (!*cand) break;
    }
    auto applied =
        rt.block_on(session->set_remote_description({"answer", c.pc->local_description()->sdp}));
    if (!applied) return "answer: " + applied.error().text();
    for (int i = 0; i < 2; ++i) {
      auto ch = c.channels.pop(30s);
      if (!ch) return "the host's channels did not open";
      ((*ch)->label() == "MessageChannel" ? message_channel : image_channel) = *ch;
    }
    if (!message_channel || !image_channel) return "a channel is missing";
    if (!eventually([&] {
          return message_channel->ready_state() == rtc::DataChannelState::Open &&
                 image_channel->ready_state() == rtc::DataChannelState::Open;
        }))
      return "the channels did not open";
    return "";
  }

  ~Connected() {
    if (session) rt.block_on(session->close());
    if (c.pc) (void)rt.block_on(c.pc->close());
  }
};

}  // namespace quenby_host::session_test
