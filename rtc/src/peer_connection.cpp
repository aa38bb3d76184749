#include "rtc/peer_connection.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core.hpp"
#include "dcep.hpp"

namespace rtc {

std::string_view to_string(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  return "new";
}

namespace detail {

Core::Core(boost::asio::any_io_executor executor, SettingEngine settings,
           Configuration configuration, Certificate certificate)
    : executor_(executor),
      strand_(boost::asio::make_strand(executor)),
      user_strand_(boost::asio::make_strand(executor)),
      settings_(std::move(settings)),
      configuration_(std::move(configuration)),
      certificate_(std::move(certificate)),
      connect_timer_(strand_) {
  uint64_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  session_id_ = id & 0x3fffffffffffffffULL;  // positive in a signed 64-bit reading
}

base::Result<void> Core::init() {
  IceConfig ice;
  const auto& types = settings_.network_types();
  auto has = [&](NetworkType t) { return std::ranges::find(types, t) != types.end(); };
  ice.ipv4 = has(NetworkType::Udp4) || has(NetworkType::Tcp4);
  ice.ipv6 = has(NetworkType::Udp6) || has(NetworkType::Tcp6);
  ice.tcp = has(NetworkType::Tcp4) || has(NetworkType::Tcp6);
  ice.relay_only = configuration_.ice_transport_policy == IceTransportPolicy::Relay;
  ice.interface_addresses = settings_.interface_addresses();
  ice.turn_tls_ca_file = settings_.turn_tls_ca_file();
  for (const auto& server : configuration_.ice_servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_ice_url(url);
      if (!parsed) return base::fail(parsed.error());
      ice.servers.push_back({*parsed, server.username, server.credential});
    }
  }
  std::weak_ptr<Core> weak = weak_from_this();
  IceTransport::Callbacks cb;
  cb.on_candidate = [weak](std::string line) {
    if (auto self = weak.lock()) self->on_local_candidate(std::move(line));
  };
  cb.on_gathering_done = [weak] {
    if (auto self = weak.lock()) self->on_gathering_done();
  };
  cb.on_state = [weak](IceState s) {
    if (auto self = weak.lock()) self->on_ice_state(s);
  };
  cb.on_packet = [weak](std::vector<uint8_t> p) {
    if (auto self = weak.lock()) self->on_ice_packet(std::move(p));
  };
  cb.on_selected_pair = [weak](std::string l, std::string r) {
    if (auto self = weak.lock()) {
      self->selected_local_ = std::move(l);
      self->selected_remote_ = std::move(r);
    }
  };
  ice_ = BASE_TRY(IceTransport::create(strand_, std::move(ice), std::move(cb)));
  return {};
}

void Core::init_media(MediaEngine media, InterceptorRegistry interceptors) {
  std::weak_ptr<IceTransport> ice = ice_;
  media_ = std::make_shared<MediaSession>(strand_, std::move(media), std::move(interceptors),
                                          [ice](std::span<const uint8_t> packet) {
                                            auto i = ice.lock();
                                            return i && i->send(packet);
                                          });
}

base::Result<std::shared_ptr<RtpSender>> Core::add_track(std::shared_ptr<TrackLocal> track) {
  if (!media_) return base::fail("rtc: no media engine");
  return media_->add_track(std::move(track));
}

template <typename F>
void Core::to_user(F f) {
  boost::asio::post(user_strand_, std::move(f));
}

sdp::Session Core::base_session() const {
  sdp::Session s;
  s.origin = fmt::format("- {} {} IN IP4 127.0.0.1", session_id_, session_version_);
  s.attributes.push_back({"msid-semantic", " WMS"});
  return s;
}

sdp::MediaSection Core::data_section(std::string mid, sdp::Setup setup) const {
  sdp::MediaSection m;
  m.kind = "application";
  m.port = 9;
  m.protocol = "UDP/DTLS/SCTP";
  m.formats = {"webrtc-datachannel"};
  m.connection = "IN IP4 0.0.0.0";
  m.mid = std::move(mid);
  m.ice_ufrag = ice_->local_ufrag();
  m.ice_pwd = ice_->local_pwd();
  m.ice_options = {"trickle"};
  m.fingerprints.push_back({"sha-256", certificate_.sha256_fingerprint()});
  m.setup = setup;
  m.sctp_port = kSctpPort;
  m.max_message_size = kLocalMaxMessageSize;
  return m;
}

base::Result<SessionDescription> Core::create_offer() {
  if (signaling_ == Signaling::Closed) return base::fail("peer connection is closed");
  if (signaling_ == Signaling::HaveRemoteOffer)
    return base::fail("cannot create an offer while a remote offer is pending");
  sdp::Session s = base_session();
  // Once the roles are settled, a later offer keeps ours.
  sdp::Setup setup = !dtls_client_   ? sdp::Setup::ActPass
                     : *dtls_client_ ? sdp::Setup::Active
                                     : sdp::Setup::Passive;
  s.media.push_back(data_section(local_mid_, setup));
  s.groups.push_back({"BUNDLE", local_mid_});
  if (media_) media_->add_offer_sections(s);
  return SessionDescription{SdpType::Offer, sdp::write(s)};
}

base::Result<SessionDescription> Core::create_answer() {
  if (signaling_ != Signaling::HaveRemoteOffer)
    return base::fail("cannot create an answer without a remote offer");
  std::optional<SessionDescription> remote;
  {
    std::lock_guard lock(mutex_);
    remote = remote_;
  }
  auto offer = BASE_TRY(sdp::parse(remote->sdp));
  sdp::Session s = base_session();
  sdp::Setup setup = *dtls_client_ ? sdp::Setup::Active : sdp::Setup::Passive;
  std::vector<std::string> bundle{"BUNDLE"};
  bool data_taken = false;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& om = offer.media[i];
    std::string mid = om.mid.value_or(std::to_string(i));
    if (om.is_data() && !data_taken && om.port != 0) {
      data_taken = true;
      sdp::MediaSection m = data_section(mid, setup);
      m.protocol = om.protocol;
      m.formats = om.formats;
      // Old-style sections ("DTLS/SCTP 5000" with sctpmap) are answered in their own style.
      bool old_style = std::ranges::any_of(
          om.attributes, [](const sdp::Attribute& a) { return a.key == "sctpmap"; });
      if (old_style)
        m.attributes.push_back({"sctpmap", fmt::format("{} webrtc-datachannel 65535", kSctpPort)});
      s.media.push_back(std::move(m));
      bundle.push_back(mid);
    } else if (auto media = media_ && om.port != 0
                                ? media_->answer_section(om, data_section(mid, setup))
                                : std::nullopt) {
      s.media.push_back(std::move(*media));
      bundle.push_back(mid);
    } else {
      // Media sections no transceiver takes are declined.
      sdp::MediaSection m;
      m.kind = om.kind;
      m.port = 0;
      m.protocol = om.protocol;
      m.formats = om.formats.empty() ? std::vector<std::string>{"0"} : om.formats;
      m.connection = "IN IP4 0.0.0.0";
      m.mid = mid;
      m.direction = "inactive";
      s.media.push_back(std::move(m));
    }
  }
  if (bundle.size() > 1) s.groups.push_back(bundle);
  return SessionDescription{SdpType::Answer, sdp::write(s)};
}

