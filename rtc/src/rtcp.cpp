#include "rtc/rtcp.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "bytes.hpp"

namespace rtc::rtcp {

namespace {

constexpr uint8_t kFmtNack = 1;
constexpr uint8_t kFmtPli = 1;
constexpr uint8_t kFmtFir = 4;
constexpr uint8_t kFmtAfb = 15;

ReceptionReport read_block(const uint8_t* p) {
  ReceptionReport r;
  r.ssrc = bytes::get32(p);
  r.fraction_lost = p[4];
  r.total_lost = bytes::get24(p + 5);
  r.last_sequence_number = bytes::get32(p + 8);
  r.jitter = bytes::get32(p + 12);
  r.last_sender_report = bytes::get32(p + 16);
  r.delay = bytes::get32(p + 20);
  return r;
}

base::Result<std::vector<ReceptionReport>> read_blocks(std::span<const uint8_t> body,
                                                       size_t count) {
  if (body.size() < count * 24) return base::fail("rtcp: report blocks run past the packet");
  std::vector<ReceptionReport> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(read_block(body.data() + 24 * i));
  return out;
}

base::Result<SourceDescription> read_sdes(std::span<const uint8_t> body, size_t count) {
  SourceDescription s;
  size_t off = 0;
  for (size_t c = 0; c < count; ++c) {
    if (off + 4 > body.size()) return base::fail("rtcp: SDES chunk runs past the packet");
    SdesChunk chunk;
    chunk.source = bytes::get32(&body[off]);
    off += 4;
    for (;;) {
      if (off >= body.size()) return base::fail("rtcp: SDES chunk without its end");
      uint8_t type = body[off];
      if (type == 0) {
        off = (off + 4) / 4 * 4;  // the null item and padding up to the next word
        break;
      }
      if (off + 2 > body.size() || off + 2 + body[off + 1] > body.size())
        return base::fail("rtcp: SDES item runs past the packet");
      size_t n = body[off + 1];
      chunk.items.push_back({type, std::string(reinterpret_cast<const char*>(&body[off + 2]), n)});
      off += 2 + n;
    }
    s.chunks.push_back(std::move(chunk));
  }
  return s;
}

base::Result<Packet> read_one(uint8_t type, uint8_t count, std::span<const uint8_t> whole,
                              std::span<const uint8_t> body) {
  switch (type) {
    case kTypeSenderReport: {
      if (body.size() < 24) return base::fail("rtcp: sender report too short");
      SenderReport sr;
      sr.ssrc = bytes::get32(&body[0]);
      sr.ntp_time = bytes::get64(&body[4]);
      sr.rtp_time = bytes::get32(&body[12]);
      sr.packet_count = bytes::get32(&body[16]);
      sr.octet_count = bytes::get32(&body[20]);
      sr.reports = BASE_TRY(read_blocks(body.subspan(24), count));
      return sr;
    }
    case kTypeReceiverReport: {
      if (body.size() < 4) return base::fail("rtcp: receiver report too short");
      ReceiverReport rr;
      rr.ssrc = bytes::get32(&body[0]);
      rr.reports = BASE_TRY(read_blocks(body.subspan(4), count));
      return rr;
    }
    case kTypeSourceDescription:
      return BASE_TRY(read_sdes(body, count));
    case kTypeGoodbye: {
      if (body.size() < 4 * size_t{count}) return base::fail("rtcp: goodbye too short");
      Goodbye bye;
      for (size_t i = 0; i < count; ++i) bye.sources.push_back(bytes::get32(&body[4 * i]));
      size_t off = 4 * size_t{count};
      if (off < body.size()) {
        size_t n = body[off];
        if (off + 1 + n > body.size())
          return base::fail("rtcp: goodbye reason runs past the packet");
        bye.reason.assign(reinterpret_cast<const char*>(&body[off + 1]), n);
      }
      return bye;
    }
    case kTypeTransportFeedback:
      if (count == kFmtNack) {
        if (body.size() < 8) return base::fail("rtcp: NACK too short");
        TransportLayerNack nack;
        nack.sender_ssrc = bytes::get32(&body[0]);
        nack.media_ssrc = bytes::get32(&body[4]);
        for (size_t off = 8; off + 4 <= body.size(); off += 4)
          nack.nacks.push_back({bytes::get16(&body[off]), bytes::get16(&body[off + 2])});
        return nack;
      }
      break;
    case kTypePayloadFeedback:
      if (body.size() < 8) return base::fail("rtcp: feedback packet too short");
      if (count == kFmtPli)
        return PictureLossIndication{bytes::get32(&body[0]), bytes::get32(&body[4])};
      if (count == kFmtFir) {
        FullIntraRequest fir{bytes::get32(&body[0]), bytes::get32(&body[4]), {}};
        for (size_t off = 8; off + 8 <= body.size(); off += 8)
          fir.entries.push_back({bytes::get32(&body[off]), body[off + 4]});
        return fir;
      }
      if (count == kFmtAfb && body.size() >= 16 && std::memcmp(&body[8], "REMB", 4) == 0) {
        ReceiverEstimatedMaximumBitrate remb;
        remb.sender_ssrc = bytes::get32(&body[0]);
        size_t n = body[12];
        uint8_t exp = body[13] >> 2;
        uint64_t mantissa = (uint64_t{body[13] & 0x03u} << 16) | bytes::get16(&body[14]);
        if (exp > 46 && mantissa != 0 && (mantissa >> (64 - exp)) != 0)
          remb.bitrate = std::numeric_limits<uint64_t>::max();
        else
          remb.bitrate = mantissa << exp;
        if (body.size() < 16 + 4 * n)
          return base::fail("rtcp: REMB SSRC list runs past the packet");
        for (size_t i = 0; i < n; ++i) remb.ssrcs.push_back(bytes::get32(&body[16 + 4 * i]));
        return remb;
      }
      break;
    default:
      break;
  }
  return RawPacket{type, count, {whole.begin(), whole.end()}};
}

void put_header(std::vector<uint8_t>& out, size_t start, uint8_t count, uint8_t type) {
  size_t len = out.size() - start;
  while (len % 4 != 0) {
    out.push_back(0);
    ++len;
  }
  out[start] = static_cast<uint8_t>(0x80 | (count & 0x1F));
  out[start + 1] = type;
  bytes::put16(&out[start + 2], static_cast<uint16_t>(len / 4 - 1));
}

void append32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  bytes::put32(b, v);
  out.insert(out.end(), b, b + 4);
}

void append_blocks(std::vector<uint8_t>& out, const std::vector<ReceptionReport>& reports) {
  for (const auto& r : reports) {
    append32(out, r.ssrc);
    append32(out, (uint32_t{r.fraction_lost} << 24) | (r.total_lost & 0xFFFFFF));
    append32(out, r.last_sequence_number);
    append32(out, r.jitter);
    append32(out, r.last_sender_report);
    append32(out, r.delay);
  }
}

}  // namespace

