// A moving test pattern encoded with openh264: the video a test sends to real peers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace rtc::test {

class TestPatternEncoder {
 public:
  TestPatternEncoder(int width, int height, int fps, int bitrate);
  ~TestPatternEncoder();
  TestPatternEncoder(const TestPatternEncoder&) = delete;
  TestPatternEncoder& operator=(const TestPatternEncoder&) = delete;

  bool ok() const { return encoder_ != nullptr; }
  // The next frame as one Annex B access unit (empty when the encoder skipped it).
  std::vector<uint8_t> next(bool* keyframe = nullptr);
  void force_keyframe();

 private:
  struct Encoder;
  Encoder* encoder_ = nullptr;
  int width_, height_, fps_;
  int frame_ = 0;
  std::vector<uint8_t> yuv_;
};

}  // namespace rtc::test
