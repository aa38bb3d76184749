#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "quenby_media/lib.hpp"
#include "support.hpp"

namespace quenby_media {
namespace {

namespace si = macos::still_image;
using mac_capture::CaptureSources;
using quenby_platform::DiscoveredTarget;
using quenby_proto::quality::VideoQualityPreset;
using quenby_proto::window::WindowBounds;

// A desktop of one display of a given size whose picture the test controls.
struct FakeDesktop {
  std::uint32_t width = 1920, height = 1080;
  int step = 0;
  bool images = true;
  std::optional<WindowBounds> window{WindowBounds{100, 100, 1000, 700}};
  bool front = true;

  std::shared_ptr<const CaptureSources> sources() {
    auto s = std::make_shared<CaptureSources>();
    s->main_display_id = [] { return si::DisplayId{1}; };
    s->display_bounds = [this](si::DisplayId) {
      return si::Rect{0, 0, double(width), double(height)};
    };
    s->display_create_image = [this](si::DisplayId) -> si::ImageRef {
      if (!images) return nullptr;
      auto img = std::make_unique<si::Image>();
      img->width = width;
      img->height = height;
      img->bgra = testing::screen_like_bgra(width, height, step);
      return img;
    };
    s->window_list_create_image = [this](si::Rect r, std::uint32_t, si::WindowId,
                                         std::uint32_t) -> si::ImageRef {
      if (!images) return nullptr;
      auto img = std::make_unique<si::Image>();
      img->width = r.width == 0 ? 2000 : static_cast<std::size_t>(r.width) * 2;  // a 2x display
      img->height = r.height == 0 ? 1400 : static_cast<std::size_t>(r.height) * 2;
      img->bgra.assign(img->width * img->height * 4, 0x80);
      return img;
    };
    s->query_live_window_bounds = [this](std::uint64_t) { return window; };
    s->is_window_frontmost_on_screen = [this](std::uint64_t) { return front; };
    s->is_exact_window_frontmost_on_screen = [this](std::uint64_t) { return front; };
    return s;
  }
};

DiscoveredTarget screen() {
  DiscoveredTarget t;
  t.is_screen = true;
  return t;
}

TEST(StillImageCapture, FrameSizesFollowTheLongSideLimitAndTheSettings) {
  struct Case {
    std::uint32_t w, h;
    VideoQualityPreset preset;
    std::uint32_t want_w, want_h;
  } cases[] = {
      {5120, 2880, VideoQualityPreset::Balanced, 2560, 1440},
      {5120, 2880, VideoQualityPreset::LowData, 1920, 1080},
      {2880, 1800, VideoQualityPreset::Balanced, 2304, 1440},
  };
  for (const Case& c : cases) {
    FakeDesktop desk;
    desk.width = c.w;
    desk.height = c.h;
    mac_capture::MacCaptureEngine engine(desk.sources());
    // Known from the display's bounds before any picture, the same as the picture gives.
    const auto expected = engine.expected_size(screen(), c.preset.settings());
    auto frame = engine.capture_frame(screen(), c.preset.settings());
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->width, c.want_w);
    EXPECT_EQ(frame->height, c.want_h);
    EXPECT_EQ(expected, std::make_pair(c.want_w, c.want_h));
  }
}

// A display whose id the image calls do not know (the platform layer names displays its own
// way) is expected at the bounds the target was found with.
TEST(StillImageCapture, ExpectedSizeOfADisplayFallsBackOnTheTargetsBounds) {
  FakeDesktop desk;
  auto sources = std::make_shared<CaptureSources>(*desk.sources());
  sources->display_bounds = [](si::DisplayId id) {
    return id == 1 ? si::Rect{0, 0, 1280, 720} : si::Rect{};
  };
  mac_capture::MacCaptureEngine engine(sources);
  DiscoveredTarget display = screen();
  display.native_id = 77;
  EXPECT_FALSE(engine.expected_size(display, VideoQualitySettings{}));
  display.source.bounds = WindowBounds{0, 0, 1920, 1080};
  EXPECT_EQ(engine.expected_size(display, VideoQualitySettings{}), std::make_pair(1920u, 1080u));
  display.native_id = 1;
  EXPECT_EQ(engine.expected_size(display, VideoQualitySettings{}), std::make_pair(1280u, 720u));
}

TEST(StillImageCapture, PinnedWindowsUseTheirPointSize) {
  FakeDesktop desk;
  mac_capture::MacCaptureEngine engine(desk.sources());
  DiscoveredTarget win;
  win.native_id = 42;
  win.pinned = true;
  auto frame = engine.capture_frame(win, VideoQualitySettings{});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1000u);
  EXPECT_EQ(frame->height, 700u);
  EXPECT_EQ(engine.expected_size(win, VideoQualitySettings{}), std::make_pair(1000u, 700u));
  desk.window = WindowBounds{0, 0, 4000, 2500};
  frame = engine.capture_frame(win, VideoQualitySettings{});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 3456u);
  EXPECT_EQ(frame->height, 2160u);
  EXPECT_EQ(engine.expected_size(win, VideoQualitySettings{}), std::make_pair(3456u, 2160u));
  desk.images = false;
  desk.front = false;
  auto err = engine.capture_frame(win, VideoQualitySettings{});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "固定窗口未返回画面，请检查屏幕录制权限。");
  desk.window.reset();
  err = engine.capture_frame(win, VideoQualitySettings{});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "目标窗口已关闭或无法读取尺寸");
  EXPECT_FALSE(engine.expected_size(win, VideoQualitySettings{}));
}

