// Helpers of the session's peer tests: a synthetic screen for the capture pipeline and the
// controller's start-remote grant.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/process.hpp"
#include "quenby_host/peer_session_host.hpp"
#include "quenby_media/mac_capture.hpp"
#include "quenby_proto/signaling.hpp"

namespace quenby_host::session_test {

using namespace std::chrono_literals;
using nlohmann::json;

using corvane_test::LineProcess;

namespace si = macos::still_image;

// One 640x360 display whose picture changes every capture.
inline std::shared_ptr<const quenby_media::mac_capture::CaptureSources> synthetic_screen(
    std::uint32_t width = 640, std::uint32_t height = 360) {
  auto s = std::make_shared<quenby_media::mac_capture::CaptureSources>();
  auto step = std::make_shared<std::atomic<int>>(0);
  s->main_display_id = [] { return si::DisplayId{1}; };
  s->display_bounds = [width, height](si::DisplayId) {
    return si::Rect{0, 0, double(width), double(height)};
  };
  s->display_create_image = [step, width, height](si::DisplayId) -> si::ImageRef {
    auto img = std::make_unique<si::Image>();
    img->width = width;
    img->height = height;
    img->bgra.resize(std::size_t{width} * height * 4);
    const int k = step->fetch_add(1);
    for (std::size_t i = 0; i < img->bgra.size(); ++i)
      img->bgra[i] = static_cast<std::uint8_t>((i / 4 + k * 3) % 251);
    return img;
  };
  s->window_list_create_image = [](si::Rect, std::uint32_t, si::WindowId,
                                   std::uint32_t) -> si::ImageRef { return nullptr; };
  s->query_live_window_bounds = [](std::uint64_t) { return std::nullopt; };
  s->is_window_frontmost_on_screen = [](std::uint64_t) { return true; };
  s->is_exact_window_frontmost_on_screen = [](std::uint64_t) { return true; };
  return s;
}

// A session's options: its connection offers only `address`, and it captures the synthetic screen.
inline peer_session::SessionOptions synthetic_session(std::string address,
                                                      std::uint32_t width = 640,
                                                      std::uint32_t height = 360) {
  peer_session::SessionOptions options;
  options.interface_addresses = {std::move(address)};
  options.capture_sources = synthetic_screen(width, height);
  return options;
}

// A start-remote result granting session "g", with the controller's rate limits.
inline quenby_proto::signaling::VoQuenbyStartRemoteResult start_result() {
  namespace sig = quenby_proto::signaling;
  sig::VoQuenbyStartRemoteResult r;
  r.session = sig::SignalingSessionGrant{
      .id = "g", .token = "t", .socket_id = "s", .peer_id = "p", .offerer = true};
  sig::VoQuenbyStartRemoteResultData d;
  d.room_id = "r";
  d.max_bitrate = 2000;
  d.max_framerate = 30;
  d.resolution_ratio = 1440;
  r.data = d;
  return r;
}

}  // namespace quenby_host::session_test