base::Result<void> Core::set_local_description(const SessionDescription& d) {
  if (signaling_ == Signaling::Closed) return base::fail("peer connection is closed");
  auto session = BASE_TRY(sdp::parse(d.sdp));
  if (d.type == SdpType::Offer) {
    if (signaling_ == Signaling::HaveRemoteOffer)
      return base::fail("cannot set a local offer while a remote offer is pending");
    signaling_ = Signaling::HaveLocalOffer;
    bool remote_lite = false;
    if (!dtls_client_) ice_->set_controlling(!remote_lite);
  } else if (d.type == SdpType::Answer) {
    if (signaling_ != Signaling::HaveRemoteOffer)
      return base::fail("cannot set a local answer without a remote offer");
    signaling_ = Signaling::Stable;
  } else {
    return base::fail("unsupported description type");
  }
  auto bundled =
      std::ranges::find_if(session.media, [](const sdp::MediaSection& m) { return m.port != 0; });
  if (bundled != session.media.end() && bundled->mid) local_mid_ = *bundled->mid;
  {
    std::lock_guard lock(mutex_);
    local_ = std::move(session);
    local_type_ = d.type;
  }
  return ice_->gather();
}

base::Result<void> Core::set_remote_description(const SessionDescription& d) {
  if (signaling_ == Signaling::Closed) return base::fail("peer connection is closed");
  auto session = BASE_TRY(sdp::parse(d.sdp));
  auto transport = std::ranges::find_if(
      session.media, [](const sdp::MediaSection& m) { return m.port != 0 || m.bundle_only; });
  if (transport == session.media.end())
    return base::fail("remote description has no usable media section");
  auto ufrag = session.ufrag_of(*transport);
  auto pwd = session.pwd_of(*transport);
  if (!ufrag || !pwd) return base::fail("remote description has no ICE credentials");
  const auto& fingerprints = session.fingerprints_of(*transport);
  if (fingerprints.empty()) return base::fail("remote description has no DTLS fingerprint");
  sdp::Setup remote_setup = session.setup_of(*transport).value_or(sdp::Setup::ActPass);

  bool first = !remote_;
  if (d.type == SdpType::Offer) {
    if (signaling_ != Signaling::Stable)
      return base::fail("cannot set a remote offer in this signaling state");
    signaling_ = Signaling::HaveRemoteOffer;
    // Our answer takes the active role unless the offerer insists on it.
    if (!dtls_client_) dtls_client_ = remote_setup != sdp::Setup::Active;
    if (first) ice_->set_controlling(session.ice_lite);
  } else if (d.type == SdpType::Answer) {
    if (signaling_ != Signaling::HaveLocalOffer)
      return base::fail("cannot set a remote answer without a local offer");
    signaling_ = Signaling::Stable;
    if (!dtls_client_) dtls_client_ = remote_setup != sdp::Setup::Active;
  } else {
    return base::fail("unsupported description type");
  }

  auto data = std::ranges::find_if(
      session.media, [](const sdp::MediaSection& m) { return m.is_data() && m.port != 0; });
  if (first) {
    remote_has_data_ = data != session.media.end();
    if (remote_has_data_) {
      remote_sctp_port_ = data->sctp_port.value_or(kSctpPort);
      // Absent means 64 KiB; zero means no limit.
      uint64_t mms = data->max_message_size.value_or(65536);
      remote_max_message_size_ = mms == 0 ? std::numeric_limits<uint32_t>::max() : mms;
    }
    remote_fingerprints_ = fingerprints;
    BASE_TRY(ice_->set_remote_credentials(*ufrag, *pwd));
    for (const auto& m : session.media)
      for (const auto& c : m.candidates) (void)ice_->add_remote_candidate(c);
    for (const auto& c : pending_remote_candidates_) (void)ice_->add_remote_candidate(c);
    pending_remote_candidates_.clear();
    if (transport->end_of_candidates || pending_remote_end_) ice_->remote_gathering_done();
    connect_timer_.expires_after(settings_.connect_timeout());
    connect_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      auto st = self->state();
      if (st == PeerConnectionState::New || st == PeerConnectionState::Connecting)
        self->fail("connection timed out");
    });
  }
  {
    std::lock_guard lock(mutex_);
    remote_ = d;
  }
  if (media_) BASE_TRY(media_->apply_remote(session, d.type));
  return start_dtls();
}

