#include "corvane_bridge/media.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <deque>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "corvane_bridge/media_png.hpp"

using namespace corvane_bridge::media;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

base::json::Value value(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::json::Value();
}

// An RGBA picture whose every pixel tells where it is, so a patch shows where it was cut.
png::Image gradient(std::uint32_t w, std::uint32_t h, std::uint8_t tag = 0) {
  png::Image im{w, h, 4, Bytes(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = im.pixels.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>((x >> 8) | (y >> 8) << 4);
      p[3] = static_cast<std::uint8_t>(255 - tag);
    }
  return im;
}

Bytes to_png(const png::Image& im) {
  auto r = png::encode(im.pixels, im.width, im.height, im.channels);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Bytes{});
}

Bytes crop(const png::Image& im, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
           std::uint32_t h) {
  Bytes out;
  for (std::uint32_t y = y0; y < y0 + h; ++y) {
    const std::uint8_t* row = im.pixels.data() + (std::size_t{y} * im.width + x0) * im.channels;
    out.insert(out.end(), row, row + std::size_t{w} * im.channels);
  }
  return out;
}

Surface surface(std::uint64_t node, Rect clip) { return Surface{node, clip, clip, std::nullopt}; }

View view_of(double w, double h, std::vector<Surface> surfaces) {
  return View{w, h, std::move(surfaces)};
}

// A patches result's frames, to look into.
json frames_of(const Patches& p) { return p.frames.to_json(); }

// The blob a patch names, from a patches result.
const Bytes& blob_of(const Patches& p, std::size_t frame) {
  return p.blobs.at(frames_of(p).at(frame).at("image").at("$bytes").get<std::size_t>());
}

}  // namespace

TEST(MediaPacket, LaysOutLengthHeaderAndBlobs) {
  using base::json::Value;
  // The header's members come out sorted by key.
  const Value header = Value::object(
      {{"z", Value::object({{"b", 1}, {"a", 2}})}, {"pad", std::string(100 - 34, 'x')}, {"a", 3}});
  const std::string text =
      R"({"a":3,"pad":")" + std::string(100 - 34, 'x') + R"(","z":{"a":2,"b":1}})";
  ASSERT_EQ(text.size(), 100u);
  auto packet = encode_packet(header, {Bytes(10, 1), Bytes(20, 2)});
  ASSERT_TRUE(packet.has_value());
  ASSERT_EQ(packet->size(), 134u);
  EXPECT_EQ((Bytes{packet->begin(), packet->begin() + 4}), (Bytes{0, 0, 0, 0x64}));
  EXPECT_EQ(std::string(packet->begin() + 4, packet->begin() + 104), text);
  EXPECT_EQ((*packet)[104], 1);
  EXPECT_EQ((*packet)[114], 2);
  // A header that cannot be written (text that is not UTF-8) fails.
  EXPECT_FALSE(encode_packet(Value::object({{"bad", "\xff"}}), {}));

  // Exactly 32 MiB passes, one byte more does not.
  const std::size_t head = json::object().dump().size() + 4;
  EXPECT_TRUE(encode_packet(Value::object({}), {Bytes(kPacketLimit - head)}).has_value());
  auto over = encode_packet(Value::object({}), {Bytes(kPacketLimit - head + 1)});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "媒体消息超过上限。");
}

