#include "ice_transport.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cctype>
#include <charconv>
#include <future>
#include <string_view>
#include <vector>

#include "turn_tls.hpp"

namespace rtc {

// The agent lives on the library token's GLib context, whose one thread serves every agent.
struct IceTransport::Glib {
  std::shared_ptr<Library> library;
  NiceAgent* agent = nullptr;
};

base::Result<IceServerUrl> parse_ice_url(std::string_view url) {
  IceServerUrl out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos)
    return base::fail(fmt::format("invalid ICE server URL \"{}\"", url));
  std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "stun" || scheme == "stuns") {
    out.kind = IceServerUrl::Kind::Stun;
  } else if (scheme == "turn") {
    out.kind = IceServerUrl::Kind::Turn;
  } else if (scheme == "turns") {
    out.kind = IceServerUrl::Kind::Turns;
    out.port = 5349;
  } else {
    return base::fail(fmt::format("invalid ICE server URL \"{}\": unknown scheme", url));
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query == "transport=tcp")
      out.tcp = true;
    else if (query != "transport=udp")
      return base::fail(fmt::format("invalid ICE server URL \"{}\": bad query", url));
  }
  if (out.kind == IceServerUrl::Kind::Turns) out.tcp = true;
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return base::fail(fmt::format("invalid ICE server URL \"{}\"", url));
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':')
        return base::fail(fmt::format("invalid ICE server URL \"{}\"", url));
      port = rest.substr(close + 2);
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return base::fail(fmt::format("invalid ICE server URL \"{}\": no host", url));
  out.host = std::string(host);
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || p != port.data() + port.size() || out.port == 0)
      return base::fail(fmt::format("invalid ICE server URL \"{}\": bad port", url));
  }
  return out;
}