base::Result<void> Core::start_dtls() {
  if (dtls_ || !dtls_client_ || remote_fingerprints_.empty()) return {};
  DtlsConfig config;
  config.role = *dtls_client_ ? DtlsRole::Client : DtlsRole::Server;
  config.certificate = certificate_;
  config.remote_fingerprints = remote_fingerprints_;
  config.extended_master_secret =
      static_cast<dtls::ExtendedMasterSecret>(settings_.extended_master_secret());
  std::weak_ptr<Core> weak = weak_from_this();
  std::weak_ptr<IceTransport> ice = ice_;
  DtlsTransport::Callbacks cb;
  cb.on_state = [weak](DtlsState s, std::optional<base::Error> e) {
    if (auto self = weak.lock()) self->on_dtls_state(s, std::move(e));
  };
  cb.on_data = [weak](std::span<const uint8_t> data) {
    if (auto self = weak.lock()) self->on_dtls_data(data);
  };
  dtls_ = BASE_TRY(DtlsTransport::create(
      strand_, std::move(config),
      [ice](std::span<const uint8_t> datagram) {
        if (auto i = ice.lock()) i->send(datagram);
      },
      std::move(cb)));
  if (ice_connected_) dtls_->start();
  while (!early_dtls_.empty() && dtls_) {
    auto p = std::move(early_dtls_.front());
    early_dtls_.pop_front();
    dtls_->handle_datagram(p);
  }
  return {};
}