TEST(MediaView, ParseTable) {
  const std::string ok_clip = R"({"x":0,"y":0,"width":100,"height":50})";
  const auto one = [&](std::string_view s) {
    return fmt::format(R"({{"width":200,"height":100,"surfaces":[{}]}})", s);
  };
  const auto with_clip = [&](std::string_view clip) {
    return one(fmt::format(R"({{"nodeId":1,"rect":{},"clip":{}}})", ok_clip, clip));
  };
  std::string many = "[";
  for (int i = 0; i < 33; ++i)
    many +=
        fmt::format(R"({}{{"nodeId":{},"rect":{},"clip":{}}})", i ? "," : "", i, ok_clip, ok_clip);
  many += "]";

  struct Case {
    std::string text;
    std::string error;  // empty: passes
  };
  const std::string bad = "媒体区域无效。";
  const std::vector<Case> cases{
      {one(""), ""},
      {with_clip(R"({"x":100.005,"y":0,"width":100,"height":50})"), ""},
      {with_clip(R"({"x":100.02,"y":0,"width":100,"height":50})"), bad},
      {with_clip(R"({"x":-1,"y":0,"width":100,"height":50})"), bad},
      {with_clip(R"({"x":0,"y":0,"width":0,"height":50})"), bad},
      {with_clip(R"({"x":0,"y":0,"width":32769,"height":50})"), bad},
      {one(fmt::format(R"({{"nodeId":9007199254740992,"rect":{0},"clip":{0}}})", ok_clip)), bad},
      {one(fmt::format(R"({{"nodeId":9007199254740991,"rect":{0},"clip":{0}}})", ok_clip)), ""},
      {one(fmt::format(
           R"({{"nodeId":5,"rect":{0},"clip":{0}}},{{"nodeId":5,"rect":{0},"clip":{0}}})",
           ok_clip)),
       bad},
      {fmt::format(R"({{"width":200,"height":100,"surfaces":{}}})", many), bad},
      {one(fmt::format(R"({{"nodeId":1,"rect":{0},"clip":{0},"layout":null}})", ok_clip)), ""},
      {one(fmt::format(R"({{"nodeId":1,"rect":{0},"clip":{0},"layout":{{"width":0,"height":1}}}})",
                       ok_clip)),
       bad},
      {one(fmt::format(R"([1,{0},{0},[10,20]])", ok_clip)), ""},
      {R"({"width":0,"height":100,"surfaces":[]})", bad},
      {R"({"width":40000,"height":100,"surfaces":[]})", bad},
  };
  for (const auto& c : cases) {
    auto v = View::parse(value(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error().text(), c.error) << c.text;
    }
  }

  // Shape faults are the reader's, not the geometry check's.
  for (
      std::string_view text :
      {R"({"width":1,"height":1,"surfaces":[],"extra":1})", R"({"width":1,"height":1})",
       R"({"width":1,"width":1,"height":1,"surfaces":[]})",
       R"({"width":1,"height":1,"surfaces":[{"nodeId":1,"rect":[0,0,1,1],"clip":[0,0,1,1],"z":1}]})"}) {
    auto v = View::parse(value(text));
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_NE(v.error().text(), bad) << text;
  }
  auto layout = View::parse(value(one(fmt::format(
      R"({{"nodeId":1,"rect":{0},"clip":{0},"layout":{{"width":3,"height":4}}}})", ok_clip))));
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->surfaces[0].layout, (Size{3, 4}));
  EXPECT_EQ(
      // As a packet header writes it: sorted by key.
      base::json::write_compact(to_json(layout->surfaces[0]), base::json::KeyOrder::kSorted),
      R"({"clip":{"height":50.0,"width":100.0,"x":0.0,"y":0.0},"layout":{"height":4.0,"width":3.0},"nodeId":1,"rect":{"height":50.0,"width":100.0,"x":0.0,"y":0.0}})");
}

