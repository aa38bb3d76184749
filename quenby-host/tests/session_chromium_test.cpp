// Headless Chromium as the controller, in a network namespace of the test's own: it decodes the
// session's video for each codec it forces with setCodecPreferences, and the host answers and
// acts on its "MessageChannel" requests.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>

#include "base/runtime.hpp"
#include "no_threads_left.hpp"
#include "quenby_host/config.hpp"
#include "quenby_host/peer_session_host.hpp"
#include "quenby_media/lib.hpp"
#include "session_support.hpp"

namespace ps = quenby_host::peer_session;
namespace sig = quenby_proto::signaling;
using namespace quenby_host::session_test;

namespace {

// Moves this process into a network namespace of its own with a veth pair, before any runtime
// thread exists: Chromium gathers no candidates on loopback alone.
bool enter_private_network() {
  static const bool entered = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return std::system(
               "ip link set lo up && ip link add qs0 type veth peer name qs1 && "
               "ip addr add 10.78.0.1/24 dev qs0 && ip addr add 10.78.0.2/24 dev qs1 && "
               "ip link set qs0 up && ip link set qs1 up && ip route add default via 10.78.0.2") ==
           0;
  }();
  return entered;
}

struct Case {
  const char* name;
  const char* preferred;      // the host's configured codec
  const char* forced;         // what Chromium allows, or nullptr: what the offer puts first
  const char* decoded;        // the codec Chromium decodes in the end
  quenby_media::Codec codec;  // the pipeline's codec in the end
  const char* videotoolbox;   // the encoder stand-in's offer, or nullptr
  bool av1_offered = true;    // whether the first offer carries AV1
  int offers = 1;             // how many offers the session makes
};

// The case's name, not its bytes (pointers among them): the test's listed name stays the same
// from one build to the next, so ctest's recorded times for it carry over.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ChromiumSession : public ::testing::TestWithParam<Case> {};

json stats(LineProcess& chromium) {
  chromium.write_line(R"({"cmd":"stats"})");
  return chromium.wait_for("event", "stats", 30s);
}

