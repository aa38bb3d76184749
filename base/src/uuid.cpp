#include "base/uuid.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace base {
namespace {

// 32 hex digits, no separators.
bool read_simple(std::string_view s, Uuid::Bytes& out) {
  if (s.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = text::hex_value(s[2 * i]), lo = text::hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// 8-4-4-4-12.
bool read_hyphenated(std::string_view s, Uuid::Bytes& out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) digits += s[i];
  return read_simple(digits, out);
}

// Explains why a text is not a UUID, in the words UUID readers commonly use; positions are
// 1-based byte offsets in the whole text.
Error describe(std::string_view input) {
  if (!text::is_valid_utf8(input)) return Error("non-UTF8 input");
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = false;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2), offset = 1;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9), offset = 9;
  } else {
    simple = true;
  }

  std::size_t hyphens = 0;
  std::size_t bounds[4] = {};
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t end = i;
      text::next_scalar(body, end);
      return Error(
          fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                      "followed by [0-9a-fA-F-], found `{}` at {}",
                      body.substr(i, end - i), i + offset + 1));
    }
    if (c == '-') {
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (text::hex_value(c) < 0) {
      return Error(
          fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                      "followed by [0-9a-fA-F-], found `{}` at {}",
                      c, i + offset + 1));
    }
    ++i;
  }

  if (hyphens == 0 && simple)
    return Error(fmt::format("invalid length: expected length 32 for simple format, found {}",
                             input.size()));
  if (hyphens != 4)
    return Error(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
  static constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    if (bounds[g] != kStarts[g + 1] - 1) {
      const std::size_t start = g == 0 ? 0 : bounds[g - 1] + 1;
      return Error(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                               kLengths[g], bounds[g] - start));
    }
  }
  if (body.size() != 36)
    return Error(fmt::format("invalid group length in group 4: expected 12, found {}",
                             body.size() - kStarts[4]));
  // Well-formed groups inside a wrapper no reader accepts (a braced URN, say).
  return Error("failed to parse a UUID");
}

}  // namespace

Uuid Uuid::new_v4() {
  auto id = try_new_v4();
  if (!id) std::abort();
  return *id;
}

Result<Uuid> Uuid::try_new_v4() {
  Bytes b{};
  BASE_TRY(crypto::fill_random(b));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Result<Uuid> Uuid::parse(std::string_view s) {
  Bytes b{};
  bool ok = false;
  switch (s.size()) {
    case 32:
      ok = read_simple(s, b);
      break;
    case 36:
      ok = read_hyphenated(s, b);
      break;
    case 38:
      ok = s.front() == '{' && s.back() == '}' && read_hyphenated(s.substr(1, 36), b);
      break;
    case 45:
      ok = s.starts_with("urn:uuid:") && read_hyphenated(s.substr(9), b);
      break;
    default:
      break;
  }
  if (ok) return Uuid(b);
  return std::unexpected(describe(s));
}

std::string Uuid::simple() const { return text::hex_lower(bytes_.data(), bytes_.size()); }

std::string Uuid::to_string() const {
  const std::string h = simple();
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
         '-' + h.substr(20);
}

bool Uuid::is_nil() const {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

}  // namespace base

std::size_t std::hash<base::Uuid>::operator()(const base::Uuid& id) const noexcept {
  // Random ids are already uniform; fold the two halves.
  std::uint64_t a = 0, b = 0;
  for (int i = 0; i < 8; ++i) a = a << 8 | id.bytes()[i];
  for (int i = 8; i < 16; ++i) b = b << 8 | id.bytes()[i];
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
