// A whole peer session against aiortc as the controller: the offer goes out as a signalling
// event, the answer comes back, and aiortc decodes the host's H.264 video of a synthetic screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/runtime.hpp"
#include "quenby_host/config.hpp"
#include "quenby_host/peer_session_host.hpp"
#include "quenby_media/lib.hpp"
#include "quenby_media/mac_capture.hpp"

namespace ps = quenby_host::peer_session;
namespace sig = quenby_proto::signaling;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A child spoken to in JSON lines over its standard input and output.
class LineProcess {
 public:
  explicit LineProcess(std::vector<std::string> argv, const std::string& log) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~LineProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(in_, text.data(), text.size());
  }
  // The next JSON line whose `key` equals `value`, or null after `limit`.
  json wait_for(const std::string& key, const std::string& value,
                std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      while (nl != std::string::npos) {
        auto parsed = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (parsed.is_object() && parsed.value(key, "") == value) return parsed;
        nl = buffer_.find('\n');
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[4096];
      const auto n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

namespace si = macos::still_image;

// One 640x360 display whose picture changes every capture.
std::shared_ptr<const quenby_media::mac_capture::CaptureSources> synthetic_screen() {
  auto s = std::make_shared<quenby_media::mac_capture::CaptureSources>();
  auto step = std::make_shared<std::atomic<int>>(0);
  s->main_display_id = [] { return si::DisplayId{1}; };
  s->display_bounds = [](si::DisplayId) { return si::Rect{0, 0, 640, 360}; };
  s->display_create_image = [step](si::DisplayId) -> si::ImageRef {
    auto img = std::make_unique<si::Image>();
    img->width = 640;
    img->height = 360;
    img->bgra.resize(640 * 360 * 4);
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

sig::VoQuenbyStartRemoteResult start_result(bool offerer) {
  sig::VoQuenbyStartRemoteResult r;
  r.code = 0;
  r.session = sig::SignalingSessionGrant{.id = "grant-1",
                                         .token = "tok",
                                         .socket_id = "sock-h",
                                         .peer_id = "peer-c",
                                         .offerer = offerer};
  sig::VoQuenbyStartRemoteResultData d;
  d.room_id = "room-9";
  d.desk_user_uuid = "desk-1";
  d.sender = "ignored-sender";
  d.receiver = "ignored-receiver";
  d.max_bitrate = 2000;
  d.max_framerate = 30;
  d.resolution_ratio = 1440;
  r.data = d;
  return r;
}

ps::IceRequest no_service() {
  return
      [](std::string, std::string,
         std::chrono::milliseconds) -> base::Awaitable<base::Result<quenby_host::http::Response>> {
        co_return base::fail("connection refused");
      };
}

// The events emitted through the session's sender, as [name, envelope].
std::vector<json> drain(base::Receiver<quenby_host::socketio_client::OutboundMessage>& rx) {
  std::vector<json> events;
  while (auto m = rx.try_recv()) {
    if (!m->payload.starts_with("42")) continue;
    events.push_back(json::parse(m->payload.substr(2)));
  }
  return events;
}

}  // namespace

TEST(SessionStart, MissingGrantOrDataFailsBeforeAnythingIsMade) {
  base::Runtime rt;
  ps::SessionFactory factory(nullptr);
  quenby_host::config::HostConfig config;
  bool asked = false;
  ps::IceRequest ice = [&asked](std::string, std::string, std::chrono::milliseconds)
      -> base::Awaitable<base::Result<quenby_host::http::Response>> {
    asked = true;
    co_return base::fail("x");
  };
  auto no_grant = start_result(true);
  no_grant.session.reset();
  auto r = rt.block_on(factory.start(no_grant, config, ice, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Missing session grant in voQuenbyStartRemoteResult");
  auto no_data = start_result(true);
  no_data.data.reset();
  r = rt.block_on(factory.start(no_data, config, ice, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Missing data in voQuenbyStartRemoteResult");
  EXPECT_FALSE(asked);
}

TEST(SessionPeer, AiortcDecodesTheHostsVideo) {
  base::Runtime rt;
  ps::SessionOptions options;
  options.interface_addresses = {"127.0.0.1"};
  options.capture_sources = synthetic_screen();
  ps::SessionFactory factory(nullptr, options);
  quenby_host::config::HostConfig config;
  config.capture.preferred_codec = "h264";
  auto [tx, rx] = base::unbounded<quenby_host::socketio_client::OutboundMessage>();
  quenby_host::socketio_client::SocketIoSender sender(tx);

  auto started = rt.block_on(factory.start(start_result(true), config, no_service(), sender));
  ASSERT_TRUE(started) << started.error().text();
  auto session = std::move(*started);
  EXPECT_EQ(session->grant_id(), "grant-1");
  EXPECT_EQ(session->desk_user_uuid(), "desk-1");
  EXPECT_TRUE(session->turn_bridges().empty());
  quenby_media::DiscoveredTarget screen;
  screen.is_screen = true;
  session->pipeline()->set_target(screen);

  // The offer went out as "nativeWebRtcOffer" with the grant's routing.
  std::this_thread::sleep_for(1500ms);  // local candidates trickle after the offer
  auto events = drain(rx);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0][0], "nativeWebRtcOffer");
  const auto& offer = events[0][1]["data"];
  EXPECT_EQ(offer["sessionId"], "grant-1");
  EXPECT_EQ(offer["sessionToken"], "tok");
  EXPECT_EQ(offer["roomId"], "room-9");
  EXPECT_EQ(offer["sender"], "sock-h");
  EXPECT_EQ(offer["receiver"], "peer-c");
  EXPECT_EQ(offer["isRemoteDesk"], true);
  EXPECT_TRUE(offer["candidate"].is_null());
  EXPECT_TRUE(offer["maxBitrate"].is_null());
  EXPECT_EQ(offer["sdp"]["type"], "offer");
  const std::string sdp = offer["sdp"]["sdp"];
  // H.264 first, as configured: 102, 104 then VP9 98.
  EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 102 104 98"), std::string::npos) << sdp;
  bool candidate_seen = false;
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (events[i][0] != "nativeWebRtcCandidate") continue;
    candidate_seen = true;
    const auto& c = events[i][1]["data"]["candidate"];
    EXPECT_TRUE(c["candidate"].get<std::string>().starts_with("candidate:"));
    EXPECT_TRUE(c.contains("usernameFragment"));
  }
  EXPECT_TRUE(candidate_seen);

  LineProcess aiortc({"/usr/bin/python3",
                      std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtc-media/aiortc_video.py"},
                     ::testing::TempDir() + "session_aiortc.log");
  const auto local = session->peer_connection()->local_description();
  ASSERT_TRUE(local);
  aiortc.write_line(json{{"type", "offer"}, {"sdp", local->sdp}}.dump());
  auto answer = aiortc.wait_for("type", "answer");
  ASSERT_FALSE(answer.is_null());
  EXPECT_FALSE(session->has_remote_description());
  auto applied = rt.block_on(session->set_remote_description({"answer", answer["sdp"]}));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(session->has_remote_description());
  session->request_keyframe();
  // aiortc never asks for a keyframe, and the one the answer asked for may go out just before the
  // track is bound: give it one once the connection is up.
  for (int i = 0; i < 600 && session->connection_state() !=
                                 quenby_host::ports::PeerConnectionState::kConnected;
       ++i)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(300ms);
  session->pipeline()->force_keyframe_immediate();

  json frames;
  for (;;) {
    frames = aiortc.wait_for("event", "frames");
    ASSERT_FALSE(frames.is_null()) << "no decoded frames";
    if (frames["count"].get<int>() >= 30) break;
  }
  EXPECT_EQ(frames["width"], 640);
  EXPECT_EQ(frames["height"], 360);
  EXPECT_EQ(session->connection_state(), quenby_host::ports::PeerConnectionState::kConnected);
  EXPECT_EQ(session->pipeline()->negotiated_codec(), quenby_media::kCodecH264);

  // A restart sends a fresh offer on the same connection.
  drain(rx);
  ASSERT_TRUE(rt.block_on(session->send_offer(sender)));
  events = drain(rx);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0][0], "nativeWebRtcOffer");

  rt.block_on(session->close());
  EXPECT_EQ(session->connection_state(), quenby_host::ports::PeerConnectionState::kClosed);
  aiortc.write_line("{}");
}
