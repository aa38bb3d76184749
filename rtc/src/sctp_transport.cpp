#include "sctp_transport.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

namespace rtc {
namespace {

// Milliseconds between heartbeats on an idle path (usrsctp adds the path's RTO).
constexpr uint32_t kSctpHeartbeatInterval = 1000;

// Whether an SCTP packet carries an acknowledgement (SACK or NR-SACK).
bool carries_ack(std::span<const uint8_t> packet) {
  constexpr uint8_t kSack = 3, kNrSack = 16;
  size_t at = 12;  // after the common header
  while (at + 4 <= packet.size()) {
    const uint8_t type = packet[at];
    if (type == kSack || type == kNrSack) return true;
    const size_t length = (size_t(packet[at + 2]) << 8) | packet[at + 3];
    if (length < 4) return false;
    at += (length + 3) & ~size_t(3);
  }
  return false;
}

// The registry from the address token usrsctp hands back to us to the transport it belongs to
// (usrsctp itself and its timers are the library token's).
class Global {
 public:
  static Global& get() {
    static Global* g = new Global;  // never destroyed: usrsctp may call back until exit
    return *g;
  }

  uintptr_t add(std::weak_ptr<SctpTransport> t) {
    std::lock_guard lock(mutex_);
    uintptr_t token = next_++;
    registry_[token] = std::move(t);
    return token;
  }
  void remove(uintptr_t token) {
    std::lock_guard lock(mutex_);
    registry_.erase(token);
  }
  std::shared_ptr<SctpTransport> find(uintptr_t token) {
    std::lock_guard lock(mutex_);
    auto it = registry_.find(token);
    return it == registry_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mutex_;
  std::map<uintptr_t, std::weak_ptr<SctpTransport>> registry_;
  uintptr_t next_ = 1;
};

}  // namespace

struct SctpGlue {
  static int output(void* addr, void* buffer, size_t length) {
    auto t = Global::get().find(reinterpret_cast<uintptr_t>(addr));
    if (!t) return -1;
    auto* bytes = static_cast<const uint8_t*>(buffer);
    if (t->strand_.running_in_this_thread()) {
      if (t->send_) t->send_(std::span(bytes, length));
    } else {
      // From the timer thread: hand a copy to the strand, which owns DTLS.
      boost::asio::post(t->strand_, [t, packet = std::vector<uint8_t>(bytes, bytes + length)] {
        if (t->send_) t->send_(packet);
      });
    }
    return 0;
  }

  static void upcall(struct socket*, void* arg, int) {
    auto t = Global::get().find(reinterpret_cast<uintptr_t>(arg));
    if (!t || t->upcall_pending_.exchange(true)) return;
    boost::asio::post(t->strand_, [t] {
      t->upcall_pending_ = false;
      t->process_events();
    });
  }
};

int sctp_conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  return SctpGlue::output(addr, buffer, length);
}

SctpTransport::SctpTransport(Strand strand, SctpSettings settings, SendFn send, Callbacks callbacks)
    : strand_(std::move(strand)),
      settings_(settings),
      send_(std::move(send)),
      callbacks_(std::move(callbacks)) {}

SctpTransport::~SctpTransport() { close(); }

base::Result<std::shared_ptr<SctpTransport>> SctpTransport::create(Strand strand,
                                                                   SctpSettings settings,
                                                                   SendFn send,
                                                                   Callbacks callbacks) {
  std::shared_ptr<SctpTransport> t(
      new SctpTransport(std::move(strand), settings, std::move(send), std::move(callbacks)));
  BASE_TRY(t->init());
  return t;
}

base::Result<void> SctpTransport::init() {
  library_ = BASE_TRY(Library::acquire());
  auto held = lock_sctp();
  token_ = Global::get().add(weak_from_this());
  void* addr = reinterpret_cast<void*>(token_);
  usrsctp_register_address(addr);
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock_) return base::fail("sctp: cannot create socket");
  usrsctp_set_non_blocking(sock_, 1);
  usrsctp_set_upcall(sock_, &SctpGlue::upcall, addr);

