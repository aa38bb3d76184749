// The small bounded queue through which viewer input reaches the task that acts on it. Floods of
// hovers and scrolls fold into the newest entry instead of growing the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"

namespace corvane_bridge::pending_input {

inline constexpr std::size_t kLimit = 32;
// Scroll distances beyond this are not summed (the viewer bounds one step the same way).
inline constexpr double kScrollLimit = 2000;

// The merge rule: true when `existing` absorbed `incoming` (the newer hover, or the summed
// scroll); false leaves `existing` unchanged.
bool coalesce(nlohmann::json& existing, const nlohmann::json& incoming);

// A cheap copyable handle; every copy shares one queue. One consumer pops; any number push.
class Pending {
 public:
  Pending();

  // True when merged into the newest entry or appended; false (value discarded, queue unchanged)
  // when 32 values are queued and it does not merge.
  bool push(nlohmann::json value);
  // Drops everything queued and queues this one value. Never refused.
  void replace(nlohmann::json value);
  // The oldest value, waiting while the queue is empty. Cancel-safe: a value leaves the queue
  // only when it is returned.
  base::Awaitable<nlohmann::json> pop();

  std::size_t size() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::deque<nlohmann::json> queue;
    base::Notify notify;
  };
  static base::Awaitable<nlohmann::json> pop_from(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane_bridge::pending_input