namespace {

// Numeric address of a server host; libnice takes addresses only.
std::optional<std::string> resolve(const std::string& host, bool ipv6) {
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  char buf[NI_MAXHOST];
  std::optional<std::string> out;
  if (getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0)
    out = buf;
  freeaddrinfo(res);
  return out;
}

// The kernel's default UDP buffers (about 200 KiB) overflow under a burst of data-channel packets
// while the GLib thread is busy; STUN answers among the dropped datagrams then cost the pair its
// consent, for good. The forced variants pass the system's ceiling where the process may.
void size_socket_buffers(int fd) {
  if (fd < 0) return;
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    const int bytes = kIceSocketBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
      (void)setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

std::string strip_candidate_prefix(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
    line.remove_suffix(1);
  return std::string(line);
}

// libnice takes a "tcp" candidate's kind from its tcptype; without one it reports a GLib
// assertion on stderr for each line and takes it as simultaneous-open. The tokens are split as
// libnice splits them (on each space, the extension pairs from the ninth), up to a NUL as it reads.
bool tcp_without_tcptype(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    std::size_t end = line.find(' ', start);
    tokens.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (tokens.size() < 3 || tokens[2].size() != 3 ||
      std::tolower(static_cast<unsigned char>(tokens[2][0])) != 't' ||
      std::tolower(static_cast<unsigned char>(tokens[2][1])) != 'c' ||
      std::tolower(static_cast<unsigned char>(tokens[2][2])) != 'p')
    return false;
  for (std::size_t i = 8; i + 1 < tokens.size(); i += 2)
    if (tokens[i] == "tcptype") return false;
  return true;
}

}  // namespace

struct IceSignals {
  static void new_candidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
    auto* t = static_cast<IceTransport*>(data);
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
    if (!sdp) return;
    std::string line = "candidate:" + strip_candidate_prefix(sdp);
    g_free(sdp);
    boost::asio::post(t->strand_, [weak = t->weak_from_this(), line = std::move(line)]() mutable {
      if (auto self = weak.lock();
          self && self->states_.state() != IceState::Closed && self->callbacks_.on_candidate)
        self->callbacks_.on_candidate(std::move(line));
    });
  }
  static void gathering_done(NiceAgent*, guint, gpointer data) {
    auto* t = static_cast<IceTransport*>(data);
    boost::asio::post(t->strand_, [weak = t->weak_from_this()] {
      if (auto self = weak.lock();
          self && self->states_.state() != IceState::Closed && self->callbacks_.on_gathering_done)
        self->callbacks_.on_gathering_done();
    });
  }
  static void component_state(NiceAgent*, guint, guint, guint state, gpointer data) {
    auto* t = static_cast<IceTransport*>(data);
    IceState s;
    switch (state) {
      case NICE_COMPONENT_STATE_CONNECTING:
        s = IceState::Checking;
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        s = IceState::Connected;
        break;
      case NICE_COMPONENT_STATE_FAILED:
        s = IceState::Failed;
        break;
      default:
        return;
    }
    t->post_state(s);
  }
  static void selected_pair(NiceAgent* agent, guint stream, guint component, NiceCandidate* local,
                            NiceCandidate* remote, gpointer data) {
    auto* t = static_cast<IceTransport*>(data);
    if (GSocket* socket = nice_agent_get_selected_socket(agent, stream, component)) {
      size_socket_buffers(g_socket_get_fd(socket));
      g_object_unref(socket);
    }
    gchar* l = nice_agent_generate_local_candidate_sdp(agent, local);
    gchar* r = nice_agent_generate_local_candidate_sdp(agent, remote);
    std::string ls = l ? strip_candidate_prefix(l) : "", rs = r ? strip_candidate_prefix(r) : "";
    g_free(l);
    g_free(r);
    boost::asio::post(t->strand_,
                      [weak = t->weak_from_this(), ls = std::move(ls), rs = std::move(rs)] {
                        if (auto self = weak.lock(); self && self->callbacks_.on_selected_pair)
                          self->callbacks_.on_selected_pair(ls, rs);
                      });
  }
  static void receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* t = static_cast<IceTransport*>(data);
    t->last_received_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
    bool post = false;
    {
      // Packets of a burst share one hand-over to the strand.
      std::lock_guard lock(t->inbox_mutex_);
      post = t->inbox_.empty();
      t->inbox_.emplace_back(reinterpret_cast<uint8_t*>(buf),
                             reinterpret_cast<uint8_t*>(buf) + len);
    }
    if (!post) return;
    boost::asio::post(t->strand_, [weak = t->weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::vector<uint8_t>> packets;
      {
        std::lock_guard lock(self->inbox_mutex_);
        packets.swap(self->inbox_);
      }
      for (auto& p : packets) {
        if (self->states_.state() == IceState::Closed || !self->callbacks_.on_packet) return;
        self->callbacks_.on_packet(std::move(p));
      }
    });
  }
};

IceTransport::IceTransport(Strand strand, IceConfig config, Callbacks callbacks)
    : strand_(std::move(strand)),
      config_(std::move(config)),
      callbacks_(std::move(callbacks)),
      glib_(new Glib) {}

IceTransport::~IceTransport() { close(); }

base::Result<std::shared_ptr<IceTransport>> IceTransport::create(Strand strand, IceConfig config,
                                                                 Callbacks callbacks) {
  std::shared_ptr<IceTransport> t(
      new IceTransport(std::move(strand), std::move(config), std::move(callbacks)));
  BASE_TRY(t->init());
  return t;
}

