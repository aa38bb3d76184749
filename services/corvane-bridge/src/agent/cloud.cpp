#include "corvane_bridge/cloud.hpp"

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/json.hpp"
#include "corvane_bridge/private_access.hpp"

namespace corvane_bridge::cloud {

base::Result<> registered(const std::filesystem::path& folder, const base::Uuid& id) {
  const std::filesystem::path path = folder / "cloud-ready.json";
  nlohmann::ordered_json j;
  j["id"] = id.to_string();
  j["pid"] = static_cast<std::int64_t>(::getpid());
  const std::string text = base::json::write_compact(j);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return base::fail(std::system_category().message(errno));
    out << text;
    out.flush();
    if (!out) return base::fail(std::system_category().message(errno));
  }
  return private_access::restrict(path, false);
}

}  // namespace corvane_bridge::cloud
