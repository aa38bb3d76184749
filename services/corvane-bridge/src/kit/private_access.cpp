#include "corvane_bridge/private_access.hpp"

#include "base/private_file.hpp"

namespace corvane_bridge::private_access {

base::Result<> restrict(const std::filesystem::path& path, bool folder) {
  if (auto r = base::private_file::restrict(path, folder); !r)
    return base::fail("无法限制身份文件权限", base::Error(r.error().message()));
  return {};
}

}  // namespace corvane_bridge::private_access
