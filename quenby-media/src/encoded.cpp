// Small helpers shared by the encoders and the pipeline.
#include "quenby_media/encoded.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace quenby_media {

std::uint64_t round_clamp_u64(double value, std::uint64_t lo, std::uint64_t hi) {
  if (std::isnan(value)) value = 0;
  const double r = std::round(value);  // half away from zero
  if (r <= static_cast<double>(lo)) return lo;
  if (r >= static_cast<double>(hi)) return hi;
  return std::clamp(static_cast<std::uint64_t>(r), lo, hi);
}

unsigned available_parallelism() { return std::thread::hardware_concurrency(); }

}  // namespace quenby_media
