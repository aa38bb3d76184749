// The hand-over from a hardware encoder to its software stand-in, with scripted encoders.
#include "quenby_media/video_encoder.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace quenby_media::video_encoder_test {
namespace {

// What the encoders of one test did, in order.
struct Script {
  std::vector<std::string> events;
  std::deque<bool> hardware_results;  // true: the next hardware encode succeeds
  bool hardware_opens = true;
  bool software_creates = true;
  bool software_encodes = true;
  EncoderConfig software_config;
};

class ScriptedEncoder final : public VideoEncoder {
 public:
  ScriptedEncoder(Script& script, bool hardware, Codec codec)
      : script_(script), hardware_(hardware), codec_(codec) {}

  Codec codec() const override { return codec_; }
  bool serves(Codec negotiated) const override { return negotiated == codec_; }
  PixelLayout layout() const override {
    return hardware_ ? PixelLayout::kNv12 : PixelLayout::kI420;
  }
  bool hardware() const override { return hardware_; }
  base::Result<EncodedBytes> encode(PlanarPicture& picture, const EncodeRequest& r) override {
    const auto planes = picture.planes(layout());
    const std::string who = hardware_ ? "hw" : "sw";
    script_.events.push_back(who + " encode ts=" + std::to_string(r.timestamp_ms) +
                             " force=" + std::to_string(r.force_keyframe) +
                             " bytes=" + std::to_string(planes.size()));
    bool ok = script_.software_encodes;
    if (hardware_) {
      ok = script_.hardware_results.empty() || script_.hardware_results.front();
      if (!script_.hardware_results.empty()) script_.hardware_results.pop_front();
    }
    if (!ok) return base::fail(who + " broke", base::Error("inner cause"));
    return EncodedBytes{{hardware_ ? std::uint8_t{0xAA} : std::uint8_t{0x55}}, r.force_keyframe};
  }
  void update_rate_control(std::uint32_t fps, std::uint32_t bitrate) override {
    script_.events.push_back((hardware_ ? "hw" : "sw") + std::string(" rate ") +
                             std::to_string(fps) + " " + std::to_string(bitrate));
  }

 private:
  Script& script_;
  bool hardware_;
  Codec codec_;
};

// The picture in whichever layout is asked: I420 is 6 bytes, NV12 4, so the events tell them apart.
struct TwoLayouts final : PlanarPicture {
  std::vector<PixelLayout> asked;
  std::vector<std::uint8_t> i420 = std::vector<std::uint8_t>(6),
                            nv12 = std::vector<std::uint8_t>(4);
  std::span<const std::uint8_t> planes(PixelLayout layout) override {
    asked.push_back(layout);
    return layout == PixelLayout::kI420 ? i420 : nv12;
  }
};

struct Fixture {
  Script script;
  std::atomic<bool> supported{true};
  HardwareRoute route;
  explicit Fixture(bool software_keyframe, bool machine = true) {
    route = HardwareRoute{
        .supported = &supported,
        .machine_has_hardware = [machine] { return machine; },
        .make_hardware =
            [this](const EncoderConfig&) -> base::Result<std::unique_ptr<VideoEncoder>> {
          script.events.push_back("hw open");
          if (!script.hardware_opens) return base::fail("no session");
          return std::make_unique<ScriptedEncoder>(script, true, Codec::kAv1);
        },
        .make_software =
            [this](const EncoderConfig& c) -> base::Result<std::unique_ptr<VideoEncoder>> {
          script.events.push_back("sw open");
          script.software_config = c;
          if (!script.software_creates) return base::fail("no software");
          return std::make_unique<ScriptedEncoder>(script, false, Codec::kVp9);
        },
        .active_log = "hw active {}x{} {} {}",
        .unavailable_log = "hw unavailable {}",
        .failed_log = "hw failed {}",
        .software_starts_with_keyframe = software_keyframe,
    };
  }
  SoftwareFallbackEncoder wrapper() {
    return SoftwareFallbackEncoder(route, {1280, 720, 30, 3'000'000},
                                   std::make_unique<ScriptedEncoder>(script, true, Codec::kAv1));
  }
};

TEST(SoftwareFallback, AFailedHardwareEncodeMovesThisAndLaterFramesToSoftware) {
  struct Case {
    const char* name;
    bool software_keyframe;  // the route starts software with a keyframe (AV1's VP9)
    bool forced;             // the failing frame was a forced keyframe
    bool expect_force;       // the software encoder's first frame is forced
  };
  for (const Case& c : {Case{"h264 route, not forced", false, false, false},
                        Case{"h264 route, forced", false, true, true},
                        Case{"av1 route, not forced", true, false, true}}) {
    SCOPED_TRACE(c.name);
    Fixture f(c.software_keyframe);
    auto enc = f.wrapper();
    TwoLayouts picture;
    ASSERT_TRUE(enc.encode(picture, {.timestamp_ms = 0, .force_keyframe = false, .fresh = true}));
    enc.update_rate_control(15, 2'000'000);  // the stand-in is made with the rates in force
    f.script.hardware_results = {false};
    auto out = enc.encode(picture, {.timestamp_ms = 0, .force_keyframe = c.forced, .fresh = false});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->bytes, std::vector<std::uint8_t>{0x55});
    EXPECT_EQ(out->keyframe, c.expect_force);
    EXPECT_FALSE(f.supported.load());
    EXPECT_FALSE(enc.hardware());
    EXPECT_EQ(enc.codec(), Codec::kVp9);
    EXPECT_EQ(enc.layout(), PixelLayout::kI420);
    EXPECT_EQ(f.script.software_config.width, 1280u);
    EXPECT_EQ(f.script.software_config.fps, 15u);
    EXPECT_EQ(f.script.software_config.bitrate, 2'000'000u);
    // The hardware's NV12, then a fresh I420 of the same picture for the stand-in.
    EXPECT_EQ(picture.asked, (std::vector<PixelLayout>{PixelLayout::kNv12, PixelLayout::kNv12,
                                                       PixelLayout::kI420}));
    ASSERT_TRUE(enc.encode(picture, {.timestamp_ms = 40, .force_keyframe = false, .fresh = false}));
    const std::string force = c.expect_force ? "1" : "0";
    EXPECT_EQ(f.script.events, (std::vector<std::string>{
                                   "hw encode ts=0 force=0 bytes=4", "hw rate 15 2000000",
                                   "hw encode ts=0 force=" + std::to_string(c.forced) + " bytes=4",
                                   "sw open", "sw encode ts=0 force=" + force + " bytes=6",
                                   "sw encode ts=40 force=0 bytes=6"}));
  }
}

