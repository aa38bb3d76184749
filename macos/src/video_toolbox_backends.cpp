// openh264 (H.264) and libaom realtime (AV1) behind the VideoToolbox stand-in.
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "base/memory.hpp"
#include "video_toolbox_backend.hpp"

// libaom is linked from its static archive, where these four take the place of its own
// allocation functions. Its calloc writes zeros over all it gets, fresh pages too (each first
// touch a fault, about 17 us on this kind of machine); the C library's calloc knows fresh pages
// are zero. Its large aligned blocks are above all its picture buffers, which it zero-fills whole
// when it makes them: those are made resident at once (a fresh 1080p encoder's warm-up went from
// 117-128 ms to 66-75 ms; the peak memory of its first frames grew by 4 MB).
extern "C" {

void* aom_memalign(std::size_t align, std::size_t size) {
  return base::allocate_written_block(align, size);
}

void* aom_malloc(std::size_t size) { return std::malloc(size); }

void* aom_calloc(std::size_t num, std::size_t size) { return std::calloc(num, size); }

void aom_free(void* memblk) { std::free(memblk); }

}  // extern "C"

namespace macos::video_toolbox {
namespace {

int encoder_threads(std::int32_t width, std::int32_t height) {
  if (static_cast<std::int64_t>(width) * height < 230400) return 1;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
}

// A keyframe of a 1080p desktop costs the AV1 encoder about seven inter frames of CPU: on four
// threads it took 70-85 ms, longer than two frame intervals, and every 60th frame reached the
// viewer late. Large pictures may use up to eight threads (keyframes 40-45 ms).
int av1_threads(std::int32_t width, std::int32_t height) {
  if (static_cast<std::int64_t>(width) * height < 1'500'000) return encoder_threads(width, height);
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}

// NV12 (with its plane strides) to tightly packed I420.
void nv12_to_i420(const PixelBuffer& image, std::vector<std::uint8_t>& out) {
  const std::size_t w = image.width(), h = image.height();
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  out.resize(w * h + 2 * cw * ch);
  const std::uint8_t* y = image.base_address_of_plane(0);
  const std::uint8_t* uv = image.base_address_of_plane(1);
  const std::size_t ys = image.bytes_per_row_of_plane(0), uvs = image.bytes_per_row_of_plane(1);
  for (std::size_t r = 0; r < h; ++r) std::memcpy(out.data() + r * w, y + r * ys, w);
  std::uint8_t* u = out.data() + w * h;
  std::uint8_t* v = u + cw * ch;
  for (std::size_t r = 0; r < ch; ++r) {
    const std::uint8_t* row = uv + r * uvs;
    for (std::size_t i = 0; i < cw; ++i) {
      u[r * cw + i] = row[2 * i];
      v[r * cw + i] = row[2 * i + 1];
    }
  }
}

// ---- H.264

class H264Backend final : public Backend {
 public:
  ~H264Backend() override {
    if (encoder_ != nullptr) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }

  OSStatus prepare(const BackendConfig& c) override {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || encoder_ == nullptr)
      return kCouldNotFindVideoEncoderErr;
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    encoder_->GetDefaultParams(&p);
    const int threads = encoder_threads(c.width, c.height);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = c.width;
    p.iPicHeight = c.height;
    p.iTargetBitrate = c.bitrate;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(std::max(c.fps, 1));
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.uiIntraPeriod = static_cast<unsigned>(std::max(c.max_keyframe_interval, 0));
    p.bEnableFrameSkip = false;
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = c.width;
    layer.iVideoHeight = c.height;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = c.bitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
    int trace = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    if (encoder_->InitializeExt(&p) != 0) return kParameterErr;
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    width_ = c.width;
    height_ = c.height;
    return kNoErr;
  }