TEST(MediaPatches, CutsScaledClipsAndNamesThemByPixels) {
  // Device pixel ratio 2: the screenshot is twice the view.
  const png::Image shot = gradient(400, 200);
  const View view = view_of(200, 100,
                            {surface(7, {10.25, 0, 100, 50}), surface(8, {0, 0, 0.1, 10}),
                             surface(9, {150, 90, 60, 10.004})});
  auto r = patches(view, to_png(shot), {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(frames_of(*r).size(), 3u);
  ASSERT_EQ(r->blobs.size(), 3u);

  struct Expect {
    std::uint32_t x, y, w, h;
  };
  const Expect expected[] = {{20, 0, 200, 100}, {0, 0, 1, 20}, {300, 180, 100, 20}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = expected[i];
    auto decoded = png::decode(blob_of(*r, i));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, e.w) << i;
    EXPECT_EQ(decoded->height, e.h) << i;
    const Bytes pixels = crop(shot, e.x, e.y, e.w, e.h);
    EXPECT_EQ(decoded->pixels, pixels) << i;
    base::crypto::Sha256 sha;
    sha.update(fmt::format("{}:{}:4:", e.w, e.h)).update(pixels);
    const auto d = sha.finish();
    const std::string id = base::text::hex_lower(d.data(), d.size());
    EXPECT_EQ(frames_of(*r)[i]["imageId"], id);
    EXPECT_EQ(frames_of(*r)[i]["image"]["length"], blob_of(*r, i).size());
    EXPECT_EQ(r->images.at(view.surfaces[i].nodeId), (ImageEntry{id, blob_of(*r, i).size()}));
  }
  EXPECT_EQ(frames_of(*r)[0]["nodeId"], 7);
  EXPECT_EQ(frames_of(*r)[0]["clip"]["x"], 10.25);
  EXPECT_FALSE(frames_of(*r)[0].contains("layout"));
  EXPECT_EQ(r->key, json::parse(r->key).dump());
  EXPECT_EQ(json::parse(r->key)[1]["hash"], frames_of(*r)[1]["imageId"]);
  EXPECT_EQ(json::parse(r->key)[1]["surface"], to_json(view.surfaces[1]).to_json());
}

TEST(MediaPatches, SendsOnlyChangedImagesButCountsAll) {
  const View view = view_of(300, 100,
                            {surface(1, {0, 0, 100, 100}), surface(2, {100, 0, 100, 100}),
                             surface(3, {200, 0, 100, 100})});
  png::Image shot = gradient(300, 100);
  auto first = patches(view, to_png(shot), {});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->blobs.size(), 3u);

  // Repaint the middle surface only.
  for (std::uint32_t y = 0; y < 100; ++y) shot.pixels[(std::size_t{y} * 300 + 150) * 4] ^= 0xff;
  auto second = patches(view, to_png(shot), first->images);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->blobs.size(), 1u);
  EXPECT_FALSE(frames_of(*second)[0].contains("image"));
  EXPECT_EQ(frames_of(*second)[1]["image"]["$bytes"], 0);
  EXPECT_FALSE(frames_of(*second)[2].contains("image"));
  EXPECT_EQ(second->images.at(1), first->images.at(1));
  EXPECT_NE(second->key, first->key);

  // Unchanged pixels give the same key and no blobs.
  auto third = patches(view, to_png(shot), second->images);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->blobs.empty());
  EXPECT_EQ(third->key, second->key);

  // Identical pixels under two nodes are still two images.
  const png::Image flat{20, 10, 3, Bytes(600, 9)};
  auto twins = patches(view_of(20, 10, {surface(1, {0, 0, 10, 10}), surface(2, {10, 0, 10, 10})}),
                       to_png(flat), {});
  ASSERT_TRUE(twins.has_value());
  EXPECT_EQ(twins->blobs.size(), 2u);
  EXPECT_EQ(frames_of(*twins)[0]["imageId"], frames_of(*twins)[1]["imageId"]);

  // The frame limit counts images not re-sent: a previous entry claiming 8 MiB overflows it.
  Images claimed = second->images;
  claimed[1].length = kFrameLimit;
  auto over = patches(view, to_png(shot), claimed);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "媒体画面超过传输上限。");
}

TEST(MediaPatches, APoolGivesWhatOneThreadGives) {
  const png::Image shot = gradient(600, 300);
  const Bytes file = to_png(shot);
  const std::vector<Surface> many{surface(1, {0, 0, 100, 100}),    surface(2, {100, 0, 100, 100}),
                                  surface(3, {200, 50, 100, 100}), surface(4, {0.5, 150, 250, 80}),
                                  surface(5, {300, 0, 300, 300}),  surface(6, {590, 290, 10, 10})};
  auto first = patches(view_of(600, 300, many), file, {});
  ASSERT_TRUE(first.has_value());
  Images overflowing = first->images;
  overflowing[1].length = kFrameLimit;
  std::vector<Surface> edge = many;
  edge[3] = surface(4, {600, 0, 0.005, 10});

  struct Case {
    const char* name;
    std::vector<Surface> surfaces;
    Images previous;
  };
  const std::vector<Case> cases{
      {"all new", many, {}},
      {"all known", many, first->images},
      {"some known", many, {{2, first->images.at(2)}, {5, first->images.at(5)}}},
      {"a clip past the edge", edge, {}},
      // Surface 2 overflows the frame before surface 4's clip is met, as one after another.
      {"frame limit before a bad clip", edge, overflowing},
  };
  boost::asio::thread_pool pool(3);
  for (const auto& c : cases) {
    const View view = view_of(600, 300, c.surfaces);
    auto alone = patches(view, file, c.previous);
    for (int round = 0; round < 5; ++round) {
      auto spread = patches(view, file, c.previous, &pool);
      ASSERT_EQ(spread.has_value(), alone.has_value()) << c.name;
      if (!alone) {
        EXPECT_EQ(spread.error().text(), alone.error().text()) << c.name;
        continue;
      }
      EXPECT_EQ(frames_of(*spread), frames_of(*alone)) << c.name;
      EXPECT_EQ(spread->blobs, alone->blobs) << c.name;
      EXPECT_EQ(spread->images, alone->images) << c.name;
      EXPECT_EQ(spread->key, alone->key) << c.name;
    }
  }
  pool.join();
}

