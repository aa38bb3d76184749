#include "corvane_bridge/cv_api.hpp"

#include "base/record.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"
#include "corvane_bridge/config.hpp"

namespace corvane_bridge::cv_api {

namespace {

constexpr std::string_view kUnreachable = "无法连接 CV 或请求超时，请检查地址、网络和 HTTPS 证书";
constexpr std::string_view kNotJson = "CV 返回非 JSON 内容，请检查部署访问限制";
constexpr std::string_view kInterrupted = "CV 响应中断或超时";
constexpr std::string_view kTooLarge = "CV 响应超过大小限制";
constexpr std::string_view kBadReply = "CV 设备协议格式无效";

std::unexpected<ApiError> api_error(std::string_view text) {
  return std::unexpected(ApiError(std::string(text)));
}

}  // namespace

std::optional<std::string> status_failure(unsigned status) {
  std::string_view message;
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status >= 300 && status <= 399)
    message = "CV 请求被重定向，已拒绝携带凭据跳转";
  else if (status == 401 || status == 403)
    message = "CV 拒绝设备认证，请检查设备身份所属环境";
  else if (status == 404 || status == 405)
    message = "CV 地址未提供设备接口";
  else if (status == 429)
    message = "CV 请求过于频繁，请确认没有重复启动";
  else if (status >= 500 && status <= 599)
    message = "CV 服务暂时不可用";
  else
    message = "CV 不接受客户端请求，请核对接口协议";
  return std::string(message) + "（HTTP " + std::to_string(status) + "）";
}

bool declares_json(std::string_view content_type) {
  for (unsigned char c : content_type)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  std::string_view type = content_type.substr(0, content_type.find(';'));
  // Only ASCII is left here, so Unicode trimming is ASCII trimming.
  return base::text::equals_ignore_ascii_case(base::text::trim(type), "application/json");
}

base::Result<CvApi> CvApi::make(std::string_view origin, std::string_view path, std::string token,
                                Limits limits) {
  http::Client client = BASE_TRY(http::Client::create(http::Settings{.timeout = limits.timeout}));
  const std::string normalised = BASE_TRY(config::server_origin(origin));
  return CvApi(normalised + std::string(path), std::move(token), std::move(client), limits);
}

base::Result<CvApi> CvApi::create(std::string_view origin, std::string token, Limits limits) {
  return make(origin, "/api/cli/v1/devices", std::move(token), limits);
}

base::Result<CvApi> CvApi::cloud(std::string_view origin, std::string token, Limits limits) {
  return make(origin, "/api/bridge/v1/cloud", std::move(token), limits);
}

base::Awaitable<std::expected<protocol::DeviceResult, ApiError>> CvApi::request(
    const protocol::Action& action) const {
  http::Request req{
      .method = "POST",
      .url = endpoint_,
      .headers = {{"authorization", "Bearer " + token_}, {"content-type", "application/json"}},
      .body = protocol::to_json(action)};
  auto response = co_await client_.send(std::move(req));
  if (!response) {
    const std::string& why = response.error().text;
    co_return std::unexpected(ApiError(std::string(kUnreachable),
                                       why.starts_with(base::tls::kCertificateRefused) ? why : ""));
  }

  if (auto failure = status_failure(response->status())) co_return api_error(*failure);

  auto content_type = response->header("content-type");
  if (!content_type || !declares_json(*content_type)) co_return api_error(kNotJson);

  auto body = co_await response->read_body(limits_.body_limit);
  if (!body)
    co_return api_error(body.error().stage == http::Stage::TooLarge ? kTooLarge : kInterrupted);

  auto result =
      base::record::from_text<protocol::DeviceResult>(*body, protocol::read_device_result, false);
  if (!result) co_return api_error(kBadReply);
  co_return std::move(*result);
}

}  // namespace corvane_bridge::cv_api