TEST(StillImageCapture, GenerationMovesOnlyWithThePictureAndFallbackIsStable) {
  FakeDesktop desk;
  mac_capture::MacCaptureEngine engine(desk.sources());
  auto a = engine.capture_frame(screen(), VideoQualitySettings{});
  ASSERT_TRUE(a);
  const auto g = a->generation;
  EXPECT_EQ(engine.capture_frame(screen(), VideoQualitySettings{})->generation, g);
  desk.step = 1;
  EXPECT_EQ(engine.capture_frame(screen(), VideoQualitySettings{})->generation, g + 1);
  desk.images = false;
  auto fb = engine.capture_frame(screen(), VideoQualitySettings{});
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->width, 1280u);
  EXPECT_EQ(fb->height, 720u);
  EXPECT_EQ(fb->pixels[0], 0x2a);
  EXPECT_EQ(fb->pixels[1], 0x24);
  EXPECT_EQ(fb->pixels[2], 0x1e);
  EXPECT_EQ(fb->pixels[3], 0xff);
  EXPECT_EQ(engine.capture_frame(screen(), VideoQualitySettings{})->generation, fb->generation);
  EXPECT_TRUE(mac_capture::FALLBACK_WARNED.load());
}

// A window taken by itself is let go once, when the engine moves to another target or is
// dropped; a front window (taken with what lies above it) was never held.
TEST(StillImageCapture, AWindowTakenByItselfIsLetGoWhenTheEngineMovesOn) {
  FakeDesktop desk;
  std::vector<si::WindowId> released;
  auto sources = std::make_shared<CaptureSources>(*desk.sources());
  sources->release_window_image = [&released](si::WindowId w) { released.push_back(w); };
  DiscoveredTarget a, b;
  a.native_id = 7;
  b.native_id = 9;
  {
    mac_capture::MacCaptureEngine engine(sources);
    ASSERT_TRUE(engine.capture_frame(a, VideoQualitySettings{}));  // front: nothing held
    desk.front = false;
    ASSERT_TRUE(engine.capture_frame(a, VideoQualitySettings{}));
    ASSERT_TRUE(engine.capture_frame(a, VideoQualitySettings{}));
    EXPECT_TRUE(released.empty());
    ASSERT_TRUE(engine.capture_frame(b, VideoQualitySettings{}));
    EXPECT_EQ(released, std::vector<si::WindowId>{7});
    ASSERT_TRUE(engine.capture_frame(screen(), VideoQualitySettings{}));
    EXPECT_EQ(released, (std::vector<si::WindowId>{7, 9}));
    ASSERT_TRUE(engine.capture_frame(a, VideoQualitySettings{}));
    mac_capture::MacCaptureEngine moved(std::move(engine));
    EXPECT_EQ(released.size(), 2u);
  }
  EXPECT_EQ(released, (std::vector<si::WindowId>{7, 9, 7}));
}

