#include "rtc/track.hpp"

#include <algorithm>
#include <map>

#include "base/crypto.hpp"
#include "h264_packetizer.hpp"

namespace rtc {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::map<std::string, std::string> fmtp_params(std::string_view line) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i <= line.size()) {
    size_t j = line.find(';', i);
    if (j == std::string_view::npos) j = line.size();
    auto item = line.substr(i, j - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string key(item.substr(0, eq));
      std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
      out[key] = eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
    }
    i = j + 1;
  }
  return out;
}

std::string param(const std::map<std::string, std::string>& m, const std::string& key,
                  std::string fallback) {
  auto it = m.find(key);
  return it == m.end() ? fallback : it->second;
}

}  // namespace

std::string_view to_string(MediaKind kind) { return kind == MediaKind::Video ? "video" : "audio"; }

bool same_codec(const RtpCodecCapability& a, const RtpCodecCapability& b) {
  if (!iequals(a.mime_type, b.mime_type) || a.clock_rate != b.clock_rate) return false;
  if (std::max<uint16_t>(a.channels, 1) != std::max<uint16_t>(b.channels, 1)) return false;
  auto fa = fmtp_params(a.sdp_fmtp_line), fb = fmtp_params(b.sdp_fmtp_line);
  if (iequals(a.mime_type, "video/H264")) {
    if (param(fa, "packetization-mode", "0") != param(fb, "packetization-mode", "0")) return false;
    // Profile (profile_idc and the constraint flags); the level may differ.
    std::string pa = param(fa, "profile-level-id", "42001f"),
                pb = param(fb, "profile-level-id", "42001f");
    return pa.size() == 6 && pb.size() == 6 && iequals(pa.substr(0, 4), pb.substr(0, 4));
  }
  if (iequals(a.mime_type, "video/VP9"))
    return param(fa, "profile-id", "0") == param(fb, "profile-id", "0");
  return true;
}

base::Result<void> MediaEngine::register_codec(RtpCodecParameters codec, MediaKind kind) {
  if (codec.payload_type > 127) return base::fail("media engine: payload type out of range");
  std::string prefix = std::string(to_string(kind)) + "/";
  if (codec.capability.mime_type.size() <= prefix.size() ||
      !iequals(std::string_view(codec.capability.mime_type).substr(0, prefix.size()), prefix))
    return base::fail("media engine: codec " + codec.capability.mime_type + " is not of kind " +
                      std::string(to_string(kind)));
  auto& list = kind == MediaKind::Video ? video_ : audio_;
  if (std::ranges::any_of(list,
                          [&](const auto& c) { return c.payload_type == codec.payload_type; }))
    return base::fail("media engine: payload type " + std::to_string(codec.payload_type) +
                      " is already registered");
  list.push_back(std::move(codec));
  return {};
}

void add_default_interceptors(InterceptorRegistry& registry) {
  registry.add_nack_responder();
  registry.add_sender_reports();
  registry.add_receiver_reports();
}

base::Result<RtpCodecParameters> find_codec(const std::vector<RtpCodecParameters>& negotiated,
                                            const RtpCodecCapability& capability) {
  for (const auto& c : negotiated)
    if (same_codec(c.capability, capability)) return c;
  for (const auto& c : negotiated)
    if (iequals(c.capability.mime_type, capability.mime_type)) return c;
  return base::fail("track: no negotiated codec matches " + capability.mime_type);
}