TEST(MediaPatches, AScreenshotCutShortFailsWhereverTheCutLies) {
  // A screenshot cut short fails with the decoder's text, also where the cut lies below every
  // surface.
  const Bytes whole = to_png(gradient(600, 400));
  const Bytes cut(whole.begin(), whole.begin() + whole.size() * 3 / 4);
  EXPECT_FALSE(patches(view_of(600, 400, {surface(1, {0, 0, 600, 5})}), cut, {}).has_value());
  EXPECT_FALSE(patches(view_of(600, 400, {surface(1, {0, 395, 600, 5})}), cut, {}).has_value());
}

TEST(MediaPatches, Faults) {
  const Bytes shot = to_png(gradient(100, 50));
  // No surfaces or no screenshot: nothing decoded, key "[]".
  for (auto r : {patches(view_of(100, 50, {}), shot, {}),
                 patches(view_of(100, 50, {surface(1, {0, 0, 1, 1})}), std::nullopt, {}),
                 patches(view_of(100, 50, {}), Bytes{1, 2, 3}, {})}) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, "[]");
    EXPECT_TRUE(frames_of(*r).empty());
  }
  // A clip starting at the right edge (possible within the 0.01 margin).
  auto edge = patches(view_of(100, 50, {surface(1, {100, 0, 0.005, 10})}), shot, {});
  ASSERT_FALSE(edge.has_value());
  EXPECT_EQ(edge.error().text(), "媒体截图超出窗口范围。");

  auto garbage = patches(view_of(100, 50, {surface(1, {0, 0, 1, 1})}), Bytes{1, 2, 3}, {});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_FALSE(garbage.error().text().empty());
  // Cut short above the surface's rows (rows past every surface are not read).
  auto truncated = patches(view_of(100, 50, {surface(1, {0, 40, 1, 1})}),
                           Bytes(shot.begin(), shot.begin() + shot.size() / 2), {});
  EXPECT_FALSE(truncated.has_value());

  // A header claiming zero or too many pixels is refused by size, not by the decoder.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 10}, {10, 0}, {8193, 8192}}) {
    Bytes forged = shot;
    for (int i = 0; i < 4; ++i) {
      forged[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
      forged[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    auto r = png::decode(forged);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "截图像素超过上限。") << w << "x" << h;
  }
}

TEST(MediaPatches, DecodesDeepAndPalettePicturesToEightBits) {
  // A 16-bit RGB picture and a 2-bit grey one from libspng.
  struct Source {
    std::uint8_t colour;
    std::uint8_t depth;
    Bytes data;
    int channels;
    std::uint8_t first;
  };
  const std::vector<Source> sources{
      {SPNG_COLOR_TYPE_TRUECOLOR, 16, Bytes(2 * 2 * 6, 0xC0), 3, 0xC0},
      {SPNG_COLOR_TYPE_GRAYSCALE, 2, Bytes(2, 0xFF), 1, 0xFF},
  };
  for (const auto& s : sources) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = 2;
    ihdr.height = 2;
    ihdr.bit_depth = s.depth;
    ihdr.color_type = s.colour;
    ASSERT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    ASSERT_EQ(
        spng_encode_image(ctx, s.data.data(), s.data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
        0);
    std::size_t len = 0;
    int err = 0;
    auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
    Bytes file(buf, buf + len);
    std::free(buf);
    spng_ctx_free(ctx);
    auto im = png::decode(file);
    ASSERT_TRUE(im.has_value()) << im.error().text();
    EXPECT_EQ(im->channels, s.channels);
    EXPECT_EQ(im->pixels.size(), 4u * s.channels);
    EXPECT_EQ(im->pixels[0], s.first);
  }
}

