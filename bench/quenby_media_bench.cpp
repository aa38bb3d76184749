// The media pipeline's hot path: colour conversion (scalar, AVX2, libyuv side by side), scaling,
// each encoder on screen-like content, and the whole capture-convert-encode tick from Xvfb.
//   cmake --build <dir> --target quenby_media_bench && <dir>/bench/quenby_media_bench
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/log.hpp"
#include "macos/still_image.hpp"
#include "quenby_media/lib.hpp"
#include "support.hpp"

namespace qm = quenby_media;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::uint8_t>& picture(std::uint32_t w, std::uint32_t h) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> cache;
  auto& px = cache[{w, h}];
  if (px.empty()) px = qm::testing::screen_like_bgra(w, h, 3);
  return px;
}

void set_pixels(benchmark::State& state, std::int64_t w, std::int64_t h) {
  state.SetItemsProcessed(state.iterations() * w * h);
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- conversion

void BM_I420_Scalar(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)),
             h = static_cast<std::uint32_t>(state.range(1));
  const auto& src = picture(w, h);
  std::vector<std::uint8_t> out(w * h * 3 / 2);
  std::span<std::uint8_t> all(out);
  for (auto _ : state) {
    qm::bgra_to_i420_1to1_scalar_box2x2(src, w, h, all.subspan(0, w * h),
                                        all.subspan(w * h, w * h / 4),
                                        all.subspan(w * h * 5 / 4, w * h / 4));
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, w, h);
}

void BM_I420_Avx2(benchmark::State& state) {
  if (!qm::has_avx2()) return state.SkipWithError("no AVX2");
  const auto w = static_cast<std::uint32_t>(state.range(0)),
             h = static_cast<std::uint32_t>(state.range(1));
  const auto& src = picture(w, h);
  qm::Bytes out, scratch;
  for (auto _ : state) {
    qm::bgra_to_i420_with_scratch(src, w, h, w, h, out, scratch);
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, w, h);
}

void BM_I420_Libyuv(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto& src = picture(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + w * h;
  std::uint8_t* v = u + w * h / 4;
  for (auto _ : state) {
    libyuv::ARGBToI420(src.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, w, h);
}

void BM_NV12_Scalar(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)),
             h = static_cast<std::uint32_t>(state.range(1));
  const auto& src = picture(w, h);
  std::vector<std::uint8_t> out(w * h * 3 / 2), chroma(w * h / 2);
  std::span<std::uint8_t> c(chroma);
  const std::size_t q = w * h / 4;
  for (auto _ : state) {
    qm::bgra_to_i420_1to1_scalar_box2x2(src, w, h, std::span<std::uint8_t>(out).subspan(0, w * h),
                                        c.subspan(0, q), c.subspan(q, q));
    for (std::size_t i = 0; i < q; ++i) {
      out[w * h + 2 * i] = chroma[i];
      out[w * h + 2 * i + 1] = chroma[q + i];
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, w, h);
}

void BM_NV12_Avx2(benchmark::State& state) {
  if (!qm::has_avx2()) return state.SkipWithError("no AVX2");
  const auto w = static_cast<std::uint32_t>(state.range(0)),
             h = static_cast<std::uint32_t>(state.range(1));
  const auto& src = picture(w, h);
  qm::Bytes out, chroma, scratch;
  for (auto _ : state) {
    qm::bgra_to_nv12_with_scratch(src, w, h, w, h, out, chroma, scratch);
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, w, h);
}

void BM_NV12_Libyuv(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto& src = picture(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3 / 2);
  for (auto _ : state) {
    libyuv::ARGBToNV12(src.data(), w * 4, out.data(), w, out.data() + w * h, w, w, h);
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, w, h);
}

#define SIZES              \
  ->Args({1280, 720})      \
      ->Args({1920, 1080}) \
      ->Args({2560, 1440}) \
      ->Args({2560, 1600}) \
      ->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_I420_Scalar) SIZES;
BENCHMARK(BM_I420_Avx2) SIZES;
BENCHMARK(BM_I420_Libyuv) SIZES;
BENCHMARK(BM_NV12_Scalar) SIZES;
BENCHMARK(BM_NV12_Avx2) SIZES;
BENCHMARK(BM_NV12_Libyuv) SIZES;