base::Result<void> IceTransport::init() {
  glib_->library = BASE_TRY(Library::acquire());
  GMainContext* context = glib_->library->glib_context();
  auto options = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                              NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  glib_->agent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, options);
  if (!glib_->agent) return base::fail("ice: cannot create agent");
  NiceAgent* agent = glib_->agent;
  g_object_set(agent, "controlling-mode", config_.controlling ? TRUE : FALSE, "ice-tcp",
               config_.tcp ? TRUE : FALSE, "ice-udp", TRUE, "upnp", FALSE, "force-relay",
               config_.relay_only ? TRUE : FALSE, "keepalive-conncheck", TRUE, nullptr);

  for (const auto& s : config_.servers) {
    if (s.url.kind != IceServerUrl::Kind::Stun) continue;
    if (auto ip = resolve(s.url.host, config_.ipv6)) {
      g_object_set(agent, "stun-server", ip->c_str(), "stun-server-port",
                   static_cast<guint>(s.url.port), nullptr);
      break;  // libnice asks one STUN server
    }
  }

  if (!config_.interface_addresses.empty()) {
    for (const auto& a : config_.interface_addresses) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (!nice_address_set_from_string(&addr, a.c_str()))
        return base::fail("ice: invalid interface address " + a);
      nice_agent_add_local_address(agent, &addr);
    }
  } else if (!config_.ipv6 || !config_.ipv4) {
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    for (GList* i = ips; i; i = i->next) {
      std::string ip = static_cast<const char*>(i->data);
      bool v6 = ip.find(':') != std::string::npos;
      if ((v6 && config_.ipv6) || (!v6 && config_.ipv4)) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, ip.c_str()))
          nice_agent_add_local_address(agent, &addr);
      }
    }
    g_list_free_full(ips, g_free);
  }

  stream_id_ = nice_agent_add_stream(agent, 1);
  if (stream_id_ == 0) return base::fail("ice: cannot add stream");
  for (const auto& s : config_.servers) {
    if (s.url.kind == IceServerUrl::Kind::Stun) continue;
    if (s.url.tcp && !config_.tcp && s.url.kind == IceServerUrl::Kind::Turn) continue;
    auto ip = resolve(s.url.host, config_.ipv6);
    if (!ip) continue;  // an unreachable server only costs its candidates
    if (s.url.kind == IceServerUrl::Kind::Turns) {
      // libnice's own TLS relay type is plain TCP here: it gets a local TLS carrier instead.
      auto proxy =
          TurnTlsProxy::start(strand_.get_inner_executor(),
                              TurnTlsTarget{s.url.host, *ip, s.url.port, config_.turn_tls_ca_file});
      if (!proxy) {
        spdlog::warn("{}", proxy.error().text());
        continue;
      }
      tls_proxies_.push_back(*proxy);
      nice_agent_set_relay_info(agent, stream_id_, 1, "127.0.0.1", (*proxy)->local_port(),
                                s.username.c_str(), s.credential.c_str(), NICE_RELAY_TYPE_TURN_TCP);
      continue;
    }
    NiceRelayType type = s.url.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
    nice_agent_set_relay_info(agent, stream_id_, 1, ip->c_str(), s.url.port, s.username.c_str(),
                              s.credential.c_str(), type);
  }

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent, stream_id_, &ufrag, &pwd))
    return base::fail("ice: no local credentials");
  ufrag_ = ufrag;
  pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);

  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(IceSignals::new_candidate), this);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(IceSignals::gathering_done), this);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(IceSignals::component_state), this);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(IceSignals::selected_pair), this);
  nice_agent_attach_recv(agent, stream_id_, 1, context, IceSignals::receive, this);
  return {};
}

std::optional<IceState> IceStates::component(IceState s) {
  // Closed and failed are final.
  if (state_ == IceState::Closed || state_ == IceState::Failed) return std::nullopt;
  if (reconnecting_) {
    if (s == IceState::Connected) reconnecting_ = false;
    return std::nullopt;
  }
  if (s == state_) return std::nullopt;
  const bool up = state_ == IceState::Connected || state_ == IceState::Disconnected;
  if (s == IceState::Failed && up) {
    reconnecting_ = true;
    return std::nullopt;
  }
  // Once up, only the peer's packets tell connected from disconnected.
  if (up && (s == IceState::Checking || s == IceState::Connected)) return std::nullopt;
  state_ = s;
  return s;
}

std::optional<IceState> IceStates::consent_refused() {
  if (state_ != IceState::Connected && state_ != IceState::Disconnected) return std::nullopt;
  reconnecting_ = false;
  state_ = IceState::Failed;
  return state_;
}

std::optional<IceState> IceStates::silent() {
  if (state_ != IceState::Connected) return std::nullopt;
  state_ = IceState::Disconnected;
  return state_;
}

