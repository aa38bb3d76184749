// Software H.264 through openh264.
#include "quenby_media/openh264_encoder.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace quenby_media {

namespace {

std::uint32_t clamp_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 120); }
std::uint32_t max_bitrate_for(std::uint32_t bitrate) {
  return static_cast<std::uint32_t>(round_clamp_u64(bitrate * 1.3, 400000, 50000000));
}

}  // namespace

struct TunedOpenH264Encoder::FrameInfo {
  SFrameBSInfo info;
};

OpenH264Params TunedOpenH264Encoder::plan(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps, std::uint32_t bitrate,
                                          unsigned parallelism) {
  OpenH264Params p;
  p.bitrate = std::clamp<std::uint32_t>(bitrate, 300000, 25000000);
  p.width = encoder_size(width);
  p.height = encoder_size(height);
  p.fps = clamp_fps(fps);
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (pixels < 230400) {
    p.threads = 1;
  } else {
    p.threads = parallelism == 0 ? 2 : static_cast<int>(std::clamp(parallelism, 2u, 4u));
  }
  p.fixed_slices = p.threads >= 2;
  p.slice_num = p.fixed_slices ? p.threads : 1;
  p.max_bitrate = max_bitrate_for(p.bitrate);
  return p;
}

base::Result<TunedOpenH264Encoder> TunedOpenH264Encoder::create(std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t fps,
                                                                std::uint32_t bitrate) {
  const OpenH264Params p = plan(width, height, fps, bitrate, available_parallelism());
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr)
    return base::fail("WelsCreateSVCEncoder failed");
  // The C++ interface is a complete virtual table, so no operation can be missing here.
  SEncParamExt param;
  std::memset(&param, 0, sizeof param);
  if (enc->GetDefaultParams(&param) != 0) {
    WelsDestroySVCEncoder(enc);
    return base::fail("OpenH264 GetDefaultParams failed");
  }
  param.iUsageType = SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = static_cast<int>(p.width);
  param.iPicHeight = static_cast<int>(p.height);
  param.iTargetBitrate = static_cast<int>(p.bitrate);
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = static_cast<float>(p.fps);
  param.iTemporalLayerNum = 1;
  param.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(p.width);
  layer.iVideoHeight = static_cast<int>(p.height);
  layer.fFrameRate = static_cast<float>(p.fps);
  layer.iSpatialBitrate = static_cast<int>(p.bitrate);
  layer.iMaxSpatialBitrate = static_cast<int>(p.max_bitrate);
  layer.sSliceArgument.uiSliceMode = p.fixed_slices ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(p.slice_num);
  param.iComplexityMode = LOW_COMPLEXITY;
  param.bEnableFrameSkip = false;
  param.iMaxBitrate = static_cast<int>(p.max_bitrate);
  param.iMaxQp = 36;
  param.iMinQp = 12;
  param.iMultipleThreadIdc = static_cast<unsigned short>(p.threads);
  param.bUseLoadBalancing = p.threads >= 2;
  param.bEnableDenoise = false;
  param.bEnableBackgroundDetection = false;
  param.bEnableAdaptiveQuant = false;
  param.bEnableSceneChangeDetect = true;
  int trace = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  OpenH264Params applied = p;
  if (enc->InitializeExt(&param) != 0) {
    param.iMultipleThreadIdc = 1;
    param.bUseLoadBalancing = false;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    applied.threads = 1;
    applied.fixed_slices = false;
    applied.slice_num = 1;
    if (enc->InitializeExt(&param) != 0) {
      WelsDestroySVCEncoder(enc);
      return base::fail(
          fmt::format("OpenH264 InitializeExt failed for {}x{} @ {}fps", p.width, p.height, p.fps));
    }
  }
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  TunedOpenH264Encoder out;
  out.encoder_ = enc;
  out.info_ = std::make_unique<FrameInfo>();
  out.width_ = p.width;
  out.height_ = p.height;
  out.fps_ = p.fps;
  out.bitrate_ = p.bitrate;
  out.max_bitrate_ = p.max_bitrate;
  out.params_ = applied;
  return out;
}

