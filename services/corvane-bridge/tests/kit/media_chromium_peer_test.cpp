// Screenshot patches of a real page: the bridge's DevTools client drives media::Capture on a
// fixture page (tests/peers/cdp/fixtures/canvases.html) whose canvases are its surfaces.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/base64.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/media_png.hpp"
#include "support/chromium.hpp"

using namespace corvane_bridge;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Counts the screenshots a capture asks for.
class Counting : public media::DevTools {
 public:
  explicit Counting(media::DevTools& inner) : inner_(inner) {}
  base::Awaitable<base::Result<base::json::Value>> evaluate(std::string expression) override {
    return inner_.evaluate(std::move(expression));
  }
  base::Awaitable<base::Result<base::json::Value>> call(std::string method,
                                                        base::json::Value params) override {
    if (method == "Page.captureScreenshot") ++screenshots;
    return inner_.call(std::move(method), std::move(params));
  }
  int screenshots = 0;

 private:
  media::DevTools& inner_;
};

struct Decoded {
  json header;
  std::vector<media::Bytes> blobs;  // one per patch with "image", in order
};

Decoded decode_packet(const media::Bytes& packet) {
  const std::size_t n = (std::size_t{packet[0]} << 24) | (std::size_t{packet[1]} << 16) |
                        (std::size_t{packet[2]} << 8) | packet[3];
  Decoded out;
  out.header = json::parse(packet.begin() + 4, packet.begin() + 4 + static_cast<long>(n));
  std::size_t at = 4 + n;
  for (const auto& frame : out.header["frames"]) {
    if (!frame.contains("image")) continue;
    const std::size_t length = frame["image"]["length"];
    out.blobs.emplace_back(packet.begin() + static_cast<long>(at),
                           packet.begin() + static_cast<long>(at + length));
    at += length;
  }
  EXPECT_EQ(at, packet.size()) << "the blobs fill the packet";
  return out;
}

// The RGB samples of an image, dropping any alpha.
media::Bytes rgb(const media::png::Image& im) {
  media::Bytes out;
  for (std::size_t i = 0; i < im.pixels.size(); i += static_cast<std::size_t>(im.channels))
    out.insert(out.end(), im.pixels.begin() + static_cast<long>(i),
               im.pixels.begin() + static_cast<long>(i + 3));
  return out;
}

struct Page {
  corvane_test::Browser& b;
  cdp::Cdp& cdp;

  json eval(const std::string& expression) {
    auto v = b.run(cdp.evaluate(expression));
    EXPECT_TRUE(v) << expression << ": " << (v ? "" : v.error().text());
    return v ? v->to_json() : json();
  }
  // The canvas's own pixels, RGB.
  media::Bytes pixels(int node) {
    auto text = eval(fmt::format("fixture.pixels({})", node)).get<std::string>();
    auto rgba = base::base64::decode(text);
    EXPECT_TRUE(rgba);
    media::Bytes out;
    for (std::size_t i = 0; rgba && i < rgba->size(); i += 4)
      out.insert(out.end(), rgba->begin() + static_cast<long>(i),
                 rgba->begin() + static_cast<long>(i + 3));
    return out;
  }
};

// Ticks, sleeping each delay, until a packet, an error, or `limit` ticks.
struct Outcome {
  std::optional<media::Bytes> packet;
  std::optional<std::string> error;
  int ticks = 0;
};
Outcome tick_until_packet(corvane_test::Browser& b, media::Capture& capture,
                          const base::Uuid& stream, media::DevTools& page, int limit = 400) {
  Outcome out;
  for (; out.ticks < limit; ++out.ticks) {
    auto r = b.run(capture.tick(stream, page));
    if (!r) {
      out.error = r.error().text();
      return out;
    }
    if (*r) {
      out.packet = std::get<media::Bytes>(**r);
      return out;
    }
    std::this_thread::sleep_for(capture.delay);
  }
  return out;
}

constexpr media::Times kTimes{
    .initial = 10ms, .busy = 2ms, .moved = 30ms, .changed = 20ms, .longest = 80ms};

// Ticks through `frames` finished frames; gives the packets they sent. (How the waits grow is
// left to the unit tests: on a loaded machine a screenshot alone takes ~80 ms here, and the wait
// then settles at a quarter of the frame's time instead of doubling up to the longest.)
int packets_of_frames(corvane_test::Browser& b, media::Capture& capture, const base::Uuid& stream,
                      media::DevTools& page, int frames) {
  int packets = 0;
  for (int i = 0; i < 2000 && frames > 0; ++i) {
    const bool busy = capture.job.has_value();
    auto r = b.run(capture.tick(stream, page));
    EXPECT_TRUE(r) << r.error().text();
    if (!r) break;
    if (*r) ++packets;
    if (busy && !capture.job) --frames;
    std::this_thread::sleep_for(capture.delay);
  }
  EXPECT_EQ(frames, 0);
  return packets;
}