std::vector<uint16_t> TransportLayerNack::sequence_numbers() const {
  std::vector<uint16_t> out;
  for (const auto& p : nacks) {
    out.push_back(p.packet_id);
    for (int i = 0; i < 16; ++i)
      if (p.lost_packets & (1u << i)) out.push_back(static_cast<uint16_t>(p.packet_id + i + 1));
  }
  return out;
}

std::vector<NackPair> TransportLayerNack::pairs_for(std::span<const uint16_t> seqs) {
  std::vector<NackPair> out;
  for (uint16_t s : seqs) {
    if (!out.empty()) {
      uint16_t diff = static_cast<uint16_t>(s - out.back().packet_id);
      if (diff == 0) continue;
      if (diff <= 16) {
        out.back().lost_packets |= static_cast<uint16_t>(1u << (diff - 1));
        continue;
      }
    }
    out.push_back({s, 0});
  }
  return out;
}

base::Result<std::vector<Packet>> parse(std::span<const uint8_t> data) {
  std::vector<Packet> out;
  if (data.empty()) return base::fail("rtcp: empty packet");
  size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < 4) return base::fail("rtcp: truncated header");
    const uint8_t* h = &data[off];
    if ((h[0] >> 6) != 2) return base::fail("rtcp: unsupported version");
    size_t len = (size_t{bytes::get16(h + 2)} + 1) * 4;
    if (off + len > data.size()) return base::fail("rtcp: packet runs past the compound packet");
    auto whole = data.subspan(off, len);
    auto body = whole.subspan(4);
    if (h[0] & 0x20) {
      uint8_t pad = whole.back();
      if (pad == 0 || pad > body.size()) return base::fail("rtcp: bad padding length");
      body = body.first(body.size() - pad);
    }
    out.push_back(BASE_TRY(read_one(h[1], h[0] & 0x1F, whole, body)));
    off += len;
  }
  return out;
}

