// VP9 (flexible mode) and AV1 RTP packetisers. The stack's RTP tracks send packets as written,
// so the payload descriptors and aggregation headers are made here.
#include <algorithm>

#include "quenby_host/peer_session.hpp"
#include "quenby_media/lib.hpp"

namespace quenby_host::peer_session {

namespace {

rtc::rtp::Packet make_packet(std::uint8_t payload_type, std::uint16_t sequence_number,
                             std::uint32_t timestamp, bool marker,
                             std::span<const std::uint8_t> head,
                             std::span<const std::uint8_t> chunk) {
  rtc::rtp::Packet packet;
  packet.header.version = 2;
  packet.header.payload_type = payload_type;
  packet.header.sequence_number = sequence_number;
  packet.header.timestamp = timestamp;
  packet.header.marker = marker;
  packet.payload.reserve(head.size() + chunk.size());
  packet.payload.insert(packet.payload.end(), head.begin(), head.end());
  packet.payload.insert(packet.payload.end(), chunk.begin(), chunk.end());
  return packet;
}

// Whether a VP9 frame refers to no earlier picture, from its uncompressed header's first byte.
bool vp9_independent(std::span<const std::uint8_t> bytes, bool keyframe) {
  if (keyframe) return true;
  const std::uint8_t b = bytes[0];
  if ((b >> 6) != 0b10) return false;
  const int profile = ((b >> 4) & 1) * 2 + ((b >> 5) & 1);
  const int show_existing_bit = profile == 3 ? 2 : 3;
  const int frame_type_bit = profile == 3 ? 1 : 2;
  if ((b >> show_existing_bit) & 1) return false;
  return ((b >> frame_type_bit) & 1) == 0;
}

// The OBUs of a low-overhead bitstream as aggregation elements (size field cleared, dropped
// kinds left out); a malformed OBU ends the walk.
std::vector<std::vector<std::uint8_t>> av1_elements(std::span<const std::uint8_t> bytes) {
  std::vector<std::vector<std::uint8_t>> elements;
  std::size_t p = 0;
  while (p < bytes.size()) {
    const std::uint8_t h = bytes[p];
    if (h & 0x80) break;
    const bool has_extension = (h & 0x04) != 0;
    const std::size_t header_length = has_extension ? 2 : 1;
    if (has_extension && p + 1 >= bytes.size()) break;
    std::size_t q = p + header_length;
    std::size_t size = 0;
    if (h & 0x02) {
      bool complete = false;
      for (int i = 0; i < 8; ++i) {
        if (q >= bytes.size()) break;
        const std::uint8_t byte = bytes[q++];
        size |= static_cast<std::size_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
          complete = true;
          break;
        }
      }
      if (!complete) break;
    } else {
      size = bytes.size() - std::min(q, bytes.size());
    }
    if (q > bytes.size() || size > bytes.size() - q) break;
    const int type = (h >> 3) & 0x0F;
    if (type != 2 && type != 8 && type != 15) {
      std::vector<std::uint8_t> element;
      element.reserve(header_length + size);
      element.push_back(h & 0x7D);
      if (has_extension) element.push_back(bytes[p + 1]);
      element.insert(element.end(), bytes.begin() + static_cast<std::ptrdiff_t>(q),
                     bytes.begin() + static_cast<std::ptrdiff_t>(q + size));
      elements.push_back(std::move(element));
    }
    p = q + size;
  }
  return elements;
}

std::size_t leb128_size(std::size_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void put_leb128(std::vector<std::uint8_t>& out, std::size_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Bytes after the aggregation header for elements of these lengths: up to three elements are
// counted in W and the last one has no length field; with more, W = 0 and every one has one.
std::size_t av1_aggregate_size(std::span<const std::size_t> lengths) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    total += lengths[i];
    if (lengths.size() > 3 || i + 1 < lengths.size()) total += leb128_size(lengths[i]);
  }
  return total;
}

}  // namespace

std::uint32_t rtp_timestamp_advance(std::chrono::nanoseconds duration) {
  const auto ns = std::max<std::int64_t>(duration.count(), 0);
  const double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  const double t = std::clamp(seconds * 90000.0, 0.0, 4294967295.0);
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(t));
}

