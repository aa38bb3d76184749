// Local tracks. The peer connection binds a track once the remote side has accepted codecs for its
// sender: bind receives the negotiated codecs, the SSRC and the stream to write to, and returns the
// codec the track will send. Writing to an unbound track sends nothing and is not an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rtc/media_engine.hpp"
#include "rtc/rtp.hpp"

namespace rtc {

// Where a bound track's packets go (SRTP, interceptors, ICE). Thread-safe.
class TrackLocalWriter {
 public:
  virtual ~TrackLocalWriter() = default;
  // The header already carries the binding's SSRC and payload type.
  virtual base::Result<void> write_rtp(const rtp::Header& header,
                                       std::span<const uint8_t> payload) = 0;
};

struct TrackLocalContext {
  std::string id;                          // the binding's id
  std::vector<RtpCodecParameters> codecs;  // negotiated, in the answer's order
  uint32_t ssrc = 0;
  std::shared_ptr<TrackLocalWriter> write_stream;
};

class TrackLocal {
 public:
  virtual ~TrackLocal() = default;
  virtual base::Result<RtpCodecParameters> bind(const TrackLocalContext& context) = 0;
  virtual base::Result<void> unbind(const TrackLocalContext& context) = 0;
  virtual std::string id() const = 0;
  virtual std::optional<std::string> rid() const { return std::nullopt; }
  virtual std::string stream_id() const = 0;
  virtual MediaKind kind() const = 0;
};

// The negotiated codec a track of this capability sends: the first with the same codec and format,
// else the first with the same MIME type.
base::Result<RtpCodecParameters> find_codec(const std::vector<RtpCodecParameters>& negotiated,
                                            const RtpCodecCapability& capability);

// Sends RTP packets as written; only SSRC and payload type are replaced by the binding's.
class TrackLocalStaticRtp : public TrackLocal {
 public:
  TrackLocalStaticRtp(RtpCodecCapability capability, std::string id, std::string stream_id);

  base::Result<RtpCodecParameters> bind(const TrackLocalContext& context) override;
  base::Result<void> unbind(const TrackLocalContext& context) override;
  std::string id() const override { return id_; }
  std::string stream_id() const override { return stream_id_; }
  MediaKind kind() const override;
  const RtpCodecCapability& codec() const { return capability_; }
  bool is_bound() const;

  base::Result<void> write_rtp(const rtp::Packet& packet);
  base::Result<void> write_rtp(const rtp::Header& header, std::span<const uint8_t> payload);

 private:
  struct Binding {
    std::string id;
    uint32_t ssrc = 0;
    uint8_t payload_type = 0;
    std::shared_ptr<TrackLocalWriter> writer;
  };
  RtpCodecCapability capability_;
  std::string id_;
  std::string stream_id_;
  mutable std::mutex mutex_;
  std::vector<Binding> bindings_;
};

struct MediaSample {
  std::shared_ptr<const std::vector<uint8_t>> data;  // shared with the encoder, never copied
  std::chrono::nanoseconds duration{0};
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  uint32_t packet_timestamp = 0;
  uint16_t prev_dropped_packets = 0;
  uint16_t padding_packets = 0;
};

// Packetises H.264 Annex B access units itself (RFC 6184) and stamps them on a 90 kHz clock
// advanced by each sample's duration.
class TrackLocalStaticSample : public TrackLocal {
 public:
  TrackLocalStaticSample(RtpCodecCapability capability, std::string id, std::string stream_id);
  ~TrackLocalStaticSample() override;

  base::Result<RtpCodecParameters> bind(const TrackLocalContext& context) override;
  base::Result<void> unbind(const TrackLocalContext& context) override;
  std::string id() const override { return rtp_.id(); }
  std::string stream_id() const override { return rtp_.stream_id(); }
  MediaKind kind() const override { return rtp_.kind(); }
  const RtpCodecCapability& codec() const { return rtp_.codec(); }

  base::Result<void> write_sample(const MediaSample& sample);

 private:
  struct Packetizer;
  TrackLocalStaticRtp rtp_;
  std::mutex mutex_;
  std::unique_ptr<Packetizer> packetizer_;
};

}  // namespace rtc