base::Result<void> Core::add_ice_candidate(const IceCandidateInit& c) {
  if (signaling_ == Signaling::Closed) return base::fail("peer connection is closed");
  bool have_remote;
  std::optional<std::string> remote_ufrag;
  {
    std::lock_guard lock(mutex_);
    have_remote = remote_.has_value();
  }
  if (c.candidate.empty()) {
    if (have_remote)
      ice_->remote_gathering_done();
    else
      pending_remote_end_ = true;
    return {};
  }
  if (!have_remote) {
    if (pending_remote_candidates_.size() >= kRemoteCandidateLimit)
      return base::fail(std::string(kTooManyCandidates));
    pending_remote_candidates_.push_back(c.candidate);
    return {};
  }
  auto r = ice_->add_remote_candidate(c.candidate);
  // Browsers hide host addresses behind mDNS names; such candidates are dropped, not an error.
  if (!r && r.error().text() == "ice: mDNS candidate dropped") return {};
  return r;
}

void Core::on_local_candidate(std::string line) {
  std::string ufrag = ice_->local_ufrag();
  {
    std::lock_guard lock(mutex_);
    local_candidates_.push_back(line);
  }
  auto candidate = IceCandidate::parse(line, local_mid_, 0, ufrag);
  if (!candidate) return;
  to_user([self = shared_from_this(), c = std::move(*candidate)] {
    std::function<void(std::optional<IceCandidate>)> h;
    {
      std::lock_guard lock(self->mutex_);
      h = self->on_candidate_;
    }
    if (h) h(c);
  });
}

void Core::on_gathering_done() {
  {
    std::lock_guard lock(mutex_);
    gathering_done_ = true;
  }
  to_user([self = shared_from_this()] {
    std::function<void(std::optional<IceCandidate>)> h;
    {
      std::lock_guard lock(self->mutex_);
      h = self->on_candidate_;
    }
    if (h) h(std::nullopt);
  });
}

void Core::on_ice_state(IceState s) {
  switch (s) {
    case IceState::Checking:
      set_state(PeerConnectionState::Connecting);
      break;
    case IceState::Connected:
      if (state() == PeerConnectionState::Disconnected) {
        set_state(PeerConnectionState::Connected);
        break;
      }
      set_state(PeerConnectionState::Connecting);
      ice_connected_ = true;
      if (dtls_ && dtls_->state() == DtlsState::New && dtls_->role() == DtlsRole::Client)
        dtls_->start();
      break;
    case IceState::Disconnected:
      if (state() == PeerConnectionState::Connected) set_state(PeerConnectionState::Disconnected);
      break;
    case IceState::Failed:
      fail("ice failed");
      break;
    default:
      break;
  }
}

void Core::on_ice_packet(std::vector<uint8_t> packet) {
  if (packet.empty()) return;
  uint8_t first = packet[0];
  // RFC 7983: 128..191 is RTP or RTCP, 20..63 DTLS.
  if (first >= 128 && first <= 191) {
    if (media_) media_->handle_packet(packet);
    return;
  }
  if (first < 20 || first > 63) return;
  if (dtls_) {
    dtls_->handle_datagram(packet);
  } else if (early_dtls_.size() < 32) {
    early_dtls_.push_back(std::move(packet));
  }
}

