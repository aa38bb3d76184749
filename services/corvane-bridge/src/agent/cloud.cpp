#include "corvane_bridge/cloud.hpp"

#include <unistd.h>

#include <fstream>
#include <system_error>

#include "base/json.hpp"
#include "corvane_bridge/private_access.hpp"

namespace corvane_bridge::cloud {

base::Result<> registered(const std::filesystem::path& folder, const base::Uuid& id) {
  const std::filesystem::path path = folder / "cloud-ready.json";
  const std::string text = base::json::write_compact(base::json::Value::object(
      {{"id", id.to_string()}, {"pid", static_cast<std::int64_t>(::getpid())}}));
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
