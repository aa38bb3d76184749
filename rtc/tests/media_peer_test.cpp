// Our video against real receivers: python3-aiortc on loopback, and headless Chromium in a network
// namespace of the test's own. The test plays the host: an openh264 test pattern (640x360, 30 fps)
// through the sample track, and an RTCP reader that turns picture-loss requests into keyframes.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "h264_source.hpp"
#include "no_threads_left.hpp"
#include "test_support.hpp"

namespace rtc::test {
namespace {

using nlohmann::json;

const std::vector<RtcpFeedback> kFeedback = {
    {"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
const std::string kH264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
const std::string kH264Baseline =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f";

std::string media_peers_dir() { return std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtc-media"; }

Api video_api(const std::string& address, uint32_t simulated_loss) {
  SettingEngine settings;
  settings.set_network_types({NetworkType::Udp4});
  settings.set_interface_addresses({address});
  MediaEngine media;
  for (auto [pt, fmtp] : {std::pair{102, kH264}, std::pair{104, kH264Baseline}})
    EXPECT_TRUE(media.register_codec(
        {{"video/H264", 90000, 0, fmtp, kFeedback}, static_cast<uint8_t>(pt), ""},
        MediaKind::Video));
  EXPECT_TRUE(media.register_codec({{"video/VP9", 90000, 0, "profile-id=0", kFeedback}, 98, ""},
                                   MediaKind::Video));
  InterceptorRegistry interceptors;
  EXPECT_TRUE(register_default_interceptors(media, interceptors));
  interceptors.simulate_send_loss(simulated_loss);
  return Api(settings, media, interceptors);
}

// Drops packets before they reach the stack (so the NACK responder cannot repair them).
class LossyTrack : public TrackLocal {
 public:
  LossyTrack() : inner_({"video/H264", 90000, 0, kH264, kFeedback}, "vo-video", "vo-stream") {}
  base::Result<RtpCodecParameters> bind(const TrackLocalContext& c) override {
    ++binds;
    auto lossy = c;
    lossy.write_stream = std::make_shared<Writer>(c.write_stream, drop);
    return inner_.bind(lossy);
  }
  base::Result<void> unbind(const TrackLocalContext& c) override { return inner_.unbind(c); }
  std::string id() const override { return inner_.id(); }
  std::string stream_id() const override { return inner_.stream_id(); }
  MediaKind kind() const override { return MediaKind::Video; }
  base::Result<void> write(const MediaSample& s) { return inner_.write_sample(s); }

  std::shared_ptr<std::atomic<int>> drop = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> binds{0};

 private:
  class Writer : public TrackLocalWriter {
   public:
    Writer(std::shared_ptr<TrackLocalWriter> inner, std::shared_ptr<std::atomic<int>> drop)
        : inner_(std::move(inner)), drop_(std::move(drop)) {}
    base::Result<void> write_rtp(const rtp::Header& h, std::span<const uint8_t> payload) override {
      if (drop_->load() > 0 && drop_->fetch_sub(1) > 0) return {};
      return inner_->write_rtp(h, payload);
    }

   private:
    std::shared_ptr<TrackLocalWriter> inner_;
    std::shared_ptr<std::atomic<int>> drop_;
  };
  TrackLocalStaticSample inner_;
};

// What the RTCP reader saw, as the host's reader would act on it.
struct Feedback {
  std::atomic<int> keyframe_requests{0};  // PLI and FIR
  std::atomic<int> report_blocks{0};      // RR/SR blocks about our SSRC
  std::atomic<int> nacks{0};
  std::atomic<int> rembs{0};
  std::atomic<bool> want_keyframe{false};
  std::atomic<bool> ended{false};
};

boost::asio::awaitable<void> read_feedback(std::shared_ptr<RtpSender> sender,
                                           std::shared_ptr<Feedback> fb) {
  for (;;) {
    auto batch = co_await sender->read_rtcp();
    if (!batch) break;
    for (const auto& p : *batch) {
      if (std::holds_alternative<rtcp::PictureLossIndication>(p) ||
          std::holds_alternative<rtcp::FullIntraRequest>(p)) {
        ++fb->keyframe_requests;
        fb->want_keyframe = true;
      } else if (auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
        for (const auto& b : rr->reports)
          if (b.ssrc == sender->ssrc()) ++fb->report_blocks;
      } else if (std::holds_alternative<rtcp::TransportLayerNack>(p)) {
        ++fb->nacks;
      } else if (std::holds_alternative<rtcp::ReceiverEstimatedMaximumBitrate>(p)) {
        ++fb->rembs;
      }
    }
  }
  fb->ended = true;
}

// The host's side of one session: our connection with the track, the encoder thread and the reader.
class VideoSender {
 public:
  // keyframe_on_bind: the first frame after binding is a keyframe (for receivers that never ask).
  VideoSender(Runtime& rt, const Api& api, bool keyframe_on_bind = false)
      : rt_(rt), keyframe_on_bind_(keyframe_on_bind) {
    peer = make_peer(rt, api);
    auto s = peer.pc->add_track(track);
    EXPECT_TRUE(s);
    sender = *s;
    EXPECT_TRUE(peer.pc->create_data_channel("MessageChannel"));
    boost::asio::co_spawn(rt.executor(), read_feedback(sender, feedback), boost::asio::detached);
    // Frames flow from the start, as the host's capture does; they go nowhere until bound.
    encoder_thread_ = std::thread([this] { encode_loop(); });
  }
  ~VideoSender() {
    stop_ = true;
    encoder_thread_.join();
  }

  std::string offer() {
    auto r = rt_.run(make_offer(peer.pc));
    EXPECT_TRUE(r && *r == "") << (r ? *r : "timed out");
    EXPECT_TRUE(peer.candidates->wait_for([](const auto& c) { return !c.has_value(); }, 60s));
    return peer.pc->local_description()->sdp;
  }
  std::string apply_answer(const std::string& sdp) {
    auto r = rt_.run(peer.pc->set_remote_description(SessionDescription{SdpType::Answer, sdp}));
    if (!r) return "timed out";
    return *r ? "" : r->error().text();
  }

  Peer peer;
  std::shared_ptr<LossyTrack> track = std::make_shared<LossyTrack>();
  std::shared_ptr<RtpSender> sender;
  std::shared_ptr<Feedback> feedback = std::make_shared<Feedback>();
  std::atomic<int> frames_written{0};

 private:
  static boost::asio::awaitable<std::string> make_offer(std::shared_ptr<PeerConnection> pc) {
    auto o = co_await pc->create_offer();
    if (!o) co_return o.error().text();
    auto l = co_await pc->set_local_description(*o);
    co_return l ? std::string() : l.error().text();
  }
  void encode_loop() {
    TestPatternEncoder encoder(640, 360, 30, 1'000'000);
    ASSERT_TRUE(encoder.ok());
    auto next = std::chrono::steady_clock::now();
    bool was_bound = false;
    while (!stop_) {
      bool bound = track->binds > 0;
      if (feedback->want_keyframe.exchange(false) || (keyframe_on_bind_ && bound && !was_bound))
        encoder.force_keyframe();
      was_bound = bound;
      auto au = encoder.next();
      if (!au.empty()) {
        auto data = std::make_shared<const std::vector<uint8_t>>(std::move(au));
        (void)track->write(MediaSample{data, std::chrono::nanoseconds(33333333)});
        ++frames_written;
      }
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
  }

  Runtime& rt_;
  bool keyframe_on_bind_;
  std::atomic<bool> stop_{false};
  std::thread encoder_thread_;
};

json read_json(LineProcess& p, std::chrono::milliseconds limit = 60s) {
  auto line = p.read_line(limit);
  if (!line) return json();
  return json::parse(*line, nullptr, false);
}

// Waits for a line whose key has the value, skipping others.
json wait_for(LineProcess& p, const std::string& key, const std::string& value,
              std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto j = read_json(p, std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()));
    if (j.is_null()) return j;
    if (j.is_object() && j.value(key, "") == value) return j;
  }
  return json();
}

TEST(AiortcVideo, ReceivesAndDecodesOurH264) {
  Runtime rt{3};
  // aiortc does not ask for a keyframe at the start.
  VideoSender host(rt, video_api("127.0.0.1", 0), true);
  LineProcess aiortc({"/usr/bin/python3", media_peers_dir() + "/aiortc_video.py"},
                     ::testing::TempDir() + "aiortc_video.log");
  aiortc.write_line(json{{"type", "offer"}, {"sdp", host.offer()}}.dump());
  auto answer = wait_for(aiortc, "type", "answer");
  ASSERT_FALSE(answer.is_null());
  ASSERT_EQ(host.apply_answer(answer["sdp"]), "");
  ASSERT_TRUE(
      host.peer.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }, 60s));

  // aiortc decodes frames of the size we send.
  json frames;
  for (;;) {
    frames = wait_for(aiortc, "event", "frames");
    ASSERT_FALSE(frames.is_null()) << "no decoded frames";
    if (frames["count"].get<int>() >= 60) break;
  }
  EXPECT_EQ(frames["width"], 640);
  EXPECT_EQ(frames["height"], 360);
  EXPECT_GT(host.feedback->report_blocks.load(), 0);

  aiortc.write_line("{}");
  ASSERT_TRUE(rt.run(host.peer.pc->close()));
}

// Moves this process into a network namespace of its own with a veth pair, before any thread is
// started: Chromium gathers no candidates on loopback alone.
bool enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system(
             "ip link set lo up && ip link add rv0 type veth peer name rv1 && "
             "ip addr add 10.77.0.1/24 dev rv0 && ip addr add 10.77.0.2/24 dev rv1 && "
             "ip link set rv0 up && ip link set rv1 up && ip route add default via 10.77.0.2") == 0;
}

TEST(ChromiumVideo, DecodesOurH264AndItsFeedbackReachesTheRtcpRead) {
  if (!enter_private_network()) GTEST_SKIP() << "cannot make a network namespace (needs root)";
  Runtime rt{3};
  // Every 50th packet is lost after the send history: only the NACK responder brings it back.
  VideoSender host(rt, video_api("10.77.0.2", 50));
  LineProcess chromium({"/usr/bin/python3", media_peers_dir() + "/chromium_video.py"},
                       ::testing::TempDir() + "chromium_video.log");
  ASSERT_FALSE(wait_for(chromium, "event", "ready", 90s).is_null());
  chromium.write_line(json{{"type", "offer"}, {"sdp", host.offer()}}.dump());
  auto answer = wait_for(chromium, "type", "answer");
  ASSERT_FALSE(answer.is_null());
  ASSERT_EQ(host.apply_answer(answer["sdp"]), "");
  ASSERT_TRUE(
      host.peer.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }, 60s));

  auto stats = [&]() -> json {
    chromium.write_line(R"({"cmd":"stats"})");
    auto s = wait_for(chromium, "event", "stats", 30s);
    return s.is_null() || s["inbound"].is_null() ? json::object() : s["inbound"];
  };
  auto decoded = [](const json& s) { return s.value("framesDecoded", 0); };
  auto keyframes = [](const json& s) { return s.value("keyFramesDecoded", 0); };
  auto wait_stats = [&](auto done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    json s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = stats();
      if (done(s)) return s;
      std::this_thread::sleep_for(500ms);
    }
    return s;
  };

  // Start: the first frames after binding are not keyframes, so Chromium asks for one.
  auto first = wait_stats([&](const json& s) { return decoded(s) >= 30; }, 30s);
  ASSERT_GE(decoded(first), 30) << first.dump();
  EXPECT_GE(keyframes(first), 1);
  EXPECT_GE(host.feedback->keyframe_requests.load(), 1);
  EXPECT_EQ(first.value("frameWidth", 0), 640);

  // Loss the NACK responder cannot repair: Chromium asks for a keyframe again and the picture
  // comes back with it.
  int before = host.feedback->keyframe_requests.load();
  int keyframes_before = keyframes(stats());
  *host.track->drop = 30;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (host.feedback->keyframe_requests.load() <= before &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_GT(host.feedback->keyframe_requests.load(), before);
  auto recovered = wait_stats([&](const json& s) { return keyframes(s) > keyframes_before; }, 20s);
  EXPECT_GT(keyframes(recovered), keyframes_before) << recovered.dump();

  // The picture keeps flowing with every 50th packet repaired by retransmission. Dropped frames
  // are counted from here: those between the loss above and its keyframe grow with the round
  // trip of the request, which a loaded machine stretches.
  auto mid = stats();
  std::this_thread::sleep_for(4s);
  auto last = stats();
  int gained = decoded(last) - decoded(mid);
  EXPECT_GE(gained, 60) << last.dump();  // about 120 at 30 fps
  EXPECT_GT(last.value("nackCount", 0), 0);
  EXPECT_GT(host.feedback->nacks.load(), 0);
  EXPECT_GT(host.feedback->report_blocks.load(), 0);
  int dropped = last.value("framesDropped", 0) - mid.value("framesDropped", 0);
  EXPECT_LE(dropped, gained / 20) << mid.dump() << "\n" << last.dump();
  std::cout << "chromium inbound-rtp: " << last.dump() << "\nfeedback: keyframe requests "
            << host.feedback->keyframe_requests << ", NACKs " << host.feedback->nacks << ", REMBs "
            << host.feedback->rembs << ", report blocks " << host.feedback->report_blocks
            << ", frames written " << host.frames_written << "\n";

  chromium.write_line(R"({"cmd":"quit"})");
  ASSERT_TRUE(rt.run(host.peer.pc->close()));
  // The reader ends once the sender stops.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (!host.feedback->ended && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(host.feedback->ended);
}

}  // namespace
}  // namespace rtc::test