TEST(MediaInChromium, ScreenshotPatchesOfCanvases) {
  corvane_test::Browser b;
  auto [target, cdp] = b.open("canvases.html");
  Page page{b, cdp};
  const auto stream = base::Uuid::new_v4();
  page.eval(fmt::format("window.__cvStream = '{}'; fixture.show([1, 2, 3])", stream.to_string()));
  media::Capture capture(kTimes);

  {
    SCOPED_TRACE("first frame: every canvas's own pixels");
    auto first = tick_until_packet(b, capture, stream, cdp);
    ASSERT_TRUE(first.packet) << first.error.value_or("no packet");
    auto packet = decode_packet(*first.packet);
    EXPECT_EQ(packet.header["type"], "surfaces");
    EXPECT_EQ(packet.header["stream"], stream.to_string());
    ASSERT_EQ(packet.header["frames"].size(), 3u);
    ASSERT_EQ(packet.blobs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const auto& frame = packet.header["frames"][i];
      EXPECT_EQ(frame["nodeId"], i + 1);
      EXPECT_EQ(frame["image"]["$bytes"], i);
      auto image = media::png::decode(packet.blobs[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(image) << image.error().text();
      EXPECT_EQ(image->width, 120u);
      EXPECT_EQ(image->height, 80u);
      EXPECT_TRUE(rgb(*image) == page.pixels(i + 1)) << "canvas " << i + 1;
    }
  }
  {
    SCOPED_TRACE("unchanged: nothing");
    EXPECT_EQ(packets_of_frames(b, capture, stream, cdp, 4), 0);
  }
  {
    SCOPED_TRACE("one of three canvases repainted");
    page.eval("fixture.repaint(2, 99)");
    auto changed = tick_until_packet(b, capture, stream, cdp);
    ASSERT_TRUE(changed.packet) << changed.error.value_or("no packet");
    auto packet = decode_packet(*changed.packet);
    ASSERT_EQ(packet.header["frames"].size(), 3u);
    ASSERT_EQ(packet.blobs.size(), 1u);
    EXPECT_FALSE(packet.header["frames"][0].contains("image"));
    EXPECT_EQ(packet.header["frames"][1]["image"]["$bytes"], 0);
    EXPECT_FALSE(packet.header["frames"][2].contains("image"));
    auto image = media::png::decode(packet.blobs[0]);
    ASSERT_TRUE(image);
    EXPECT_TRUE(rgb(*image) == page.pixels(2));
  }
  {
    SCOPED_TRACE("a canvas moving between the two readings");
    ASSERT_FALSE(capture.job);
    page.eval("fixture.moveOnRead = true");
    auto r = b.run(capture.tick(stream, cdp));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);
    EXPECT_FALSE(capture.job) << "the screenshot was dropped";
    EXPECT_EQ(capture.delay, std::chrono::steady_clock::duration(30ms));
    page.eval("fixture.moveOnRead = false");
  }
  {
    SCOPED_TRACE("a new stream in the page");
    page.eval(fmt::format("window.__cvStream = '{}'", base::Uuid::new_v4().to_string()));
    auto r = b.run(capture.tick(stream, cdp));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "媒体画面已失效。");
    page.eval(fmt::format("window.__cvStream = '{}'", stream.to_string()));
  }
  {
    SCOPED_TRACE("no surfaces: no screenshot, one empty packet, then nothing");
    page.eval("fixture.show([])");
    capture.reset();
    Counting counting(cdp);
    auto empty = tick_until_packet(b, capture, stream, counting);
    ASSERT_TRUE(empty.packet) << empty.error.value_or("no packet");
    auto packet = decode_packet(*empty.packet);
    EXPECT_EQ(packet.header["frames"], json::array());
    EXPECT_TRUE(packet.blobs.empty());
    EXPECT_EQ(packets_of_frames(b, capture, stream, counting, 3), 0);
    EXPECT_EQ(counting.screenshots, 0);
  }
  b.run(cdp::Cdp::close(std::move(cdp)));
}

TEST(MediaInChromium, DeviceScaleTwoDoublesThePatch) {
  corvane_test::Browser b;
  auto [target, cdp] = b.open("canvases.html");
  Page page{b, cdp};
  const auto stream = base::Uuid::new_v4();
  ASSERT_TRUE(b.run(cdp.call(
      "Emulation.setDeviceMetricsOverride",
      base::json::Value::object(
          {{"width", 640}, {"height", 400}, {"deviceScaleFactor", 2}, {"mobile", false}}))));
  page.eval(fmt::format("window.__cvStream = '{}'; fixture.show([4])", stream.to_string()));
  media::Capture capture(kTimes);
  auto first = tick_until_packet(b, capture, stream, cdp);
  ASSERT_TRUE(first.packet) << first.error.value_or("no packet");
  auto packet = decode_packet(*first.packet);
  ASSERT_EQ(packet.header["frames"].size(), 1u);
  EXPECT_EQ(packet.header["frames"][0]["clip"],
            json({{"x", 10.25}, {"y", 0}, {"width", 100}, {"height", 50}}));
  ASSERT_EQ(packet.blobs.size(), 1u);
  auto patch = media::png::decode(packet.blobs[0]);
  ASSERT_TRUE(patch) << patch.error().text();
  EXPECT_EQ(patch->width, 200u);
  EXPECT_EQ(patch->height, 100u);

  // The same cut out of a screenshot of our own: it starts at device pixel (20, 0).
  auto shot = b.run(
      cdp.call("Page.captureScreenshot",
               base::json::Value::object(
                   {{"captureBeyondViewport", false}, {"format", "png"}, {"fromSurface", true}})));
  ASSERT_TRUE(shot);
  auto bytes = base::base64::decode(shot->member("data").as_string());
  ASSERT_TRUE(bytes);
  auto screen = media::png::decode(*bytes);
  ASSERT_TRUE(screen);
  ASSERT_EQ(screen->width, 1280u);
  ASSERT_EQ(screen->channels, patch->channels);
  media::Bytes cut;
  const auto c = static_cast<std::size_t>(screen->channels);
  for (std::size_t y = 0; y < 100; ++y) {
    auto row = screen->pixels.begin() + static_cast<long>((y * screen->width + 20) * c);
    cut.insert(cut.end(), row, row + static_cast<long>(200 * c));
  }
  EXPECT_TRUE(cut == patch->pixels);
  b.run(cdp::Cdp::close(std::move(cdp)));
}