TunedOpenH264Encoder::TunedOpenH264Encoder(TunedOpenH264Encoder&& o) noexcept {
  *this = std::move(o);
}

TunedOpenH264Encoder& TunedOpenH264Encoder::operator=(TunedOpenH264Encoder&& o) noexcept {
  if (this != &o) {
    if (encoder_ != nullptr) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
    encoder_ = std::exchange(o.encoder_, nullptr);
    info_ = std::move(o.info_);
    width_ = o.width_;
    height_ = o.height_;
    fps_ = o.fps_;
    bitrate_ = o.bitrate_;
    max_bitrate_ = o.max_bitrate_;
    params_ = o.params_;
    encoded_ = o.encoded_;
  }
  return *this;
}

TunedOpenH264Encoder::~TunedOpenH264Encoder() {
  if (encoder_ != nullptr) {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
  }
}

base::Result<EncodedBytes> TunedOpenH264Encoder::encode_i420(std::span<const std::uint8_t> i420,
                                                             std::uint64_t timestamp_ms,
                                                             bool force_keyframe) {
  const std::size_t size = static_cast<std::size_t>(width_) * height_;
  if (i420.size() < size + 2 * (size / 4)) {
    return base::fail(fmt::format("I420 buffer too small for {}x{}", width_, height_));
  }
  if (force_keyframe && encoded_) encoder_->ForceIntraFrame(true);
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(width_);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(width_ / 2);
  auto* base_ptr = const_cast<unsigned char*>(i420.data());
  pic.pData[0] = base_ptr;
  pic.pData[1] = base_ptr + size;
  pic.pData[2] = base_ptr + size + size / 4;
  pic.iPicWidth = static_cast<int>(width_);
  pic.iPicHeight = static_cast<int>(height_);
  pic.uiTimeStamp = static_cast<long long>(timestamp_ms);
  SFrameBSInfo& info = info_->info;
  std::memset(&info, 0, sizeof info);
  const int rc = encoder_->EncodeFrame(&pic, &info);
  if (rc != 0) return base::fail(fmt::format("OpenH264 EncodeFrame failed with code {}", rc));
  encoded_ = true;
  EncodedBytes out;
  if (info.eFrameType == videoFrameTypeInvalid || info.eFrameType == videoFrameTypeSkip) return out;
  out.bytes.reserve(std::max(256, info.iFrameSizeInBytes));
  const int layers = std::min(info.iLayerNum, 128);
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    if (layer.iNalCount <= 0 || layer.pBsBuf == nullptr || layer.pNalLengthInByte == nullptr)
      continue;
    std::size_t len = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      if (layer.pNalLengthInByte[n] > 0) len += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    }
    out.bytes.insert(out.bytes.end(), layer.pBsBuf, layer.pBsBuf + len);
  }
  out.keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  return out;
}

void TunedOpenH264Encoder::update_rate_control(std::uint32_t fps, std::uint32_t bitrate) {
  fps = clamp_fps(fps);
  if (fps != fps_) {
    float rate = static_cast<float>(fps);
    encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &rate);
    fps_ = fps;
  }
  bitrate = std::clamp<std::uint32_t>(bitrate, 300000, 50000000);
  if (bitrate != bitrate_) {
    SBitrateInfo all{SPATIAL_LAYER_ALL, static_cast<int>(bitrate)};
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &all);
    SBitrateInfo first{SPATIAL_LAYER_0, static_cast<int>(bitrate)};
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &first);
    max_bitrate_ = max_bitrate_for(bitrate);
    SBitrateInfo max{SPATIAL_LAYER_ALL, static_cast<int>(max_bitrate_)};
    encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &max);
    bitrate_ = bitrate;
  }
}

}  // namespace quenby_media