  OSStatus encode(const PixelBuffer& image, Time presentation, bool force_keyframe,
                  std::optional<SampleBuffer>& sample) override {
    nv12_to_i420(image, i420_);
    if (force_keyframe) encoder_->ForceIntraFrame(true);
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    const int cw = (width_ + 1) / 2;
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width_;
    pic.iPicHeight = height_;
    pic.iStride[0] = width_;
    pic.iStride[1] = pic.iStride[2] = cw;
    pic.pData[0] = i420_.data();
    pic.pData[1] = i420_.data() + static_cast<std::size_t>(width_) * height_;
    pic.pData[2] = pic.pData[1] + static_cast<std::size_t>(cw) * ((height_ + 1) / 2);
    pic.uiTimeStamp =
        presentation.timescale > 0 ? presentation.value * 1000 / presentation.timescale : 0;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (encoder_->EncodeFrame(&pic, &info) != 0) return kVideoEncoderMalfunctionErr;
    if (info.eFrameType == videoFrameTypeInvalid || info.eFrameType == videoFrameTypeSkip)
      return kNoErr;
    // Split the Annex B output: parameter sets go to the format description, the rest becomes
    // 4-byte length-prefixed sample data.
    std::vector<std::vector<std::uint8_t>> sets;
    std::vector<std::uint8_t> data;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      const unsigned char* p = layer.pBsBuf;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const int len = layer.pNalLengthInByte[n];
        int skip = 0;
        while (skip < len && p[skip] == 0) ++skip;
        if (skip < len && p[skip] == 1) ++skip;
        const unsigned char* nal = p + skip;
        const std::size_t nal_len = static_cast<std::size_t>(len - skip);
        p += len;
        if (nal_len == 0) continue;
        const int type = nal[0] & 0x1f;
        if (type == 7 || type == 8) {
          sets.emplace_back(nal, nal + nal_len);
        } else {
          for (int shift = 24; shift >= 0; shift -= 8) {
            data.push_back(static_cast<std::uint8_t>(nal_len >> shift));
          }
          data.insert(data.end(), nal, nal + nal_len);
        }
      }
    }
    if (!sets.empty()) {
      auto format = std::make_shared<FormatDescription>();
      format->parameter_sets = std::move(sets);
      format_ = std::move(format);
    }
    SampleBuffer& s = sample.emplace();
    s.format_ = format_;
    s.data_ = std::move(data);
    const bool sync = info.eFrameType == videoFrameTypeIDR;
    Dictionary attachment;
    if (!sync) attachment.emplace(std::string(kNotSync), true);
    s.attachments.emplace(1, std::move(attachment));
    return kNoErr;
  }

  void set_bitrate(std::int32_t bitrate) override {
    SBitrateInfo all{SPATIAL_LAYER_ALL, bitrate};
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &all);
  }

  void set_fps(std::int32_t fps) override {
    float rate = static_cast<float>(std::max(fps, 1));
    encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
  }

 private:
  ISVCEncoder* encoder_ = nullptr;
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> i420_;
  std::shared_ptr<const FormatDescription> format_;
};

// ---- AV1

class Av1Backend final : public Backend {
 public:
  ~Av1Backend() override {
    if (initialised_) aom_codec_destroy(&codec_);
  }

