#pragma once

#include <cstdint>
#include <vector>

namespace quenby_media {

// What a software encoder gives back for one frame.
struct EncodedBytes {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};

// Real number to an integer, half away from zero, clamped to [lo, hi]; NaN reads as 0.
std::uint64_t round_clamp_u64(double value, std::uint64_t lo, std::uint64_t hi);

// An encoder size: rounded down to even, a result below 4 becoming 2.
constexpr std::uint32_t encoder_size(std::uint32_t v) {
  v &= ~1u;
  return v < 4 ? 2 : v;
}

// The machine's available parallelism, 0 when it cannot be told.
unsigned available_parallelism();

}  // namespace quenby_media