void Core::on_dtls_state(DtlsState s, std::optional<base::Error> error) {
  switch (s) {
    case DtlsState::Connecting:
      set_state(PeerConnectionState::Connecting);
      break;
    case DtlsState::Connected: {
      connect_timer_.cancel();
      if (media_) {
        if (auto r = media_->start(*dtls_); !r) return fail(r.error().text());
      }
      if (remote_has_data_) {
        std::weak_ptr<Core> weak = weak_from_this();
        std::weak_ptr<DtlsTransport> dtls = dtls_;
        SctpTransport::Callbacks cb;
        cb.on_connected = [weak] {
          if (auto self = weak.lock()) self->on_sctp_connected();
        };
        cb.on_closed = [weak](std::optional<base::Error>) {
          if (auto self = weak.lock()) {
            for (auto& [id, ch] : std::map(self->channels_)) self->channel_closed(ch);
          }
        };
        cb.on_message = [weak](uint16_t stream, uint32_t ppid, std::string data) {
          if (auto self = weak.lock()) self->on_sctp_message(stream, ppid, std::move(data));
        };
        cb.on_stream_reset = [weak](uint16_t stream) {
          if (auto self = weak.lock()) self->on_stream_reset(stream);
        };
        cb.on_writable = [weak] {
          if (auto self = weak.lock()) self->flush_all();
        };
        SctpSettings settings;
        settings.local_port = kSctpPort;
        settings.remote_port = remote_sctp_port_;
        settings.max_receive_message = kLocalMaxMessageSize;
        auto sctp = SctpTransport::create(
            strand_, settings,
            [dtls](std::span<const uint8_t> packet) {
              if (auto d = dtls.lock()) (void)d->send(packet);
            },
            std::move(cb));
        if (!sctp) return fail(sctp.error().text());
        sctp_ = *sctp;
        if (auto r = sctp_->start(); !r) return fail(r.error().text());
      }
      set_state(PeerConnectionState::Connected);
      break;
    }
    case DtlsState::Failed:
      fail(error ? error->text() : "dtls failed");
      break;
    case DtlsState::Closed:
      // The peer sent close_notify: the connection is over.
      if (state() != PeerConnectionState::Closed) {
        if (sctp_) sctp_->close();
        if (media_) media_->close();
        for (auto& [id, ch] : std::map(channels_)) channel_closed(ch);
        set_state(PeerConnectionState::Closed);
      }
      break;
    default:
      break;
  }
}

void Core::on_dtls_data(std::span<const uint8_t> data) {
  if (sctp_) sctp_->handle_packet(data);
}

void Core::on_sctp_connected() {
  // Even stream ids for the DTLS client, odd ones for the server.
  uint16_t next = *dtls_client_ ? 0 : 1;
  for (auto& ch : unassigned_) {
    while (channels_.contains(next)) next += 2;
    {
      std::lock_guard lock(ch->mutex_);
      ch->id_ = next;
    }
    channels_[next] = ch;
    next += 2;
  }
  auto pending = std::move(unassigned_);
  unassigned_.clear();
  for (auto& ch : pending) open_channel(ch);
}

void Core::open_channel(const std::shared_ptr<DataChannel>& ch) {
  dcep::Open open;
  open.ordered = ch->ordered_;
  open.label = ch->label_;
  open.protocol = ch->protocol_;
  if (ch->max_retransmits_)
    open.max_retransmits = *ch->max_retransmits_;
  else if (ch->max_packet_lifetime_)
    open.max_packet_lifetime = *ch->max_packet_lifetime_;
  auto bytes = dcep::serialize(open);
  uint16_t id = *ch->id();
  // Open before the peer can see it, so our side can send as soon as the peer reports the channel.
  {
    std::lock_guard lock(ch->mutex_);
    ch->state_ = DataChannelState::Open;
    ch->max_message_size_ = remote_max_message_size_;
  }
  auto sent = sctp_->send(id, dcep::kPpidControl, bytes, {});
  if (!sent || !*sent) {
    channel_closed(ch);
    return;
  }
  ch->deliver({DataChannel::EventKind::Open, {}});
  flush(ch);
}