struct HolderTest : ::testing::Test {
  FakeDesktop desk;
  std::shared_ptr<VideoActivityLease> lease = std::make_shared<VideoActivityLease>(true, 30000);
  std::shared_ptr<H264CapturePipeline> pipeline;
  void SetUp() override {
    unsetenv("CORVANE_VIDEOTOOLBOX");
    desk.width = 1280;
    desk.height = 720;
    pipeline = std::make_shared<H264CapturePipeline>(VideoQualitySettings{}, lease,
                                                     system_pipeline_clock(), desk.sources());
  }
};

TEST_F(HolderTest, Vp9StillPictureTurnsIntoOneByteRepeats) {
  CachedH264Encoder holder(desk.sources());
  pipeline->set_negotiated_codec(Codec::kVp9);
  pipeline->set_target(screen());
  std::vector<std::size_t> sizes;
  testing::Frames frames;
  for (int i = 0; i < 12; ++i) {
    auto tick = pipeline->capture_and_encode_once(holder);
    ASSERT_TRUE(tick) << tick.error().text();
    ASSERT_TRUE(*tick);
    EXPECT_EQ((*tick)->codec, Codec::kVp9);
    sizes.push_back((*tick)->data->size());
    frames.push_back(*(*tick)->data);
  }
  for (int i = 0; i < 9; ++i) EXPECT_GT(sizes[i], 1u) << i;  // first frame + eight full encodes
  for (int i = 9; i < 12; ++i) EXPECT_EQ(sizes[i], 1u) << i;
  desk.step = 5;  // the picture changes: full encodes again
  auto tick = pipeline->capture_and_encode_once(holder);
  ASSERT_TRUE(tick && *tick);
  EXPECT_GT((*tick)->data->size(), 1u);
  frames.push_back(*(*tick)->data);
  const auto decoded = testing::decode_vp9(frames);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, 13);
  EXPECT_EQ(decoded.width, 1280);
  EXPECT_EQ(holder.encoders_created(), 1u);
}

TEST_F(HolderTest, RateChangesRetuneInPlaceAndSizeChangesRebuild) {
  CachedH264Encoder holder(desk.sources());
  pipeline->set_target(screen());
  ASSERT_TRUE(pipeline->capture_and_encode_once(holder));
  ASSERT_TRUE(holder.encoder_as<TunedOpenH264Encoder>());
  pipeline->update_quality([](VideoQualitySettings& s) { s.max_bitrate = 2000; });
  ASSERT_TRUE(pipeline->capture_and_encode_once(holder));
  EXPECT_EQ(holder.encoders_created(), 1u);
  EXPECT_EQ(holder.encoder_bitrate_bps(), 2'000'000u);
  EXPECT_EQ(holder.encoder_as<TunedOpenH264Encoder>()->bitrate(), 1'000'000u);  // 720p: x0.5
  pipeline->update_quality([](VideoQualitySettings& s) { s.resolution_ratio = 0.5; });
  auto tick = pipeline->capture_and_encode_once(holder);
  ASSERT_TRUE(tick && *tick);
  EXPECT_EQ(holder.encoders_created(), 2u);
  EXPECT_EQ((*tick)->height, 360u);
  EXPECT_TRUE((*tick)->is_keyframe);
  // A codec change on a still screen gets a fresh conversion in the new layout.
  pipeline->set_negotiated_codec(Codec::kVp9);
  tick = pipeline->capture_and_encode_once(holder);
  ASSERT_TRUE(tick && *tick);
  EXPECT_EQ((*tick)->codec, Codec::kVp9);
  EXPECT_EQ(testing::decode_vp9({*(*tick)->data}).frames, 1);
}

