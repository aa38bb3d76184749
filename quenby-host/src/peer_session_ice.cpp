// The ICE servers of one session start: the service's list (or one STUN server when that fails),
// with every TCP TURN URL rewritten to a local UDP relay.
#include <map>
#include <optional>

#include "base/log.hpp"
#include "base/resolve.hpp"
#include "quenby_host/peer_session.hpp"
#include "quenby_proto/signaling.hpp"
#include "rtc/turn_tcp.hpp"

namespace quenby_host::peer_session {

namespace turn_tcp = rtc::turn_tcp;

namespace {

constexpr std::string_view kTurnLogTarget = "quenby_host::turn_tcp";

void log_turn_warning(std::string_view line) { base::log::warn(kTurnLogTarget, line); }

}  // namespace

std::string ice_servers_url(std::string_view api_base_url) {
  while (api_base_url.ends_with('/')) api_base_url.remove_suffix(1);
  return std::string(api_base_url) + "/webrtc/ice-servers";
}

base::Result<std::vector<rtc::IceServer>> ice_servers_from_body(std::string_view body) {
  auto response = quenby_proto::signaling::ApiResponse<
      quenby_proto::signaling::IceServersResponseData>::from_text(body);
  if (!response) return std::unexpected(std::move(response).error());
  std::vector<rtc::IceServer> servers;
  for (const auto& config : response->data.ice_servers) {
    rtc::IceServer server;
    if (config.urls.is_string()) {
      server.urls.push_back(config.urls.get<std::string>());
    } else if (config.urls.is_array()) {
      for (const auto& url : config.urls) {
        if (url.is_string()) server.urls.push_back(url.get<std::string>());
      }
      if (server.urls.empty()) continue;
    } else {
      continue;
    }
    server.username = config.username.value_or("");
    server.credential = config.credential.value_or("");
    servers.push_back(std::move(server));
  }
  return servers;
}

std::vector<rtc::IceServer> fallback_ice_servers(const IceSettings& settings) {
  return {rtc::IceServer{.urls = {settings.fallback_stun_url}, .username = "", .credential = ""}};
}

base::Awaitable<std::vector<rtc::IceServer>> fetch_ice_servers_or_fallback(IceRequest send,
                                                                           std::string api_base_url,
                                                                           std::string token,
                                                                           IceSettings settings) {
  auto reply =
      co_await send(ice_servers_url(api_base_url), std::move(token), settings.fetch_timeout);
  if (!reply || reply->status >= 400) co_return fallback_ice_servers(settings);
  auto servers = ice_servers_from_body(reply->body);
  if (!servers) co_return fallback_ice_servers(settings);
  co_return std::move(*servers);
}

namespace {

// The host of an ICE URL ("scheme:host[:port][?query]") and where it stands; none for a URL
// that is not one, or an IPv6 literal (in brackets).
struct UrlHost {
  std::string_view scheme;
  std::size_t at = 0;
  std::size_t size = 0;
};
std::optional<UrlHost> url_host(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  UrlHost out{.scheme = url.substr(0, colon), .at = colon + 1};
  std::string_view rest = url.substr(out.at);
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest.front() == '[') return std::nullopt;
  out.size = rest.substr(0, rest.find(':')).size();
  if (out.size == 0) return std::nullopt;
  return out;
}

}  // namespace

base::Awaitable<std::vector<rtc::IceServer>> resolve_ice_server_names(
    std::vector<rtc::IceServer> servers, std::chrono::milliseconds limit) {
  std::map<std::string, std::optional<std::string>> looked_up;  // name: IPv4 address, if any
  std::vector<rtc::IceServer> out;
  for (auto& server : servers) {
    std::vector<std::string> urls;
    for (auto& url : server.urls) {
      const auto host = url_host(url);
      if (!host) {
        urls.push_back(std::move(url));
        continue;
      }
      const std::string name = url.substr(host->at, host->size);
      auto known = looked_up.find(name);
      if (known == looked_up.end()) {
        std::optional<std::string> v4;
        auto addresses = co_await base::lookup_host(name, limit);
        if (addresses) {
          for (const auto& a : *addresses) {
            if (!a.is_v4()) continue;
            v4 = a.to_string();
            break;
          }
        }
        known = looked_up.emplace(name, std::move(v4)).first;
      }
      if (!known->second) {
        base::log::warn(kLogTarget, "Left out an ICE server whose name did not resolve",
                        {{"host", name}});
        continue;
      }
      if (host->scheme != "turns") url.replace(host->at, host->size, *known->second);
      urls.push_back(std::move(url));
    }
    if (urls.empty()) continue;
    server.urls = std::move(urls);
    out.push_back(std::move(server));
  }
  co_return out;
}

PreparedIceServers::PreparedIceServers() = default;
PreparedIceServers::PreparedIceServers(PreparedIceServers&&) noexcept = default;
PreparedIceServers& PreparedIceServers::operator=(PreparedIceServers&&) noexcept = default;
PreparedIceServers::~PreparedIceServers() = default;

base::Awaitable<PreparedIceServers> prepare_rtc_ice_servers(std::vector<rtc::IceServer> servers,
                                                            RelaySettings settings) {
  static const bool sink_installed = [] {
    turn_tcp::set_warning_sink(&log_turn_warning);
    return true;
  }();
  (void)sink_installed;
  turn_tcp::Settings relay_settings;
  relay_settings.allow_loopback = settings.allow_loopback;

  PreparedIceServers prepared;
  std::size_t tried = 0, left_out = 0;
  for (auto& server : servers) {
    std::vector<std::string> urls;
    for (auto& url : server.urls) {
      const auto endpoint = turn_tcp::turn_tcp_endpoint(url);
      if (endpoint && tried == kMaxTurnTcpRelays) {
        ++left_out;
        continue;
      }
      urls.push_back(std::move(url));
      if (!endpoint) continue;
      ++tried;
      auto address =
          co_await turn_tcp::resolve_turn_tcp(endpoint->host, endpoint->port, relay_settings);
      if (!address) {
        turn_tcp::warn_turn_tcp_unavailable();
        continue;
      }
      auto started = co_await turn_tcp::TurnTcpBridge::start(*address, relay_settings);
      if (!started) {
        turn_tcp::warn_turn_tcp_unavailable();
        continue;
      }
      const std::uint16_t local_port = started->local.port();
      prepared.bridges.push_back(std::move(started->bridge));
      urls.back() = "turn:127.0.0.1:" + std::to_string(local_port);
      base::log::info(
          kTurnLogTarget, "rewrote TURN TCP URL to a local UDP socket",
          {{"host", endpoint->host}, {"port", endpoint->port}, {"local_port", local_port}});
    }
    server.urls = std::move(urls);
  }
  if (left_out > 0)
    base::log::warn(kTurnLogTarget, "Left out TCP TURN servers past the relay limit",
                    {{"left_out", left_out}, {"limit", kMaxTurnTcpRelays}});
  std::erase_if(servers, [](const rtc::IceServer& s) { return s.urls.empty(); });
  prepared.servers = std::move(servers);
  co_return prepared;
}

}  // namespace quenby_host::peer_session