  auto setopt = [&](int level, int name, const void* value, socklen_t len) -> base::Result<void> {
    if (usrsctp_setsockopt(sock_, level, name, value, len) != 0)
      return base::fail("sctp: setsockopt " + std::to_string(name) + ": " + std::strerror(errno));
    return {};
  };
  linger lg{1, 0};
  BASE_TRY(setopt(SOL_SOCKET, SO_LINGER, &lg, sizeof lg));
  BASE_TRY(setopt(SOL_SOCKET, SO_SNDBUF, &settings_.send_buffer, sizeof(int)));
  BASE_TRY(setopt(SOL_SOCKET, SO_RCVBUF, &settings_.receive_buffer, sizeof(int)));
  sctp_assoc_value av{};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  BASE_TRY(setopt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av));
  int on = 1;
  BASE_TRY(setopt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on));
  BASE_TRY(setopt(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on));
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT,
                        SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    BASE_TRY(setopt(IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev));
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 65535;
  BASE_TRY(setopt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init));
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  // Room for the DTLS record and the ICE/UDP/IP headers below us.
  pp.spp_pathmtu = static_cast<uint32_t>(settings_.mtu);
  // An idle association still hears its peer every second or two (the heartbeat's answer), so
  // that the peer's silence tells it is gone.
  pp.spp_hbinterval = kSctpHeartbeatInterval;
  BASE_TRY(setopt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp));

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(settings_.local_port);
  local.sconn_addr = addr;
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return base::fail(std::string("sctp: bind: ") + std::strerror(errno));
  return {};
}

base::Result<void> SctpTransport::start() {
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(settings_.remote_port);
  remote.sconn_addr = reinterpret_cast<void*>(token_);
  auto held = lock_sctp();
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS)
    return base::fail(std::string("sctp: connect: ") + std::strerror(errno));
  return {};
}

void SctpTransport::handle_packet(std::span<const uint8_t> packet) {
  if (closed_) return;
  last_heard_ = std::chrono::steady_clock::now();
  if (carries_ack(packet)) last_acked_ = last_heard_;
  {
    auto held = lock_sctp();
    usrsctp_conninput(reinterpret_cast<void*>(token_), packet.data(), packet.size(), 0);
  }
  process_events();
}

void SctpTransport::process_events() {
  if (closed_ || !sock_) return;
  static thread_local std::vector<char> buffer(1 << 18);
  while (!reading_paused_) {
    sockaddr_conn from{};
    socklen_t fromlen = sizeof from;
    sctp_rcvinfo info{};
    socklen_t infolen = sizeof info;
    unsigned int infotype = 0;
    int flags = 0;
    auto held = lock_sctp();
    ssize_t n =
        usrsctp_recvv(sock_, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from),
                      &fromlen, &info, &infolen, &infotype, &flags);
    const int error = errno;
    held.unlock();
    if (n < 0) {
      if (error != EWOULDBLOCK && error != EAGAIN && error != ENOTCONN)
        return closed(base::Error(std::string("sctp: receive: ") + std::strerror(error)));
      break;
    }
    if (n == 0) break;
    if (flags & MSG_NOTIFICATION) {
      partial_notification_.append(buffer.data(), static_cast<size_t>(n));
      if (flags & MSG_EOR) {
        std::string note = std::move(partial_notification_);
        partial_notification_.clear();
        handle_notification(std::span(reinterpret_cast<const uint8_t*>(note.data()), note.size()));
        if (closed_) return;
      }
      continue;
    }
    // A message beyond what we advertised is read and thrown away, never held whole.
    if (partial_.size() + static_cast<size_t>(n) > settings_.max_receive_message)
      discarding_ = true;
    if (!discarding_) partial_.append(buffer.data(), static_cast<size_t>(n));
    if ((flags & MSG_EOR) && discarding_) {
      discarding_ = false;
      partial_.clear();
      continue;
    }
    if (flags & MSG_EOR) {
      std::string message = std::move(partial_);
      partial_.clear();
      if (infotype == SCTP_RECVV_RCVINFO && callbacks_.on_message)
        callbacks_.on_message(info.rcv_sid, ntohl(info.rcv_ppid), std::move(message));
      if (closed_) return;
    }
  }
  if (!pending_resets_.empty()) flush_resets();
  if (!connected_ || closed_ || !callbacks_.on_writable) return;
  auto held = lock_sctp();
  const bool writable = usrsctp_get_events(sock_) & SCTP_EVENT_WRITE;
  held.unlock();
  if (writable) callbacks_.on_writable();
}

void SctpTransport::handle_notification(std::span<const uint8_t> data) {
  if (data.size() < sizeof(sctp_notification().sn_header)) return;
  const auto* n = reinterpret_cast<const sctp_notification*>(data.data());
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (data.size() < sizeof(sctp_assoc_change)) return;
      const auto& ac = n->sn_assoc_change;
      if (ac.sac_state == SCTP_COMM_UP && !connected_) {
        connected_ = true;
        last_acked_ = std::chrono::steady_clock::now();
        watch();
        if (callbacks_.on_connected) callbacks_.on_connected();
      } else if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_SHUTDOWN_COMP ||
                 ac.sac_state == SCTP_CANT_STR_ASSOC) {
        closed(ac.sac_state == SCTP_SHUTDOWN_COMP
                   ? std::nullopt
                   : std::optional(base::Error("sctp: association lost")));
      }
      break;
    }
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = n->sn_strreset_event;
      size_t count = (ev.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        for (size_t i = 0; i < count; ++i)
          if (callbacks_.on_stream_reset) callbacks_.on_stream_reset(ev.strreset_stream_list[i]);
      }
      flush_resets();
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      if (callbacks_.on_writable) callbacks_.on_writable();
      break;
    default:
      break;
  }
}