std::optional<IceState> IceStates::heard() {
  if (state_ != IceState::Disconnected) return std::nullopt;
  state_ = IceState::Connected;
  return state_;
}

std::optional<IceState> IceStates::grace_over() {
  if (!reconnecting_) return std::nullopt;
  reconnecting_ = false;
  state_ = IceState::Failed;
  return state_;
}

void IceTransport::post_state(IceState s) {
  boost::asio::post(strand_, [weak = weak_from_this(), s] {
    auto self = weak.lock();
    if (!self) return;
    const bool was_reconnecting = self->states_.reconnecting();
    auto reported = self->states_.component(s);
    if (!was_reconnecting && self->states_.reconnecting()) {
      self->grace_ = std::make_shared<boost::asio::steady_timer>(self->strand_, kIceReconnectGrace);
      self->grace_->async_wait([weak, timer = self->grace_](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        if (auto failed = self->states_.grace_over(); failed && self->callbacks_.on_state)
          self->callbacks_.on_state(*failed);
      });
    } else if (was_reconnecting && !self->states_.reconnecting() && self->grace_) {
      self->grace_->cancel();
      self->grace_.reset();
    }
    if (reported == IceState::Connected && !self->silence_) self->watch_silence();
    if (reported && self->callbacks_.on_state) self->callbacks_.on_state(*reported);
  });
}

void IceTransport::watch_silence() {
  // The connecting checks were just answered: the peer counts as heard from now.
  last_received_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
  silence_ = std::make_shared<boost::asio::steady_timer>(strand_);
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [weak = weak_from_this(), timer = std::weak_ptr(silence_), tick = std::weak_ptr(tick)] {
    auto t = timer.lock();
    if (!t) return;
    t->expires_after(kIceSilenceCheck);
    t->async_wait([weak, tick = tick.lock()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !tick) return;
      const IceState now = self->states_.state();
      if (now == IceState::Closed || now == IceState::Failed) return;
      const bool heard = self->peer_heard_within(kIceSilence);
      auto changed = heard ? self->states_.heard() : self->states_.silent();
      if (changed && self->callbacks_.on_state) self->callbacks_.on_state(*changed);
      (*tick)();
    });
  };
  (*tick)();
}