void Core::on_sctp_message(uint16_t stream, uint32_t ppid, std::string data) {
  if (ppid == dcep::kPpidControl) {
    auto msg = dcep::parse(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (!msg) return;
    if (std::holds_alternative<dcep::Ack>(*msg)) {
      if (auto it = channels_.find(stream); it != channels_.end()) {
        std::lock_guard lock(it->second->mutex_);
        it->second->acked_ = true;
      }
      return;
    }
    const auto& open = std::get<dcep::Open>(*msg);
    if (channels_.contains(stream)) return;
    DataChannelInit init;
    init.ordered = open.ordered;
    init.protocol = open.protocol;
    if (open.max_retransmits)
      init.max_retransmits =
          static_cast<uint16_t>(std::min<uint32_t>(*open.max_retransmits, 0xffff));
    if (open.max_packet_lifetime)
      init.max_packet_life_time =
          static_cast<uint16_t>(std::min<uint32_t>(*open.max_packet_lifetime, 0xffff));
    auto ch =
        std::make_shared<DataChannel>(DataChannel::Private{}, weak_from_this(), open.label, init);
    {
      std::lock_guard lock(ch->mutex_);
      ch->id_ = stream;
      ch->state_ = DataChannelState::Open;
      ch->acked_ = true;
      ch->negotiated_ = true;
      ch->max_message_size_ = remote_max_message_size_;
    }
    channels_[stream] = ch;
    (void)sctp_->send(stream, dcep::kPpidControl, dcep::serialize(dcep::Ack{}), {});
    to_user([self = shared_from_this(), ch] {
      std::function<void(std::shared_ptr<DataChannel>)> h;
      {
        std::lock_guard lock(self->mutex_);
        h = self->on_data_channel_;
      }
      if (h) h(ch);
    });
    ch->deliver({DataChannel::EventKind::Open, {}});
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  if (ppid != dcep::kPpidString && ppid != dcep::kPpidBinary && ppid != dcep::kPpidStringEmpty &&
      ppid != dcep::kPpidBinaryEmpty)
    return;
  DataChannelMessage m;
  m.is_string = ppid == dcep::kPpidString || ppid == dcep::kPpidStringEmpty;
  // The empty forms carry one placeholder byte.
  if (ppid == dcep::kPpidString || ppid == dcep::kPpidBinary) m.data = std::move(data);
  it->second->deliver({DataChannel::EventKind::Message, std::move(m)});
  // A slow message callback holds back the peer instead of growing our memory.
  if (!reading_paused_ && sctp_) {
    std::lock_guard lock(it->second->mutex_);
    if (it->second->inbound_bytes_ > kInboundPauseBytes) {
      reading_paused_ = true;
      sctp_->pause_reading(true);
    }
  }
}

void Core::inbound_drained() {
  boost::asio::post(strand_, [self = shared_from_this()] {
    if (!self->reading_paused_) return;
    for (auto& [id, ch] : self->channels_) {
      std::lock_guard lock(ch->mutex_);
      if (ch->inbound_bytes_ > kInboundResumeBytes) return;
    }
    self->reading_paused_ = false;
    if (self->sctp_) self->sctp_->pause_reading(false);
  });
}

void Core::on_stream_reset(uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto ch = it->second;
  // The peer closed its side: close ours so the stream id can be reused.
  if (ch->ready_state() == DataChannelState::Open && sctp_) sctp_->reset_stream(stream);
  channel_closed(ch);
}

void Core::channel_closed(const std::shared_ptr<DataChannel>& ch) {
  {
    std::lock_guard lock(ch->mutex_);
    if (ch->state_ == DataChannelState::Closed) return;
    ch->state_ = DataChannelState::Closed;
    ch->outgoing_.clear();
    ch->buffered_ = 0;
  }
  if (auto id = ch->id(); id && channels_.contains(*id) && channels_[*id] == ch)
    channels_.erase(*id);
  std::erase(unassigned_, ch);
  ch->deliver({DataChannel::EventKind::Close, {}});
  if (reading_paused_) inbound_drained();
}

void Core::request_close(std::shared_ptr<DataChannel> ch) {
  boost::asio::post(strand_, [self = shared_from_this(), ch] {
    bool pending = false;
    bool opened = false;
    {
      std::lock_guard lock(ch->mutex_);
      if (ch->state_ == DataChannelState::Closed || ch->state_ == DataChannelState::Closing) return;
      opened = ch->state_ == DataChannelState::Open;
      if (opened) ch->state_ = DataChannelState::Closing;
      pending = !ch->outgoing_.empty();
    }
    if (!opened) {
      self->channel_closed(ch);
      return;
    }
    auto id = ch->id();
    if (!id || !self->sctp_ || !self->sctp_->connected()) {
      self->channel_closed(ch);
      return;
    }
    // Queued messages go out first; flush() resets the stream once the queue is empty.
    if (pending)
      self->flush(ch);
    else
      self->sctp_->reset_stream(*id);
  });
}

void Core::schedule_flush(std::shared_ptr<DataChannel> ch) {
  boost::asio::post(strand_, [self = shared_from_this(), ch] { self->flush(ch); });
}

void Core::flush_all() {
  for (auto& [id, ch] : std::map(channels_)) flush(ch);
}

void Core::flush(const std::shared_ptr<DataChannel>& ch) {
  std::function<void()> low;
  bool reset = false;
  {
    std::lock_guard lock(ch->mutex_);
    ch->flush_scheduled_ = false;
    if (!sctp_ || !ch->id_ ||
        (ch->state_ != DataChannelState::Open && ch->state_ != DataChannelState::Closing))
      return;
    size_t before = ch->buffered_;
    SctpSendOptions options;
    options.ordered = ch->ordered_ || !ch->acked_;
    options.max_retransmits = ch->max_retransmits_;
    options.max_lifetime_ms = ch->max_packet_lifetime_;
    static const uint8_t kZero = 0;
    while (!ch->outgoing_.empty()) {
      auto& o = ch->outgoing_.front();
      std::span<const uint8_t> bytes =
          o.data.empty()
              ? std::span(&kZero, 1)
              : std::span(reinterpret_cast<const uint8_t*>(o.data.data()), o.data.size());
      auto r = sctp_->send(*ch->id_, o.ppid, bytes, options);
      if (!r || !*r) break;  // full: on_writable brings us back
      ch->buffered_ -= o.data.size();
      ch->outgoing_.pop_front();
    }
    if (before > ch->low_threshold_ && ch->buffered_ <= ch->low_threshold_) low = ch->on_low_;
    reset = ch->state_ == DataChannelState::Closing && ch->outgoing_.empty();
  }
  if (reset) sctp_->reset_stream(*ch->id());
  if (low) to_user(std::move(low));
}

void Core::set_state(PeerConnectionState s) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == s || state_ == PeerConnectionState::Closed) return;
    if (state_ == PeerConnectionState::Failed && s != PeerConnectionState::Closed) return;
    if ((state_ == PeerConnectionState::Connected || state_ == PeerConnectionState::Disconnected) &&
        s == PeerConnectionState::Connecting)
      return;
    state_ = s;
  }
  to_user([self = shared_from_this(), s] {
    std::function<void(PeerConnectionState)> h;
    {
      std::lock_guard lock(self->mutex_);
      h = self->on_state_;
    }
    if (h) h(s);
    if (s == PeerConnectionState::Closed) {
      // Closed is final: drop the callbacks and what they hold (often the connection itself).
      std::lock_guard lock(self->mutex_);
      self->on_candidate_ = nullptr;
      self->on_state_ = nullptr;
      self->on_data_channel_ = nullptr;
    }
  });
}

