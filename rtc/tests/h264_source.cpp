#include "h264_source.hpp"

#include <wels/codec_api.h>

#include <cstring>

namespace rtc::test {

struct TestPatternEncoder::Encoder {
  ISVCEncoder* svc = nullptr;
};

TestPatternEncoder::TestPatternEncoder(int width, int height, int fps, int bitrate)
    : width_(width), height_(height), fps_(fps), yuv_(static_cast<size_t>(width * height * 3 / 2)) {
  ISVCEncoder* svc = nullptr;
  if (WelsCreateSVCEncoder(&svc) != 0 || !svc) return;
  SEncParamExt p{};
  svc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  // Keyframes only when asked for: the first one a receiver sees follows its picture-loss request.
  p.uiIntraPeriod = 0;
  p.bEnableSceneChangeDetect = false;
  p.bEnableFrameSkip = false;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = width;
  p.sSpatialLayers[0].iVideoHeight = height;
  p.sSpatialLayers[0].fFrameRate = static_cast<float>(fps);
  p.sSpatialLayers[0].iSpatialBitrate = bitrate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = bitrate * 2;
  if (svc->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(svc);
    return;
  }
  int format = videoFormatI420;
  svc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  encoder_ = new Encoder{svc};
}

TestPatternEncoder::~TestPatternEncoder() {
  if (!encoder_) return;
  encoder_->svc->Uninitialize();
  WelsDestroySVCEncoder(encoder_->svc);
  delete encoder_;
}

void TestPatternEncoder::force_keyframe() {
  if (encoder_) encoder_->svc->ForceIntraFrame(true);
}

std::vector<uint8_t> TestPatternEncoder::next(bool* keyframe) {
  std::vector<uint8_t> out;
  if (!encoder_) return out;
  // Diagonal bars that move a few pixels per frame, and a square that crosses the picture.
  int shift = frame_ * 4;
  uint8_t* y = yuv_.data();
  for (int r = 0; r < height_; ++r)
    for (int c = 0; c < width_; ++c)
      y[r * width_ + c] = static_cast<uint8_t>(((c + r + shift) / 16 % 2) ? 200 : 40);
  int sq = (frame_ * 6) % (width_ - 64);
  for (int r = 100; r < 164 && r < height_; ++r) std::memset(y + r * width_ + sq, 235, 64);
  uint8_t* u = y + width_ * height_;
  uint8_t* v = u + width_ * height_ / 4;
  std::memset(u, static_cast<uint8_t>(128 + (frame_ % 60) - 30),
              static_cast<size_t>(width_ * height_ / 4));
  std::memset(v, 128, static_cast<size_t>(width_ * height_ / 4));

  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = width_;
  pic.iPicHeight = height_;
  pic.iStride[0] = width_;
  pic.iStride[1] = pic.iStride[2] = width_ / 2;
  pic.pData[0] = y;
  pic.pData[1] = u;
  pic.pData[2] = v;
  pic.uiTimeStamp = static_cast<long long>(frame_) * 1000 / fps_;
  ++frame_;
  SFrameBSInfo info{};
  if (encoder_->svc->EncodeFrame(&pic, &info) != cmResultSuccess ||
      info.eFrameType == videoFrameTypeSkip)
    return out;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      size += static_cast<size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  if (keyframe) *keyframe = info.eFrameType == videoFrameTypeIDR;
  return out;
}

}  // namespace rtc::test