void IceTransport::set_controlling(bool controlling) {
  config_.controlling = controlling;
  if (glib_->agent)
    g_object_set(glib_->agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

base::Result<void> IceTransport::set_remote_credentials(const std::string& ufrag,
                                                        const std::string& pwd) {
  if (!glib_->agent) return base::fail("ice: closed");
  if (!nice_agent_set_remote_credentials(glib_->agent, stream_id_, ufrag.c_str(), pwd.c_str()))
    return base::fail("ice: invalid remote credentials");
  return {};
}

base::Result<void> IceTransport::gather() {
  if (!glib_->agent) return base::fail("ice: closed");
  if (gathering_) return {};
  gathering_ = true;
  if (!nice_agent_gather_candidates(glib_->agent, stream_id_))
    return base::fail("ice: cannot gather candidates");
  return {};
}

base::Result<void> IceTransport::add_remote_candidate(std::string_view candidate) {
  if (!glib_->agent) return base::fail("ice: closed");
  if (remote_candidates_ >= kRemoteCandidateLimit)
    return base::fail(std::string(kTooManyCandidates));
  const std::string bare = strip_candidate_prefix(candidate);
  std::string line = "a=candidate:" + bare;
  NiceCandidate* c = tcp_without_tcptype(bare) ? nullptr
                                               : nice_agent_parse_remote_candidate_sdp(
                                                     glib_->agent, stream_id_, line.c_str());
  if (!c) {
    // Browsers hide host addresses behind mDNS names, which libnice cannot resolve.
    if (line.find(".local ") != std::string::npos) return base::fail("ice: mDNS candidate dropped");
    return base::fail("ice: cannot parse candidate \"" + line.substr(2) + "\"");
  }
  bool v6 = nice_address_ip_version(&c->addr) == 6;
  bool usable = (v6 ? config_.ipv6 : config_.ipv4) &&
                (c->transport == NICE_CANDIDATE_TRANSPORT_UDP || config_.tcp);
  if (usable) {
    ++remote_candidates_;
    GSList* list = g_slist_append(nullptr, c);
    nice_agent_set_remote_candidates(glib_->agent, stream_id_, 1, list);
    g_slist_free(list);
  }
  nice_candidate_free(c);
  return {};
}

void IceTransport::remote_gathering_done() {
  if (glib_->agent) nice_agent_peer_candidate_gathering_done(glib_->agent, stream_id_);
}

bool IceTransport::send(std::span<const uint8_t> data) {
  NiceAgent* agent = glib_->agent;
  if (!agent) return false;
  GOutputVector buffer{data.data(), data.size()};
  NiceOutputMessage message{&buffer, 1};
  GError* error = nullptr;
  const gint sent =
      nice_agent_send_messages_nonblocking(agent, stream_id_, 1, &message, 1, nullptr, &error);
  // A revoked consent never comes back on a pair that reconnected: without this the connection
  // read "connected" while every packet was dropped, until SCTP gave up minutes later.
  const bool refused = error != nullptr && error->domain == G_IO_ERROR &&
                       error->code == G_IO_ERROR_PERMISSION_DENIED;
  if (error != nullptr) g_error_free(error);
  if (refused && !consent_check_posted_.exchange(true)) {
    boost::asio::post(strand_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->consent_check_posted_.store(false);
      if (self->states_.state() == IceState::Connected &&
          self->peer_heard_within(kConsentRenewal) && self->renew_consent())
        return;
      if (auto failed = self->states_.consent_refused(); failed && self->callbacks_.on_state)
        self->callbacks_.on_state(*failed);
    });
  }
  return sent >= 0;
}

bool IceTransport::peer_heard_within(std::chrono::steady_clock::duration d) const {
  const auto last =
      std::chrono::steady_clock::duration(last_received_.load(std::memory_order_relaxed));
  return last.count() != 0 && std::chrono::steady_clock::now().time_since_epoch() - last <= d;
}

bool IceTransport::renew_consent() {
  NiceAgent* agent = glib_->agent;
  if (!agent) return false;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent, stream_id_, 1, &local, &remote)) return false;
  const std::string lf = local->foundation, rf = remote->foundation;
  // Selecting the pair again gives it consent anew (and ends further checks, which a connected
  // component no longer needs).
  return nice_agent_set_selected_pair(agent, stream_id_, 1, lf.c_str(), rf.c_str());
}

namespace {

struct CloseWait {
  NiceAgent* agent;
  std::shared_ptr<std::promise<void>> done;
};

// Releases TURN allocations on their servers; runs on the GLib thread, whose context gets the
// reply.
gboolean close_on_glib_thread(gpointer data) {
  auto* wait = static_cast<CloseWait*>(data);
  nice_agent_close_async(
      wait->agent,
      [](GObject*, GAsyncResult*, gpointer d) {
        auto* w = static_cast<CloseWait*>(d);
        w->done->set_value();
        delete w;
      },
      wait);
  return G_SOURCE_REMOVE;
}

}  // namespace

void IceTransport::close() {
  if (!glib_ || !glib_->agent) return;
  states_.close();
  NiceAgent* agent = glib_->agent;
  Library& library = *glib_->library;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  g_main_context_invoke(library.glib_context(), close_on_glib_thread, new CloseWait{agent, done});
  // A server that no longer answers must not hold the close for long.
  finished.wait_for(std::chrono::seconds(2));
  glib_->agent = nullptr;
  // On the GLib thread, so that no callback of this transport runs once close returns.
  library.run_on_glib_thread([&] {
    nice_agent_attach_recv(agent, stream_id_, 1, library.glib_context(), nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent, this);
    g_object_unref(agent);
  });
  // Last: the agent released its allocations through them.
  for (auto& proxy : tls_proxies_) proxy->close();
  tls_proxies_.clear();
}

}  // namespace rtc