void Core::fail(std::string reason) {
  if (state() == PeerConnectionState::Failed || state() == PeerConnectionState::Closed) return;
  spdlog::debug("peer connection failed: {}", reason);
  if (sctp_) sctp_->close();
  for (auto& [id, ch] : std::map(channels_)) channel_closed(ch);
  set_state(PeerConnectionState::Failed);
}

void Core::close() {
  if (signaling_ == Signaling::Closed) return;
  signaling_ = Signaling::Closed;
  connect_timer_.cancel();
  for (auto& [id, ch] : std::map(channels_)) channel_closed(ch);
  for (auto& ch : std::vector(unassigned_)) channel_closed(ch);
  if (sctp_) sctp_->close();
  if (media_) media_->close();
  if (dtls_) dtls_->close();
  if (ice_) ice_->close();
  set_state(PeerConnectionState::Closed);
}

PeerConnection::Stats Core::stats() const {
  PeerConnection::Stats s;
  if (dtls_ && dtls_->state() == DtlsState::Connected) {
    s.dtls_group = dtls_->negotiated_group();
    s.srtp_profile = dtls_->srtp_profile().value_or("");
    s.dtls_server = dtls_->role() == DtlsRole::Server;
  }
  s.local_candidate = selected_local_;
  s.remote_candidate = selected_remote_;
  return s;
}

std::optional<SessionDescription> Core::local_description() const {
  std::lock_guard lock(mutex_);
  if (!local_) return std::nullopt;
  sdp::Session s = *local_;
  auto bundled =
      std::ranges::find_if(s.media, [](const sdp::MediaSection& m) { return m.port != 0; });
  if (bundled != s.media.end()) {
    for (const auto& c : local_candidates_)
      bundled->candidates.push_back(c.substr(std::string_view("candidate:").size()));
    bundled->end_of_candidates = gathering_done_;
  }
  return SessionDescription{*local_type_, sdp::write(s)};
}

