// A whole peer session against aiortc as the controller: the offer goes out as a signalling
// event, the answer comes back, and aiortc decodes the host's H.264 video of a synthetic screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/runtime.hpp"
#include "no_threads_left.hpp"
#include "quenby_host/config.hpp"
#include "quenby_host/peer_session_host.hpp"
#include "quenby_media/lib.hpp"
#include "quenby_media/mac_capture.hpp"
#include "session_support.hpp"

namespace ps = quenby_host::peer_session;
namespace sig = quenby_proto::signaling;
using namespace std::chrono_literals;
using nlohmann::json;

using namespace quenby_host::session_test;

namespace {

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

// Threads of this process named `name` (Linux keeps 15 bytes of a thread name).
int threads_named(std::string_view name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    n += got == name ? 1 : 0;
  }
  return n;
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
  const auto options = synthetic_session("127.0.0.1");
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

  // The offer went out as "nativeWebRtcOffer" with the grant's routing; local candidates trickle
  // after it.
  std::vector<json> events;
  const auto has_candidate = [&] {
    return std::ranges::any_of(events,
                               [](const json& e) { return e[0] == "nativeWebRtcCandidate"; });
  };
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !has_candidate() && std::chrono::steady_clock::now() < until;) {
    std::ranges::move(drain(rx), std::back_inserter(events));
    std::this_thread::sleep_for(50ms);
  }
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
  EXPECT_EQ(session->pipeline()->negotiated_codec(), quenby_media::Codec::kH264);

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

// A session whose pipeline never gets a target produces no frame, so nothing but the session can
// end its capture thread and the thread that waits for its frames: its close, or its drop without
// one. Either way both threads are gone when it returns.
TEST(SessionStart, CloseOrDropEndsTheCaptureThreadsWithoutATarget) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "drop");
    base::Runtime rt;
    const auto options = synthetic_session("127.0.0.1");
    ps::SessionFactory factory(nullptr, options);
    quenby_host::config::HostConfig config;
    const int captures = threads_named("vo_quenby-captu");
    const int pumps = threads_named("video-send");
    auto started = rt.block_on(factory.start(start_result(false), config, no_service(), {}));
    ASSERT_TRUE(started) << started.error().text();
    auto session = std::move(*started);
    EXPECT_FALSE(session->pipeline()->current_target());
    EXPECT_EQ(threads_named("vo_quenby-captu"), captures + 1);
    EXPECT_EQ(threads_named("video-send"), pumps + 1);
    // Idle for a few ticks first, so that both threads are waiting when the end comes.
    std::this_thread::sleep_for(300ms);
    if (close) {
      rt.block_on(session->close());
      EXPECT_EQ(threads_named("vo_quenby-captu"), captures);
      EXPECT_EQ(threads_named("video-send"), pumps);
    }
    session.reset();
    EXPECT_EQ(threads_named("vo_quenby-captu"), captures);
    EXPECT_EQ(threads_named("video-send"), pumps);
  }
}

// A start alone captures while its connection is made: its capture thread runs by the time it asks
// for its ICE servers. A start beside another one still wanted does not (in a burst of starts each
// would make an encoder for nobody), and one stopped while it connects has ended its capture
// thread when it returns.
TEST(SessionStart, AStartAloneCapturesWhileItConnects) {
  base::Runtime rt;
  const auto options = synthetic_session("127.0.0.1");
  ps::SessionFactory factory(nullptr, options);
  quenby_host::config::HostConfig config;
  const int before = threads_named("vo_quenby-captu");
  // The capture threads running when a start asks for its ICE servers; then it is refused.
  auto counting = [](int& seen, std::function<void()> then = {}) -> ps::IceRequest {
    return [&seen, then](std::string, std::string, std::chrono::milliseconds)
               -> base::Awaitable<base::Result<quenby_host::http::Response>> {
      seen = threads_named("vo_quenby-captu");
      if (then) then();
      co_return base::fail("connection refused");
    };
  };

  {
    SCOPED_TRACE("alone");
    int seen = -1;
    auto started = rt.block_on(factory.start(start_result(false), config, counting(seen), {}));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(seen, before + 1);
    rt.block_on((*started)->close());
    EXPECT_EQ(threads_named("vo_quenby-captu"), before);
  }
  {
    SCOPED_TRACE("stopped while it connects");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    int seen = -1;
    auto started = rt.block_on(factory.start(
        start_result(false), config, counting(seen, [stop] { stop->store(true); }), {}, stop));
    ASSERT_FALSE(started);
    EXPECT_EQ(seen, before + 1);
    EXPECT_EQ(threads_named("vo_quenby-captu"), before);
  }
  {
    SCOPED_TRACE("beside another start");
    // The first start waits in its ICE request until the second one has asked for its servers.
    std::atomic<bool> first_asking{false}, second_asked{false};
    int first_seen = -1, second_seen = -1;
    ps::IceRequest waiting = [&](std::string, std::string, std::chrono::milliseconds)
        -> base::Awaitable<base::Result<quenby_host::http::Response>> {
      first_seen = threads_named("vo_quenby-captu");
      first_asking = true;
      while (!second_asked) co_await base::sleep(5ms);
      co_return base::fail("connection refused");
    };
    auto both = [&]() -> base::Awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto first = base::spawn(executor, factory.start(start_result(false), config, waiting, {}));
      while (!first_asking) co_await base::sleep(5ms);
      auto second = co_await factory.start(start_result(false), config,
                                           counting(second_seen, [&] { second_asked = true; }), {});
      auto first_done = co_await first.join();
      EXPECT_TRUE(second) << second.error().text();
      EXPECT_TRUE(first_done && *first_done);
      if (second) co_await (*second)->close();
      if (first_done && *first_done) co_await (**first_done)->close();
    };
    rt.block_on(both());
    EXPECT_EQ(first_seen, before + 1);
    // The first start's capture thread, and none of the second's yet.
    EXPECT_EQ(second_seen, before + 1);
    EXPECT_EQ(threads_named("vo_quenby-captu"), before);
  }
}