// Conversion with scaling: source w x h to destination dw x dh (box when exactly half).
void BM_I420_Scaled(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)),
             h = static_cast<std::uint32_t>(state.range(1));
  const auto dw = static_cast<std::uint32_t>(state.range(2)),
             dh = static_cast<std::uint32_t>(state.range(3));
  const auto& src = picture(w, h);
  qm::Bytes out, scratch;
  for (auto _ : state) {
    qm::bgra_to_i420_with_scratch(src, w, h, dw, dh, out, scratch);
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, w, h);
}
BENCHMARK(BM_I420_Scaled)
    ->Args({1920, 1080, 1280, 720})
    ->Args({2560, 1600, 1920, 1200})
    ->Args({2560, 1600, 1280, 800})
    ->Args({3840, 2160, 1920, 1080})
    ->Unit(benchmark::kMicrosecond);

// ---- encoders: one pass over a scrolling screen, p50/p99 per frame and achieved bit rate

enum Kind { kOpenH264, kVp9, kVtH264, kVtAv1 };

class HeldPicture final : public qm::PlanarPicture {
 public:
  explicit HeldPicture(const qm::Bytes& planes) : planes_(planes) {}
  std::span<const std::uint8_t> planes(qm::PixelLayout) override { return planes_; }

 private:
  const qm::Bytes& planes_;
};

double median_ms(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0.0 : ms[ms.size() / 2];
}

template <typename Encode>
void run_encoder(benchmark::State& state, std::uint32_t w, std::uint32_t h, std::uint32_t bitrate,
                 Encode encode) {
  constexpr int kFrames = 90;
  std::vector<qm::Bytes> i420(kFrames), nv12(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    const auto px = qm::testing::screen_like_bgra(w, h, i);
    qm::Bytes chroma, scratch;
    qm::bgra_to_i420_with_scratch(px, w, h, w, h, i420[static_cast<std::size_t>(i)], scratch);
    qm::bgra_to_nv12_with_scratch(px, w, h, w, h, nv12[static_cast<std::size_t>(i)], chroma,
                                  scratch);
  }
  std::vector<double> ms, key_ms, key_kb, inter_ms;
  std::uint64_t bytes = 0;
  int index = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto out = encode(i420[static_cast<std::size_t>(index % kFrames)],
                            nv12[static_cast<std::size_t>(index % kFrames)], index);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!out) return state.SkipWithError(out.error().text().c_str());
    bytes += out->bytes.size();
    // The first keyframe is also the encoder's first frame: only the later ones count.
    if (out->keyframe && index > 0) {
      key_ms.push_back(ms.back());
      key_kb.push_back(static_cast<double>(out->bytes.size()) / 1000.0);
    } else if (!out->keyframe) {
      inter_ms.push_back(ms.back());
    }
    ++index;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["kbps"] =
      static_cast<double>(bytes) * 8 / (static_cast<double>(ms.size()) / 30.0) / 1000.0;
  state.counters["target_kbps"] = bitrate / 1000.0;
  // Keyframes against the frames between them (the encoders' own interval puts them there).
  state.counters["key_ms"] = median_ms(key_ms);
  state.counters["key_kb"] = median_ms(key_kb);
  state.counters["inter_p50_ms"] = median_ms(inter_ms);
}

