// The media half of a peer connection: transceivers with their tracks and senders, the video
// sections of offers and answers, SRTP keyed once DTLS is up, RTP out and RTCP in over the one
// bundled ICE transport, and the default interceptors (NACK responder, sender and receiver
// reports). The peer connection's core calls it on its strand; tracks write from any thread.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sync.hpp"
#include "dtls_transport.hpp"
#include "interceptors.hpp"
#include "rtc/media_engine.hpp"
#include "rtc/rtp_sender.hpp"
#include "rtc/session_description.hpp"
#include "rtc/track.hpp"
#include "sdp.hpp"
#include "srtp_transport.hpp"

namespace rtc {

struct RtpSender::State {
  std::shared_ptr<TrackLocal> track;
  uint32_t ssrc = 0;
  std::mutex mutex;
  std::optional<base::Sender<std::vector<rtcp::Packet>>> tx;  // reset when the sender stops
  base::Receiver<std::vector<rtcp::Packet>> rx;
  std::vector<uint8_t> preferred_payload_types;  // under `mutex`
  std::atomic<int32_t> playout_delay{-1};        // min << 12 | max, in 10 ms; -1: none asked
  State(
      std::shared_ptr<TrackLocal> t, uint32_t s,
      std::pair<base::Sender<std::vector<rtcp::Packet>>, base::Receiver<std::vector<rtcp::Packet>>>
          q)
      : track(std::move(t)), ssrc(s), tx(std::move(q.first)), rx(std::move(q.second)) {}
};

}  // namespace rtc

namespace rtc::detail {

// Codecs of one media section of a description, from its rtpmap, fmtp and rtcp-fb lines.
std::vector<RtpCodecParameters> codecs_of(const sdp::MediaSection& section);
// The SSRCs an RTCP packet is about (report blocks, feedback targets, REMB list).
std::vector<uint32_t> destination_ssrcs(const rtcp::Packet& packet);

class MediaSession : public std::enable_shared_from_this<MediaSession> {
 public:
  using SendFn = std::function<bool(std::span<const uint8_t>)>;

  MediaSession(Strand strand, MediaEngine media, InterceptorRegistry interceptors, SendFn send);
  ~MediaSession();

  // Any thread. A new send-and-receive transceiver for the track.
  base::Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<TrackLocal> track);
  bool empty() const;

  // Strand only. Appends one section per transceiver to an offer, copying ICE and DTLS attributes
  // from the offer's first section, and adds the new mids to its BUNDLE group.
  void add_offer_sections(sdp::Session& offer);
  // The answer's section for a remote media section, or none when no transceiver takes it.
  std::optional<sdp::MediaSection> answer_section(const sdp::MediaSection& offered,
                                                  const sdp::MediaSection& transport);
  // Learns which codecs the remote side accepts (answer) or offers (offer) for each transceiver.
  base::Result<void> apply_remote(const sdp::Session& remote, SdpType type);
  // DTLS is up: keys SRTP from the exporter and binds the tracks.
  base::Result<void> start(const DtlsTransport& dtls);
  // An SRTP or SRTCP datagram from the transport.
  void handle_packet(std::span<const uint8_t> datagram);
  void close();

  // Any thread: what the senders' writers call.
  base::Result<void> send_rtp(uint32_t ssrc, const rtp::Header& header,
                              std::span<const uint8_t> payload);

 private:
  struct Transceiver;
  class Writer;

  std::vector<RtpCodecParameters> negotiate(const std::vector<RtpCodecParameters>& remote,
                                            MediaKind kind) const;
  void bind_tracks();
  void handle_rtcp(std::vector<uint8_t> packet);
  void handle_rtp(std::vector<uint8_t> packet);
  void resend(Transceiver& t, const rtcp::TransportLayerNack& nack);
  void send_reports();
  void schedule_reports();
  base::Result<void> send_rtcp(const std::vector<rtcp::Packet>& packets);
  // What an offer carries for the transceiver: its sender's preferences, else every codec.
  std::vector<RtpCodecParameters> offered_codecs(const Transceiver& t) const;
  sdp::MediaSection section_for(const Transceiver& t, const sdp::MediaSection& transport,
                                const std::vector<RtpCodecParameters>& codecs,
                                std::string direction) const;

  Strand strand_;
  MediaEngine media_;
  InterceptorRegistry::Settings settings_;
  SendFn send_;
  std::string cname_;
  boost::asio::steady_timer report_timer_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Transceiver>> transceivers_;
  std::shared_ptr<SrtpSession> srtp_;
  bool started_ = false;
  bool closed_ = false;
  uint64_t sent_packets_ = 0;

  // Strand only.
  std::map<uint32_t, std::unique_ptr<ReceiverStats>> remote_streams_;
  std::chrono::microseconds round_trip_{0};  // latest from a report about our streams; 0: none
};

}  // namespace rtc::detail
