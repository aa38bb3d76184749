// VP9 through libvpx, tuned for screen content in real time.
#include "quenby_media/vp9_encoder.hpp"

#include <fmt/format.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/memory.hpp"

// libvpx is linked from its static archive, where these four take the place of its own
// allocation functions. Its calloc writes zeros over all it gets: at 1080p the encoder's 100 MB
// token buffer was written through, every page of it made resident, when the encoder was made
// (most of its creation time: a first touch of a page costs about 17 us on this kind of machine),
// though a screen picture fills little of it. The C library's calloc knows fresh pages are zero
// and leaves them untouched until the encoder writes them.
//
// Its aligned blocks are its picture buffers, which it zero-fills whole when it makes them: seven
// of them at 1080p on its first frame, half of a new process's first-frame faults (its warm-up took
// 190-270 ms in a fresh process, 25 ms once the heap had pages to give again).
//
// While an encoder is made and codes its first pictures, what it asks for on that thread comes
// from its own arena of 2 MB pages (the thousands of small blocks of its partition trees, one per
// worker thread, touched a fresh 4 KB page at a time from the heap, were most of the rest).
namespace {
thread_local base::PageArena* t_encoder_arena = nullptr;

// The arena in force on this thread while it lives.
class ArenaScope {
 public:
  explicit ArenaScope(base::PageArena* arena) : previous_(std::exchange(t_encoder_arena, arena)) {}
  ~ArenaScope() { t_encoder_arena = previous_; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  base::PageArena* previous_;
};

void* from_arena(std::size_t align, std::size_t size) {
  return t_encoder_arena != nullptr ? t_encoder_arena->allocate(align, size) : nullptr;
}

// A zeroed block this large (the token buffer above all) is written in scattered runs, one from
// each tile's superblock row: in 2 MB pages, each run would make one resident (some 150 MB at
// 1080p), so it stays in 4 KB pages on the heap.
constexpr std::size_t kScatteredBlock = std::size_t{1} << 20;
}  // namespace

extern "C" {

void* vpx_memalign(std::size_t align, std::size_t size) {
  if (void* p = from_arena(align, size)) return p;
  return base::allocate_written_block(align, size);
}

void* vpx_malloc(std::size_t size) {
  if (size < kScatteredBlock)
    if (void* p = from_arena(16, size)) return p;
  return std::malloc(size);
}

void* vpx_calloc(std::size_t num, std::size_t size) {
  if (size != 0 && num > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  if (num * size < kScatteredBlock)
    if (void* p = from_arena(16, num * size)) return p;  // zeros already
  return std::calloc(num, size);
}

void vpx_free(void* memblk) {
  if (!base::PageArena::release(memblk)) std::free(memblk);
}

}  // extern "C"

namespace quenby_media::vp9_encoder {
namespace {

// The header's own ABI first: Debian's libvpx 1.12 refuses every number of the fixed list.
constexpr int kAbiVersions[] = {VPX_ENCODER_ABI_VERSION, 39, 36, 38, 37, 35, 34, 33, 40, 41};

std::string to_valid_utf8(const char* text) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const std::size_t n = std::strlen(text);
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(text + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Room for what an encoder allocates in the arena as it is made and codes its first pictures: at
// 1080p 33 MB of picture buffers and some 13 MB of small blocks. Address space only: pages are
// made where blocks are written; what does not fit comes from the heap.
std::size_t arena_bytes(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width} * height * 32 + (std::size_t{16} << 20);
}

// Pictures coded while the encoder's own arena serves it: the first two make everything the
// encoder keeps (its worker threads' trees come with the first); after them, what it frees and
// asks for again comes from the heap, which reuses it.
constexpr unsigned kArenaEncodes = 2;

}  // namespace

Vp9Plan plan_for(std::uint32_t width, std::uint32_t height, unsigned parallelism) {
  Vp9Plan p;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (pixels < 230400) {
    p.threads = 1;
    p.tile_columns_log2 = 0;
  } else if (parallelism == 0) {
    p.threads = 2;
    p.tile_columns_log2 = 1;
  } else if (parallelism < 4) {
    p.threads = std::clamp(parallelism, 2u, 4u);
    p.tile_columns_log2 = 1;
  } else {
    p.threads = 4;
    p.tile_columns_log2 = 2;
  }
  p.speed = pixels <= 2073600 ? 7 : 8;
  return p;
}

unsigned quantiser_ceiling(std::uint32_t kbps, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  const double divisor = std::max(1.0, static_cast<double>(pixels) / 2073600.0);
  const double k = std::round(static_cast<double>(kbps) / divisor);
  if (k >= 4000) return 42;
  if (k >= 2000) return 48;
  if (k >= 1000) return 50;
  return 52;
}

std::int64_t frame_duration(std::uint32_t fps) {
  return std::max<std::int64_t>(1, 90000 / std::max<std::uint32_t>(fps, 1));
}

std::string vpx_err_str(int code, const vpx_codec_ctx* ctx) {
  const char* text = vpx_codec_err_to_string(static_cast<vpx_codec_err_t>(code));
  std::string out = text != nullptr ? to_valid_utf8(text) : fmt::format("code {}", code);
  if (ctx != nullptr) {
    const char* detail = vpx_codec_error_detail(const_cast<vpx_codec_ctx*>(ctx));
    if (detail != nullptr && *detail != '\0')
      out = fmt::format("{} ({})", out, to_valid_utf8(detail));
  }
  return out;
}

TunedVp9Encoder::TunedVp9Encoder()
    : ctx_(std::make_unique<vpx_codec_ctx>()), cfg_(std::make_unique<vpx_codec_enc_cfg>()) {}

base::Result<TunedVp9Encoder> TunedVp9Encoder::create(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t fps, std::uint32_t bitrate) {
  width = encoder_size(width);
  height = encoder_size(height);
  fps = std::clamp<std::uint32_t>(fps, 1, 120);
  bitrate = std::clamp<std::uint32_t>(bitrate, 300000, 25000000);
  const Vp9Plan plan = plan_for(width, height, available_parallelism());
  vpx_codec_iface_t* iface = vpx_codec_vp9_cx();
  if (iface == nullptr) return base::fail("vpx_codec_vp9_cx returned null");
  TunedVp9Encoder enc;
  enc.arena_ = base::PageArena::open(arena_bytes(width, height));
  const ArenaScope in_arena(enc.arena_);
  vpx_codec_enc_cfg_t& cfg = *enc.cfg_;
  std::memset(&cfg, 0, sizeof cfg);
  if (const vpx_codec_err_t rc = vpx_codec_enc_config_default(iface, &cfg, 0); rc != VPX_CODEC_OK) {
    return base::fail(
        fmt::format("vpx_codec_enc_config_default failed: {}", vpx_err_str(rc, nullptr)));
  }
  cfg.g_threads = plan.threads;
  cfg.g_profile = 0;
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_bit_depth = VPX_BITS_8;
  cfg.g_input_bit_depth = 8;
  cfg.g_timebase = {1, 90000};
  cfg.g_error_resilient = 1;
  cfg.g_pass = VPX_RC_ONE_PASS;
  cfg.g_lag_in_frames = 0;
  cfg.rc_dropframe_thresh = 0;
  cfg.rc_resize_allowed = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = bitrate / 1000;
  cfg.rc_min_quantizer = 20;
  cfg.rc_max_quantizer = quantiser_ceiling(cfg.rc_target_bitrate, width, height);
  cfg.rc_undershoot_pct = 95;
  cfg.rc_overshoot_pct = 15;
  cfg.rc_buf_sz = 600;
  cfg.rc_buf_initial_sz = 400;
  cfg.rc_buf_optimal_sz = 500;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = 3000;

  vpx_codec_err_t rc = VPX_CODEC_ABI_MISMATCH;
  for (const int abi : kAbiVersions) {
    std::memset(enc.ctx_.get(), 0, sizeof(vpx_codec_ctx));
    rc = vpx_codec_enc_init_ver(enc.ctx_.get(), iface, &cfg, 0, abi);
    if (rc != VPX_CODEC_ABI_MISMATCH) {
      enc.abi_version_ = abi;
      break;
    }
  }
  if (rc != VPX_CODEC_OK) {
    return base::fail(fmt::format("vpx_codec_enc_init_ver failed for {}x{}: {}", width, height,
                                  vpx_err_str(rc, enc.ctx_.get())));
  }
  enc.initialised_ = true;
  vpx_codec_ctx_t* ctx = enc.ctx_.get();
  vpx_codec_control_(ctx, VP8E_SET_CPUUSED, plan.speed);
  vpx_codec_control_(ctx, VP9E_SET_TUNE_CONTENT, 1);
  vpx_codec_control_(ctx, VP8E_SET_STATIC_THRESHOLD, 100u);
  vpx_codec_control_(ctx, VP9E_SET_AQ_MODE, 3u);
  vpx_codec_control_(ctx, VP9E_SET_TILE_COLUMNS, plan.tile_columns_log2);
  vpx_codec_control_(ctx, VP9E_SET_TILE_ROWS, 0);
  vpx_codec_control_(ctx, VP9E_SET_ROW_MT, 1u);
  vpx_codec_control_(ctx, VP9E_SET_FRAME_PARALLEL_DECODING, 1u);
  vpx_codec_control_(ctx, VP8E_SET_ENABLEAUTOALTREF, 0u);
  vpx_codec_control_(ctx, VP9E_SET_NOISE_SENSITIVITY, 0u);
  vpx_codec_control_(ctx, VP9E_SET_GF_CBR_BOOST_PCT, 0u);
  vpx_codec_control_(ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300u);
  vpx_codec_control_(ctx, VP9E_SET_COLOR_SPACE, static_cast<int>(VPX_CS_BT_601));
  vpx_codec_control_(ctx, VP9E_SET_COLOR_RANGE, static_cast<int>(VPX_CR_STUDIO_RANGE));
  enc.width_ = width;
  enc.height_ = height;
  enc.fps_ = fps;
  enc.bitrate_ = bitrate;
  return enc;
}

TunedVp9Encoder::TunedVp9Encoder(TunedVp9Encoder&& o) noexcept { *this = std::move(o); }

TunedVp9Encoder& TunedVp9Encoder::operator=(TunedVp9Encoder&& o) noexcept {
  if (this != &o) {
    if (initialised_) vpx_codec_destroy(ctx_.get());
    if (arena_ != nullptr) arena_->close();
    arena_ = std::exchange(o.arena_, nullptr);
    arena_encodes_ = o.arena_encodes_;
    ctx_ = std::move(o.ctx_);
    cfg_ = std::move(o.cfg_);
    next_pts_ = o.next_pts_;
    width_ = o.width_;
    height_ = o.height_;
    fps_ = o.fps_;
    bitrate_ = o.bitrate_;
    reference_slot_ = o.reference_slot_;
    initialised_ = std::exchange(o.initialised_, false);
    config_updates_ = o.config_updates_;
    abi_version_ = o.abi_version_;
    static_repeat_count_ = o.static_repeat_count_;
  }
  return *this;
}

TunedVp9Encoder::~TunedVp9Encoder() {
  if (initialised_) {
    vpx_codec_destroy(ctx_.get());
    initialised_ = false;
  }
  // Its blocks are all freed by now: the arena's pages go back with it.
  if (arena_ != nullptr) arena_->close();
}

base::Result<EncodedBytes> TunedVp9Encoder::encode_i420(std::span<const std::uint8_t> i420,
                                                        std::uint64_t /*timestamp_ms*/,
                                                        bool force_keyframe) {
  const std::size_t size = static_cast<std::size_t>(width_) * height_;
  if (i420.size() < size + 2 * (size / 4)) {
    return base::fail(fmt::format("I420 buffer too small for {}x{}", width_, height_));
  }
  vpx_image_t img;
  std::memset(&img, 0, sizeof img);
  auto* data = const_cast<unsigned char*>(i420.data());
  if (vpx_img_wrap(&img, VPX_IMG_FMT_I420, width_, height_, 1, data) == nullptr) {
    return base::fail(fmt::format("vpx_img_wrap failed for {}x{}", width_, height_));
  }
  img.cs = VPX_CS_BT_601;
  img.range = VPX_CR_STUDIO_RANGE;
  img.planes[VPX_PLANE_Y] = data;
  img.planes[VPX_PLANE_U] = data + size;
  img.planes[VPX_PLANE_V] = data + size + size / 4;
  img.planes[VPX_PLANE_ALPHA] = nullptr;
  img.stride[VPX_PLANE_Y] = static_cast<int>(width_);
  img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = static_cast<int>(width_ / 2);
  img.stride[VPX_PLANE_ALPHA] = 0;
  const std::int64_t duration = frame_duration(fps_);
  const std::int64_t pts = next_pts_;
  next_pts_ = pts > std::numeric_limits<std::int64_t>::max() - duration
                  ? std::numeric_limits<std::int64_t>::max()
                  : pts + duration;
  if (arena_ != nullptr && arena_encodes_ == kArenaEncodes) {
    arena_->close();  // its pages go with the last block the encoder frees from it
    arena_ = nullptr;
  }
  if (arena_ != nullptr) ++arena_encodes_;
  const ArenaScope in_arena(arena_);
  const vpx_codec_err_t rc =
      vpx_codec_encode(ctx_.get(), &img, pts, static_cast<unsigned long>(duration),
                       force_keyframe ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
  if (rc != VPX_CODEC_OK) {
    return base::fail(fmt::format("vpx_codec_encode failed: {}", vpx_err_str(rc, ctx_.get())));
  }
  EncodedBytes out;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(ctx_.get(), &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    if (pkt->data.frame.buf != nullptr && pkt->data.frame.sz != 0) {
      const auto* b = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      out.bytes.insert(out.bytes.end(), b, b + pkt->data.frame.sz);
    }
    if ((pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0) out.keyframe = true;
  }
  track_reference(out.bytes, out.keyframe);
  return out;
}

void TunedVp9Encoder::track_reference(std::span<const std::uint8_t> bytes, bool keyframe) {
  if (keyframe) {
    reference_slot_ = 0;
  } else if (bytes.size() >= 2 && bytes[0] == 0x87 && bytes[1] != 0) {
    reference_slot_ = static_cast<std::uint8_t>(std::countr_zero(static_cast<unsigned>(bytes[1])));
  }
}

base::Result<EncodedBytes> TunedVp9Encoder::encode(PlanarPicture& picture,
                                                   const EncodeRequest& request) {
  if (request.fresh || request.force_keyframe) {
    static_repeat_count_ = 0;
    return encode_i420(picture.planes(PixelLayout::kI420), request.timestamp_ms,
                       request.force_keyframe);
  }
  if (static_repeat_count_ != std::numeric_limits<std::uint32_t>::max()) ++static_repeat_count_;
  // From the ninth unchanged picture on, a tick costs one byte on the wire.
  if (static_repeat_count_ >= 9) return encode_static_repeat();
  auto out = BASE_TRY(encode_i420(picture.planes(PixelLayout::kI420), request.timestamp_ms, false));
  if (out.keyframe) static_repeat_count_ = 0;
  return out;
}

EncodedBytes TunedVp9Encoder::encode_static_repeat() const {
  return EncodedBytes{{static_cast<std::uint8_t>(0x88 | (reference_slot_ & 7))}, false};
}

void TunedVp9Encoder::update_rate_control(std::uint32_t fps, std::uint32_t bitrate) {
  fps_ = std::clamp<std::uint32_t>(fps, 1, 120);
  bitrate_ = std::clamp<std::uint32_t>(bitrate, 300000, 50000000);
  const unsigned k = bitrate_ / 1000;
  const unsigned applied = cfg_->rc_target_bitrate;
  if ((k > applied ? k - applied : applied - k) <= 49) return;
  cfg_->rc_target_bitrate = k;
  cfg_->rc_max_quantizer = quantiser_ceiling(k, width_, height_);
  vpx_codec_enc_config_set(ctx_.get(), cfg_.get());
  ++config_updates_;
}

unsigned TunedVp9Encoder::target_kbps() const { return cfg_->rc_target_bitrate; }
unsigned TunedVp9Encoder::max_quantizer() const { return cfg_->rc_max_quantizer; }
unsigned TunedVp9Encoder::threads() const { return cfg_->g_threads; }

}  // namespace quenby_media::vp9_encoder
