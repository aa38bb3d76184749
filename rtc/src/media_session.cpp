#include "media_session.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>

#include "base/crypto.hpp"

namespace rtc {

RtpSender::RtpSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
RtpSender::~RtpSender() = default;
std::shared_ptr<TrackLocal> RtpSender::track() const { return state_->track; }
uint32_t RtpSender::ssrc() const { return state_->ssrc; }

void RtpSender::set_playout_delay(std::chrono::milliseconds min, std::chrono::milliseconds max) {
  auto steps = [](std::chrono::milliseconds d) {
    return static_cast<int32_t>(std::clamp<std::int64_t>(d.count() / 10, 0, 0xFFF));
  };
  state_->playout_delay.store(steps(min) << 12 | std::max(steps(min), steps(max)));
}

void RtpSender::set_codec_preferences(std::vector<uint8_t> payload_types) {
  std::lock_guard lock(state_->mutex);
  state_->preferred_payload_types = std::move(payload_types);
}

base::Awaitable<base::Result<std::vector<rtcp::Packet>>> RtpSender::read_rtcp() {
  auto state = state_;
  co_return co_await state->rx.recv();
}

}  // namespace rtc

namespace rtc::detail {

namespace {

constexpr size_t kMaxRemoteStreams = 16;

std::optional<unsigned> number(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
constexpr uint8_t kPlayoutDelayId = 1;  // the only extension we offer

// The id a section's "a=extmap:<id>[/<direction>] <uri>" lines give the playout-delay extension.
std::optional<uint8_t> playout_delay_id(const sdp::MediaSection& section) {
  for (const auto& a : section.attributes) {
    if (a.key != "extmap" || !a.value) continue;
    const std::string_view v = *a.value;
    const auto space = v.find(' ');
    if (space == std::string_view::npos) continue;
    auto uri = v.substr(space + 1);
    uri = uri.substr(0, uri.find(' '));
    if (uri != kPlayoutDelayUri) continue;
    const auto id = number(v.substr(0, std::min(space, v.find('/'))));
    if (id && *id >= 1 && *id <= 14) return static_cast<uint8_t>(*id);  // one-byte form only
  }
  return std::nullopt;
}

// "102 rest of the line" -> (102, "rest of the line")
std::optional<std::pair<unsigned, std::string_view>> split_pt(std::string_view v) {
  size_t sp = v.find(' ');
  auto pt = number(v.substr(0, sp));
  if (!pt) return std::nullopt;
  std::string_view rest = sp == std::string_view::npos ? std::string_view{} : v.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return std::pair{*pt, rest};
}

uint32_t random32() {
  uint8_t r[4] = {};
  (void)base::crypto::fill_random(r);
  return (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
}

}  // namespace

std::vector<RtpCodecParameters> codecs_of(const sdp::MediaSection& m) {
  std::vector<RtpCodecParameters> out;
  MediaKind kind = m.kind == "audio" ? MediaKind::Audio : MediaKind::Video;
  for (const auto& f : m.formats) {
    auto pt = number(f);
    if (!pt || *pt > 127) continue;
    RtpCodecParameters c;
    c.payload_type = static_cast<uint8_t>(*pt);
    bool mapped = false;
    for (const auto& a : m.attributes) {
      if (!a.value) continue;
      auto v = split_pt(*a.value);
      if (!v || v->first != *pt) continue;
      if (a.key == "rtpmap") {
        // name/clock[/channels]
        auto parts = v->second;
        size_t s1 = parts.find('/');
        if (s1 == std::string_view::npos) continue;
        size_t s2 = parts.find('/', s1 + 1);
        auto clock = number(parts.substr(
            s1 + 1, s2 == std::string_view::npos ? std::string_view::npos : s2 - s1 - 1));
        if (!clock) continue;
        c.capability.mime_type = fmt::format("{}/{}", to_string(kind), parts.substr(0, s1));
        c.capability.clock_rate = *clock;
        if (s2 != std::string_view::npos)
          c.capability.channels = static_cast<uint16_t>(number(parts.substr(s2 + 1)).value_or(0));
        mapped = true;
      } else if (a.key == "fmtp") {
        c.capability.sdp_fmtp_line = std::string(v->second);
      } else if (a.key == "rtcp-fb") {
        auto fb = v->second;
        size_t sp = fb.find(' ');
        c.capability.rtcp_feedback.push_back(
            {std::string(fb.substr(0, sp)),
             sp == std::string_view::npos ? "" : std::string(fb.substr(sp + 1))});
      }
    }
    if (mapped) out.push_back(std::move(c));
  }
  return out;
}

std::vector<uint32_t> destination_ssrcs(const rtcp::Packet& packet) {
  std::vector<uint32_t> out;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, rtcp::SenderReport> ||
                      std::is_same_v<T, rtcp::ReceiverReport>) {
          for (const auto& r : p.reports) out.push_back(r.ssrc);
        } else if constexpr (std::is_same_v<T, rtcp::TransportLayerNack> ||
                             std::is_same_v<T, rtcp::PictureLossIndication>) {
          out.push_back(p.media_ssrc);
        } else if constexpr (std::is_same_v<T, rtcp::FullIntraRequest>) {
          for (const auto& e : p.entries) out.push_back(e.ssrc);
        } else if constexpr (std::is_same_v<T, rtcp::ReceiverEstimatedMaximumBitrate>) {
          out = p.ssrcs;
        } else if constexpr (std::is_same_v<T, rtcp::RawPacket>) {
          // Other feedback names its media source after the sender.
          if ((p.type == rtcp::kTypeTransportFeedback || p.type == rtcp::kTypePayloadFeedback) &&
              p.data.size() >= 12)
            out.push_back((uint32_t{p.data[8]} << 24) | (uint32_t{p.data[9]} << 16) |
                          (uint32_t{p.data[10]} << 8) | p.data[11]);
        }
      },
      packet);
  return out;
}

