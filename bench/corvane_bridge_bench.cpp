// The bridge's hot paths towards a viewer: cutting and framing outbound JSON, putting inbound
// frames together and reading a viewer's click, and the screenshot patches of a captured page
// (decode, crop and hash, encode).
// The screenshot is a synthetic picture (smooth gradients with noise) encoded the way Chromium
// encodes its captures (libspng's default filters and compression level); figures on real
// captures differ.
#include <benchmark/benchmark.h>

#include <spng.h>

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <random>

#include "base/crypto.hpp"
#include "corvane_bridge/connection.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/media_png.hpp"
#include "corvane_bridge/session.hpp"

using namespace corvane_bridge;

namespace {

std::string text_of(int kind, std::size_t bytes) {
  static const char* kUnits[] = {"a", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};  // ASCII, CJK, emoji
  std::string unit = kUnits[kind];
  std::string out;
  out.reserve(bytes + 4);
  while (out.size() < bytes) out += unit;
  return out;
}

// split_message and writing every text frame of a 1 MiB JSON string.
void BM_SplitAndFrame(benchmark::State& state) {
  const std::string text =
      nlohmann::json(text_of(static_cast<int>(state.range(0)), 1 << 20)).dump();
  for (auto _ : state) {
    auto chunks = connection::split_message(text).value();
    std::size_t total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i)
      total += connection::text_frame(7, i, chunks.size(), chunks[i]).size();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitAndFrame)->Arg(0)->Arg(1)->Arg(2);

// Frames::accept over the frames of a 512 KiB message.
void BM_FramesAccept(benchmark::State& state) {
  const std::string text =
      nlohmann::json(text_of(static_cast<int>(state.range(0)), (1 << 19) - 16)).dump();
  auto chunks = connection::split_message(text).value();
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    frames.push_back(connection::text_frame(3, i, chunks.size(), chunks[i]));
  for (auto _ : state) {
    connection::Frames f;
    for (const auto& fr : frames) benchmark::DoNotOptimize(f.accept(fr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FramesAccept)->Arg(0)->Arg(1)->Arg(2);

// A viewer's click as the DOM viewer writes it, one frame, read down to the typed command the
// session queues: the frame, the message's JSON and the request with its input record.
void BM_ViewerClickRead(benchmark::State& state) {
  const std::string frame = connection::text_frame(
      4, 0, 1,
      R"({"type":"application-input","id":"0b5e2d4c-8f1a-4e6b-9c3d-2a7f1e0d5b6c","command":)"
      R"({"type":"click","stream":"67e55044-10b1-426f-9247-bb680e5fe0c8","nodeId":4711,)"
      R"("rx":0.4375,"ry":0.8125,"sequence":12}})");
  for (auto _ : state) {
    connection::Frames f;
    auto accepted = f.accept(frame);
    if (!accepted || !*accepted) state.SkipWithError("refused");
    auto request = session::Request::read(**accepted);
    if (!request.command) state.SkipWithError("not read");
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_ViewerClickRead);

struct Screen {
  media::Bytes png;
  media::View view;
};

// A w×h RGBA screenshot with `surfaces` patches of 400×250 laid out in a grid.
Screen screen(std::uint32_t w, std::uint32_t h, int surfaces) {
  media::png::Image im{w, h, 4, media::Bytes(std::size_t{w} * h * 4)};
  std::mt19937 rng(1);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = im.pixels.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x / 5 + (rng() & 7));
      p[1] = static_cast<std::uint8_t>(y / 4);
      p[2] = static_cast<std::uint8_t>((x + y) / 9);
      p[3] = 255;
    }
  Screen s;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (spng_encode_image(ctx.get(), im.pixels.data(), im.pixels.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0)
    std::abort();
  std::size_t length = 0;
  int e = 0;
  auto* out = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx.get(), &length, &e));
  s.png.assign(out, out + length);
  std::free(out);
  s.view.width = w;
  s.view.height = h;
  const int per_row = static_cast<int>(w / 400);
  for (int i = 0; i < surfaces; ++i) {
    const double x = (i % per_row) * 400.0;
    const double y = std::fmod((i / per_row) * 250.0, h - 250.0);
    media::Rect r{x, y, std::min(400.0, w - x), 250};
    s.view.surfaces.push_back(media::Surface{static_cast<std::uint64_t>(i + 1), r, r, {}});
  }
  return s;
}

// The bridge's blocking pool (its default size), which patches spreads surfaces over.
boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

// media::patches whole: args are width, height, surfaces, 1 when every patch changed, and 1 when
// surfaces are spread over the blocking pool (0: the calling thread alone).
void BM_Patches(benchmark::State& state) {
  const auto s =
      screen(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
             static_cast<int>(state.range(2)));
  auto* pool = state.range(4) == 1 ? &blocking_pool() : nullptr;
  media::Images previous;
  if (state.range(3) == 0) previous = media::patches(s.view, s.png, {}).value().images;
  for (auto _ : state) benchmark::DoNotOptimize(media::patches(s.view, s.png, previous, pool));
}
BENCHMARK(BM_Patches)
    ->ArgsProduct({{1280}, {800}, {1, 8, 32}, {0, 1}, {0, 1}})
    ->ArgsProduct({{1920}, {1080}, {1, 8, 32}, {0, 1}, {0, 1}})
    ->ArgsProduct({{2560}, {1600}, {1, 8, 32}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The stages of media::patches apart at 1920×1080 with 8 surfaces: 0 decode, 1 hash of the 8
// patches, 2 encode of the 8 patches.
void BM_PatchStages(benchmark::State& state) {
  const auto s = screen(1920, 1080, 8);
  const auto image = media::png::decode(s.png).value();
  const std::size_t stride = std::size_t{image.width} * 4;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(media::png::decode(s.png));
      continue;
    }
    for (const auto& surface : s.view.surfaces) {
      const auto* first = image.pixels.data() + static_cast<std::size_t>(surface.clip.y) * stride +
                          static_cast<std::size_t>(surface.clip.x) * 4;
      if (state.range(0) == 1) {
        base::crypto::Sha256 digest;
        for (std::size_t y = 0; y < 250; ++y)
          digest.update(std::span<const std::uint8_t>(first + y * stride, 400 * 4));
        benchmark::DoNotOptimize(digest.finish());
      } else {
        benchmark::DoNotOptimize(media::png::encode(first, stride, 400, 250, 4));
      }
    }
  }
}
BENCHMARK(BM_PatchStages)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