TEST(SoftwareFallback, TheHardwareStaysWhenItsStandInCannotTakeOver) {
  for (const bool creates : {false, true}) {
    SCOPED_TRACE(creates ? "stand-in cannot encode" : "stand-in cannot be made");
    Fixture f(false);
    f.script.software_creates = creates;
    f.script.software_encodes = false;
    auto enc = f.wrapper();
    TwoLayouts picture;
    f.script.hardware_results = {false, true};
    auto out = enc.encode(picture, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), creates ? "sw broke" : "no software");
    EXPECT_FALSE(f.supported.load());
    EXPECT_TRUE(enc.hardware());
    EXPECT_EQ(enc.codec(), Codec::kAv1);
    ASSERT_TRUE(enc.encode(picture, {}));  // still the hardware's frame
  }
}

TEST(SoftwareFallback, CreationPrefersWorkingHardware) {
  struct Case {
    const char* name;
    bool machine, supported, opens;
    bool expect_hardware;
    bool supported_after;
  };
  for (const Case& c : {Case{"hardware opens", true, true, true, true, true},
                        Case{"hardware fails to open", true, true, false, false, false},
                        Case{"flag cleared earlier", true, false, true, false, false},
                        Case{"no hardware on the machine", false, true, true, false, true}}) {
    SCOPED_TRACE(c.name);
    Fixture f(false, c.machine);
    f.supported = c.supported;
    f.script.hardware_opens = c.opens;
    auto enc = SoftwareFallbackEncoder::create(f.route, {640, 360, 30, 1'000'000});
    ASSERT_TRUE(enc) << enc.error().text();
    EXPECT_EQ((*enc)->hardware(), c.expect_hardware);
    EXPECT_EQ(f.supported.load(), c.supported_after);
    const bool tried = c.machine && c.supported;
    EXPECT_EQ(!f.script.events.empty() && f.script.events.front() == "hw open", tried);
  }
}

TEST(Codecs, IdsAndNames) {
  EXPECT_EQ(codec_from_id(0), Codec::kH264);
  EXPECT_EQ(codec_from_id(1), Codec::kVp9);
  EXPECT_EQ(codec_from_id(2), Codec::kAv1);
  EXPECT_EQ(codec_from_id(7), Codec::kH264);  // any other id reads as H.264
  EXPECT_EQ(codec_id(Codec::kAv1), 2);
  EXPECT_EQ(codec_name(Codec::kVp9), "VP9");
}

}  // namespace
}  // namespace quenby_media::video_encoder_test