  OSStatus prepare(const BackendConfig& c) override {
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    if (aom_codec_enc_config_default(iface, &cfg_, AOM_USAGE_REALTIME) != AOM_CODEC_OK) {
      return kCouldNotFindVideoEncoderErr;
    }
    cfg_.g_w = static_cast<unsigned>(c.width);
    cfg_.g_h = static_cast<unsigned>(c.height);
    cfg_.g_timebase = {1, 90000};
    cfg_.g_threads = static_cast<unsigned>(av1_threads(c.width, c.height));
    cfg_.g_lag_in_frames = 0;
    cfg_.g_error_resilient = 0;
    cfg_.rc_end_usage = AOM_CBR;
    cfg_.rc_target_bitrate = static_cast<unsigned>(std::max(c.bitrate, 1000) / 1000);
    // A floor on the quantiser, as the VP9 encoder has: below it text gains nothing visible, and
    // the bits and time went into it (1080p 2.4 -> 1.4 Mbit/s, PSNR unchanged at ~53 dB).
    cfg_.rc_min_quantizer = 20;
    cfg_.rc_dropframe_thresh = 0;
    cfg_.kf_mode = AOM_KF_AUTO;
    cfg_.kf_min_dist = 0;
    cfg_.kf_max_dist = static_cast<unsigned>(std::max(c.max_keyframe_interval, 1));
    if (aom_codec_enc_init(&codec_, iface, &cfg_, 0) != AOM_CODEC_OK) return kParameterErr;
    initialised_ = true;
    // Speed 10 skips blocks whose change it judges small: on a 1080p desktop a changed area then
    // reached the picture smeared over several frames (a third of a bench's frame codes unreadable
    // or stale, p99 115-165 ms). Speed 9 codes it at once for about the same CPU per frame.
    aom_codec_control(&codec_, AOME_SET_CPUUSED, kSpeed);
    aom_codec_control(&codec_, AV1E_SET_ROW_MT, 1u);
    // One tile per thread: with two columns four threads mostly waited (1080p p50 32 ms per
    // frame, 20-24 ms with four). Eight threads need two tile rows as well.
    aom_codec_control(&codec_, AV1E_SET_TILE_COLUMNS,
                      cfg_.g_threads >= 4  ? 2
                      : cfg_.g_threads > 1 ? 1
                                           : 0);
    aom_codec_control(&codec_, AV1E_SET_TILE_ROWS, cfg_.g_threads >= 8 ? 1 : 0);
    // No cyclic refresh: at speed 9 the 1080p glass-to-glass p99 was 60-78 ms without it and
    // 78-81 ms with it.
    aom_codec_control(&codec_, AV1E_SET_AQ_MODE, 0u);
    // Screen content: palette coding makes keyframes of text about a quarter the size (1080p
    // 45 KB instead of 130-195 KB), and the frame after a keyframe no longer spends 400-480 KB
    // restoring what a capped keyframe left out.
    aom_codec_control(&codec_, AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN);
    // Tools that cost time per frame and win little on screen content in real time; the cost
    // tables refresh per tile row, not per frame; and a keyframe may take at most three average
    // frames' bits, so it neither takes long to encode nor long to send.
    aom_codec_control(&codec_, AV1E_SET_ENABLE_ORDER_HINT, 0);
    aom_codec_control(&codec_, AV1E_SET_ENABLE_TPL_MODEL, 0);
    aom_codec_control(&codec_, AV1E_SET_ENABLE_GLOBAL_MOTION, 0);
    aom_codec_control(&codec_, AV1E_SET_ENABLE_WARPED_MOTION, 0);
    aom_codec_control(&codec_, AV1E_SET_ENABLE_OBMC, 0);
    aom_codec_control(&codec_, AV1E_SET_ENABLE_REF_FRAME_MVS, 0);
    aom_codec_control(&codec_, AV1E_SET_ENABLE_CFL_INTRA, 0);
    aom_codec_control(&codec_, AV1E_SET_ENABLE_SMOOTH_INTRA, 0);
    aom_codec_control(&codec_, AV1E_SET_ENABLE_ANGLE_DELTA, 0);
    aom_codec_control(&codec_, AV1E_SET_ENABLE_FILTER_INTRA, 0);
    aom_codec_control(&codec_, AV1E_SET_DELTAQ_MODE, 0);
    aom_codec_control(&codec_, AV1E_SET_INTRA_DEFAULT_TX_ONLY, 1);
    aom_codec_control(&codec_, AV1E_SET_COEFF_COST_UPD_FREQ, 3);
    aom_codec_control(&codec_, AV1E_SET_MODE_COST_UPD_FREQ, 3);
    aom_codec_control(&codec_, AV1E_SET_MV_COST_UPD_FREQ, 3);
    aom_codec_control(&codec_, AOME_SET_MAX_INTRA_BITRATE_PCT, 300);
    fps_ = std::max(c.fps, 1);
    return kNoErr;
  }

