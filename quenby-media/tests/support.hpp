#pragma once

// Real decoders for checking encoder output, an Xvfb display of the test's own, and synthetic
// screen-like pictures.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane_test/desktop.hpp"

namespace quenby_media::testing {

struct Decoded {
  int frames = 0;
  int width = 0;
  int height = 0;
  std::string error;  // empty when every frame decoded
};

using Frames = std::vector<std::vector<std::uint8_t>>;
Decoded decode_vp9(const Frames& frames);
Decoded decode_av1(const Frames& frames);
Decoded decode_h264(const Frames& frames);

// Annex B NAL unit types of one access unit, in order.
std::vector<int> h264_nal_types(std::span<const std::uint8_t> access_unit);

// A BGRA picture: text-like stripes scrolled by `step` rows plus a moving box.
std::vector<std::uint8_t> screen_like_bgra(std::uint32_t width, std::uint32_t height, int step);

// Xvfb on a free display number, stopped when dropped; sets DISPLAY.
class Xvfb {
 public:
  explicit Xvfb(int width = 1280, int height = 800);
  bool ok() const { return desktop_.ok(); }
  const std::string& display() const { return desktop_.display(); }

 private:
  corvane_test::XDesktop desktop_;
};

}  // namespace quenby_media::testing

namespace quenby_media::testing {

// Writes frames as an IVF file (fourcc "VP90" or "AV01", 30 frames per second).
void write_ivf(const std::string& path, const char* fourcc, int width, int height,
               const Frames& frames);

// Decodes an IVF file with a Debian command-line decoder ("vpxdec" or "dav1d") into raw I420 and
// gives back the number of whole width x height pictures it wrote; -1 when the tool failed.
int decode_ivf_with_cli(const std::string& tool, const std::string& ivf, int width, int height);

}  // namespace quenby_media::testing