// The first encoder is made beside the first capture, for the size the target's geometry gives,
// and serves the first frame: a keyframe at that size.
TEST_F(HolderTest, FirstEncoderIsMadeBesideTheCaptureAndServesTheFirstKeyframe) {
  for (const Codec codec : {Codec::kH264, Codec::kVp9}) {
    SCOPED_TRACE(codec_name(codec));
    CachedH264Encoder holder(desk.sources());
    pipeline->set_negotiated_codec(codec);
    pipeline->set_target(screen());
    testing::Frames frames;
    for (int i = 0; i < 3; ++i) {
      desk.step = i;
      auto tick = pipeline->capture_and_encode_once(holder);
      ASSERT_TRUE(tick) << tick.error().text();
      ASSERT_TRUE(*tick);
      EXPECT_EQ((*tick)->is_keyframe, i == 0);
      EXPECT_EQ((*tick)->width, 1280u);
      EXPECT_EQ((*tick)->height, 720u);
      frames.push_back(*(*tick)->data);
    }
    EXPECT_EQ(holder.encoders_created(), 1u);
    EXPECT_EQ(holder.encoders_prepared(), 1u);
    EXPECT_EQ(holder.encoders_discarded(), 0u);
    const auto decoded =
        codec == Codec::kVp9 ? testing::decode_vp9(frames) : testing::decode_h264(frames);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.frames, 3);
    EXPECT_EQ(decoded.width, 1280);
    EXPECT_EQ(decoded.height, 720);
  }
}

// A picture that comes out at another size than the target's geometry said (a screen resized
// between the two reads, a window on a 2x display) is encoded at its own size; the encoder made
// for the other size is thrown away.
TEST_F(HolderTest, APictureOfAnotherSizeThanExpectedIsEncodedAtItsOwnSize) {
  struct Case {
    const char* name;
    DiscoveredTarget target;
    std::uint32_t want_w, want_h;
  };
  DiscoveredTarget window;
  window.native_id = 42;  // 1000 x 700 points, 2000 x 1400 pixels
  const Case cases[] = {{"screen resized", screen(), 1024, 576},
                        {"window on a 2x display", window, 2000, 1400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sources = std::make_shared<CaptureSources>(*desk.sources());
    sources->display_create_image = [](si::DisplayId) -> si::ImageRef {
      auto img = std::make_unique<si::Image>();
      img->width = 1024;
      img->height = 576;
      img->bgra = testing::screen_like_bgra(1024, 576, 0);
      return img;
    };
    auto p = std::make_shared<H264CapturePipeline>(VideoQualitySettings{}, lease,
                                                   system_pipeline_clock(), sources);
    p->set_negotiated_codec(Codec::kVp9);
    p->set_target(c.target);
    CachedH264Encoder holder(sources);
    auto tick = p->capture_and_encode_once(holder);
    ASSERT_TRUE(tick) << tick.error().text();
    ASSERT_TRUE(*tick);
    EXPECT_TRUE((*tick)->is_keyframe);
    EXPECT_EQ((*tick)->width, c.want_w);
    EXPECT_EQ((*tick)->height, c.want_h);
    EXPECT_EQ(holder.encoders_discarded(), 1u);
    EXPECT_EQ(holder.encoders_prepared(), 0u);
    EXPECT_EQ(holder.encoders_created(), 1u);
    const auto decoded = testing::decode_vp9({*(*tick)->data});
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.width, static_cast<int>(c.want_w));
    EXPECT_EQ(decoded.height, static_cast<int>(c.want_h));
  }
}