TrackLocalStaticRtp::TrackLocalStaticRtp(RtpCodecCapability capability, std::string id,
                                         std::string stream_id)
    : capability_(std::move(capability)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

MediaKind TrackLocalStaticRtp::kind() const {
  return iequals(std::string_view(capability_.mime_type).substr(0, 6), "audio/") ? MediaKind::Audio
                                                                                 : MediaKind::Video;
}

base::Result<RtpCodecParameters> TrackLocalStaticRtp::bind(const TrackLocalContext& context) {
  auto codec = BASE_TRY(find_codec(context.codecs, capability_));
  std::lock_guard lock(mutex_);
  std::erase_if(bindings_, [&](const Binding& b) { return b.id == context.id; });
  bindings_.push_back({context.id, context.ssrc, codec.payload_type, context.write_stream});
  return codec;
}

base::Result<void> TrackLocalStaticRtp::unbind(const TrackLocalContext& context) {
  std::lock_guard lock(mutex_);
  if (std::erase_if(bindings_, [&](const Binding& b) { return b.id == context.id; }) == 0)
    return base::fail("track: not bound");
  return {};
}

bool TrackLocalStaticRtp::is_bound() const {
  std::lock_guard lock(mutex_);
  return !bindings_.empty();
}

base::Result<void> TrackLocalStaticRtp::write_rtp(const rtp::Packet& packet) {
  return write_rtp(packet.header, packet.payload);
}

base::Result<void> TrackLocalStaticRtp::write_rtp(const rtp::Header& header,
                                                  std::span<const uint8_t> payload) {
  std::vector<Binding> bindings;
  {
    std::lock_guard lock(mutex_);
    if (bindings_.empty()) return {};
    bindings = bindings_;
  }
  base::Result<void> result;
  rtp::Header h = header;
  for (const auto& b : bindings) {
    h.ssrc = b.ssrc;
    h.payload_type = b.payload_type;
    auto r = b.writer->write_rtp(h, payload);
    if (!r && result) result = r;
  }
  return result;
}

struct TrackLocalStaticSample::Packetizer {
  H264Packetizer h264;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t clock_rate = 90000;
};

TrackLocalStaticSample::TrackLocalStaticSample(RtpCodecCapability capability, std::string id,
                                               std::string stream_id)
    : rtp_(std::move(capability), std::move(id), std::move(stream_id)) {}

TrackLocalStaticSample::~TrackLocalStaticSample() = default;

base::Result<RtpCodecParameters> TrackLocalStaticSample::bind(const TrackLocalContext& context) {
  if (!iequals(rtp_.codec().mime_type, "video/H264"))
    return base::fail("track: samples of " + rtp_.codec().mime_type + " cannot be packetised");
  auto codec = BASE_TRY(rtp_.bind(context));
  std::lock_guard lock(mutex_);
  if (!packetizer_) {
    // Random starting points, so a receiver cannot confuse this stream with an earlier one.
    packetizer_ = std::make_unique<Packetizer>();
    uint8_t r[6] = {};
    (void)base::crypto::fill_random(r);
    packetizer_->sequence_number = static_cast<uint16_t>((r[0] << 8) | r[1]);
    packetizer_->timestamp =
        (uint32_t{r[2]} << 24) | (uint32_t{r[3]} << 16) | (uint32_t{r[4]} << 8) | r[5];
  }
  packetizer_->clock_rate = codec.capability.clock_rate ? codec.capability.clock_rate : 90000;
  return codec;
}

base::Result<void> TrackLocalStaticSample::unbind(const TrackLocalContext& context) {
  return rtp_.unbind(context);
}

base::Result<void> TrackLocalStaticSample::write_sample(const MediaSample& sample) {
  std::lock_guard lock(mutex_);
  if (!packetizer_ || !rtp_.is_bound() || !sample.data) return {};
  auto& p = *packetizer_;
  rtp::Header h;
  h.timestamp = p.timestamp;
  base::Result<void> result;
  p.h264.packetize(*sample.data, [&](std::span<const uint8_t> payload, bool last) {
    h.marker = last;
    h.sequence_number = p.sequence_number++;
    auto r = rtp_.write_rtp(h, payload);
    if (!r && result) result = r;
  });
  double ticks = std::chrono::duration<double>(sample.duration).count() * p.clock_rate;
  p.timestamp += static_cast<uint32_t>(std::clamp(ticks, 0.0, 4294967295.0));
  return result;
}

}  // namespace rtc