TEST(MediaCapture, DelayFollowsChangesAndJobTime) {
  const base::Uuid stream = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  Capture capture;
  EXPECT_EQ(capture.delay, 100ms);
  // The first frame after a reset is a change even with no surfaces.
  auto empty = patches(view_of(10, 10, {}), std::nullopt, {});
  auto first = capture.finish(stream, *empty, 20ms, 100ms);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  const Bytes& bytes = std::get<Bytes>(**first);
  const std::string header(bytes.begin() + 4, bytes.end());
  EXPECT_EQ(header,
            R"({"frames":[],"stream":"67e55044-10b1-426f-9247-bb680e5fe0c8","type":"surfaces"})");
  EXPECT_EQ(capture.delay, 80ms);
  EXPECT_EQ(capture.key, "[]");

  struct Step {
    std::chrono::microseconds elapsed, earlier, expected;
  };
  // Unchanged frames: twice the earlier wait up to 500 ms, less the job's time; a quarter of a
  // slow job at least; never under 10 ms.
  const Step steps[] = {{20ms, 100ms, 180ms},  {20ms, 400ms, 480ms},    {0ms, 300ms, 500ms},
                        {800ms, 100ms, 200ms}, {195ms, 100ms, 48750us}, {5ms, 7ms, 10ms}};
  for (const auto& s : steps) {
    auto r = capture.finish(stream, *empty, s.elapsed, s.earlier);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(capture.delay, s.expected) << s.elapsed.count() << " " << s.earlier.count();
  }

  // A changed frame brings 100 ms less the job's time back.
  Patches changed = *empty;
  changed.key = "[1]";
  auto r = capture.finish(stream, changed, 95ms, 500ms);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(capture.delay, 23750us);  // a quarter of the job beats the 5 ms left

  // An oversized packet is an error and changes nothing.
  Patches huge = *empty;
  huge.key = "[2]";
  huge.blobs.push_back(Bytes(kPacketLimit));
  const auto before = capture.delay;
  EXPECT_FALSE(capture.finish(stream, huge, 1ms, 100ms).has_value());
  EXPECT_EQ(capture.key, "[1]");
  EXPECT_EQ(capture.delay, before);
}

namespace {

// A scripted page: answers evaluations of the two expressions and screenshot calls from queues
// (the last entry repeats), and counts the screenshot calls.
class ScriptedPage : public DevTools {
 public:
  std::deque<json> streams{json(nullptr)};
  std::deque<json> views;
  std::deque<json> shots;
  int screenshot_calls = 0;

  base::Awaitable<base::Result<base::json::Value>> evaluate(std::string expression) override {
    using base::json::Value;
    if (expression == kStreamExpression) co_return Value::from_json(next(streams));
    if (expression == kSurfacesExpression) co_return Value::from_json(next(views));
    // The combined reads: the stream first before a screenshot, the view first after it.
    if (expression.starts_with("(()=>{const s=")) {
      json s = next(streams);
      co_return Value::from_json(json{{"s", s}, {"v", next(views)}});
    }
    if (expression == kViewAndStreamExpression) {
      json v = next(views);
      co_return Value::from_json(json{{"v", v}, {"s", next(streams)}});
    }
    co_return base::fail("unexpected expression");
  }
  base::Awaitable<base::Result<base::json::Value>> call(std::string method,
                                                        base::json::Value params) override {
    // The exact text the page is sent.
    if (method != "Page.captureScreenshot" ||
        base::json::write_compact(params) !=
            R"({"captureBeyondViewport":false,"format":"png","fromSurface":true})")
      co_return base::fail("unexpected call");
    ++screenshot_calls;
    co_return base::json::Value::from_json(next(shots));
  }

