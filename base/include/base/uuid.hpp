// 128-bit UUIDs: random v4 ids and the text forms that peers and files use.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version 4 UUID from the OS entropy source. Aborts if the OS has no entropy to give
  // (getrandom does not fail once the pool is initialised).
  static Uuid new_v4();
  // The same, with the entropy source's failure as an error instead.
  static Result<Uuid> try_new_v4();
  // Accepts "67e55044-10b1-426f-9247-bb680e5fe0c8", the 32-digit simple form, the braced form
  // "{...}" and "urn:uuid:..."; hex digits in either case.
  static Result<Uuid> parse(std::string_view text);

  // Hyphenated, lower case, 36 characters.
  std::string to_string() const;
  // 32 lower-case hex digits.
  std::string simple() const;

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const;
  // The version nibble (4 for new_v4).
  int version() const { return bytes_[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace base

template <>
struct std::hash<base::Uuid> {
  std::size_t operator()(const base::Uuid& id) const noexcept;
};
