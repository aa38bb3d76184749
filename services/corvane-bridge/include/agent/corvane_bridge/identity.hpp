// The device identity: what the bridge presents to the service, kept in identity/device.json
// beside the lock file identity/running.lock that keeps a second bridge off the same folder.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::identity {

struct Identity {
  base::Uuid id;
  std::string secret;  // 64 lower-case hex digits; never printed or logged
  std::string server;  // the normalised server origin
  std::string name;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The compact JSON form {"id","secret","server","name"} of device.json.
std::string to_json(const Identity& identity);
// Reads the JSON form: keys in any order, all four required, duplicates refused, others ignored.
base::json::ReadResult<Identity> read(const base::json::Value& value);

// "Identity { id: …, server: …, name: … }": the secret is left out.
std::string describe(const Identity& identity);
std::ostream& operator<<(std::ostream& out, const Identity& identity);

// The identity together with the exclusive lock on running.lock; the lock is released when the
// value is destroyed.
class DeviceIdentity {
 public:
  // Opens (or first creates) the identity under `folder`/identity for the expected origin, which
  // is already normalised by config::server_origin.
  static base::Result<DeviceIdentity> open(const std::filesystem::path& folder,
                                           std::string_view expected_origin);

  DeviceIdentity(DeviceIdentity&& other) noexcept;
  DeviceIdentity& operator=(DeviceIdentity&& other) noexcept;
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;
  ~DeviceIdentity();

  const Identity& identity() const { return identity_; }

 private:
  DeviceIdentity(Identity identity, int lock_fd)
      : identity_(std::move(identity)), lock_fd_(lock_fd) {}

  Identity identity_;
  int lock_fd_ = -1;
};

// 2 * count lower-case hex digits from the system's entropy source.
// Failure: "系统随机数不可用".
base::Result<std::string> random_hex(std::size_t count);

}  // namespace corvane_bridge::identity

template <>
struct fmt::formatter<corvane_bridge::identity::Identity> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const corvane_bridge::identity::Identity& identity, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane_bridge::identity::describe(identity),
                                                    ctx);
  }
};
