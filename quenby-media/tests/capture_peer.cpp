// Real capture under Xvfb: a window of our own is drawn, captured through the macos/ seam,
// encoded by each encoder through the capture thread and decoded by the codec's own decoder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "no_threads_left.hpp"
#include "quenby_media/lib.hpp"
#include "support.hpp"

// X11 last: its macros (None, Bool, Status) clash with names in headers included after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quenby_media {
namespace {

using quenby_platform::DiscoveredTarget;

class XvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("CORVANE_VIDEOTOOLBOX");
    xvfb_ = new testing::Xvfb(1280, 800);
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    const int screen = DefaultScreen(dpy_);
    window_ =
        XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 100, 80, 640, 360, 0, 0, 0x3366cc);
    XMapRaised(dpy_, window_);
    XSync(dpy_, False);
    draw(0);
  }
  static void TearDownTestSuite() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    delete xvfb_;
  }
  // Stripes that move with `step`, so consecutive captures differ.
  static void draw(int step) {
    GC gc = XCreateGC(dpy_, window_, 0, nullptr);
    for (int y = 0; y < 360; y += 12) {
      XSetForeground(dpy_, gc, ((y / 12 + step) % 2) ? 0xeeeeee : 0x202020);
      XFillRectangle(dpy_, window_, gc, 0, y, 640, 12);
    }
    XSetForeground(dpy_, gc, 0xcc3333);
    XFillRectangle(dpy_, window_, gc, (step * 17) % 500, 100, 120, 120);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  static DiscoveredTarget window_target() {
    DiscoveredTarget t;
    t.native_id = window_;
    t.source.id = "window:" + std::to_string(window_) + ":0";
    return t;
  }
  static DiscoveredTarget screen_target() {
    DiscoveredTarget t;
    t.is_screen = true;
    t.source.id = "screen:0:0";
    return t;
  }

  static inline testing::Xvfb* xvfb_ = nullptr;
  static inline Display* dpy_ = nullptr;
  static inline Window window_ = 0;
};

// X gives no alpha: every captured pixel must come out opaque.
std::size_t transparent_pixels(const mac_capture::FrameView& frame) {
  std::size_t n = 0;
  for (std::size_t i = 3; i < frame.pixels.size(); i += 4) n += frame.pixels[i] != 0xff;
  return n;
}

TEST_F(XvfbTest, CapturesTheScreenAndAWindowWithChangeDetection) {
  mac_capture::MacCaptureEngine engine;
  // The X server's geometry gives the sizes before any picture is taken.
  EXPECT_EQ(engine.expected_size(screen_target(), VideoQualitySettings{}),
            std::make_pair(1280u, 800u));
  EXPECT_EQ(engine.expected_size(window_target(), VideoQualitySettings{}),
            std::make_pair(640u, 360u));
  auto screen = engine.capture_frame(screen_target(), VideoQualitySettings{});
  ASSERT_TRUE(screen) << screen.error().text();
  EXPECT_EQ(screen->width, 1280u);
  EXPECT_EQ(screen->height, 800u);
  EXPECT_FALSE(mac_capture::FALLBACK_WARNED.load());  // a real image, not the fallback
  EXPECT_EQ(transparent_pixels(*screen), 0u);         // (a view lasts until the next capture)
  auto win = engine.capture_frame(window_target(), VideoQualitySettings{});
  ASSERT_TRUE(win) << win.error().text();
  EXPECT_EQ(win->width, 640u);
  EXPECT_EQ(win->height, 360u);
  // Row 0 of the window is the dark stripe (0x202020), drawn in B G R A order.
  EXPECT_EQ(win->pixels[0], 0x20);
  EXPECT_EQ(win->pixels[1], 0x20);
  EXPECT_EQ(win->pixels[2], 0x20);
  EXPECT_EQ(win->pixels[3], 0xff);
  EXPECT_EQ(transparent_pixels(*win), 0u);
  const auto g = win->generation;
  EXPECT_EQ(engine.capture_frame(window_target(), VideoQualitySettings{})->generation, g);
  draw(1);
  EXPECT_EQ(engine.capture_frame(window_target(), VideoQualitySettings{})->generation, g + 1);
  DiscoveredTarget gone = window_target();
  gone.native_id = 0x7fffff0;
  auto err = engine.capture_frame(gone, VideoQualitySettings{});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "目标窗口已关闭或无法读取尺寸");
}