struct MediaSession::Transceiver {
  std::optional<std::string> mid;
  std::shared_ptr<TrackLocal> track;
  std::shared_ptr<RtpSender::State> sender;
  uint32_t ssrc = 0;
  std::vector<RtpCodecParameters> negotiated;  // what the remote side accepts for our sending
  bool may_send = false;
  std::optional<TrackLocalContext> binding;  // while bound
  std::vector<RtpCodecParameters> bound_codecs;
  std::optional<uint8_t> playout_delay_id;  // the remote side accepted the extension
  SenderStats stats;
  SendHistory history;
  uint64_t packets = 0;

  Transceiver(std::shared_ptr<TrackLocal> t, uint32_t s, uint32_t clock_rate, size_t history_size)
      : track(std::move(t)), ssrc(s), stats(s, clock_rate), history(history_size) {}
};

class MediaSession::Writer : public TrackLocalWriter {
 public:
  Writer(std::weak_ptr<MediaSession> session, uint32_t ssrc)
      : session_(std::move(session)), ssrc_(ssrc) {}
  base::Result<void> write_rtp(const rtp::Header& header,
                               std::span<const uint8_t> payload) override {
    auto s = session_.lock();
    if (!s) return base::fail("rtc: peer connection is gone");
    return s->send_rtp(ssrc_, header, payload);
  }

 private:
  std::weak_ptr<MediaSession> session_;
  uint32_t ssrc_;
};

MediaSession::MediaSession(Strand strand, MediaEngine media, InterceptorRegistry interceptors,
                           SendFn send)
    : strand_(strand),
      media_(std::move(media)),
      settings_(interceptors.settings()),
      send_(std::move(send)),
      report_timer_(strand) {
  auto hex = base::crypto::random_hex(8);
  cname_ = hex ? *hex : fmt::format("{:08x}", random32());
}

MediaSession::~MediaSession() = default;

