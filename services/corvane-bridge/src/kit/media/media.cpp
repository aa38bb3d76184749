#include "corvane_bridge/media.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/parallel.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/media_png.hpp"

namespace corvane_bridge::media {

namespace {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

constexpr std::string_view kStale = "媒体画面已失效。";
// Packet headers and frame keys as the viewer has always read them: members sorted by key at
// every depth.
constexpr auto kHeaderOrder = base::json::KeyOrder::kSorted;

bool extent_ok(double v) { return std::isfinite(v) && v > 0 && v <= kExtentLimit; }

// floor/ceil results taken into u32: negative (and NaN) to 0, too large to the maximum.
std::uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

bool surface_ok(const Surface& s, double view_width, double view_height) {
  const Rect& r = s.rect;
  const Rect& c = s.clip;
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !extent_ok(r.width) || !extent_ok(r.height))
    return false;
  if (!std::isfinite(c.x) || !std::isfinite(c.y) || c.x < 0 || c.y < 0 || !extent_ok(c.width) ||
      !extent_ok(c.height))
    return false;
  if (c.x + c.width > view_width + 0.01 || c.y + c.height > view_height + 0.01) return false;
  if (s.layout && (!extent_ok(s.layout->width) || !extent_ok(s.layout->height))) return false;
  return true;
}

Value rect_json(const Rect& r) {
  return Value::object({{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}});
}

// Whether the page's value is this stream's text.
bool names(const Value& value, const base::Uuid& stream) {
  return value.is_string() && value.as_string() == stream.to_string();
}

base::Awaitable<base::Result<>> check_stream(DevTools& page, const base::Uuid& stream) {
  BASE_CO_TRY(auto value, co_await page.evaluate(std::string(kStreamExpression)));
  if (!names(value, stream)) co_return base::fail(std::string(kStale));
  co_return base::Result<>{};
}

// The stream check on the "s" of a combined read.
base::Result<> is_stream(const Value& read, const base::Uuid& stream) {
  if (!names(read.member("s"), stream)) return base::fail(std::string(kStale));
  return {};
}

base::Awaitable<base::Result<Patches>> run_patches(View view, std::optional<Bytes> screenshot,
                                                   Images previous) {
  base::Runtime* rt = co_await base::current_runtime();
  co_return co_await rt->run_blocking([&view, &screenshot, &previous, rt] {
    return patches(view, screenshot, std::move(previous), &rt->blocking_pool());
  });
}

// The screenshot's PNG bytes from a "Page.captureScreenshot" result.
base::Result<Bytes> screenshot_bytes(const Value& result) {
  const Value& data = result.member("data");
  if (!data.is_string()) return base::fail("截图数据无效。");
  const auto& text = data.as_string();
  if (text.size() > kScreenshotDataLimit) return base::fail("截图数据过大。");
  return base::base64::decode(text);
}

// What one look at the page found: the view and, when it has surfaces, its screenshot.
struct Look {
  View view;
  std::optional<Bytes> screenshot;
};

// The reads and the screenshot of one frame, in their order, all on `on`: the stream and the
// view; when the view has surfaces, the screenshot and then the view and the stream again. None
// when the view moved during the screenshot.
base::Awaitable<base::Result<std::optional<Look>>> look(DevTools& on, base::Uuid stream) {
  using Out = std::optional<Look>;
  auto reading = stream_and_view_expression(stream);
  BASE_CO_TRY(auto read, co_await on.evaluate(std::move(reading)));
  BASE_CO_CHECK(is_stream(read, stream));
  BASE_CO_TRY(auto view, View::parse(read.member("v")));
  if (view.surfaces.empty()) co_return Out(Look{std::move(view), std::nullopt});

  std::string method("Page.captureScreenshot");
  Value params =
      Value::object({{"captureBeyondViewport", false}, {"format", "png"}, {"fromSurface", true}});
  BASE_CO_TRY(auto result, co_await on.call(std::move(method), std::move(params)));
  BASE_CO_TRY(auto decoded, screenshot_bytes(result));

  std::string again_reading(kViewAndStreamExpression);
  BASE_CO_TRY(auto again_read, co_await on.evaluate(std::move(again_reading)));
  BASE_CO_TRY(auto again, View::parse(again_read.member("v")));
  if (again != view) co_return Out();
  BASE_CO_CHECK(is_stream(again_read, stream));
  co_return Out(Look{std::move(view), std::move(decoded)});
}

// A whole frame on the second connection, beside the page's own requests: the look, the patches
// on the blocking pool, then the stream check that the result is taken on. None when the view
// moved. The task holds the connection while it runs.
base::Awaitable<base::Result<std::optional<Patches>>> frame_on(std::shared_ptr<DevTools> shots,
                                                               base::Uuid stream, Images previous) {
  using Out = std::optional<Patches>;
  auto looking = look(*shots, stream);
  BASE_CO_TRY(auto seen, co_await std::move(looking));
  if (!seen) co_return Out();
  auto patching =
      run_patches(std::move(seen->view), std::move(seen->screenshot), std::move(previous));
  BASE_CO_TRY(Patches patches, co_await std::move(patching));
  auto checking = check_stream(*shots, stream);
  BASE_CO_CHECK(co_await std::move(checking));
  co_return Out(std::move(patches));
}

}  // namespace

