// Data channels. Callbacks run on the peer connection's user executor, one at a time; the message
// callback sees one message at a time in arrival order and finishes (or its awaitable completes)
// before the next message is delivered. Messages that arrive before a message callback is set wait
// for it (reading pauses once too much waits).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rtc {

namespace detail {
class Core;
}

struct DataChannelInit {
  bool ordered = true;
  std::optional<uint16_t> max_packet_life_time;  // milliseconds
  std::optional<uint16_t> max_retransmits;
  std::string protocol;
};

struct DataChannelMessage {
  bool is_string = false;
  std::string data;  // bytes; UTF-8 when is_string (as sent)
};

enum class DataChannelState { Connecting, Open, Closing, Closed };

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using MessageHandler = std::function<void(DataChannelMessage)>;
  using AsyncMessageHandler = std::function<boost::asio::awaitable<void>(DataChannelMessage)>;

  const std::string& label() const { return label_; }
  const std::string& protocol() const { return protocol_; }
  bool ordered() const { return ordered_; }
  std::optional<uint16_t> max_packet_lifetime() const { return max_packet_lifetime_; }
  std::optional<uint16_t> max_retransmits() const { return max_retransmits_; }
  std::optional<uint16_t> id() const;
  DataChannelState ready_state() const;

  // Thread-safe. Fails when the channel is not open or the message exceeds the peer's limit.
  base::Result<void> send_text(std::string_view text);
  base::Result<void> send_binary(std::span<const std::byte> data);
  base::Result<void> send_binary(std::string_view bytes);

  // Bytes queued by send_* and not yet taken by the transport.
  size_t buffered_amount() const;
  void set_buffered_amount_low_threshold(size_t bytes);
  void on_buffered_amount_low(std::function<void()> handler);

  void on_open(std::function<void()> handler);
  void on_message(MessageHandler handler);
  void on_message_async(AsyncMessageHandler handler);
  void on_close(std::function<void()> handler);

  // Resets the stream so the other side sees the close; completes once the reset is under way.
  boost::asio::awaitable<base::Result<void>> close();

  // Internal: made by the peer connection.
  struct Private;
  DataChannel(const Private&, std::weak_ptr<detail::Core> core, std::string label,
              const DataChannelInit& init);

 private:
  friend class detail::Core;
  enum class EventKind { Open, Message, Close };
  struct Event {
    EventKind kind;
    DataChannelMessage message;
  };
  struct Outgoing {
    uint32_t ppid;
    std::string data;
  };

  base::Result<void> send(uint32_t ppid, std::string data);
  void deliver(Event event);  // queue an event for the user's callbacks
  void resume_delivery();     // a message callback arrived for messages that wait
  // Takes the channel by value: the coroutine frame keeps it alive until delivery is done.
  static boost::asio::awaitable<void> drain(std::shared_ptr<DataChannel> self);

  std::weak_ptr<detail::Core> core_;
  const std::string label_;
  const std::string protocol_;
  const bool ordered_;
  const std::optional<uint16_t> max_packet_lifetime_;
  const std::optional<uint16_t> max_retransmits_;

  mutable std::mutex mutex_;
  std::optional<uint16_t> id_;
  DataChannelState state_ = DataChannelState::Connecting;
  bool acked_ = false;       // until the peer acknowledges the open, everything goes ordered
  bool negotiated_ = false;  // opened by the peer
  std::deque<Outgoing> outgoing_;
  size_t buffered_ = 0;
  size_t low_threshold_ = 0;
  bool flush_scheduled_ = false;
  size_t max_message_size_ = 65536;
  std::function<void()> on_low_;
  std::function<void()> on_open_;
  MessageHandler on_message_;
  AsyncMessageHandler on_message_async_;
  std::function<void()> on_close_;
  std::deque<Event> inbound_;
  size_t inbound_bytes_ = 0;
  bool draining_ = false;
};

}  // namespace rtc
