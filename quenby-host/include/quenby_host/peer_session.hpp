// One WebRTC session per controller: codecs and the tiered video track, the VP9 and AV1 RTP
// packetisers, the RTCP feedback reader and the session's ICE servers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "quenby_host/http_client.hpp"
#include "rtc/configuration.hpp"
#include "rtc/media_engine.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/rtp_sender.hpp"
#include "rtc/track.hpp"

namespace quenby_media {
class H264CapturePipeline;
struct EncodedVideoFrame;
enum class Codec : std::uint8_t;
}  // namespace quenby_media

namespace rtc::turn_tcp {
class TurnTcpBridge;
}

namespace quenby_host::peer_session {

// Log target shared by the session's sources.
inline constexpr std::string_view kLogTarget = "quenby_host::peer_session";

// ---- RTP packetisers for VP9 and AV1 --------------------------------------------------------

inline constexpr std::uint8_t kAv1PayloadType = 96;
inline constexpr std::uint8_t kVp9PayloadType = 98;
inline constexpr std::uint8_t kH264PayloadType = 102;
inline constexpr std::uint8_t kH264BaselinePayloadType = 104;
// Every payload, descriptor or aggregation header included.
inline constexpr std::size_t kMaxRtpPayload = 1200;

struct Av1RtpPacketizerState {
  std::uint32_t timestamp = 0;
  std::uint16_t sequence_number = 0;
};

struct Vp9RtpPacketizerState {
  std::uint32_t timestamp = 0;
  std::uint16_t sequence_number = 0;
  std::uint16_t picture_id = 0;  // 15 bits
};

// The 90 kHz advance of one frame: at least 1, so 30 fps (33333333 ns) gives 2999.
std::uint32_t rtp_timestamp_advance(std::chrono::nanoseconds duration);

// Flexible-mode VP9 packets of one frame (payload type 98, SSRC left to the track).
std::vector<rtc::rtp::Packet> packetize_vp9_frame(Vp9RtpPacketizerState& state,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::chrono::nanoseconds duration, bool keyframe);

// AV1 packets of one frame (payload type 96): the OBU elements packed back to back, split
// across packets where they do not fit; temporal delimiters, tile lists and padding dropped.
std::vector<rtc::rtp::Packet> packetize_av1_frame(Av1RtpPacketizerState& state,
                                                  std::span<const std::uint8_t> bytes,
                                                  std::chrono::nanoseconds duration, bool keyframe);

// ---- RTCP feedback reader -------------------------------------------------------------------

// Middle 32 bits of the NTP time of `now` (0 before 1970).
std::uint32_t ntp_middle_32(std::chrono::system_clock::time_point now);

struct NetworkFeedback {
  std::optional<std::uint32_t> rtt_ms;
  std::optional<std::uint32_t> estimate_bps;
  double loss = 0.0;
  friend bool operator==(const NetworkFeedback&, const NetworkFeedback&) = default;
};

// What one batch of RTCP asks of the pipeline.
struct RtcpBatchOutcome {
  std::optional<NetworkFeedback> feedback;  // made before the keyframe request
  bool request_keyframe = false;
};

// The reader's state from one batch to the next.
class RtcpFeedbackState {
 public:
  RtcpBatchOutcome handle_batch(std::span<const rtc::rtcp::Packet> packets,
                                std::uint32_t now_ntp_middle);

  double last_loss() const { return last_loss_; }
  std::optional<std::uint32_t> last_rtt_ms() const {
    return has_rtt_ ? std::optional<std::uint32_t>(last_rtt_ms_) : std::nullopt;
  }

 private:
  double last_loss_ = 0.0;
  bool has_rtt_ = false;
  std::uint32_t last_rtt_ms_ = 0;
  bool keyframe_requested_ = false;
};

// Reads the sender's RTCP until the read fails and feeds the pipeline.
base::Awaitable<void> run_rtcp_reader(std::shared_ptr<rtc::RtpSender> sender,
                                      std::shared_ptr<quenby_media::H264CapturePipeline> pipeline);

// ---- codecs and the tiered video track ------------------------------------------------------

inline constexpr std::string_view kTrackId = "vo_quenby-video";
inline constexpr std::string_view kStreamId = "vo_quenby-stream";
inline constexpr std::string_view kH264Fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr std::string_view kH264BaselineFmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f";
inline constexpr std::string_view kVp9Fmtp = "profile-id=0";

std::vector<rtc::RtcpFeedback> default_video_rtcp_feedback();

// The encoders the machine has: both asked under "auto", the AV1 one also when AV1 is asked for
// by name (AV1 is offered only when something can encode it).
struct HardwareQuestions {
  std::function<bool()> should_prefer_vp9_by_default;
  std::function<bool()> has_hardware_av1;
};
HardwareQuestions media_hardware_questions();

std::vector<quenby_media::Codec> resolve_codec_preference_order(
    std::string_view preferred_codec,
    const HardwareQuestions& hardware = media_hardware_questions());

// The payload types of an order, as registered below.
std::vector<std::uint8_t> payload_types_of(std::span<const quenby_media::Codec> order);

// Registers the codecs in offer order; H.264 is always the pair 102, 104.
base::Result<void> register_tiered_video_codecs_with_order(
    rtc::MediaEngine& engine, std::span<const quenby_media::Codec> order,
    const std::vector<rtc::RtcpFeedback>& feedback);

// The codec of the first H.264, VP9 or AV1 entry of a negotiated list (H.264 when none).
quenby_media::Codec negotiated_codec_id(const std::vector<rtc::RtpCodecParameters>& codecs);

// One video track towards the stack carrying one inner track per codec; bind picks the one the
// answer negotiated and tells the pipeline to encode that codec.
class TieredVideoTrack : public rtc::TrackLocal {
 public:
  // `on_codec` replaces the pipeline as the receiver of the negotiated codec (tests).
  TieredVideoTrack(std::vector<rtc::RtcpFeedback> feedback,
                   std::shared_ptr<quenby_media::H264CapturePipeline> pipeline,
                   std::function<void(quenby_media::Codec)> on_codec = {});