// ---- binary packets -----------------------------------------------------------------------

base::Result<Bytes> encode_packet(const Value& header, const std::vector<Bytes>& blobs) {
  const std::string text = BASE_TRY(base::json::write_compact_checked(header, kHeaderOrder));
  std::size_t total = 4 + text.size();
  for (const Bytes& b : blobs) total += b.size();
  if (total > kPacketLimit) return base::fail("媒体消息超过上限。");

  Bytes out(total);
  const auto n = static_cast<std::uint32_t>(text.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::memcpy(out.data() + 4, text.data(), text.size());
  std::size_t at = 4 + text.size();
  for (const Bytes& b : blobs) {
    if (!b.empty()) std::memcpy(out.data() + at, b.data(), b.size());
    at += b.size();
  }
  return out;
}

// ---- the page's view report -----------------------------------------------------------------

ReadResult<Rect> read_rect(const Value& value) {
  Rect out;
  auto r = record::StructReader("struct Rect")
               .field("x", record::into(out.x, record::read_f64))
               .field("y", record::into(out.y, record::read_f64))
               .field("width", record::into(out.width, record::read_f64))
               .field("height", record::into(out.height, record::read_f64))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(value);
  if (!r) return std::unexpected(r.error());
  return out;
}

ReadResult<Size> read_size(const Value& value) {
  Size out;
  auto r = record::StructReader("struct Size")
               .field("width", record::into(out.width, record::read_f64))
               .field("height", record::into(out.height, record::read_f64))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(value);
  if (!r) return std::unexpected(r.error());
  return out;
}

ReadResult<Surface> read_surface(const Value& value) {
  Surface out;
  auto layout = [](const Value& v) { return record::read_option(v, read_size); };
  auto r =
      record::StructReader("struct Surface")
          .field("nodeId",
                 record::into(out.nodeId,
                              [](const Value& v) { return record::read_int<std::uint64_t>(v); }))
          .field("rect", record::into(out.rect, read_rect))
          .field("clip", record::into(out.clip, read_rect))
          .field("layout", record::into(out.layout, layout), record::Presence::Default)
          .unknown_keys(record::UnknownKeys::Refuse)
          .read(value);
  if (!r) return std::unexpected(r.error());
  return out;
}

Value to_json(const Surface& surface) {
  Value j = Value::object({{"nodeId", surface.nodeId},
                           {"rect", rect_json(surface.rect)},
                           {"clip", rect_json(surface.clip)}});
  if (surface.layout)
    j.add("layout",
          Value::object({{"width", surface.layout->width}, {"height", surface.layout->height}}));
  return j;
}

base::Result<View> View::parse(const Value& value) {
  View out;
  auto surfaces = [](const Value& v) { return record::read_vec(v, read_surface); };
  auto r = record::StructReader("struct View")
               .field("width", record::into(out.width, record::read_f64))
               .field("height", record::into(out.height, record::read_f64))
               .field("surfaces", record::into(out.surfaces, surfaces))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(value);
  if (!r) return std::unexpected(r.error().error(false));

  const auto invalid = [] { return base::fail("媒体区域无效。"); };
  if (!extent_ok(out.width) || !extent_ok(out.height)) return invalid();
  if (out.surfaces.size() > kSurfaceLimit) return invalid();
  for (std::size_t i = 0; i < out.surfaces.size(); ++i) {
    const Surface& s = out.surfaces[i];
    if (s.nodeId >= kNodeIdLimit) return invalid();
    for (std::size_t k = 0; k < i; ++k)
      if (out.surfaces[k].nodeId == s.nodeId) return invalid();
    if (!surface_ok(s, out.width, out.height)) return invalid();
  }
  return out;
}

// ---- screenshot patches ---------------------------------------------------------------------

namespace {

// Where one surface's patch lies in the screenshot, in its pixels.
struct Cut {
  std::uint32_t x0 = 0, y0 = 0, w = 0, h = 0;
};

Cut cut_of(const Surface& s, double sx, double sy, std::uint32_t W, std::uint32_t H) {
  Cut c;
  c.x0 = saturate_u32(std::floor(sx * s.clip.x));
  c.y0 = saturate_u32(std::floor(sy * s.clip.y));
  if (c.x0 >= W || c.y0 >= H) return c;
  c.w = std::min(std::max<std::uint32_t>(saturate_u32(std::ceil(sx * s.clip.width)), 1), W - c.x0);
  c.h = std::min(std::max<std::uint32_t>(saturate_u32(std::ceil(sy * s.clip.height)), 1), H - c.y0);
  return c;
}

// One surface's work, done apart from the others: the image id and, when the image is new, its
// PNG (or the first fault met).
struct Piece {
  base::Result<void> done;
  std::string image_id;
  std::optional<Bytes> encoded;
};

}  // namespace

base::Result<Patches> patches(const View& view, const std::optional<Bytes>& screenshot,
                              Images previous, boost::asio::thread_pool* pool) {
  Patches out;
  Value keys = Value::array({});
  if (screenshot && !view.surfaces.empty()) {
    const auto& surfaces = view.surfaces;
    // The whole screenshot is decoded, so a damaged one fails with the decoder's text wherever
    // the damage lies.
    auto image = BASE_TRY(png::decode(*screenshot));
    const std::uint32_t W = image.width;
    const std::uint32_t H = image.height;
    const std::size_t c = image.channels;
    const double sx = W / view.width;
    const double sy = H / view.height;
    const std::size_t stride = std::size_t{W} * c;

    // Each patch is hashed and encoded where it lies in the screenshot, apart from the others;
    // the pieces are then taken in surface order, so the fault reported and the running total
    // are those of one surface after another. Past a fault, later surfaces are skipped.
    std::vector<Piece> pieces(surfaces.size());
    std::atomic<std::size_t> first_fault{surfaces.size()};
    const auto work = [&](std::size_t i) {
      if (i > first_fault.load()) return;
      Piece& piece = pieces[i];
      const Surface& s = surfaces[i];
      piece.done = [&]() -> base::Result<void> {
        const Cut cut = cut_of(s, sx, sy, W, H);
        if (cut.w == 0) return base::fail("媒体截图超出窗口范围。");
        const std::uint8_t* first = image.pixels.data() + cut.y0 * stride + cut.x0 * c;
        const std::size_t row = std::size_t{cut.w} * c;
        base::crypto::Sha256 digest;
        digest.update(std::to_string(cut.w) + ":" + std::to_string(cut.h) + ":" +
                      std::to_string(c) + ":");
        for (std::uint32_t y = 0; y < cut.h; ++y)
          digest.update(std::span<const std::uint8_t>(first + y * stride, row));
        const auto sum = digest.finish();
        piece.image_id = base::text::hex_lower(sum.data(), sum.size());
        auto old = previous.find(s.nodeId);
        if (old != previous.end() && old->second.image_id == piece.image_id) return {};
        piece.encoded = BASE_TRY(png::encode(first, stride, cut.w, cut.h, static_cast<int>(c)));
        if (piece.encoded->size() > kPatchLimit) return base::fail("媒体截图超过单帧上限。");
        return {};
      }();
      if (!piece.done) {
        std::size_t seen = first_fault.load();
        while (i < seen && !first_fault.compare_exchange_weak(seen, i)) {
        }
      }
    };
    if (pool != nullptr && surfaces.size() > 1)
      base::parallel_for(*pool, kPatchHelpers, surfaces.size(), work);
    else
      for (std::size_t i = 0; i < surfaces.size() && i <= first_fault.load(); ++i) work(i);

    std::size_t total = 0;
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
      Piece& piece = pieces[i];
      if (!piece.done) return std::unexpected(piece.done.error());
      const Surface& s = surfaces[i];
      Value patch = to_json(s);
      patch.add("imageId", piece.image_id);
      std::size_t size = 0;
      if (!piece.encoded) {
        size = previous.at(s.nodeId).length;
      } else {
        size = piece.encoded->size();
        patch.add("image", Value::object({{"$bytes", out.blobs.size()}, {"length", size}}));
        out.blobs.push_back(std::move(*piece.encoded));
      }
      total += size;
      if (total > kFrameLimit) return base::fail("媒体画面超过传输上限。");

      out.images[s.nodeId] = ImageEntry{piece.image_id, size};
      keys.push_back(Value::object({{"hash", piece.image_id}, {"surface", to_json(s)}}));
      out.frames.push_back(std::move(patch));
    }
  }
  out.key = BASE_TRY(base::json::write_compact_checked(keys, kHeaderOrder));
  return out;
}