base::Result<std::shared_ptr<RtpSender>> MediaSession::add_track(
    std::shared_ptr<TrackLocal> track) {
  if (!track) return base::fail("rtc: no track");
  const auto& codecs = media_.codecs(track->kind());
  if (codecs.empty())
    return base::fail(fmt::format("rtc: no {} codecs are registered", to_string(track->kind())));
  std::lock_guard lock(mutex_);
  if (closed_) return base::fail("peer connection is closed");
  uint32_t ssrc = 0;
  while (ssrc == 0 ||
         std::ranges::any_of(transceivers_, [&](const auto& t) { return t->ssrc == ssrc; }))
    ssrc = random32();
  auto t = std::make_shared<Transceiver>(track, ssrc, codecs.front().capability.clock_rate,
                                         settings_.nack_history);
  t->sender =
      std::make_shared<RtpSender::State>(track, ssrc, base::bounded<std::vector<rtcp::Packet>>(64));
  transceivers_.push_back(t);
  return std::make_shared<RtpSender>(t->sender);
}

bool MediaSession::empty() const {
  std::lock_guard lock(mutex_);
  return transceivers_.empty();
}

sdp::MediaSection MediaSession::section_for(const Transceiver& t,
                                            const sdp::MediaSection& transport,
                                            const std::vector<RtpCodecParameters>& codecs,
                                            std::string direction) const {
  sdp::MediaSection m;
  m.kind = std::string(to_string(t.track->kind()));
  m.port = 9;
  m.protocol = "UDP/TLS/RTP/SAVPF";
  m.connection = "IN IP4 0.0.0.0";
  m.mid = t.mid;
  m.ice_ufrag = transport.ice_ufrag;
  m.ice_pwd = transport.ice_pwd;
  m.ice_options = transport.ice_options;
  m.fingerprints = transport.fingerprints;
  m.setup = transport.setup;
  m.direction = std::move(direction);
  std::string msid = fmt::format("{} {}", t.track->stream_id(), t.track->id());
  m.attributes.push_back({"msid", msid});
  m.attributes.push_back({"rtcp-mux", std::nullopt});
  m.attributes.push_back({"rtcp-rsize", std::nullopt});
  for (const auto& c : codecs) {
    m.formats.push_back(std::to_string(c.payload_type));
    auto slash = c.capability.mime_type.find('/');
    std::string name = c.capability.mime_type.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string rtpmap = fmt::format("{} {}/{}", c.payload_type, name, c.capability.clock_rate);
    if (c.capability.channels > 1) rtpmap += fmt::format("/{}", c.capability.channels);
    m.attributes.push_back({"rtpmap", rtpmap});
    for (const auto& fb : c.capability.rtcp_feedback) {
      m.attributes.push_back(
          {"rtcp-fb", fb.parameter.empty()
                          ? fmt::format("{} {}", c.payload_type, fb.type)
                          : fmt::format("{} {} {}", c.payload_type, fb.type, fb.parameter)});
    }
    if (!c.capability.sdp_fmtp_line.empty())
      m.attributes.push_back(
          {"fmtp", fmt::format("{} {}", c.payload_type, c.capability.sdp_fmtp_line)});
  }
  m.attributes.push_back({"ssrc", fmt::format("{} cname:{}", t.ssrc, cname_)});
  m.attributes.push_back({"ssrc", fmt::format("{} msid:{}", t.ssrc, msid)});
  return m;
}

