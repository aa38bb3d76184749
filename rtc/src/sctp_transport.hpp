// SCTP over DTLS with usrsctp in AF_CONN mode: packets go out through a send function and come in
// through handle_packet. usrsctp's own callbacks only post to the owner's strand.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "library.hpp"

struct socket;

namespace rtc {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

struct SctpSendOptions {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_lifetime_ms;
};

struct SctpSettings {
  uint16_t local_port = 5000;
  uint16_t remote_port = 5000;
  size_t mtu = 1200;
  int send_buffer = 4 << 20;
  int receive_buffer = 4 << 20;
  // Larger incoming messages are dropped (the peer ignored our advertised maximum).
  size_t max_receive_message = 262144;
  // Data outstanding this long without an acknowledgement while the peer is still heard ends the
  // association: a sender that stopped retransmitting would otherwise stay silent for good.
  std::chrono::milliseconds stall_limit{30000};
};

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  using SendFn = std::function<void(std::span<const uint8_t>)>;
  struct Callbacks {
    std::function<void()> on_connected;
    std::function<void(std::optional<base::Error>)> on_closed;
    std::function<void(uint16_t stream, uint32_t ppid, std::string data)> on_message;
    std::function<void(uint16_t stream)>
        on_stream_reset;  // the remote side closed its end of the stream
    std::function<void()> on_writable;
  };

  static base::Result<std::shared_ptr<SctpTransport>> create(Strand strand, SctpSettings settings,
                                                             SendFn send, Callbacks callbacks);
  ~SctpTransport();

  // Strand only.
  base::Result<void> start();
  void handle_packet(std::span<const uint8_t> packet);
  // False when the send buffer has no room now; on_writable follows once it has.
  base::Result<bool> send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data,
                          const SctpSendOptions& options);
  void reset_stream(uint16_t stream);
  // While paused, nothing is read: usrsctp's receive window fills and the peer is held back.
  void pause_reading(bool paused);
  void close();
  bool connected() const { return connected_; }
  size_t buffered() const;  // bytes usrsctp holds unsent or unacknowledged

 private:
  SctpTransport(Strand strand, SctpSettings settings, SendFn send, Callbacks callbacks);
  base::Result<void> init();
  void process_events();
  void handle_notification(std::span<const uint8_t> data);
  void flush_resets();
  void closed(std::optional<base::Error> error);
  void watch();
  void check_progress();

  friend struct SctpGlue;

  std::shared_ptr<Library> library_;  // first: it outlives the socket
  Strand strand_;
  SctpSettings settings_;
  SendFn send_;
  Callbacks callbacks_;
  uintptr_t token_ = 0;
  struct ::socket* sock_ = nullptr;
  std::atomic<bool> upcall_pending_{false};
  bool connected_ = false;
  bool closed_ = false;
  bool reading_paused_ = false;
  std::string partial_;
  bool discarding_ = false;
  std::string partial_notification_;
  std::set<uint16_t> pending_resets_;
  std::optional<boost::asio::steady_timer> watchdog_;
  std::chrono::steady_clock::time_point last_heard_;  // any packet from the peer
  std::chrono::steady_clock::time_point last_acked_;  // a SACK, or nothing outstanding
};

}  // namespace rtc