// ---- the capture of one page ------------------------------------------------------------------

std::string stream_and_view_expression(const base::Uuid& stream) {
  return "(()=>{const s=" + std::string(kStreamExpression) +
         ";return s===" + base::json::write_compact(Value(stream.to_string())) +
         "?{s,v:" + std::string(kSurfacesExpression) + "}:{s}})()";
}

Capture::Capture(Times times) : delay(times.initial), times_(times) {}

void Capture::reset() {
  key.clear();
  delay = times_.initial;
  job.reset();
  drop_shot();
  images.clear();
}

base::Awaitable<base::Result<std::optional<Packet>>> Capture::tick(base::Uuid stream,
                                                                   DevTools& page) {
  using Out = std::optional<Packet>;
  if (job) {
    if (job->stream != stream) co_return base::fail(std::string(kStale));
    if (!job->task.is_finished()) co_return Out{};
    if (auto live = co_await check_stream(page, stream); !live)
      co_return std::unexpected(live.error());
    Job taken = std::move(*job);
    job.reset();
    BASE_CO_TRY(auto joined, co_await taken.task.join());
    BASE_CO_TRY(Patches patches, std::move(joined));
    const auto elapsed = std::chrono::steady_clock::now() - taken.began;
    co_return finish(stream, std::move(patches), elapsed, taken.earlier_delay);
  }
  if (shot) {
    if (shot->stream != stream) co_return base::fail(std::string(kStale));
    if (!shot->task.is_finished()) co_return Out{};
    Shot taken = std::move(*shot);
    shot.reset();
    BASE_CO_TRY(auto joined, co_await taken.task.join());
    BASE_CO_TRY(std::optional<Patches> patches, std::move(joined));
    if (!patches) {
      delay = times_.moved;
      co_return Out{};
    }
    const auto elapsed = std::chrono::steady_clock::now() - taken.began;
    co_return finish(stream, std::move(*patches), elapsed, taken.earlier_delay);
  }

  const auto began = std::chrono::steady_clock::now();
  auto ex = co_await boost::asio::this_coro::executor;
  if (shots) {
    // Input on the page's connection never waits behind this frame's round trips.
    auto framing = frame_on(shots, stream, images);
    shot.emplace(Shot{stream, base::spawn(ex, std::move(framing)), began, delay});
    delay = times_.busy;
    co_return Out{};
  }
  auto looking = look(page, stream);
  BASE_CO_TRY(auto seen, co_await std::move(looking));
  if (!seen) {
    delay = times_.moved;
    co_return Out{};
  }
  start_job(ex, stream, std::move(seen->view), std::move(seen->screenshot), began, delay);
  co_return Out{};
}