 private:
  static json next(std::deque<json>& q) {
    json v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }
};

json view_json(std::initializer_list<Rect> clips) {
  json surfaces = json::array();
  std::uint64_t node = 1;
  for (const Rect& c : clips) surfaces.push_back(to_json(surface(node++, c)).to_json());
  return {{"width", 100}, {"height", 50}, {"surfaces", surfaces}};
}

struct TickOutcome {
  std::vector<base::Result<std::optional<Packet>>> results;
  std::vector<Capture::Duration> delays;
};

// Ticks as the page capture does, sleeping the capture's delay in between: until the first
// packet (at most `limit` ticks), then `after` more. The runtime must outlive the capture, whose
// job handle belongs to it.
TickOutcome run_ticks(base::Runtime& rt, Capture& capture, DevTools& page, base::Uuid stream,
                      int limit, int after = 0) {
  return rt.block_on([](Capture& capture, DevTools& page, base::Uuid stream, int limit,
                        int after) -> base::Awaitable<TickOutcome> {
    TickOutcome out;
    bool sent = false;
    for (int i = 0; i < limit && after >= 0; ++i) {
      out.results.push_back(co_await capture.tick(stream, page));
      out.delays.push_back(capture.delay);
      if (!out.results.back()) break;
      sent = sent || out.results.back()->has_value();
      if (sent) --after;
      co_await base::sleep(capture.delay);
    }
    co_return out;
  }(capture, page, stream, limit, after));
}

int packets_in(const TickOutcome& o) {
  int n = 0;
  for (const auto& r : o.results) n += r && r->has_value() ? 1 : 0;
  return n;
}

}  // namespace

TEST(MediaCapture, TickWithoutSurfacesTakesNoScreenshot) {
  const base::Uuid stream = base::Uuid::new_v4();
  ScriptedPage page;
  page.streams = {json(stream.to_string())};
  page.views = {view_json({})};
  base::Runtime rt;
  Capture capture(
      Times{.initial = 10ms, .busy = 1ms, .moved = 3ms, .changed = 10ms, .longest = 20ms});
  auto o = run_ticks(rt, capture, page, stream, 3000, 12);
  for (const auto& r : o.results) ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(page.screenshot_calls, 0);
  EXPECT_EQ(packets_in(o), 1);
}

