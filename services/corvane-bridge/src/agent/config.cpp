#include "corvane_bridge/config.hpp"

#include <cstdlib>

#include "base/url.hpp"

#ifndef CORVANE_DEFAULT_SERVER_ORIGIN
#define CORVANE_DEFAULT_SERVER_ORIGIN "https://corvane.example"
#endif

namespace corvane_bridge::config {

namespace {

constexpr std::string_view kInvalidOrigin = "CV 地址格式无效";
constexpr std::string_view kHttpsOnly =
    "请使用 HTTPS CV 域名；HTTP 仅用于本机联调，不接受账号、路径或查询参数";

bool is_local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

base::Result<std::string> server_origin(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return base::fail(std::string(kInvalidOrigin));
  const bool local = is_local_host(url->host());
  const bool scheme_ok = url->scheme() == "https" || (url->scheme() == "http" && local);
  const bool shape_ok = url->username().empty() && url->password().empty() && !url->query() &&
                        !url->fragment() && url->path() == "/" && url->has_host();
  if (!scheme_ok || !shape_ok) return base::fail(std::string(kHttpsOnly));
  std::string out = std::string(url->scheme()) + "://" + std::string(url->host());
  if (auto port = url->port()) out += ":" + std::to_string(*port);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

base::Result<std::filesystem::path> default_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return base::fail("无法确定系统用户数据目录，请指定 --data-dir");
  return std::filesystem::path(home) / "Library/Application Support" / "Corvane" / "bridge";
}

std::string_view default_server_origin() { return CORVANE_DEFAULT_SERVER_ORIGIN; }

}  // namespace corvane_bridge::config