void Capture::start_job(const base::Executor& ex, const base::Uuid& stream, View view,
                        std::optional<Bytes> screenshot,
                        std::chrono::steady_clock::time_point began, Duration earlier_delay) {
  job.emplace(Job{stream,
                  base::spawn(ex, run_patches(std::move(view), std::move(screenshot), images)),
                  began, earlier_delay});
  delay = times_.busy;
}

void Capture::drop_shot() {
  if (shot) shot->task.abort();
  shot.reset();
}

base::Result<std::optional<Packet>> Capture::finish(const base::Uuid& stream, Patches result,
                                                    Duration elapsed, Duration earlier_delay) {
  const bool changed = result.key != key;
  const Duration base_wait =
      changed ? Duration(times_.changed) : std::min<Duration>(2 * earlier_delay, times_.longest);
  Duration next = elapsed >= base_wait ? Duration::zero() : base_wait - elapsed;
  if (elapsed / 4 > next) next = elapsed / 4;
  if (next <= times_.busy) next = times_.busy;

  std::optional<Packet> packet;
  if (changed) {
    Value header = Value::object({{"type", "surfaces"},
                                  {"stream", stream.to_string()},
                                  {"frames", std::move(result.frames)}});
    packet = BASE_TRY(encode_packet(header, result.blobs));
  }
  delay = next;
  key = std::move(result.key);
  images = std::move(result.images);
  return packet;
}

}  // namespace corvane_bridge::media