TEST(MediaCapture, TickSendsPatchesThenNothingWhileUnchanged) {
  const base::Uuid stream = base::Uuid::new_v4();
  ScriptedPage page;
  page.streams = {json(stream.to_string())};
  page.views = {view_json({{0, 0, 10, 10}, {10, 0, 10, 10}})};
  page.shots = {json{{"data", base::base64::encode(to_png(gradient(100, 50)))}}};
  base::Runtime rt;
  Capture capture(Times{.initial = 1ms, .busy = 1ms, .moved = 1ms, .changed = 2ms, .longest = 4ms});
  auto o = run_ticks(rt, capture, page, stream, 3000, 60);
  for (const auto& r : o.results) ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(packets_in(o), 1);
  for (const auto& r : o.results) {
    if (!r->has_value()) continue;
    const Bytes& b = std::get<Bytes>(**r);
    const std::uint32_t n = (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    json header = json::parse(std::string(b.begin() + 4, b.begin() + 4 + n));
    EXPECT_EQ(header["type"], "surfaces");
    EXPECT_EQ(header["stream"], stream.to_string());
    EXPECT_EQ(header["frames"].size(), 2u);
    EXPECT_EQ(header["frames"][1]["image"]["$bytes"], 1);
  }
  EXPECT_GT(page.screenshot_calls, 2);
}

namespace {

struct TickCase {
  std::string name;
  std::deque<json> streams;
  std::deque<json> views;
  std::deque<json> shots;
  std::string error;  // empty: no error, expect the 30 ms retry
};

// What can go wrong in one frame's reads and screenshot, whichever connection they take.
std::vector<TickCase> tick_fault_cases(const base::Uuid& stream) {
  const json good_view = view_json({{0, 0, 10, 10}});
  return {
      {"stale stream", {json("other")}, {good_view}, {}, "媒体画面已失效。"},
      {"stream changes during screenshot",
       {json(stream.to_string()), json(nullptr)},
       {good_view},
       {json{{"data", base::base64::encode(to_png(gradient(100, 50)))}}},
       "媒体画面已失效。"},
      {"bad view",
       {json(stream.to_string())},
       {json{{"width", 0}, {"height", 1}, {"surfaces", json::array()}}},
       {},
       "媒体区域无效。"},
      {"data not a string",
       {json(stream.to_string())},
       {good_view},
       {json{{"data", 5}}},
       "截图数据无效。"},
      {"no result object",
       {json(stream.to_string())},
       {good_view},
       {json(nullptr)},
       "截图数据无效。"},
      {"data too large",
       {json(stream.to_string())},
       {good_view},
       {json{{"data", std::string(kScreenshotDataLimit + 4, 'A')}}},
       "截图数据过大。"},
      {"view moved",
       {json(stream.to_string())},
       {good_view, view_json({{1, 0, 10, 10}})},
       {json{{"data", base::base64::encode(to_png(gradient(100, 50)))}}},
       ""},
  };
}

}  // namespace

TEST(MediaCapture, TickFaults) {
  const base::Uuid stream = base::Uuid::new_v4();
  const json good_view = view_json({{0, 0, 10, 10}});
  const std::vector<TickCase> cases = tick_fault_cases(stream);
  base::Runtime rt;
  for (const auto& c : cases) {
    ScriptedPage page;
    page.streams = c.streams;
    page.views = c.views;
    if (!c.shots.empty()) page.shots = c.shots;
    Capture capture;
    auto o = run_ticks(rt, capture, page, stream, 1);
    ASSERT_EQ(o.results.size(), 1u) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(o.results[0].has_value()) << c.name;
      EXPECT_FALSE(o.results[0]->has_value());
      EXPECT_EQ(capture.delay, 30ms) << c.name;
      EXPECT_FALSE(capture.job.has_value());
    } else {
      ASSERT_FALSE(o.results[0].has_value()) << c.name;
      EXPECT_EQ(o.results[0].error().text(), c.error) << c.name;
      EXPECT_EQ(capture.delay, 100ms) << c.name;
    }
  }
  // Base64 that is not canonical fails with the decoder's text.
  ScriptedPage page;
  page.streams = {json(stream.to_string())};
  page.views = {good_view};
  page.shots = {json{{"data", "QQ="}}};
  Capture capture;
  auto o = run_ticks(rt, capture, page, stream, 1);
  ASSERT_FALSE(o.results[0].has_value());

  // A job started for one stream is stale for another.
  ScriptedPage ok;
  ok.streams = {json(stream.to_string())};
  ok.views = {view_json({})};
  Capture busy;
  ASSERT_TRUE(run_ticks(rt, busy, ok, stream, 1).results[0].has_value());
  ASSERT_TRUE(busy.job.has_value());
  auto other = run_ticks(rt, busy, ok, base::Uuid::new_v4(), 1);
  ASSERT_FALSE(other.results[0].has_value());
  EXPECT_EQ(other.results[0].error().text(), "媒体画面已失效。");
}

namespace {

// The page's own connection while frames go over a second one: every request is a fault.
class UntouchedPage : public DevTools {
 public:
  int requests = 0;
  base::Awaitable<base::Result<base::json::Value>> evaluate(std::string) override {
    ++requests;
    co_return base::fail("page connection used");
  }
  base::Awaitable<base::Result<base::json::Value>> call(std::string, base::json::Value) override {
    ++requests;
    co_return base::fail("page connection used");
  }
};

// Ticks, sleeping the capture's delay in between, until the frame in flight on the second
// connection has ended (at most `limit` ticks): the result of the tick that ended it.
base::Result<std::optional<Packet>> frame_outcome(base::Runtime& rt, Capture& capture,
                                                  DevTools& page, base::Uuid stream,
                                                  int limit = 3000) {
  return rt.block_on([](Capture& capture, DevTools& page, base::Uuid stream,
                        int limit) -> base::Awaitable<base::Result<std::optional<Packet>>> {
    for (int i = 0; i < limit; ++i) {
      auto r = co_await capture.tick(stream, page);
      if (!r || !capture.shot) co_return r;
      co_await base::sleep(capture.delay);
    }
    co_return base::fail("the frame did not end");
  }(capture, page, stream, limit));
}

// Ends the frame in flight on the second connection, if any, and waits for its task.
void settle(base::Runtime& rt, Capture& capture) {
  if (!capture.shot) return;
  capture.shot->task.abort();
  (void)rt.block_on(capture.shot->task.join());
  capture.shot.reset();
}

}  // namespace