  // A keyframe codes the whole screen as intra blocks, about seven inter frames of CPU at 1080p,
  // and every 60th frame reached the viewer 20-30 ms later than the rest. Keyframes go at speed
  // 10 without CDEF and the loop filter: a 1080p desktop's took a quarter less time (8 threads on
  // two cores 87-100 -> 64-79 ms; one thread 140-150 -> 105-110 ms of CPU), 4% more bytes, PSNR
  // 53.4 -> 51.3 dB (the frames after it 50.2 -> 48.7). Inter frames keep speed 9 (see prepare).
  void set_keyframe_tools(bool keyframe) {
    aom_codec_control(&codec_, AOME_SET_CPUUSED, keyframe ? kKeyframeSpeed : kSpeed);
    aom_codec_control(&codec_, AV1E_SET_ENABLE_CDEF, keyframe ? 0u : 1u);
    aom_codec_control(&codec_, AV1E_SET_LOOPFILTER_CONTROL, keyframe ? 0 : 1);
  }

  OSStatus encode(const PixelBuffer& image, Time /*presentation*/, bool force_keyframe,
                  std::optional<SampleBuffer>& sample) override {
    nv12_to_i420(image, i420_);
    aom_image_t img;
    const auto w = static_cast<unsigned>(image.width()), h = static_cast<unsigned>(image.height());
    if (aom_img_wrap(&img, AOM_IMG_FMT_I420, w, h, 1, i420_.data()) == nullptr)
      return kParameterErr;
    const unsigned cw = (w + 1) / 2;
    img.stride[AOM_PLANE_Y] = static_cast<int>(w);
    img.stride[AOM_PLANE_U] = img.stride[AOM_PLANE_V] = static_cast<int>(cw);
    img.planes[AOM_PLANE_Y] = i420_.data();
    img.planes[AOM_PLANE_U] = i420_.data() + static_cast<std::size_t>(w) * h;
    img.planes[AOM_PLANE_V] =
        img.planes[AOM_PLANE_U] + static_cast<std::size_t>(cw) * ((h + 1) / 2);
    const unsigned long duration = 90000 / static_cast<unsigned>(fps_);
    // The encoder places its own keyframe once the interval has run out since the last one.
    const bool keyframe_due = force_keyframe || since_keyframe_ >= cfg_.kf_max_dist;
    if (keyframe_due) set_keyframe_tools(true);
    const aom_codec_err_t encoded =
        aom_codec_encode(&codec_, &img, pts_, duration, force_keyframe ? AOM_EFLAG_FORCE_KF : 0);
    if (keyframe_due) set_keyframe_tools(false);
    if (encoded != AOM_CODEC_OK) return kVideoEncoderMalfunctionErr;
    pts_ += static_cast<aom_codec_pts_t>(duration);
    std::vector<std::uint8_t> data;
    bool key = false;
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&codec_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      data.insert(data.end(), b, b + pkt->data.frame.sz);
      key = key || (pkt->data.frame.flags & AOM_FRAME_IS_KEY) != 0;
    }
    if (data.empty()) return kNoErr;
    if (key) {
      since_keyframe_ = 1;
    } else if (since_keyframe_ < std::numeric_limits<unsigned>::max()) {
      ++since_keyframe_;
    }
    SampleBuffer& s = sample.emplace();
    s.data_ = std::move(data);
    Dictionary attachment;
    if (!key) attachment.emplace(std::string(kNotSync), true);
    s.attachments.emplace(1, std::move(attachment));
    return kNoErr;
  }

  void set_bitrate(std::int32_t bitrate) override {
    cfg_.rc_target_bitrate = static_cast<unsigned>(std::max(bitrate, 1000) / 1000);
    aom_codec_enc_config_set(&codec_, &cfg_);
  }

  void set_fps(std::int32_t fps) override { fps_ = std::max(fps, 1); }

 private:
  aom_codec_ctx_t codec_{};
  aom_codec_enc_cfg_t cfg_{};
  bool initialised_ = false;
  int fps_ = 30;
  aom_codec_pts_t pts_ = 0;
  static constexpr int kSpeed = 9, kKeyframeSpeed = 10;
  // The next frame's distance from the last keyframe (no keyframe yet: the most there is).
  unsigned since_keyframe_ = std::numeric_limits<unsigned>::max();
  std::vector<std::uint8_t> i420_;
};

}  // namespace

std::unique_ptr<Backend> make_h264_backend() { return std::make_unique<H264Backend>(); }
std::unique_ptr<Backend> make_av1_backend() { return std::make_unique<Av1Backend>(); }

}  // namespace macos::video_toolbox