void MediaSession::add_offer_sections(sdp::Session& offer) {
  if (offer.media.empty()) return;
  sdp::MediaSection transport = offer.media.front();
  std::lock_guard lock(mutex_);
  for (auto& t : transceivers_) {
    if (!t->mid) {
      // The section's index, unless another section already uses it as its mid.
      size_t n = offer.media.size();
      auto taken = [&](const std::string& mid) {
        return std::ranges::any_of(offer.media,
                                   [&](const sdp::MediaSection& m) { return m.mid == mid; }) ||
               std::ranges::any_of(transceivers_, [&](const auto& o) { return o->mid == mid; });
      };
      while (taken(std::to_string(n))) ++n;
      t->mid = std::to_string(n);
    }
    offer.media.push_back(section_for(*t, transport, offered_codecs(*t), "sendrecv"));
    if (t->sender->playout_delay.load() >= 0)
      offer.media.back().attributes.push_back(
          {"extmap", fmt::format("{} {}", kPlayoutDelayId, kPlayoutDelayUri)});
    for (auto& g : offer.groups)
      if (!g.empty() && g[0] == "BUNDLE" && std::ranges::find(g, *t->mid) == g.end())
        g.push_back(*t->mid);
  }
}

std::vector<RtpCodecParameters> MediaSession::offered_codecs(const Transceiver& t) const {
  const auto& registered = media_.codecs(t.track->kind());
  std::vector<uint8_t> preferred;
  {
    std::lock_guard lock(t.sender->mutex);
    preferred = t.sender->preferred_payload_types;
  }
  std::vector<RtpCodecParameters> out;
  for (const auto pt : preferred) {
    auto it = std::ranges::find_if(registered, [&](const auto& c) { return c.payload_type == pt; });
    if (it != registered.end() &&
        std::ranges::none_of(out, [&](const auto& o) { return o.payload_type == pt; }))
      out.push_back(*it);
  }
  return out.empty() ? registered : out;
}

std::optional<sdp::MediaSection> MediaSession::answer_section(const sdp::MediaSection& offered,
                                                              const sdp::MediaSection& transport) {
  std::lock_guard lock(mutex_);
  for (auto& t : transceivers_) {
    if (!t->mid || offered.mid != t->mid) continue;
    auto codecs = negotiate(codecs_of(offered), t->track->kind());
    if (codecs.empty()) return std::nullopt;
    std::string dir = offered.direction.value_or("sendrecv");
    std::string ours = dir == "sendrecv"   ? "sendrecv"
                       : dir == "recvonly" ? "sendonly"
                       : dir == "sendonly" ? "recvonly"
                                           : "inactive";
    return section_for(*t, transport, codecs, ours);
  }
  return std::nullopt;
}

std::vector<RtpCodecParameters> MediaSession::negotiate(
    const std::vector<RtpCodecParameters>& remote, MediaKind kind) const {
  std::vector<RtpCodecParameters> out;
  const auto& ours = media_.codecs(kind);
  for (const auto& r : remote) {
    // The same payload type for the same codec first (an answer echoes the offer's numbers), then
    // the same codec under the remote side's number.
    auto it = std::ranges::find_if(ours, [&](const RtpCodecParameters& c) {
      return c.payload_type == r.payload_type && same_codec(c.capability, r.capability);
    });
    if (it == ours.end())
      it = std::ranges::find_if(ours, [&](const RtpCodecParameters& c) {
        return same_codec(c.capability, r.capability);
      });
    if (it == ours.end()) continue;
    RtpCodecParameters c = *it;
    c.payload_type = r.payload_type;
    if (std::ranges::none_of(out, [&](const auto& o) { return o.payload_type == c.payload_type; }))
      out.push_back(std::move(c));
  }
  return out;
}