void BM_Encoder(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto w = static_cast<std::uint32_t>(state.range(1)),
             h = static_cast<std::uint32_t>(state.range(2));
  const std::uint32_t bitrate = qm::bitrate_for_size(qm::VideoQualitySettings{}, w, h);
  if (kind == kOpenH264) {
    auto enc = qm::TunedOpenH264Encoder::create(w, h, 30, bitrate);
    if (!enc) return state.SkipWithError(enc.error().text().c_str());
    run_encoder(state, w, h, bitrate, [&](const qm::Bytes& i420, const qm::Bytes&, int i) {
      return enc->encode_i420(i420, static_cast<std::uint64_t>(i) * 33, i == 0);
    });
  } else if (kind == kVp9) {
    auto enc = qm::TunedVp9Encoder::create(w, h, 30, bitrate);
    if (!enc) return state.SkipWithError(enc.error().text().c_str());
    run_encoder(state, w, h, bitrate, [&](const qm::Bytes& i420, const qm::Bytes&, int i) {
      return enc->encode_i420(i420, 0, i == 0);
    });
  } else {
    setenv("CORVANE_VIDEOTOOLBOX", "present", 1);
    const auto vt_encode = [](qm::VideoEncoder& enc, const qm::Bytes& nv12, int i) {
      HeldPicture picture(nv12);
      return enc.encode(picture, {.timestamp_ms = 0, .force_keyframe = i == 0, .fresh = true});
    };
    if (kind == kVtH264) {
      auto enc = qm::VtH264HardwareEncoder::try_new(w, h, 30, bitrate);
      if (!enc) return state.SkipWithError(enc.error().text().c_str());
      run_encoder(state, w, h, bitrate, [&](const qm::Bytes&, const qm::Bytes& nv12, int i) {
        return vt_encode(*enc, nv12, i);
      });
    } else {
      auto enc = qm::VtAv1HardwareEncoder::try_new(w, h, 30, bitrate);
      if (!enc) return state.SkipWithError(enc.error().text().c_str());
      run_encoder(state, w, h, bitrate, [&](const qm::Bytes&, const qm::Bytes& nv12, int i) {
        return vt_encode(*enc, nv12, i);
      });
    }
  }
}
BENCHMARK(BM_Encoder)
    ->ArgNames({"kind", "w", "h"})
    ->Args({kOpenH264, 1280, 720})
    ->Args({kOpenH264, 1920, 1080})
    ->Args({kVp9, 1280, 720})
    ->Args({kVp9, 1920, 1080})
    ->Args({kVtH264, 1280, 720})
    ->Args({kVtH264, 1920, 1080})
    ->Args({kVtAv1, 1280, 720})
    ->Args({kVtAv1, 1920, 1080})
    ->Iterations(180)
    ->Unit(benchmark::kMillisecond);

// ---- a new encoder's first frame: its creation, the blank picture the capture loop warms it
// with while the capture runs, then the viewer's first (key)frame and the frame after it