base::Result<bool> SctpTransport::send(uint16_t stream, uint32_t ppid,
                                       std::span<const uint8_t> data,
                                       const SctpSendOptions& options) {
  if (closed_ || !connected_) return base::fail("sctp: not connected");
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (options.ordered ? 0 : SCTP_UNORDERED);
  if (options.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *options.max_retransmits;
  } else if (options.max_lifetime_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *options.max_lifetime_ms;
  }
  auto held = lock_sctp();
  ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                            SCTP_SENDV_SPA, 0);
  const int error = errno;
  held.unlock();
  if (n >= 0) return true;
  if (error == EWOULDBLOCK || error == EAGAIN) return false;
  return base::fail(std::string("sctp: send: ") + std::strerror(error));
}

void SctpTransport::pause_reading(bool paused) {
  if (reading_paused_ == paused) return;
  reading_paused_ = paused;
  if (!paused) process_events();
}

void SctpTransport::reset_stream(uint16_t stream) {
  pending_resets_.insert(stream);
  flush_resets();
}

void SctpTransport::flush_resets() {
  if (!connected_ || closed_ || pending_resets_.empty()) return;
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + pending_resets_.size() * sizeof(uint16_t));
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = static_cast<uint16_t>(pending_resets_.size());
  size_t i = 0;
  for (uint16_t s : pending_resets_) srs->srs_stream_list[i++] = s;
  // Fails while an earlier reset is still in flight; retried on the next event.
  auto held = lock_sctp();
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                         static_cast<socklen_t>(buf.size())) == 0)
    pending_resets_.clear();
}

size_t SctpTransport::buffered() const {
  if (!sock_) return 0;
  sctp_status status{};
  socklen_t len = sizeof status;
  auto held = lock_sctp();
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0) return 0;
  return status.sstat_unackdata;
}

void SctpTransport::watch() {
  if (closed_ || settings_.stall_limit.count() <= 0) return;
  if (!watchdog_) watchdog_.emplace(strand_);
  watchdog_->expires_after(std::max(settings_.stall_limit / 6, std::chrono::milliseconds(100)));
  watchdog_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->check_progress();
  });
}

// usrsctp can stop sending for good with data outstanding and no retransmission timer armed (its
// open issue 750), while heartbeats still pass both ways. Nothing can re-arm that timer from
// outside, so such an association is ended where the channel's owner sees it, not left silent.
// A peer that is not heard at all is left to the retransmissions and to ICE.
void SctpTransport::check_progress() {
  if (closed_) return;
  const auto now = std::chrono::steady_clock::now();
  sctp_status status{};
  socklen_t len = sizeof status;
  {
    auto held = lock_sctp();
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0) return watch();
  }
  if (status.sstat_unackdata == 0) last_acked_ = now;
  const auto unacknowledged = now - last_acked_;
  if (unacknowledged < settings_.stall_limit || now - last_heard_ > settings_.stall_limit / 2)
    return watch();
  const auto& path = status.sstat_primary;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(unacknowledged).count();
  spdlog::warn(
      "sctp: {} chunks unacknowledged for {} s while the peer is heard (cwnd {}, rto {} ms, srtt "
      "{} ms): the sender stopped retransmitting; ending the association",
      status.sstat_unackdata, seconds, path.spinfo_cwnd, path.spinfo_rto, path.spinfo_srtt);
  closed(base::Error("sctp: data unacknowledged for " + std::to_string(seconds) +
                     " s while the peer is heard"));
}

void SctpTransport::closed(std::optional<base::Error> error) {
  if (closed_) return;
  close();
  if (callbacks_.on_closed) callbacks_.on_closed(std::move(error));
}

void SctpTransport::close() {
  if (closed_) return;
  closed_ = true;
  if (watchdog_) watchdog_->cancel();
  auto held = lock_sctp();
  if (sock_) {
    usrsctp_set_upcall(sock_, nullptr, nullptr);
    usrsctp_shutdown(sock_, SHUT_RDWR);
    usrsctp_close(sock_);
    sock_ = nullptr;
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(token_));
  Global::get().remove(token_);
  held.unlock();
  send_ = nullptr;
}

}  // namespace rtc
