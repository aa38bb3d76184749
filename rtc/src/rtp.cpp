#include "rtc/rtp.hpp"

#include <algorithm>
#include <cstring>

#include "bytes.hpp"

namespace rtc::rtp {

namespace {

size_t extension_body_size(const Header& h) {
  size_t n = 0;
  if (h.extension_profile == kOneByteProfile) {
    for (const auto& e : h.extensions) n += 1 + e.payload.size();
  } else if (h.extension_profile == kTwoByteProfile) {
    for (const auto& e : h.extensions) n += 2 + e.payload.size();
  } else {
    for (const auto& e : h.extensions) n += e.payload.size();
  }
  return (n + 3) / 4 * 4;
}

}  // namespace

size_t Header::marshal_size() const {
  size_t n = 12 + 4 * csrc.size();
  if (extension) n += 4 + extension_body_size(*this);
  return n;
}

size_t Header::marshal_to(std::span<uint8_t> out) const {
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>((version << 6) | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) |
                              (csrc.size() & 0x0F));
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  bytes::put16(p + 2, sequence_number);
  bytes::put32(p + 4, timestamp);
  bytes::put32(p + 8, ssrc);
  size_t off = 12;
  for (uint32_t c : csrc) {
    bytes::put32(p + off, c);
    off += 4;
  }
  if (extension) {
    size_t body = extension_body_size(*this);
    bytes::put16(p + off, extension_profile);
    bytes::put16(p + off + 2, static_cast<uint16_t>(body / 4));
    off += 4;
    size_t start = off;
    for (const auto& e : extensions) {
      if (extension_profile == kOneByteProfile) {
        p[off++] = static_cast<uint8_t>((e.id << 4) | ((e.payload.size() - 1) & 0x0F));
      } else if (extension_profile == kTwoByteProfile) {
        p[off++] = e.id;
        p[off++] = static_cast<uint8_t>(e.payload.size());
      }
      if (!e.payload.empty()) std::memcpy(p + off, e.payload.data(), e.payload.size());
      off += e.payload.size();
    }
    std::memset(p + off, 0, start + body - off);
    off = start + body;
  }
  return off;
}

base::Result<Header> Header::parse(std::span<const uint8_t> d, size_t& size) {
  if (d.size() < 12) return base::fail("rtp: packet too short");
  Header h;
  h.version = d[0] >> 6;
  if (h.version != 2) return base::fail("rtp: unsupported version");
  h.padding = d[0] & 0x20;
  h.extension = d[0] & 0x10;
  size_t cc = d[0] & 0x0F;
  h.marker = d[1] & 0x80;
  h.payload_type = d[1] & 0x7F;
  h.sequence_number = bytes::get16(&d[2]);
  h.timestamp = bytes::get32(&d[4]);
  h.ssrc = bytes::get32(&d[8]);
  size_t off = 12;
  if (d.size() < off + 4 * cc) return base::fail("rtp: packet too short for its CSRC list");
  for (size_t i = 0; i < cc; ++i, off += 4) h.csrc.push_back(bytes::get32(&d[off]));
  if (h.extension) {
    if (d.size() < off + 4) return base::fail("rtp: packet too short for its extension header");
    h.extension_profile = bytes::get16(&d[off]);
    size_t len = size_t{bytes::get16(&d[off + 2])} * 4;
    off += 4;
    if (d.size() < off + len) return base::fail("rtp: extension runs past the packet");
    auto body = d.subspan(off, len);
    off += len;
    if (h.extension_profile == kOneByteProfile) {
      for (size_t i = 0; i < body.size();) {
        uint8_t b = body[i];
        if (b == 0) {  // padding between elements
          ++i;
          continue;
        }
        uint8_t id = b >> 4;
        if (id == 15) break;  // reserved: stop reading
        size_t n = (b & 0x0F) + 1;
        if (i + 1 + n > body.size())
          return base::fail("rtp: extension element runs past its block");
        h.extensions.push_back({id, {body.begin() + i + 1, body.begin() + i + 1 + n}});
        i += 1 + n;
      }
    } else if (h.extension_profile == kTwoByteProfile) {
      for (size_t i = 0; i < body.size();) {
        if (body[i] == 0) {
          ++i;
          continue;
        }
        if (i + 2 > body.size()) return base::fail("rtp: extension element runs past its block");
        uint8_t id = body[i];
        size_t n = body[i + 1];
        if (i + 2 + n > body.size())
          return base::fail("rtp: extension element runs past its block");
        h.extensions.push_back({id, {body.begin() + i + 2, body.begin() + i + 2 + n}});
        i += 2 + n;
      }
    } else if (!body.empty()) {
      h.extensions.push_back({0, {body.begin(), body.end()}});
    }
  }
  size = off;
  return h;
}

std::vector<uint8_t> Packet::marshal() const {
  std::vector<uint8_t> out(marshal_size());
  size_t off = header.marshal_to(out);
  if (padding_size > 0) out[0] |= 0x20;
  if (!payload.empty()) std::memcpy(out.data() + off, payload.data(), payload.size());
  off += payload.size();
  if (padding_size > 0) {
    std::memset(out.data() + off, 0, padding_size);
    out.back() = padding_size;
  }
  return out;
}

base::Result<Packet> Packet::parse(std::span<const uint8_t> d) {
  size_t size = 0;
  Packet p;
  p.header = BASE_TRY(Header::parse(d, size));
  size_t end = d.size();
  if (p.header.padding) {
    if (end == size) return base::fail("rtp: padding bit set on an empty payload");
    p.padding_size = d[end - 1];
    if (p.padding_size == 0 || p.padding_size > end - size)
      return base::fail("rtp: bad padding length");
    end -= p.padding_size;
  }
  p.payload.assign(d.begin() + size, d.begin() + end);
  return p;
}

bool is_rtcp(std::span<const uint8_t> d) { return d.size() >= 2 && d[1] >= 192 && d[1] <= 223; }

}  // namespace rtc::rtp