void marshal_to(const Packet& packet, std::vector<uint8_t>& out) {
  size_t start = out.size();
  out.resize(start + 4);
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          append32(out, p.ssrc);
          append32(out, static_cast<uint32_t>(p.ntp_time >> 32));
          append32(out, static_cast<uint32_t>(p.ntp_time));
          append32(out, p.rtp_time);
          append32(out, p.packet_count);
          append32(out, p.octet_count);
          append_blocks(out, p.reports);
          put_header(out, start, static_cast<uint8_t>(p.reports.size()), kTypeSenderReport);
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          append32(out, p.ssrc);
          append_blocks(out, p.reports);
          put_header(out, start, static_cast<uint8_t>(p.reports.size()), kTypeReceiverReport);
        } else if constexpr (std::is_same_v<T, SourceDescription>) {
          for (const auto& c : p.chunks) {
            append32(out, c.source);
            for (const auto& item : c.items) {
              size_t n = std::min<size_t>(item.text.size(), 255);
              out.push_back(item.type);
              out.push_back(static_cast<uint8_t>(n));
              out.insert(out.end(), item.text.begin(),
                         item.text.begin() + static_cast<std::ptrdiff_t>(n));
            }
            // At least one null octet ends the chunk, then padding to the next word.
            do out.push_back(0);
            while ((out.size() - start) % 4 != 0);
          }
          put_header(out, start, static_cast<uint8_t>(p.chunks.size()), kTypeSourceDescription);
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          for (uint32_t s : p.sources) append32(out, s);
          if (!p.reason.empty()) {
            size_t n = std::min<size_t>(p.reason.size(), 255);
            out.push_back(static_cast<uint8_t>(n));
            out.insert(out.end(), p.reason.begin(),
                       p.reason.begin() + static_cast<std::ptrdiff_t>(n));
          }
          put_header(out, start, static_cast<uint8_t>(p.sources.size()), kTypeGoodbye);
        } else if constexpr (std::is_same_v<T, TransportLayerNack>) {
          append32(out, p.sender_ssrc);
          append32(out, p.media_ssrc);
          for (const auto& n : p.nacks)
            append32(out, (uint32_t{n.packet_id} << 16) | n.lost_packets);
          put_header(out, start, kFmtNack, kTypeTransportFeedback);
        } else if constexpr (std::is_same_v<T, PictureLossIndication>) {
          append32(out, p.sender_ssrc);
          append32(out, p.media_ssrc);
          put_header(out, start, kFmtPli, kTypePayloadFeedback);
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          append32(out, p.sender_ssrc);
          append32(out, p.media_ssrc);
          for (const auto& e : p.entries) {
            append32(out, e.ssrc);
            append32(out, uint32_t{e.sequence_number} << 24);
          }
          put_header(out, start, kFmtFir, kTypePayloadFeedback);
        } else if constexpr (std::is_same_v<T, ReceiverEstimatedMaximumBitrate>) {
          append32(out, p.sender_ssrc);
          append32(out, 0);
          out.insert(out.end(), {'R', 'E', 'M', 'B'});
          uint64_t mantissa = p.bitrate;
          uint8_t exp = 0;
          while (mantissa >= (1u << 18)) {
            mantissa >>= 1;
            ++exp;
          }
          out.push_back(static_cast<uint8_t>(p.ssrcs.size()));
          out.push_back(static_cast<uint8_t>((exp << 2) | (mantissa >> 16)));
          out.push_back(static_cast<uint8_t>(mantissa >> 8));
          out.push_back(static_cast<uint8_t>(mantissa));
          for (uint32_t s : p.ssrcs) append32(out, s);
          put_header(out, start, kFmtAfb, kTypePayloadFeedback);
        } else {
          out.resize(start);
          out.insert(out.end(), p.data.begin(), p.data.end());
        }
      },
      packet);
}

std::vector<uint8_t> marshal(std::span<const Packet> packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) marshal_to(p, out);
  return out;
}

}  // namespace rtc::rtcp
