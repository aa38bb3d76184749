#include "corvane_bridge/pending_input.hpp"

#include <cmath>
#include <utility>

namespace corvane_bridge::pending_input {

namespace {

// A missing key (or a value that is not an object) reads as null.
const nlohmann::json& key(const nlohmann::json& v, const char* name) {
  static const nlohmann::json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(name);
  return it == v.end() ? kNull : *it;
}

bool type_is(const nlohmann::json& v, const char* type) {
  const auto& t = key(v, "type");
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

bool same(const nlohmann::json& a, const nlohmann::json& b, const char* name) {
  return key(a, name) == key(b, name);
}

bool small_distance(const nlohmann::json& v) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::fabs(d) <= kScrollLimit;
}

}  // namespace

bool coalesce(nlohmann::json& existing, const nlohmann::json& incoming) {
  if (type_is(incoming, "hover") && type_is(existing, "hover") &&
      same(existing, incoming, "stream")) {
    existing = incoming;
    return true;
  }
  if (!type_is(incoming, "scroll") || !type_is(existing, "scroll")) return false;
  for (const char* k : {"stream", "nodeId", "rx", "ry"})
    if (!same(existing, incoming, k)) return false;
  const auto &edx = key(existing, "dx"), &edy = key(existing, "dy");
  const auto &idx = key(incoming, "dx"), &idy = key(incoming, "dy");
  for (const auto* v : {&edx, &edy, &idx, &idy})
    if (!small_distance(*v)) return false;
  double dx = edx.get<double>() + idx.get<double>();
  double dy = edy.get<double>() + idy.get<double>();
  if (std::fabs(dx) > kScrollLimit || std::fabs(dy) > kScrollLimit) return false;
  existing["dx"] = dx;
  existing["dy"] = dy;
  return true;
}

Pending::Pending() : shared_(std::make_shared<Shared>()) {}

bool Pending::push(nlohmann::json value) {
  {
    std::lock_guard lk(shared_->mutex);
    auto& queue = shared_->queue;
    if (!queue.empty()) {
      auto& last = queue.back();
      if (type_is(value, "application-input") && type_is(last, "application-input") &&
          same(value, last, "id")) {
        nlohmann::json command = key(last, "command");
        if (coalesce(command, key(value, "command"))) {
          last["command"] = std::move(command);
          return true;
        }
      }
      if (coalesce(last, value)) return true;
      if (queue.size() >= kLimit) return false;
    }
    queue.push_back(std::move(value));
  }
  shared_->notify.notify_one();
  return true;
}

void Pending::replace(nlohmann::json value) {
  std::deque<nlohmann::json> dropped;  // freed outside the lock
  {
    std::lock_guard lk(shared_->mutex);
    dropped.swap(shared_->queue);
    shared_->queue.push_back(std::move(value));
  }
  shared_->notify.notify_one();
}

base::Awaitable<nlohmann::json> Pending::pop() { return pop_from(shared_); }

base::Awaitable<nlohmann::json> Pending::pop_from(std::shared_ptr<Shared> shared) {
  for (;;) {
    {
      std::lock_guard lk(shared->mutex);
      if (!shared->queue.empty()) {
        nlohmann::json v = std::move(shared->queue.front());
        shared->queue.pop_front();
        co_return v;
      }
    }
    co_await shared->notify.notified();
  }
}

std::size_t Pending::size() const {
  std::lock_guard lk(shared_->mutex);
  return shared_->queue.size();
}

}  // namespace corvane_bridge::pending_input