TEST_F(HolderTest, IdleTicksGiveNothing) {
  CachedH264Encoder holder(desk.sources());
  auto tick = pipeline->capture_and_encode_once(holder);
  ASSERT_TRUE(tick);
  EXPECT_FALSE(*tick);  // no target
  pipeline->set_target(screen());
  lease->update_controller_state(true, false);
  tick = pipeline->capture_and_encode_once(holder);
  ASSERT_TRUE(tick);
  EXPECT_FALSE(*tick);
  EXPECT_FALSE(holder.encoder());
}

TEST_F(HolderTest, HardwareAv1FailureFallsBackToVp9LabelledVp9) {
  setenv("CORVANE_VIDEOTOOLBOX", "present,fail-encode", 1);
  if (!mac_capture::PHYSICAL_GPU_PRESENT())
    GTEST_SKIP() << "probe already answered in this process";
  CachedH264Encoder holder(desk.sources());
  pipeline->set_negotiated_codec(Codec::kAv1);
  pipeline->set_target(screen());
  testing::Frames frames;
  for (int i = 0; i < 4; ++i) {
    desk.step = i;
    auto tick = pipeline->capture_and_encode_once(holder);
    ASSERT_TRUE(tick) << tick.error().text();
    ASSERT_TRUE(*tick);
    EXPECT_EQ((*tick)->codec, Codec::kVp9) << i;
    if (i == 0) {
      EXPECT_TRUE((*tick)->is_keyframe);
    }
    frames.push_back(*(*tick)->data);
  }
  EXPECT_FALSE(HW_AV1_SUPPORTED.load());
  EXPECT_TRUE(holder.encoder_as<TunedVp9Encoder>());
  EXPECT_EQ(testing::decode_vp9(frames).frames, 4);
}

TEST_F(HolderTest, HardwareH264FailureFallsBackToOpenH264) {
  setenv("CORVANE_VIDEOTOOLBOX", "present,fail-encode", 1);
  if (!mac_capture::PHYSICAL_GPU_PRESENT())
    GTEST_SKIP() << "probe already answered in this process";
  CachedH264Encoder holder(desk.sources());
  pipeline->set_target(screen());
  auto tick = pipeline->capture_and_encode_once(holder);
  ASSERT_TRUE(tick) << tick.error().text();
  ASSERT_TRUE(*tick);
  EXPECT_FALSE(HW_VT_SUPPORTED.load());
  EXPECT_TRUE(should_prefer_vp9_by_default());
  EXPECT_TRUE(holder.encoder_as<TunedOpenH264Encoder>());
  EXPECT_EQ(testing::decode_h264({*(*tick)->data}).frames, 1);
}

TEST_F(HolderTest, HardwareAv1WhenPresent) {
  setenv("CORVANE_VIDEOTOOLBOX", "present", 1);
  if (!mac_capture::PHYSICAL_GPU_PRESENT())
    GTEST_SKIP() << "probe already answered in this process";
  EXPECT_TRUE(has_hardware_av1());
  EXPECT_FALSE(should_prefer_vp9_by_default());
  CachedH264Encoder holder(desk.sources());
  pipeline->set_negotiated_codec(Codec::kAv1);
  pipeline->set_target(screen());
  testing::Frames frames;
  for (int i = 0; i < 3; ++i) {
    desk.step = i;
    auto tick = pipeline->capture_and_encode_once(holder);
    ASSERT_TRUE(tick && *tick);
    EXPECT_EQ((*tick)->codec, Codec::kAv1);
    EXPECT_EQ((*tick)->is_keyframe, i == 0);
    frames.push_back(*(*tick)->data);
  }
  EXPECT_TRUE(holder.encoder_as<VtAv1HardwareEncoder>());
  const auto decoded = testing::decode_av1(frames);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, 3);
}

// Threads of this process with the given name (Linux keeps 15 bytes of it).
int threads_named(std::string_view wanted) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == wanted ? 1 : 0;
  }
  return n;
}
int capture_threads() { return threads_named("vo_quenby-captu"); }
// The helper that makes a first encoder beside the first capture.
int prepare_threads() { return threads_named("encoder-prepare"); }

