#include "base/base64.hpp"

#include <fmt/format.h>

namespace base::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string encode_with(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve(encoded_length(in.size()));
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    const std::uint32_t v =
        std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

int symbol_value(char c, const char* alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

// Error texts follow the common decoder wording: byte values are written as numbers and
// offsets count from 0.
Error invalid_symbol(std::size_t offset, char c) {
  return Error(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), offset));
}

Result<Bytes> decode_with(std::string_view text, const char* alphabet, bool padded) {
  // Split off the padding first so every later check sees only symbols.
  std::size_t symbols = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return fail("Invalid input length.");
    while (symbols > 0 && text.size() - symbols < 2 && text[symbols - 1] == '=') --symbols;
  }
  for (std::size_t i = 0; i < symbols; ++i) {
    if (text[i] == '=') return fail("Invalid padding");
    if (symbol_value(text[i], alphabet) < 0) return std::unexpected(invalid_symbol(i, text[i]));
  }
  const std::size_t rest = symbols % 4;
  if (rest == 1) return fail("Invalid input length.");
  // Padded text must pad exactly the last group: "AA==" and "AAA=" only.
  if (padded && symbols != text.size() && (text.size() - symbols) != 4 - rest)
    return fail("Invalid padding");

  Bytes out;
  out.reserve(symbols / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t v = std::uint32_t(symbol_value(text[i], alphabet)) << 18 |
                            std::uint32_t(symbol_value(text[i + 1], alphabet)) << 12 |
                            std::uint32_t(symbol_value(text[i + 2], alphabet)) << 6 |
                            std::uint32_t(symbol_value(text[i + 3], alphabet));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k)
      v |= std::uint32_t(symbol_value(text[i + k], alphabet)) << (18 - 6 * k);
    // Bits below the last whole byte must be zero, else two texts would decode alike.
    const std::uint32_t unused = rest == 2 ? (v & 0xFFFF) : (v & 0xFF);
    if (unused != 0) {
      const std::size_t last = i + rest - 1;
      return fail(fmt::format("Invalid last symbol {}, offset {}.",
                              static_cast<unsigned char>(text[last]), last));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (rest == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> data) {
  return encode_with(data, kStandard, true);
}
std::string encode(std::string_view data) { return encode(as_bytes(data)); }
Result<Bytes> decode(std::string_view text) { return decode_with(text, kStandard, true); }

std::string encode_url(std::span<const std::uint8_t> data) { return encode_with(data, kUrl, true); }
std::string encode_url(std::string_view data) { return encode_url(as_bytes(data)); }
Result<Bytes> decode_url(std::string_view text) { return decode_with(text, kUrl, true); }

std::string encode_url_unpadded(std::span<const std::uint8_t> data) {
  return encode_with(data, kUrl, false);
}
std::string encode_url_unpadded(std::string_view data) {
  return encode_url_unpadded(as_bytes(data));
}
Result<Bytes> decode_url_unpadded(std::string_view text) { return decode_with(text, kUrl, false); }

}  // namespace base::base64
