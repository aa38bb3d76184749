// Digests and randomness from the OS entropy source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);

// Incremental form, for digests over several pieces (a header text followed by pixel bytes).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view data);
  Sha256Digest finish();

 private:
  void* ctx_;
};

// Fills `out` from getrandom(2), asking for at most 256 bytes per call (the size the kernel
// serves in full once its pool is ready). The error carries the system's text.
Result<> fill_random(std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);
// 2 * count lower-case hex digits of fresh random bytes.
Result<std::string> random_hex(std::size_t count);

}  // namespace base::crypto