// The SDP of the next "nativeWebRtcOffer" the session emitted, if any.
std::optional<std::string> next_offer(
    base::Receiver<quenby_host::socketio_client::OutboundMessage>& rx) {
  while (auto message = rx.try_recv()) {
    const auto at = message->payload.find('[');
    if (at == std::string::npos) continue;
    const auto event = json::parse(message->payload.substr(at), nullptr, false);
    if (event.is_array() && event.size() == 2 && event[0] == "nativeWebRtcOffer")
      return event[1]["data"]["sdp"]["sdp"].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

TEST_P(ChromiumSession, DecodesTheNegotiatedCodecAndServesTheMessageChannel) {
  if (!enter_private_network()) GTEST_SKIP() << "cannot make a network namespace (needs root)";
  const auto& c = GetParam();
  // AV1 comes from the hardware encoder stand-in only; ctest runs each case in its own process,
  // before the hardware probe has answered.
  if (c.videotoolbox != nullptr) setenv("CORVANE_VIDEOTOOLBOX", c.videotoolbox, 1);
  base::Runtime rt;
  const auto options = synthetic_session("10.78.0.2");
  ps::SessionFactory factory(nullptr, options);
  quenby_host::config::HostConfig config;
  config.capture.preferred_codec = c.preferred;
  auto [tx, rx] = base::unbounded<quenby_host::socketio_client::OutboundMessage>();
  auto started = rt.block_on(factory.start(
      start_result(), config,
      [](std::string, std::string,
         std::chrono::milliseconds) -> base::Awaitable<base::Result<quenby_host::http::Response>> {
        co_return base::fail("offline");
      },
      quenby_host::socketio_client::SocketIoSender(tx)));
  ASSERT_TRUE(started) << started.error().text();
  auto session = std::move(*started);
  quenby_media::DiscoveredTarget screen;
  screen.is_screen = true;
  session->pipeline()->set_target(screen);

  LineProcess chromium({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) +
                                                "/tests/peers/session/chromium_controller.py"},
                       ::testing::TempDir() + "session_chromium.log");
  ASSERT_FALSE(chromium.wait_for("event", "ready", 90s).is_null());
  std::this_thread::sleep_for(1s);  // the host's candidates gather into its description
  const auto first = next_offer(rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("AV1/90000") != std::string::npos, c.av1_offered) << *first;
  // Every offer (the first, and one the session makes itself) is answered by Chromium.
  auto answer_offer = [&](const std::string&) {
    const auto offer = session->peer_connection()->local_description();
    ASSERT_TRUE(offer);
    json line{{"type", "offer"}, {"sdp", offer->sdp}, {"codec", nullptr}};
    if (c.forced != nullptr) line["codec"] = c.forced;
    chromium.write_line(line.dump());
    auto answer = chromium.wait_for("type", "answer");
    ASSERT_FALSE(answer.is_null());
    // Chromium takes the host's request to render each frame as soon as it decodes.
    EXPECT_NE(answer["sdp"].get<std::string>().find(
                  "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"),
              std::string::npos);
    auto applied = rt.block_on(session->set_remote_description({"answer", answer["sdp"]}));
    ASSERT_TRUE(applied) << applied.error().text();
    session->request_keyframe();
  };
  answer_offer(*first);
  if (::testing::Test::HasFatalFailure()) return;

  // Frames decode at the sent size, with the expected codec, without errors.
  json inbound, last;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int offers = 1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto offer = next_offer(rx)) {
      ++offers;
      std::this_thread::sleep_for(500ms);  // candidates of a new offer are the old ones
      answer_offer(*offer);
      if (::testing::Test::HasFatalFailure()) return;
    }
    auto s = stats(chromium);
    ASSERT_FALSE(s.is_null());
    last = s;
    if (s["inbound"].is_object() && s["inbound"].value("framesDecoded", 0) >= 30 &&
        s["codec"] == c.decoded) {
      inbound = s;
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(inbound.is_object()) << "no frames decoded: " << last.dump();
  EXPECT_EQ(inbound["codec"], c.decoded);
  // A session re-offers only when it has lost the bound codec's encoder.
  EXPECT_EQ(offers, c.offers);
  EXPECT_EQ(inbound["inbound"]["frameWidth"], 640);
  EXPECT_EQ(inbound["inbound"]["frameHeight"], 360);
  EXPECT_EQ(session->pipeline()->negotiated_codec(), c.codec);

  // The host's "MessageChannel": a state request is answered, a frame-rate change reaches the
  // encoder's settings.
  chromium.write_line(json{
      {"cmd", "send"},
      {"text",
       R"({"msgType":"remoteControllerState","requestId":"c1","data":{"visible":true,"video":true}})"}}
                          .dump());
  ASSERT_EQ(chromium.wait_for("event", "sent", 45s)["ok"], true);
  chromium.write_line(json{
      {"cmd", "send"}, {"text", R"({"msgType":"changeMaxFramerate","data":{"maxFramerate":15}})"}}
                          .dump());
  ASSERT_EQ(chromium.wait_for("event", "sent", 45s)["ok"], true);
  // How soon the reply and the change arrive is not the test's: a loaded machine gets room.
  const auto reply_deadline = std::chrono::steady_clock::now() + 60s;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < reply_deadline) {
    chromium.write_line(R"({"cmd":"messages"})");
    const auto list = chromium.wait_for("event", "messages");
    for (const auto& m : list["list"]) {
      if (m.get<std::string>().find(R"("requestId":"c1")") != std::string::npos) answered = true;
    }
    if (!answered) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(answered);
  while (session->pipeline()->quality().max_framerate != 15u &&
         std::chrono::steady_clock::now() < reply_deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(session->pipeline()->quality().max_framerate, 15u);

  rt.block_on(session->close());
  chromium.write_line(R"({"cmd":"quit"})");
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ChromiumSession,
    ::testing::Values(
        Case{"H264", "h264", "video/H264", "video/H264", quenby_media::Codec::kH264, nullptr,
             false},
        Case{"VP9", "vp9", "video/VP9", "video/VP9", quenby_media::Codec::kVp9, nullptr, false},
        Case{"AV1", "av1", "video/AV1", "video/AV1", quenby_media::Codec::kAv1, "present"},
        // AV1 asked for without an encoder: not offered, so Chromium's first choice is VP9.
        Case{"AV1WithoutEncoder", "av1", nullptr, "video/VP9", quenby_media::Codec::kVp9, nullptr,
             false},
        // The AV1 encoder fails on its first frame: the session offers again without AV1.
        Case{"AV1EncoderLost", "av1", nullptr, "video/VP9", quenby_media::Codec::kVp9,
             "present,fail-encode", true, 2}),
    [](const auto& info) { return std::string(info.param.name); });