TEST(MediaCapture, ASecondConnectionTakesWholeFrames) {
  const base::Uuid stream = base::Uuid::new_v4();
  auto shots = std::make_shared<ScriptedPage>();
  shots->streams = {json(stream.to_string())};
  shots->views = {view_json({{0, 0, 10, 10}, {10, 0, 10, 10}})};
  shots->shots = {json{{"data", base::base64::encode(to_png(gradient(100, 50)))}}};
  UntouchedPage page;
  base::Runtime rt;
  Capture capture(Times{.initial = 1ms, .busy = 1ms, .moved = 1ms, .changed = 2ms, .longest = 4ms});
  capture.shots = shots;
  auto o = run_ticks(rt, capture, page, stream, 3000, 60);
  settle(rt, capture);
  for (const auto& r : o.results) ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(packets_in(o), 1);
  EXPECT_GT(shots->screenshot_calls, 2);
  EXPECT_EQ(page.requests, 0) << "input on the page's connection waits behind no frame";
}

TEST(MediaCapture, TickFaultsOnASecondConnection) {
  const base::Uuid stream = base::Uuid::new_v4();
  const json good_view = view_json({{0, 0, 10, 10}});
  const std::string png = base::base64::encode(to_png(gradient(100, 50)));
  std::vector<TickCase> cases = tick_fault_cases(stream);
  // The last check, made once the patches are cut, belongs to the frame on this connection too.
  cases.push_back({"stream changes before the result is taken",
                   {json(stream.to_string()), json(stream.to_string()), json(nullptr)},
                   {good_view},
                   {json{{"data", png}}},
                   "媒体画面已失效。"});
  base::Runtime rt;
  for (const auto& c : cases) {
    auto shots = std::make_shared<ScriptedPage>();
    shots->streams = c.streams;
    shots->views = c.views;
    if (!c.shots.empty()) shots->shots = c.shots;
    UntouchedPage page;
    Capture capture;
    capture.shots = shots;
    auto r = frame_outcome(rt, capture, page, stream);
    EXPECT_EQ(page.requests, 0) << c.name;
    EXPECT_FALSE(capture.shot.has_value()) << c.name;
    EXPECT_FALSE(capture.job.has_value()) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_FALSE(r->has_value()) << c.name;
      EXPECT_EQ(capture.delay, 30ms) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }

  // Base64 that is not canonical fails with the decoder's text.
  auto shots = std::make_shared<ScriptedPage>();
  shots->streams = {json(stream.to_string())};
  shots->views = {good_view};
  shots->shots = {json{{"data", "QQ="}}};
  UntouchedPage page;
  Capture damaged;
  damaged.shots = shots;
  EXPECT_FALSE(frame_outcome(rt, damaged, page, stream).has_value());

  // A frame started for one stream is not taken for another, finished or not.
  shots->shots = {json{{"data", png}}};
  Capture capture;
  capture.shots = shots;
  ASSERT_TRUE(run_ticks(rt, capture, page, stream, 1).results[0].has_value());
  ASSERT_TRUE(capture.shot.has_value());
  auto other = run_ticks(rt, capture, page, base::Uuid::new_v4(), 1);
  ASSERT_FALSE(other.results[0].has_value());
  EXPECT_EQ(other.results[0].error().text(), "媒体画面已失效。");
  settle(rt, capture);
}

TEST(MediaCapture, DefaultTimesAreTheDocumentedOnes) {
  const Times t;
  EXPECT_EQ(t.initial, 100ms);
  EXPECT_EQ(t.busy, 10ms);
  EXPECT_EQ(t.moved, 30ms);
  EXPECT_EQ(t.changed, 100ms);
  EXPECT_EQ(t.longest, 500ms);
}