std::optional<SessionDescription> Core::remote_description() const {
  std::lock_guard lock(mutex_);
  return remote_;
}

PeerConnectionState Core::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

base::Result<std::shared_ptr<DataChannel>> Core::create_data_channel(std::string label,
                                                                     DataChannelInit init) {
  if (label.size() > 0xffff) return base::fail("data channel label too long");
  if (init.max_retransmits && init.max_packet_life_time)
    return base::fail(
        "a data channel takes either a retransmit limit or a packet lifetime, not both");
  if (state() == PeerConnectionState::Closed) return base::fail("peer connection is closed");
  auto ch = std::make_shared<DataChannel>(DataChannel::Private{}, weak_from_this(),
                                          std::move(label), init);
  boost::asio::post(strand_, [self = shared_from_this(), ch] {
    self->unassigned_.push_back(ch);
    if (self->sctp_ && self->sctp_->connected()) self->on_sctp_connected();
  });
  return ch;
}

void Core::set_on_candidate(std::function<void(std::optional<IceCandidate>)> h) {
  std::lock_guard lock(mutex_);
  on_candidate_ = std::move(h);
}
void Core::set_on_state(std::function<void(PeerConnectionState)> h) {
  std::lock_guard lock(mutex_);
  on_state_ = std::move(h);
}
void Core::set_on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> h) {
  std::lock_guard lock(mutex_);
  on_data_channel_ = std::move(h);
}

}  // namespace detail

namespace {

// Runs f on the connection's strand and resumes the caller on its own executor.
template <typename F>
auto on_strand(std::shared_ptr<detail::Core> core, F f) -> boost::asio::awaitable<decltype(f())> {
  auto caller = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(
      boost::asio::bind_executor(core->strand(), boost::asio::use_awaitable));
  auto result = f();
  co_await boost::asio::post(boost::asio::bind_executor(caller, boost::asio::use_awaitable));
  co_return result;
}

}  // namespace

PeerConnection::PeerConnection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
  boost::asio::post(core_->strand(), [core = core_] { core->close(); });
}

boost::asio::awaitable<base::Result<SessionDescription>> PeerConnection::create_offer() {
  co_return co_await on_strand(core_, [c = core_.get()] { return c->create_offer(); });
}
boost::asio::awaitable<base::Result<SessionDescription>> PeerConnection::create_answer() {
  co_return co_await on_strand(core_, [c = core_.get()] { return c->create_answer(); });
}
boost::asio::awaitable<base::Result<void>> PeerConnection::set_local_description(
    SessionDescription d) {
  co_return co_await on_strand(core_,
                               [c = core_.get(), &d] { return c->set_local_description(d); });
}
boost::asio::awaitable<base::Result<void>> PeerConnection::set_remote_description(
    SessionDescription d) {
  co_return co_await on_strand(core_,
                               [c = core_.get(), &d] { return c->set_remote_description(d); });
}
boost::asio::awaitable<base::Result<void>> PeerConnection::add_ice_candidate(
    IceCandidateInit candidate) {
  co_return co_await on_strand(
      core_, [c = core_.get(), &candidate] { return c->add_ice_candidate(candidate); });
}
boost::asio::awaitable<base::Result<void>> PeerConnection::close() {
  co_return co_await on_strand(core_, [c = core_.get()] {
    c->close();
    return base::Result<void>{};
  });
}
boost::asio::awaitable<PeerConnection::Stats> PeerConnection::stats() {
  co_return co_await on_strand(core_, [c = core_.get()] { return c->stats(); });
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  return core_->local_description();
}
std::optional<SessionDescription> PeerConnection::remote_description() const {
  return core_->remote_description();
}
PeerConnectionState PeerConnection::connection_state() const { return core_->state(); }

base::Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(
    std::string label, DataChannelInit init) {
  return core_->create_data_channel(std::move(label), init);
}
base::Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(
    std::shared_ptr<TrackLocal> track) {
  return core_->add_track(std::move(track));
}
void PeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidate>)> h) {
  core_->set_on_candidate(std::move(h));
}
void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> h) {
  core_->set_on_state(std::move(h));
}
void PeerConnection::on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> h) {
  core_->set_on_data_channel(std::move(h));
}

}  // namespace rtc