  base::Result<rtc::RtpCodecParameters> bind(const rtc::TrackLocalContext& context) override;
  base::Result<void> unbind(const rtc::TrackLocalContext& context) override;
  std::string id() const override { return std::string(kTrackId); }
  std::optional<std::string> rid() const override { return std::nullopt; }
  std::string stream_id() const override { return std::string(kStreamId); }
  rtc::MediaKind kind() const override { return rtc::MediaKind::Video; }

  // By the frame's codec: AV1 and VP9 through the packetisers, H.264 as a sample.
  base::Result<void> write_frame(const quenby_media::EncodedVideoFrame& frame);

  const rtc::TrackLocalStaticRtp& av1_track() const { return *av1_track_; }
  const rtc::TrackLocalStaticRtp& vp9_track() const { return *vp9_track_; }
  Av1RtpPacketizerState av1_state() const;
  Vp9RtpPacketizerState vp9_state() const;
  // The codec of the inner track that is bound now, or none.
  std::optional<quenby_media::Codec> bound_codec() const;
  // Blocks until the track is first bound (true: the answer came) or `release_waiters` is called
  // (false).
  bool wait_first_bind();
  void release_waiters();

 private:
  std::shared_ptr<rtc::TrackLocalStaticRtp> av1_track_;
  std::shared_ptr<rtc::TrackLocalStaticRtp> vp9_track_;
  std::shared_ptr<rtc::TrackLocalStaticSample> h264_track_;
  std::shared_ptr<quenby_media::H264CapturePipeline> pipeline_;
  std::function<void(quenby_media::Codec)> on_codec_;
  std::atomic<int> bound_codec_{-1};
  std::mutex bind_mutex_;
  std::condition_variable bind_changed_;
  bool bound_once_ = false;        // under bind_mutex_
  bool waiters_released_ = false;  // under bind_mutex_
  mutable std::mutex av1_mutex_;
  Av1RtpPacketizerState av1_state_;
  mutable std::mutex vp9_mutex_;
  Vp9RtpPacketizerState vp9_state_;
};

// ---- ICE servers and TCP TURN relays --------------------------------------------------------

struct IceSettings {
  // The request to the service is bounded so that a silent service cannot hold up a start.
  std::chrono::milliseconds fetch_timeout{4000};
  // The one server used when the fetch fails.
  std::string fallback_stun_url = "stun:stun.l.google.com:3478";
  // Each server name's lookup; a name still unresolved then is left out.
  std::chrono::milliseconds lookup_timeout{4000};
};

// "{base without trailing slashes}/webrtc/ice-servers".
std::string ice_servers_url(std::string_view api_base_url);

// The servers of a decoded reply body; an error when the body is no ApiResponse with
// IceServersResponseData.
base::Result<std::vector<rtc::IceServer>> ice_servers_from_body(std::string_view body);

std::vector<rtc::IceServer> fallback_ice_servers(const IceSettings& settings = {});

// Sends the POST (url, bearer token, time-out): the host's HTTP client with an Authorization
// header, or a stand-in in tests.
using IceRequest = std::function<base::Awaitable<base::Result<http::Response>>(
    std::string url, std::string token, std::chrono::milliseconds timeout)>;

// The fallback list on any failure: transport, status 400 or above, an undecodable body.
base::Awaitable<std::vector<rtc::IceServer>> fetch_ice_servers_or_fallback(
    IceRequest send, std::string api_base_url, std::string token, IceSettings settings = {});

// The servers' names looked up here, on the blocking pool and bounded by `limit`, so that no
// lookup blocks the thread that creates the peer connection (the stack takes addresses only and
// would look names up itself). "stun:" and "turn:" URLs get the IPv4 address in place of the
// name; a "turns:" URL keeps its name, which the server's certificate is checked against. A URL
// whose name gives no IPv4 address in time is left out (the connection gathers over IPv4 only),
// and so is a server left without URLs.
base::Awaitable<std::vector<rtc::IceServer>> resolve_ice_server_names(
    std::vector<rtc::IceServer> servers, std::chrono::milliseconds limit);

struct PreparedIceServers {
  std::vector<rtc::IceServer> servers;
  std::vector<rtc::turn_tcp::TurnTcpBridge> bridges;
  PreparedIceServers();
  PreparedIceServers(PreparedIceServers&&) noexcept;
  PreparedIceServers& operator=(PreparedIceServers&&) noexcept;
  ~PreparedIceServers();
};

struct RelaySettings {
  bool allow_loopback = false;  // tests against a local coturn
};

// Every "turn:...?transport=tcp" URL is replaced by "turn:127.0.0.1:{port}" of a relay started
// for it; URLs that cannot be relayed stay as they are. The list comes from the service: after
// kMaxTurnTcpRelays such URLs (each relay holds sockets of its own) the rest are left out, as
// libnice itself takes no more than 8 TURN servers for a component.
inline constexpr std::size_t kMaxTurnTcpRelays = 8;
base::Awaitable<PreparedIceServers> prepare_rtc_ice_servers(std::vector<rtc::IceServer> servers,
                                                            RelaySettings settings = {});

}  // namespace quenby_host::peer_session
