#include "rtc/data_channel.hpp"

#include <fmt/format.h>

#include "base/runtime.hpp"

#include "core.hpp"
#include "dcep.hpp"

namespace rtc {

DataChannel::DataChannel(const Private&, std::weak_ptr<detail::Core> core, std::string label,
                         const DataChannelInit& init)
    : core_(std::move(core)),
      label_(std::move(label)),
      protocol_(init.protocol),
      ordered_(init.ordered),
      max_packet_lifetime_(init.max_packet_life_time),
      max_retransmits_(init.max_retransmits) {}

std::optional<uint16_t> DataChannel::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

DataChannelState DataChannel::ready_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

base::Result<void> DataChannel::send_text(std::string_view text) {
  return send(text.empty() ? dcep::kPpidStringEmpty : dcep::kPpidString, std::string(text));
}

base::Result<void> DataChannel::send_binary(std::span<const std::byte> data) {
  return send_binary(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

base::Result<void> DataChannel::send_binary(std::string_view bytes) {
  return send(bytes.empty() ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary, std::string(bytes));
}

base::Result<void> DataChannel::send(uint32_t ppid, std::string data) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ != DataChannelState::Open) return base::fail("data channel is not open");
    if (data.size() > max_message_size_)
      return base::fail(fmt::format("message of {} bytes exceeds the peer's limit of {} bytes",
                                    data.size(), max_message_size_));
    buffered_ += data.size();
    outgoing_.push_back({ppid, std::move(data)});
    schedule = !flush_scheduled_;
    flush_scheduled_ = true;
  }
  if (schedule) {
    auto core = core_.lock();
    if (!core) return base::fail("peer connection is gone");
    core->schedule_flush(shared_from_this());
  }
  return {};
}

size_t DataChannel::buffered_amount() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

void DataChannel::set_buffered_amount_low_threshold(size_t bytes) {
  std::lock_guard lock(mutex_);
  low_threshold_ = bytes;
}

void DataChannel::on_buffered_amount_low(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_low_ = std::move(handler);
}

void DataChannel::on_open(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_open_ = std::move(handler);
}

void DataChannel::on_message(MessageHandler handler) {
  {
    std::lock_guard lock(mutex_);
    on_message_ = std::move(handler);
    on_message_async_ = nullptr;
  }
  resume_delivery();
}

void DataChannel::on_message_async(AsyncMessageHandler handler) {
  {
    std::lock_guard lock(mutex_);
    on_message_async_ = std::move(handler);
    on_message_ = nullptr;
  }
  resume_delivery();
}

void DataChannel::resume_delivery() {
  auto core = core_.lock();
  if (!core) return;
  {
    std::lock_guard lock(mutex_);
    if (draining_ || inbound_.empty()) return;
    draining_ = true;
  }
  base::spawn_on(core->user_strand(), drain(shared_from_this())).detach();
}

void DataChannel::on_close(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_close_ = std::move(handler);
}

boost::asio::awaitable<base::Result<void>> DataChannel::close() {
  if (auto core = core_.lock()) core->request_close(shared_from_this());
  co_return base::Result<void>{};
}

void DataChannel::deliver(Event event) {
  auto core = core_.lock();
  if (!core) return;
  bool spawn = false;
  {
    std::lock_guard lock(mutex_);
    inbound_bytes_ += event.message.data.size();
    inbound_.push_back(std::move(event));
    spawn = !draining_;
    draining_ = true;
  }
  if (spawn) base::spawn_on(core->user_strand(), drain(shared_from_this())).detach();
}

boost::asio::awaitable<void> DataChannel::drain(std::shared_ptr<DataChannel> self) {
  for (;;) {
    Event event;
    bool crossed = false;
    std::function<void()> simple;
    MessageHandler on_message;
    AsyncMessageHandler on_message_async;
    {
      std::lock_guard lock(self->mutex_);
      // A message waits for a message callback: one registered a little after the channel was
      // reported must not miss what came first.
      bool waiting = !self->inbound_.empty() && self->inbound_.front().kind == EventKind::Message &&
                     !self->on_message_ && !self->on_message_async_;
      if (self->inbound_.empty() || waiting) {
        self->draining_ = false;
        co_return;
      }
      event = std::move(self->inbound_.front());
      self->inbound_.pop_front();
      size_t before = self->inbound_bytes_;
      self->inbound_bytes_ -= event.message.data.size();
      crossed = before > detail::kInboundResumeBytes &&
                self->inbound_bytes_ <= detail::kInboundResumeBytes;
      if (event.kind == EventKind::Open) simple = self->on_open_;
      if (event.kind == EventKind::Close) simple = self->on_close_;
      on_message = self->on_message_;
      on_message_async = self->on_message_async_;
    }
    if (crossed)
      if (auto core = self->core_.lock()) core->inbound_drained();
    // A throwing handler must not stop delivery of later messages.
    try {
      if (event.kind != EventKind::Message) {
        if (simple) simple();
      } else if (on_message_async) {
        co_await on_message_async(std::move(event.message));
      } else if (on_message) {
        on_message(std::move(event.message));
      }
    } catch (...) {
    }
    if (event.kind == EventKind::Close) {
      // Nothing follows a close. Dropping the callbacks frees what they hold, including a
      // channel handle a callback keeps of its own channel.
      std::lock_guard lock(self->mutex_);
      self->on_open_ = nullptr;
      self->on_message_ = nullptr;
      self->on_message_async_ = nullptr;
      self->on_close_ = nullptr;
      self->on_low_ = nullptr;
    }
  }
}

}  // namespace rtc