std::vector<rtc::rtp::Packet> packetize_vp9_frame(Vp9RtpPacketizerState& state,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::chrono::nanoseconds duration,
                                                  bool keyframe) {
  std::vector<rtc::rtp::Packet> packets;
  if (bytes.empty()) return packets;
  const bool independent = vp9_independent(bytes, keyframe);
  const std::size_t descriptor_length = independent ? 3 : 4;
  const std::size_t chunk_size = kMaxRtpPayload - descriptor_length;
  const std::size_t n = (bytes.size() + chunk_size - 1) / chunk_size;
  packets.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::uint8_t descriptor[4];
    descriptor[0] = 0x80 | 0x10;  // I, F
    if (!independent) descriptor[0] |= 0x40;
    if (k == 0) descriptor[0] |= 0x08;
    if (k == n - 1) descriptor[0] |= 0x04;
    descriptor[1] = static_cast<std::uint8_t>(0x80 | ((state.picture_id >> 8) & 0x7F));
    descriptor[2] = static_cast<std::uint8_t>(state.picture_id & 0xFF);
    descriptor[3] = 0x02;  // P_DIFF 1: the previous picture
    const auto chunk =
        bytes.subspan(k * chunk_size, std::min(chunk_size, bytes.size() - k * chunk_size));
    packets.push_back(
        make_packet(kVp9PayloadType, state.sequence_number, state.timestamp, k == n - 1,
                    std::span<const std::uint8_t>(descriptor, descriptor_length), chunk));
    ++state.sequence_number;
  }
  state.timestamp += rtp_timestamp_advance(duration);
  state.picture_id = static_cast<std::uint16_t>((state.picture_id + 1) & 0x7FFF);
  return packets;
}

std::vector<rtc::rtp::Packet> packetize_av1_frame(Av1RtpPacketizerState& state,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::chrono::nanoseconds duration,
                                                  bool keyframe) {
  std::vector<rtc::rtp::Packet> packets;
  if (bytes.empty()) return packets;
  const bool is_keyframe = keyframe || quenby_media::is_av1_keyframe_bitstream(bytes);
  auto elements = av1_elements(bytes);
  if (elements.empty()) {
    elements.emplace_back(bytes.begin(), bytes.end());
    elements.front()[0] &= static_cast<std::uint8_t>(~0x02);
  }
  // The elements are packed back to back: Chromium takes a packet that starts with a whole
  // element as the start of a frame and one that ends with a whole element as its end, so a
  // packet boundary between two elements would cut the temporal unit in two (a key frame of a
  // lone sequence header, then a frame without one) and nothing would decode.
  constexpr std::size_t kRoom = kMaxRtpPayload - 1;
  std::vector<std::size_t> lengths;
  const auto fits = [&lengths](std::size_t more) {
    lengths.push_back(more);
    const bool ok = av1_aggregate_size(lengths) <= kRoom;
    lengths.pop_back();
    return ok;
  };
  const auto fits_two = [&lengths, &fits](std::size_t a) {
    lengths.push_back(a);
    const bool ok = fits(1);
    lengths.pop_back();
    return ok;
  };
  struct Piece {
    std::size_t element, offset, length;
  };
  std::vector<Piece> pieces;
  std::size_t e = 0, offset = 0;
  while (e < elements.size()) {
    lengths.clear();
    pieces.clear();
    const bool starts_with_fragment = offset > 0;
    bool ends_with_fragment = false;
    while (e < elements.size()) {
      const std::size_t rest = elements[e].size() - offset;
      std::size_t take = 0;
      if (fits(rest)) {
        take = rest;
        // No room for a byte of the next element: hold one back so this packet ends inside
        // an element rather than on a boundary.
        if (e + 1 < elements.size() && rest > 1 && !fits_two(rest)) take = rest - 1;
      } else {
        lengths.push_back(0);
        const std::size_t base = av1_aggregate_size(lengths);
        lengths.pop_back();
        take = base >= kRoom ? 0 : std::min(rest - 1, kRoom - base);
        while (take > 0 && !fits(take)) --take;
      }
      if (take == 0) {
        ends_with_fragment = offset > 0;
        break;
      }
      pieces.push_back({e, offset, take});
      lengths.push_back(take);
      offset += take;
      if (offset < elements[e].size()) {
        ends_with_fragment = true;
        break;
      }
      ++e;
      offset = 0;
    }
    const std::size_t count = pieces.size();
    std::uint8_t header = count <= 3 ? static_cast<std::uint8_t>(count << 4) : 0;
    if (starts_with_fragment) header |= 0x80;
    if (ends_with_fragment) header |= 0x40;
    if (is_keyframe && packets.empty()) header |= 0x08;
    std::vector<std::uint8_t> body;
    body.reserve(av1_aggregate_size(lengths));
    for (std::size_t i = 0; i < count; ++i) {
      const auto& piece = pieces[i];
      if (count > 3 || i + 1 < count) put_leb128(body, piece.length);
      const auto& element = elements[piece.element];
      body.insert(body.end(), element.begin() + static_cast<std::ptrdiff_t>(piece.offset),
                  element.begin() + static_cast<std::ptrdiff_t>(piece.offset + piece.length));
    }
    packets.push_back(make_packet(kAv1PayloadType, state.sequence_number, state.timestamp,
                                  e == elements.size(), std::span<const std::uint8_t>(&header, 1),
                                  body));
    ++state.sequence_number;
  }
  state.timestamp += rtp_timestamp_advance(duration);
  return packets;
}

}  // namespace quenby_host::peer_session