template <typename F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Without a target no frame ever comes: only stop() can end a receive that waits, and the idle
// thread must still see its stop flag. A capture that hangs must not hold the receive either.
TEST_F(HolderTest, StopWakesAWaitingReceiveAndEndsTheCaptureThread) {
  enum class Case { kNoTarget, kCaptureHangs, kStreaming };
  for (const Case c : {Case::kNoTarget, Case::kCaptureHangs, Case::kStreaming}) {
    SCOPED_TRACE(static_cast<int>(c));
    auto sources = std::make_shared<CaptureSources>(*desk.sources());
    auto release = std::make_shared<std::atomic<bool>>(false);
    if (c == Case::kCaptureHangs) {
      sources->display_create_image = [release](si::DisplayId) -> si::ImageRef {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return nullptr;
      };
    }
    auto p = std::make_shared<H264CapturePipeline>(VideoQualitySettings{}, lease,
                                                   system_pipeline_clock(), sources);
    if (c != Case::kNoTarget) p->set_target(screen());
    std::weak_ptr<H264CapturePipeline> alive = p;
    const int before = capture_threads();
    CaptureReceiver receiver = start_capture_thread(std::move(p));
    EXPECT_EQ(capture_threads(), before + 1);
    if (c == Case::kStreaming) {
      ASSERT_TRUE(receiver.recv());  // running, and the next frame is on its way
    }

    std::atomic<bool> returned{false};
    std::optional<EncodedVideoFrame> last;
    std::thread pump([&] {
      // Takes frames until the receiver is stopped.
      while (auto f = receiver.recv()) last = std::move(f);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (c != Case::kStreaming) {
      EXPECT_FALSE(returned.load());  // waiting for a frame that never comes
    }
    receiver.stop();
    const bool woke = eventually([&] { return returned.load(); }, std::chrono::seconds(5));
    EXPECT_TRUE(woke);
    release->store(true);
    pump.join();
    if (c != Case::kStreaming) {
      EXPECT_FALSE(last);
    }
    EXPECT_FALSE(receiver.recv());  // stays closed
    // Once joined, the thread is gone and has let go of the pipeline, and the encoder it had
    // made, or was still making beside a capture that hung, is gone with it.
    receiver.stop_and_join();
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(capture_threads(), before);
    EXPECT_EQ(prepare_threads(), 0);
  }
}

// An encoder ready before the capture ends codes a blank picture meanwhile, so that its first
// real encode runs warm. That picture never leaves: the viewer's first frame is a keyframe of the
// real picture, and the stream decodes from it on.
void expect_warmed_first_encoder_starts_with_a_keyframe(HolderTest& t, Codec codec) {
  SCOPED_TRACE(codec_name(codec));
  auto sources = std::make_shared<CaptureSources>(*t.desk.sources());
  const CachedH264Encoder* made_beside = nullptr;
  // The first picture comes once the encoder beside it is made and warmed.
  sources->display_create_image = [&made_beside,
                                   inner = sources->display_create_image](si::DisplayId d) {
    if (made_beside->encoders_created() == 0) {
      EXPECT_TRUE(eventually([&] { return made_beside->prepared_encoder_ready(); }));
    }
    return inner(d);
  };
  auto p = std::make_shared<H264CapturePipeline>(VideoQualitySettings{}, t.lease,
                                                 system_pipeline_clock(), sources);
  p->set_negotiated_codec(codec);
  p->set_target(screen());
  CachedH264Encoder holder(sources);
  made_beside = &holder;
  testing::Frames frames;
  for (int i = 0; i < 3; ++i) {
    t.desk.step = i;
    auto tick = p->capture_and_encode_once(holder);
    ASSERT_TRUE(tick) << tick.error().text();
    ASSERT_TRUE(*tick);
    EXPECT_EQ((*tick)->codec, codec);
    EXPECT_EQ((*tick)->is_keyframe, i == 0) << i;
    frames.push_back(*(*tick)->data);
  }
  EXPECT_EQ(holder.encoders_warmed(), 1u);
  EXPECT_EQ(holder.encoders_prepared(), 1u);
  EXPECT_EQ(holder.encoders_created(), 1u);
  testing::Decoded decoded;
  if (codec == Codec::kH264) {
    const auto first = testing::h264_nal_types(frames[0]);
    EXPECT_NE(std::find(first.begin(), first.end(), 7), first.end());  // SPS
    EXPECT_NE(std::find(first.begin(), first.end(), 5), first.end());  // IDR
    decoded = testing::decode_h264(frames);
  } else {
    decoded = codec == Codec::kVp9 ? testing::decode_vp9(frames) : testing::decode_av1(frames);
  }
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, 3);
  EXPECT_EQ(decoded.width, 1280);
  EXPECT_EQ(decoded.height, 720);
}

TEST_F(HolderTest, SoftwareEncoderWarmedBesideTheCaptureStartsWithAKeyframe) {
  for (const Codec codec : {Codec::kH264, Codec::kVp9})
    expect_warmed_first_encoder_starts_with_a_keyframe(*this, codec);
}

TEST_F(HolderTest, HardwareEncoderWarmedBesideTheCaptureStartsWithAKeyframe) {
  setenv("CORVANE_VIDEOTOOLBOX", "present", 1);
  if (!mac_capture::PHYSICAL_GPU_PRESENT())
    GTEST_SKIP() << "probe already answered in this process";
  for (const Codec codec : {Codec::kH264, Codec::kAv1})
    expect_warmed_first_encoder_starts_with_a_keyframe(*this, codec);
}

// A target that gives no picture holds no encoder: the one made beside the failed capture is
// freed with the tick, and none is made beside the retries.
TEST_F(HolderTest, AFailedCaptureKeepsNoPreparedEncoder) {
  DiscoveredTarget pinned;
  pinned.native_id = 42;
  pinned.pinned = true;
  desk.images = false;
  desk.front = false;
  pipeline->set_target(pinned);
  CachedH264Encoder holder(desk.sources());
  for (int i = 0; i < 2; ++i) {
    auto tick = pipeline->capture_and_encode_once(holder);
    ASSERT_FALSE(tick);
    EXPECT_EQ(tick.error().text(), "固定窗口未返回画面，请检查屏幕录制权限。");
    EXPECT_EQ(prepare_threads(), 0);
    EXPECT_FALSE(holder.encoder());
  }
  desk.images = true;
  desk.front = true;
  auto tick = pipeline->capture_and_encode_once(holder);
  ASSERT_TRUE(tick) << tick.error().text();
  ASSERT_TRUE(*tick);
  EXPECT_TRUE((*tick)->is_keyframe);
  EXPECT_EQ((*tick)->width, 1000u);
  EXPECT_EQ((*tick)->height, 700u);
  EXPECT_EQ(holder.encoders_created(), 1u);
  EXPECT_EQ(holder.encoders_prepared(), 0u);
}

// A capture that throws ends the video (the receive reports the end) and nothing else.
TEST_F(HolderTest, ACaptureThatThrowsEndsTheVideoOnly) {
  auto sources = std::make_shared<CaptureSources>(*desk.sources());
  sources->display_create_image = [](si::DisplayId) -> si::ImageRef {
    throw std::runtime_error("no more memory");
  };
  auto p = std::make_shared<H264CapturePipeline>(VideoQualitySettings{}, lease,
                                                 system_pipeline_clock(), sources);
  p->set_target(screen());
  const int before = capture_threads();
  CaptureReceiver receiver = start_capture_thread(std::move(p));
  EXPECT_FALSE(receiver.recv());
  receiver.stop_and_join();
  EXPECT_EQ(capture_threads(), before);
}

}  // namespace
}  // namespace quenby_media