base::Result<void> MediaSession::apply_remote(const sdp::Session& remote, SdpType type) {
  {
    std::lock_guard lock(mutex_);
    for (auto& t : transceivers_) {
      const sdp::MediaSection* section = nullptr;
      if (t->mid) {
        for (const auto& m : remote.media)
          if (m.mid == t->mid) section = &m;
      } else if (type == SdpType::Offer) {
        // A remote offer's section of our kind that no transceiver has yet.
        for (const auto& m : remote.media) {
          if (m.kind != to_string(t->track->kind()) || m.rejected() || !m.mid) continue;
          if (std::ranges::any_of(transceivers_, [&](const auto& o) { return o->mid == m.mid; }))
            continue;
          t->mid = m.mid;
          section = &m;
          break;
        }
      }
      if (!section || section->rejected()) {
        t->negotiated.clear();
        t->may_send = false;
        continue;
      }
      std::string dir = section->direction.value_or("sendrecv");
      t->may_send = dir == "sendrecv" || dir == "recvonly";
      t->negotiated = negotiate(codecs_of(*section), t->track->kind());
      // An answer echoes the extensions of our offer that it accepts.
      t->playout_delay_id = type == SdpType::Offer ? std::nullopt : playout_delay_id(*section);
    }
  }
  bind_tracks();
  return {};
}

base::Result<void> MediaSession::start(const DtlsTransport& dtls) {
  auto name = dtls.srtp_profile();
  if (!name) {
    // Without SRTP no media flows; that fails the connection only when media was agreed on.
    std::lock_guard lock(mutex_);
    if (std::ranges::none_of(transceivers_,
                             [](const auto& t) { return t->may_send && !t->negotiated.empty(); }))
      return {};
    return base::fail("dtls: no SRTP profile was negotiated");
  }
  auto profile = srtp_profile_from_name(*name);
  if (!profile) return base::fail("dtls: unsupported SRTP profile " + *name);
  auto material = BASE_TRY(dtls.export_keying_material(std::string(kSrtpExporterLabel),
                                                       srtp_keying_material_length(*profile)));
  auto keys =
      BASE_TRY(srtp_keys_from_material(*profile, material, dtls.role() == DtlsRole::Client));
  std::shared_ptr<SrtpSession> srtp = BASE_TRY(SrtpSession::create(*profile, keys));
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    srtp_ = std::move(srtp);
    started_ = true;
  }
  bind_tracks();
  schedule_reports();
  return {};
}

void MediaSession::bind_tracks() {
  // Binding calls into the tracks' own code: done outside our lock.
  struct Job {
    std::shared_ptr<Transceiver> t;
    std::optional<TrackLocalContext> unbind;
    std::optional<TrackLocalContext> bind;
  };
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || closed_) return;
    for (auto& t : transceivers_) {
      bool want = t->may_send && !t->negotiated.empty();
      if (t->binding && (!want || t->bound_codecs != t->negotiated)) {
        jobs.push_back({t, t->binding, std::nullopt});
        t->binding.reset();
        t->bound_codecs.clear();
      }
      if (want && !t->binding) {
        TrackLocalContext ctx{fmt::format("{}-{}", t->mid.value_or(""), t->ssrc), t->negotiated,
                              t->ssrc, std::make_shared<Writer>(weak_from_this(), t->ssrc)};
        t->binding = ctx;
        t->bound_codecs = t->negotiated;
        jobs.push_back({t, std::nullopt, std::move(ctx)});
      }
    }
  }
  for (auto& job : jobs) {
    if (job.unbind) (void)job.t->track->unbind(*job.unbind);
    if (job.bind) {
      auto r = job.t->track->bind(*job.bind);
      if (!r) spdlog::debug("track {} not bound: {}", job.t->track->id(), r.error().text());
    }
  }
}

