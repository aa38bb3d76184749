// The ICE servers of one session start: the service's list (or one STUN server when that fails),
// with every TCP TURN URL rewritten to a local UDP relay.
#include "base/log.hpp"
#include "corvane_bridge/turn_tcp.hpp"
#include "quenby_host/peer_session.hpp"
#include "quenby_proto/signaling.hpp"

namespace quenby_host::peer_session {

namespace turn_tcp = corvane_bridge::turn_tcp;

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
  for (auto& server : servers) {
    for (auto& url : server.urls) {
      const auto endpoint = turn_tcp::turn_tcp_endpoint(url);
      if (!endpoint) continue;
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
      url = "turn:127.0.0.1:" + std::to_string(local_port);
      base::log::info(
          kTurnLogTarget, "rewrote TURN TCP URL to a local UDP socket",
          {{"host", endpoint->host}, {"port", endpoint->port}, {"local_port", local_port}});
    }
  }
  prepared.servers = std::move(servers);
  co_return prepared;
}

}  // namespace quenby_host::peer_session