// A start nobody answers encodes its first frame, so that its encoder is ready when the answer
// comes, and then waits instead of capturing and encoding for nobody until it is answered or
// closed.
TEST(SessionStart, AnUnansweredStartEncodesOnceThenWaits) {
  base::Runtime rt;
  ps::SessionOptions options;
  options.interface_addresses = {"127.0.0.1"};
  auto sources = std::make_shared<quenby_media::mac_capture::CaptureSources>(*synthetic_screen());
  auto captures = std::make_shared<std::atomic<int>>(0);
  sources->display_create_image = [captures, inner = sources->display_create_image](auto id) {
    captures->fetch_add(1);
    return inner(id);
  };
  options.capture_sources = sources;
  ps::SessionFactory factory(nullptr, options);
  quenby_host::config::HostConfig config;
  auto started = rt.block_on(factory.start(start_result(false), config, no_service(), {}));
  ASSERT_TRUE(started) << started.error().text();
  auto session = std::move(*started);
  quenby_media::DiscoveredTarget screen;
  screen.is_screen = true;
  session->pipeline()->set_target(screen);
  // The first capture may come late on a loaded machine; what counts is that few follow it.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       captures->load() < 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(captures->load(), 1);
  std::this_thread::sleep_for(1500ms);  // 45 frames at 30 frames a second
  EXPECT_LE(captures->load(), 3);       // one waiting to be sent, one waiting to be handed over
  rt.block_on(session->close());
}

// Sessions one after the other, each encoding 1080p VP9 and closed before the next starts (as a
// start closes the session it replaces): each gives back its threads and its memory.
TEST(SessionStart, ClosedSessionsGiveBackThreadsAndMemory) {
  base::Runtime rt;
  const auto options = synthetic_session("127.0.0.1", 1920, 1080);
  ps::SessionFactory factory(nullptr, options);
  quenby_host::config::HostConfig config;
  config.capture.preferred_codec = "vp9";
  auto one = [&] {
    auto started = rt.block_on(factory.start(start_result(false), config, no_service(), {}));
    ASSERT_TRUE(started) << started.error().text();
    auto session = std::move(*started);
    quenby_media::DiscoveredTarget screen;
    screen.is_screen = true;
    session->pipeline()->set_target(screen);
    std::this_thread::sleep_for(400ms);  // the encoder is made and runs
    rt.block_on(session->close());
  };
  auto tasks = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  auto rss_kib = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0L;
  };
  ASSERT_NO_FATAL_FAILURE(one());
  const auto threads_after_one = tasks();
  const auto rss_after_one = rss_kib();
  for (int i = 1; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(one());
  // The stack's own threads stop a moment after the last connection goes; a thread of the first
  // session that ends later is no leak, so fewer is fine.
  for (int i = 0; i < 100 && tasks() > threads_after_one; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(tasks(), threads_after_one);
  EXPECT_LE(rss_kib(), rss_after_one + 50 * 1024);
  RecordProperty("threads_after_one", static_cast<int>(threads_after_one));
  RecordProperty("rss_kib_after_one", static_cast<int>(rss_after_one));
  RecordProperty("rss_kib_after_eight", static_cast<int>(rss_kib()));
}