struct CodecCase {
  const char* name;
  Codec codec;
  const char* videotoolbox;
};

// Runs the capture thread for `count` frames of the window with one codec and decodes them.
void stream_and_decode(const CodecCase& c, Window window, std::function<void(int)> redraw) {
  if (c.videotoolbox != nullptr) {
    setenv("CORVANE_VIDEOTOOLBOX", c.videotoolbox, 1);
    // The hardware probe runs once per process (ctest gives each test its own).
    if (!mac_capture::PHYSICAL_GPU_PRESENT())
      GTEST_SKIP() << "probe already answered in this process";
  } else {
    unsetenv("CORVANE_VIDEOTOOLBOX");
  }
  auto lease = std::make_shared<VideoActivityLease>(true, 30000);
  auto pipeline = std::make_shared<H264CapturePipeline>(VideoQualitySettings{}, lease);
  pipeline->set_negotiated_codec(c.codec);
  DiscoveredTarget t;
  t.native_id = window;
  pipeline->set_target(t);
  testing::Frames frames;
  std::vector<bool> keys;
  {
    CaptureReceiver receiver = start_capture_thread(pipeline);
    for (int i = 0; i < 20; ++i) {
      auto frame = receiver.recv();
      ASSERT_TRUE(frame) << c.name;
      EXPECT_EQ(frame->codec, c.codec) << c.name;
      EXPECT_EQ(frame->width, 640u);
      EXPECT_EQ(frame->height, 360u);
      EXPECT_EQ(frame->duration, std::chrono::nanoseconds(33'333'333));
      frames.push_back(*frame->data);
      keys.push_back(frame->is_keyframe);
      if (i == 10) pipeline->request_keyframe();
      redraw(i);
    }
  }
  EXPECT_TRUE(keys[0]) << c.name;
  EXPECT_TRUE(std::find(keys.begin() + 11, keys.end(), true) != keys.end()) << c.name;
  testing::Decoded d;
  if (c.codec == Codec::kH264) d = testing::decode_h264(frames);
  if (c.codec == Codec::kVp9) d = testing::decode_vp9(frames);
  if (c.codec == Codec::kAv1) d = testing::decode_av1(frames);
  EXPECT_EQ(d.error, "") << c.name;
  EXPECT_EQ(d.frames, 20) << c.name;
  EXPECT_EQ(d.width, 640) << c.name;
  EXPECT_EQ(d.height, 360) << c.name;
  // An independent decoder from Debian as well (dav1d is not libaom).
  if (c.codec != Codec::kH264) {
    const std::string ivf =
        "/tmp/quenby_media_" + std::string(c.name) + "_" + std::to_string(getpid()) + ".ivf";
    testing::write_ivf(ivf, c.codec == Codec::kVp9 ? "VP90" : "AV01", 640, 360, frames);
    EXPECT_EQ(
        testing::decode_ivf_with_cli(c.codec == Codec::kVp9 ? "vpxdec" : "dav1d", ivf, 640, 360),
        20)
        << c.name;
    std::remove(ivf.c_str());
  }
  if (c.codec == Codec::kH264) {
    const auto types = testing::h264_nal_types(frames[0]);
    EXPECT_EQ(types.front(), 7) << c.name;
    EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end()) << c.name;
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << c.name;
  }
}

