// Strict Base64 (RFC 4648 section 4, padded) and Base64url (section 5). Decoders accept only
// the canonical encoding: exact padding, zero unused bits, no foreign characters or white space.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base::base64 {

using Bytes = std::vector<std::uint8_t>;

std::string encode(std::span<const std::uint8_t> data);
std::string encode(std::string_view data);
Result<Bytes> decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), with "=" padding.
std::string encode_url(std::span<const std::uint8_t> data);
std::string encode_url(std::string_view data);
Result<Bytes> decode_url(std::string_view text);

// URL-safe alphabet without padding; "=" anywhere is refused.
std::string encode_url_unpadded(std::span<const std::uint8_t> data);
std::string encode_url_unpadded(std::string_view data);
Result<Bytes> decode_url_unpadded(std::string_view text);

// Length of the padded encoding of `bytes` bytes.
constexpr std::size_t encoded_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace base::base64