base::Result<void> MediaSession::send_rtp(uint32_t ssrc, const rtp::Header& header,
                                          std::span<const uint8_t> payload) {
  std::shared_ptr<SrtpSession> srtp;
  std::shared_ptr<Transceiver> t;
  std::optional<uint8_t> playout_id;
  bool drop = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return base::fail("peer connection is closed");
    srtp = srtp_;
    for (auto& x : transceivers_)
      if (x->ssrc == ssrc) t = x;
    if (t) playout_id = t->playout_delay_id;
    ++sent_packets_;
    drop = settings_.simulated_send_loss > 0 && sent_packets_ % settings_.simulated_send_loss == 0;
  }
  if (!srtp || !t) return base::fail("rtc: media transport is not ready");
  // The playout delay the sender asked for rides on every packet once accepted.
  const rtp::Header* out = &header;
  rtp::Header delayed;
  const int32_t delay = t->sender->playout_delay.load(std::memory_order_relaxed);
  if (delay >= 0 && playout_id &&
      (!header.extension || header.extension_profile == rtp::kOneByteProfile)) {
    delayed = header;
    delayed.extension = true;
    delayed.extension_profile = rtp::kOneByteProfile;
    delayed.extensions.push_back({*playout_id,
                                  {static_cast<uint8_t>(delay >> 16),
                                   static_cast<uint8_t>(delay >> 8), static_cast<uint8_t>(delay)}});
    out = &delayed;
  }
  std::vector<uint8_t> packet;
  size_t size = out->marshal_size() + payload.size();
  packet.reserve(size + SrtpSession::kMaxOverhead);
  packet.resize(size);
  size_t off = out->marshal_to(packet);
  std::copy(payload.begin(), payload.end(), packet.begin() + static_cast<std::ptrdiff_t>(off));
  if (settings_.nack_responder) t->history.add(header.sequence_number, packet);
  t->stats.on_sent(header, payload.size(), std::chrono::system_clock::now());
  if (drop) return {};
  BASE_TRY(srtp->protect_rtp(packet));
  if (!send_(packet)) return base::fail("rtc: the transport did not take the packet");
  return {};
}

void MediaSession::handle_packet(std::span<const uint8_t> datagram) {
  std::vector<uint8_t> packet(datagram.begin(), datagram.end());
  if (rtp::is_rtcp(packet))
    handle_rtcp(std::move(packet));
  else
    handle_rtp(std::move(packet));
}

void MediaSession::handle_rtcp(std::vector<uint8_t> packet) {
  std::shared_ptr<SrtpSession> srtp;
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  {
    std::lock_guard lock(mutex_);
    srtp = srtp_;
    transceivers = transceivers_;
  }
  if (!srtp || !srtp->unprotect_rtcp(packet)) return;
  auto parsed = rtcp::parse(packet);
  if (!parsed) return;
  auto now = std::chrono::steady_clock::now();
  const uint32_t now_middle = ntp_middle(ntp_time(std::chrono::system_clock::now()));
  auto note_round_trip = [&](const std::vector<rtcp::ReceptionReport>& blocks) {
    for (const auto& block : blocks) {
      if (std::ranges::none_of(transceivers, [&](const auto& t) { return t->ssrc == block.ssrc; }))
        continue;
      if (auto rtt = round_trip(block, now_middle)) round_trip_ = *rtt;
    }
  };
  for (const auto& p : *parsed) {
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
      if (auto it = remote_streams_.find(sr->ssrc); it != remote_streams_.end())
        it->second->on_sender_report(*sr, now);
      note_round_trip(sr->reports);
    }
    if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) note_round_trip(rr->reports);
    if (const auto* nack = std::get_if<rtcp::TransportLayerNack>(&p);
        nack && settings_.nack_responder) {
      for (auto& t : transceivers)
        if (t->ssrc == nack->media_ssrc) resend(*t, *nack);
    }
  }
  for (auto& t : transceivers) {
    bool about = std::ranges::any_of(*parsed, [&](const rtcp::Packet& p) {
      auto targets = destination_ssrcs(p);
      return std::ranges::find(targets, t->ssrc) != targets.end();
    });
    if (!about) continue;
    std::lock_guard lock(t->sender->mutex);
    if (t->sender->tx)
      (void)t->sender->tx->try_send(*parsed);  // a reader that falls behind loses batches
  }
}