TEST_F(XvfbTest, OpenH264StreamDecodes) {
  stream_and_decode({"openh264", Codec::kH264, nullptr}, window_, [](int i) { draw(i + 2); });
}
TEST_F(XvfbTest, Vp9StreamDecodes) {
  stream_and_decode({"vp9", Codec::kVp9, nullptr}, window_, [](int i) { draw(i + 2); });
}
TEST_F(XvfbTest, VideoToolboxH264StreamDecodes) {
  stream_and_decode({"vt-h264", Codec::kH264, "present"}, window_, [](int i) { draw(i + 2); });
}
TEST_F(XvfbTest, VideoToolboxAv1StreamDecodes) {
  stream_and_decode({"vt-av1", Codec::kAv1, "present"}, window_, [](int i) { draw(i + 2); });
}

TEST_F(XvfbTest, CaptureWaitsForTheSenderAndStopsWhenTheReceiverGoes) {
  // Count the captures the thread makes.
  auto captures = std::make_shared<std::atomic<int>>(0);
  auto sources =
      std::make_shared<mac_capture::CaptureSources>(*mac_capture::default_capture_sources());
  sources->display_create_image = [captures](macos::still_image::DisplayId id) {
    ++*captures;
    return macos::still_image::display_create_image(id);
  };
  auto lease = std::make_shared<VideoActivityLease>(true, 30000);
  auto pipeline = std::make_shared<H264CapturePipeline>(VideoQualitySettings{}, lease,
                                                        system_pipeline_clock(), sources);
  pipeline->set_negotiated_codec(Codec::kVp9);
  pipeline->set_target(screen_target());
  std::weak_ptr<H264CapturePipeline> alive = pipeline;
  {
    CaptureReceiver receiver = start_capture_thread(pipeline);
    ASSERT_TRUE(receiver.recv());
    bool named = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named = named || name == "vo_quenby-captu";
    }
    EXPECT_TRUE(named) << "no thread named after the capture thread";
    // Nobody receives for a second (30 ticks' worth): the thread fills the one slot, captures one
    // more frame and then waits in its send instead of capturing on.
    const int before = captures->load();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(captures->load() - before, 2);
    ASSERT_TRUE(receiver.recv());
  }
  pipeline.reset();
  // Dropping the receiver joined the thread, which let go of the pipeline.
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace quenby_media

namespace quenby_media {
namespace {

// A display number nobody serves while this lives: its abstract X socket is bound but never
// listened on, so every Xvfb started meanwhile passes the number over and a client is refused.
// (A number freed by a server that ended is taken at once by the next Xvfb of a parallel test.)
class HeldDisplay {
 public:
  HeldDisplay() {
    for (int n = 900; n < 1000 && fd_ < 0; ++n) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(a.sun_path + 1, path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      std::error_code ec;
      if (fd >= 0 && !std::filesystem::exists(path, ec) &&
          ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0) {
        fd_ = fd;
        display_ = ":" + std::to_string(n);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ~HeldDisplay() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldDisplay(const HeldDisplay&) = delete;
  HeldDisplay& operator=(const HeldDisplay&) = delete;
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string display_;
};

// An X server that goes away must not end the host: capture falls back, then follows DISPLAY
// to a new server.
TEST(XServerLoss, CaptureSurvivesTheServerAndFollowsANewOne) {
  const char* before = std::getenv("DISPLAY");
  const std::string saved = before != nullptr ? before : "";
  mac_capture::MacCaptureEngine engine;
  DiscoveredTarget screen;
  screen.is_screen = true;
  {
    testing::Xvfb first(800, 600);
    ASSERT_TRUE(first.ok());
    auto frame = engine.capture_frame(screen, VideoQualitySettings{});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 800u);
  }
  // The server is gone: no image, so the fallback frame keeps the stream alive.
  HeldDisplay gone;
  ASSERT_FALSE(gone.display().empty());
  setenv("DISPLAY", gone.display().c_str(), 1);
  auto fallback = engine.capture_frame(screen, VideoQualitySettings{});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->pixels[0], 0x2a);
  {
    testing::Xvfb second(1024, 768);
    ASSERT_TRUE(second.ok());
    auto frame = engine.capture_frame(screen, VideoQualitySettings{});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 1024u);
    EXPECT_EQ(frame->height, 768u);
  }
  if (saved.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace quenby_media