// Canvas-video signalling as Chromium itself makes it: the offer of a canvas track, the viewer's
// answer, and candidates in the form RTCIceCandidate.toJSON() gives, pass the checks in the
// direction each travels, and not in the other.
TEST(MediaInChromium, ChromiumsOwnVideoSignallingPassesTheChecks) {
  corvane_test::Browser b;
  auto [target, cdp] = b.open("canvases.html");
  Page page{b, cdp};
  const auto made = page.eval(R"((async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 320; canvas.height = 200;
    canvas.getContext('2d').fillRect(0, 0, 10, 10);
    const pc = new RTCPeerConnection();
    pc.addTransceiver(canvas.captureStream(10).getVideoTracks()[0], {direction: 'sendonly'});
    await pc.setLocalDescription(await pc.createOffer());
    const viewer = new RTCPeerConnection();
    await viewer.setRemoteDescription(pc.localDescription);
    await viewer.setLocalDescription(await viewer.createAnswer());
    const mid = pc.getTransceivers()[0].mid;
    const ufrag = /a=ice-ufrag:(\S+)/.exec(pc.localDescription.sdp)[1];
    const made = {
      offer: pc.localDescription.sdp, answer: viewer.localDescription.sdp, mid,
      candidate: new RTCIceCandidate({
        candidate: 'candidate:1 1 udp 2122260223 10.1.2.3 50000 typ host generation 0 ufrag ' +
                   ufrag, sdpMid: mid, sdpMLineIndex: 0, usernameFragment: ufrag}).toJSON(),
      end: new RTCIceCandidate({candidate: '', sdpMid: mid, sdpMLineIndex: 0}).toJSON(),
    };
    pc.close(); viewer.close();
    return JSON.stringify(made);
  })())");
  ASSERT_TRUE(made.is_string());
  const auto signals = json::parse(made.get<std::string>());
  const json surface = {{"nodeId", 4},
                        {"rect", {{"x", 0}, {"y", 0}, {"width", 320}, {"height", 200}}},
                        {"clip", {{"x", 0}, {"y", 0}, {"width", 320}, {"height", 200}}}};
  const json tracks = json::array({{{"mid", signals["mid"]}, {"surface", surface}}});
  const auto message = [](const json& signal) {
    return json{{"type", "canvas-video"},
                {"stream", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
                {"id", "0b7f6d3e-52aa-4b4e-9c61-7d1f2a7e1f00"},
                {"signal", signal}};
  };
  struct Case {
    json signal;
    bool from_viewer;
    bool passes;
  };
  const std::vector<Case> cases{
      {{{"kind", "offer"}, {"sdp", signals["offer"]}, {"tracks", tracks}, {"stun", nullptr}},
       false,
       true},
      {{{"kind", "offer"}, {"sdp", signals["offer"]}, {"tracks", tracks}, {"stun", nullptr}},
       true,
       false},
      {{{"kind", "answer"}, {"sdp", signals["answer"]}}, true, true},
      {{{"kind", "answer"}, {"sdp", signals["answer"]}}, false, false},
      {{{"kind", "ice"}, {"candidate", signals["candidate"]}}, false, true},
      {{{"kind", "ice"}, {"candidate", signals["candidate"]}}, true, true},
      {{{"kind", "ice"}, {"candidate", signals["end"]}}, true, true},
      {{{"kind", "layout"}, {"tracks", tracks}}, false, true},
  };
  ASSERT_EQ(signals["candidate"].size(), 4u) << signals["candidate"];
  for (const auto& c : cases) {
    auto text = message(c.signal).dump();
    auto value = base::json::parse(text);
    ASSERT_TRUE(value) << text;
    auto r = media::video(*value, c.from_viewer);
    EXPECT_EQ(r.has_value(), c.passes) << c.signal["kind"] << " from_viewer=" << c.from_viewer
                                       << ": " << (r ? "passed" : r.error().text());
  }
  b.run(cdp::Cdp::close(std::move(cdp)));
}

}  // namespace