void MediaSession::resend(Transceiver& t, const rtcp::TransportLayerNack& nack) {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(mutex_);
    srtp = srtp_;
  }
  if (!srtp) return;
  const auto now = std::chrono::steady_clock::now();
  for (uint16_t seq : nack.sequence_numbers()) {
    auto packet = t.history.take_for_resend(seq, now, round_trip_);
    if (!packet) continue;
    packet->reserve(packet->size() + SrtpSession::kMaxOverhead);
    if (srtp->protect_rtp(*packet)) (void)send_(*packet);
  }
}

void MediaSession::handle_rtp(std::vector<uint8_t> packet) {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(mutex_);
    srtp = srtp_;
  }
  if (!srtp || !srtp->unprotect_rtp(packet)) return;
  size_t size = 0;
  auto header = rtp::Header::parse(packet, size);
  if (!header) return;
  auto it = remote_streams_.find(header->ssrc);
  if (it == remote_streams_.end()) {
    if (remote_streams_.size() >= kMaxRemoteStreams) return;
    it = remote_streams_.emplace(header->ssrc, std::make_unique<ReceiverStats>(header->ssrc, 90000))
             .first;
  }
  it->second->on_received(*header, std::chrono::steady_clock::now());
}

void MediaSession::schedule_reports() {
  if (!settings_.sender_reports && !settings_.receiver_reports) return;
  auto interval = settings_.sender_reports ? settings_.sender_report_interval
                                           : settings_.receiver_report_interval;
  report_timer_.expires_after(interval);
  report_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->send_reports();
    self->schedule_reports();
  });
}

void MediaSession::send_reports() {
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    transceivers = transceivers_;
  }
  std::vector<rtcp::ReceptionReport> blocks;
  if (settings_.receiver_reports) {
    auto now = std::chrono::steady_clock::now();
    for (auto& [ssrc, stats] : remote_streams_)
      if (auto r = stats->report(now)) blocks.push_back(*r);
  }
  std::vector<rtcp::Packet> packets;
  rtcp::SourceDescription sdes;
  auto now = std::chrono::system_clock::now();
  for (auto& t : transceivers) {
    auto sr = settings_.sender_reports ? t->stats.report(now) : std::nullopt;
    if (!sr) continue;
    if (packets.empty()) sr->reports = std::exchange(blocks, {});
    packets.push_back(std::move(*sr));
    sdes.chunks.push_back({t->ssrc, {{rtcp::kSdesCname, cname_}}});
  }
  if (packets.empty()) {
    if (blocks.empty() || transceivers.empty()) return;
    // Nothing sent yet: a receiver report from our first SSRC.
    packets.push_back(rtcp::ReceiverReport{transceivers.front()->ssrc, std::move(blocks)});
    sdes.chunks.push_back({transceivers.front()->ssrc, {{rtcp::kSdesCname, cname_}}});
  }
  packets.push_back(std::move(sdes));
  (void)send_rtcp(packets);
}

base::Result<void> MediaSession::send_rtcp(const std::vector<rtcp::Packet>& packets) {
  std::shared_ptr<SrtpSession> srtp;
  {
    std::lock_guard lock(mutex_);
    srtp = srtp_;
  }
  if (!srtp) return base::fail("rtc: media transport is not ready");
  auto bytes = rtcp::marshal(packets);
  bytes.reserve(bytes.size() + SrtpSession::kMaxOverhead);
  BASE_TRY(srtp->protect_rtcp(bytes));
  if (!send_(bytes)) return base::fail("rtc: the transport did not take the packet");
  return {};
}

void MediaSession::close() {
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    transceivers = transceivers_;
  }
  report_timer_.cancel();
  for (auto& t : transceivers) {
    std::optional<TrackLocalContext> binding;
    {
      std::lock_guard lock(mutex_);
      binding = std::exchange(t->binding, std::nullopt);
    }
    if (binding) (void)t->track->unbind(*binding);
    std::lock_guard lock(t->sender->mutex);
    t->sender->tx.reset();  // the RTCP reader's next read fails
  }
  std::lock_guard lock(mutex_);
  srtp_.reset();
}

}  // namespace rtc::detail