// The process's resident memory in MB (from /proc).
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_EncoderFirstFrame(benchmark::State& state) {
  const auto codec = qm::codec_from_id(static_cast<std::uint8_t>(state.range(0)));
  const auto w = static_cast<std::uint32_t>(state.range(1)),
             h = static_cast<std::uint32_t>(state.range(2));
  const bool warm = state.range(3) != 0;
  const std::uint32_t bitrate = qm::bitrate_for_size(qm::VideoQualitySettings{}, w, h);
  // As the glass-to-glass bench's hosts have them: H.264 from openh264, AV1 from the
  // hardware-encoder stand-in (the machine's probe is answered once a process, so on for all).
  setenv("CORVANE_VIDEOTOOLBOX", "present", 1);
  const auto make = [&]() -> base::Result<std::unique_ptr<qm::VideoEncoder>> {
    const qm::EncoderConfig config{w, h, 30, bitrate};
    if (codec != qm::Codec::kH264) return qm::create_video_encoder(codec, config);
    auto openh264 = BASE_TRY(qm::TunedOpenH264Encoder::create(w, h, 30, bitrate));
    return std::make_unique<qm::TunedOpenH264Encoder>(std::move(openh264));
  };
  qm::Bytes i420[2], nv12[2];
  for (int i = 0; i < 2; ++i) {
    const auto px = qm::testing::screen_like_bgra(w, h, i);
    qm::Bytes chroma, scratch;
    qm::bgra_to_i420_with_scratch(px, w, h, w, h, i420[i], scratch);
    qm::bgra_to_nv12_with_scratch(px, w, h, w, h, nv12[i], chroma, scratch);
  }
  std::vector<double> create_ms, warm_ms, first_ms, second_ms, drop_ms, faults, warm_faults,
      first_faults, grown_mb, kept_mb;
  const auto since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  for (auto _ : state) {
    rusage r0{}, r1{};
    const double before_mb = resident_mb();
    getrusage(RUSAGE_SELF, &r0);
    auto t = Clock::now();
    auto made = make();
    create_ms.push_back(since(t));
    getrusage(RUSAGE_SELF, &r1);
    faults.push_back(static_cast<double>(r1.ru_minflt - r0.ru_minflt));
    if (!made) return state.SkipWithError(made.error().text().c_str());
    qm::VideoEncoder& encoder = **made;
    const bool nv = encoder.layout() == qm::PixelLayout::kNv12;
    getrusage(RUSAGE_SELF, &r0);
    t = Clock::now();
    if (warm) {
      const qm::Bytes blank(i420[0].size(), 0);
      HeldPicture picture(blank);
      if (!encoder.encode(picture, {.timestamp_ms = 0, .force_keyframe = true, .fresh = true}))
        return state.SkipWithError("warm-up encode failed");
    }
    warm_ms.push_back(since(t));
    getrusage(RUSAGE_SELF, &r1);
    warm_faults.push_back(static_cast<double>(r1.ru_minflt - r0.ru_minflt));
    for (int i = 0; i < 2; ++i) {
      HeldPicture picture(nv ? nv12[i] : i420[i]);
      getrusage(RUSAGE_SELF, &r0);
      t = Clock::now();
      auto out = encoder.encode(picture, {.timestamp_ms = static_cast<std::uint64_t>(i) * 33,
                                          .force_keyframe = i == 0,
                                          .fresh = true});
      (i == 0 ? first_ms : second_ms).push_back(since(t));
      getrusage(RUSAGE_SELF, &r1);
      if (i == 0) first_faults.push_back(static_cast<double>(r1.ru_minflt - r0.ru_minflt));
      if (!out || (i == 0 && !out->keyframe)) return state.SkipWithError("no first keyframe");
    }
    grown_mb.push_back(resident_mb() - before_mb);
    t = Clock::now();
    made->reset();
    drop_ms.push_back(since(t));
    kept_mb.push_back(resident_mb() - before_mb);
  }
  state.counters["create_ms"] = median_ms(create_ms);
  state.counters["create_faults"] = median_ms(faults);
  state.counters["warm_ms"] = median_ms(warm_ms);
  state.counters["first_ms"] = median_ms(first_ms);
  state.counters["second_ms"] = median_ms(second_ms);
  state.counters["drop_ms"] = median_ms(drop_ms);
  state.counters["first_faults"] = median_ms(first_faults);
  // The first pass alone: run as the only case of its process (--benchmark_filter), it has fresh
  // pages as a host's first session has; later passes reuse what the heap kept of earlier ones.
  state.counters["fresh_create_ms"] = create_ms.front();
  state.counters["fresh_warm_ms"] = warm_ms.front();
  state.counters["fresh_warm_faults"] = warm_faults.front();
  state.counters["fresh_first_ms"] = first_ms.front();
  state.counters["fresh_first_faults"] = first_faults.front();
  // Resident memory the first pass added with its encoder live, and what stayed once it was gone.
  state.counters["fresh_grown_mb"] = grown_mb.front();
  state.counters["fresh_kept_mb"] = kept_mb.front();
}
BENCHMARK(BM_EncoderFirstFrame)
    ->ArgNames({"codec", "w", "h", "warm"})
    ->ArgsProduct({{qm::codec_id(qm::Codec::kH264), qm::codec_id(qm::Codec::kVp9),
                    qm::codec_id(qm::Codec::kAv1)},
                   {1280},
                   {720},
                   {0, 1}})
    ->ArgsProduct({{qm::codec_id(qm::Codec::kH264), qm::codec_id(qm::Codec::kVp9),
                    qm::codec_id(qm::Codec::kAv1)},
                   {1920},
                   {1080},
                   {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// ---- whole pipeline: capture from Xvfb (1920x1080 screen), convert, encode, paced at 30 fps

// p50 and p99 of the per-frame times, and CPU per frame between two usage readings.
void report_frames(benchmark::State& state, std::vector<double>& ms, const rusage& r0,
                   const rusage& r1) {
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu = secs(r1.ru_utime) - secs(r0.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_stime);
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / static_cast<double>(ms.size());
}

// A 1920x1080 Xvfb screen (one server for every case of the process) covered by one window.
class DrawnScreen {
 public:
  DrawnScreen() {
    static qm::testing::Xvfb xvfb(1920, 1080);
    if (!xvfb.ok()) return;
    dpy_ = XOpenDisplay(xvfb.display().c_str());
    const int screen = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, 1920, 1080, 0, 0, 0xffffff);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
  }
  ~DrawnScreen() {
    if (dpy_ == nullptr) return;
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  DrawnScreen(const DrawnScreen&) = delete;
  DrawnScreen& operator=(const DrawnScreen&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  Window window() const { return win_; }
  // Another client's window over the whole of ours (as a browser over the window streamed).
  void cover() {
    const int screen = DefaultScreen(dpy_);
    XMapRaised(dpy_, XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, 1920, 1080, 0, 0,
                                         0x22aa22));
    XSync(dpy_, False);
  }

  // Scrolling text lines plus a moving window-like box.
  void draw(int step) {
    for (int y = 0; y < 1080; y += 24) {
      const int line = y / 24 + step;
      XSetForeground(dpy_, gc_, 0xf0f0f0);
      XFillRectangle(dpy_, win_, gc_, 0, y, 1920, 24);
      XSetForeground(dpy_, gc_, 0x202020);
      for (int x = 20; x < 1800; x += 60 + (line * 7 + x) % 40)
        XFillRectangle(dpy_, win_, gc_, x, y + 6, 40 + (line + x) % 20, 12);
    }
    XSetForeground(dpy_, gc_, 0x3366cc);
    XFillRectangle(dpy_, win_, gc_, (step * 13) % 1200, 300, 640, 400);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  GC gc_ = nullptr;
};

// A pipeline capturing the main screen, Balanced: 1080p stays 1080p, 6 Mbit/s, 30 fps.
std::shared_ptr<qm::H264CapturePipeline> screen_pipeline(qm::Codec codec) {
  auto lease = std::make_shared<qm::VideoActivityLease>(true, 30000);
  auto pipeline = std::make_shared<qm::H264CapturePipeline>(qm::VideoQualitySettings{}, lease);
  pipeline->set_negotiated_codec(codec);
  quenby_platform::DiscoveredTarget target;
  target.is_screen = true;
  pipeline->set_target(target);
  return pipeline;
}

void BM_Pipeline1080p30(benchmark::State& state) {
  const auto codec = qm::codec_from_id(static_cast<std::uint8_t>(state.range(0)));
  unsetenv("CORVANE_VIDEOTOOLBOX");
  DrawnScreen screen;
  if (!screen.ok()) return state.SkipWithError("Xvfb did not start");
  auto pipeline = screen_pipeline(codec);
  qm::CachedH264Encoder holder(pipeline->capture_sources());
  std::vector<double> ms;
  std::uint64_t bytes = 0;
  int step = 0;
  rusage r0{};
  getrusage(RUSAGE_SELF, &r0);
  const auto start = Clock::now();
  auto next = start;
  for (auto _ : state) {
    screen.draw(step++);
    const auto t0 = Clock::now();
    auto tick = pipeline->capture_and_encode_once(holder);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (tick && *tick) bytes += (*tick)->data->size();
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage r1{};
  getrusage(RUSAGE_SELF, &r1);
  report_frames(state, ms, r0, r1);
  state.counters["delivered_fps"] = static_cast<double>(ms.size()) / seconds;
  state.counters["kbps"] = static_cast<double>(bytes) * 8 / seconds / 1000.0;
}
BENCHMARK(BM_Pipeline1080p30)
    ->ArgName("codec")
    ->Arg(qm::codec_id(qm::Codec::kH264))
    ->Arg(qm::codec_id(qm::Codec::kVp9))
    ->Iterations(150)
    ->Unit(benchmark::kMillisecond);

// ---- a session's first tick in a fresh process: the screen captured while the encoder is made
// and warmed beside it, then converted and encoded (run as the only case of its process)

void BM_FirstTick1080p(benchmark::State& state) {
  const auto codec = qm::codec_from_id(static_cast<std::uint8_t>(state.range(0)));
  unsetenv("CORVANE_VIDEOTOOLBOX");
  // Where the tick's time went: the capture thread's own debug account, with its timestamps.
  (void)base::log::set_filter_text("quenby_media=debug");
  DrawnScreen screen;
  if (!screen.ok()) return state.SkipWithError("Xvfb did not start");
  screen.draw(0);
  std::vector<double> ms, faults;
  for (auto _ : state) {
    auto pipeline = screen_pipeline(codec);
    qm::CachedH264Encoder holder(pipeline->capture_sources());
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = Clock::now();
    auto tick = pipeline->capture_and_encode_once(holder);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    getrusage(RUSAGE_SELF, &r1);
    faults.push_back(static_cast<double>(r1.ru_minflt - r0.ru_minflt));
    if (!tick || !*tick) return state.SkipWithError("no first frame");
  }
  state.counters["fresh_ms"] = ms.front();
  state.counters["fresh_faults"] = faults.front();
}
BENCHMARK(BM_FirstTick1080p)
    ->ArgName("codec")
    ->Arg(qm::codec_id(qm::Codec::kH264))
    ->Arg(qm::codec_id(qm::Codec::kVp9))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- capture alone: one 1080p screen image from Xvfb into the capture engine's frame, as the
// capture loop does it (the image's pixels taken, the image released)

// Times `take` once per iteration, its pixels kept as the capture loop keeps them, with `after`
// run between captures outside the timing. The first capture alone (run as the only case of its
// process): the connection, the shared segment and the pixel buffers are all new, as in a host's
// first session.
template <class Take, class After>
void time_captures(benchmark::State& state, Take take, After after) {
  std::vector<std::uint8_t> frame;
  std::vector<double> ms;
  double fresh_faults = 0;
  rusage r0{};
  getrusage(RUSAGE_SELF, &r0);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    macos::still_image::ImageRef image = take();
    if (!image) return state.SkipWithError("no image");
    frame.swap(image->bgra);
    image.reset();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (ms.size() == 1) {
      rusage r{};
      getrusage(RUSAGE_SELF, &r);
      fresh_faults = static_cast<double>(r.ru_minflt - r0.ru_minflt);
    }
    after();
  }
  rusage r1{};
  getrusage(RUSAGE_SELF, &r1);
  state.counters["fresh_ms"] = ms.front();
  state.counters["fresh_faults"] = fresh_faults;
  report_frames(state, ms, r0, r1);
  state.counters["minor_faults_per_frame"] =
      static_cast<double>(r1.ru_minflt - r0.ru_minflt) / static_cast<double>(ms.size());
}

void BM_CaptureScreen1080p(benchmark::State& state) {
  static qm::testing::Xvfb xvfb(1920, 1080);
  if (!xvfb.ok()) return state.SkipWithError("Xvfb did not start");
  namespace si = macos::still_image;
  time_captures(
      state, [] { return si::display_create_image(si::main_display_id()); }, [] {});
}
BENCHMARK(BM_CaptureScreen1080p)->Iterations(300)->Unit(benchmark::kMillisecond);

// ---- a covered 1080p window taken by itself, as the engine asks for a window not in front:
// its first picture (run as the only case of its process) and the picture per tick, the window
// drawn anew between ticks

void BM_CaptureCoveredWindow1080p(benchmark::State& state) {
  namespace si = macos::still_image;
  DrawnScreen screen;
  if (!screen.ok()) return state.SkipWithError("Xvfb did not start");
  screen.draw(0);
  screen.cover();
  const auto window = static_cast<si::WindowId>(screen.window());
  int step = 0;
  time_captures(
      state,
      [window] {
        return si::window_list_create_image(si::Rect{}, si::kIncludingWindow, window,
                                            si::kImageBoundsIgnoreFraming);
      },
      [&] { screen.draw(++step); });
  si::release_window_image(window);
}
BENCHMARK(BM_CaptureCoveredWindow1080p)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
