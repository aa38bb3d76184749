#include "quenby_host/main.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cstdio>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "quenby_host/bridge_lifetime.hpp"
#include "quenby_host/logging.hpp"

namespace quenby_host::main {

namespace sio = socketio_client;

namespace {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

base::Result<> check_secure_base(std::string_view what, std::string_view base_url) {
  auto url = base::Url::parse(base_url);
  if (!url) return {};  // an unusable URL fails later with its own error
  auto scheme = url->scheme();
  if (scheme == "https" || scheme == "wss") return {};
  if (is_loopback_host(url->host())) return {};
  return base::fail(fmt::format(
      "Refusing {} base URL {}: the device password would travel unencrypted to a host other than "
      "loopback; use https or wss",
      what, url->origin()));
}

std::string accessibility_json(bool trusted) {
  return fmt::format("{{\"accessibility\":{}}}", trusted);
}

std::string error_report(const base::Error& error) {
  std::string out = "Error: " + error.text() + "\n";
  if (error.cause() != nullptr) {
    out += "\nCaused by:\n";
    for (const base::Error* c = error.cause(); c != nullptr; c = c->cause())
      out += "    " + c->text() + "\n";
  }
  return out;
}

boost::asio::awaitable<base::Result<int>> run_main_body(CliArgs args, Ports ports,
                                                        Settings settings) {
  // Until the variable is read (step 9), the host's default filter applies.
  base::log::set_filter(default_log_filter());
  // 1. The TLS stack's default provider; initialising twice is harmless.
  OPENSSL_init_ssl(0, nullptr);

  // 3. Accessibility one-shot.
  if (args.accessibility_status || args.request_accessibility) {
    bool trusted = ports.platform->check_accessibility_permission(args.request_accessibility);
    std::string line = accessibility_json(trusted) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    co_return 0;
  }
  // 4. Window list, before any configuration is read.
  if (args.list_apps)
    co_return identity::run_list_apps_cli(*ports.platform, args.json, args.output, args.print_link,
                                          args.mode.has_value() || args.app.has_value());

  // 5. Configuration.
  BASE_CO_TRY(auto loaded, config::HostConfig::load(args.config));
  if (args.personal_device) loaded.use_personal_credential_paths();
  auto config = std::make_shared<const config::HostConfig>(std::move(loaded));

  // 6. The one HTTP client.
  BASE_CO_TRY(auto http, http::HttpClient::create());

  // 7. Invite-link one-shot.
  if (args.print_link) {
    identity::PrintLinkOptions options{args.json, args.output,  args.user,           args.mode,
                                       args.app,  args.timeout, args.personal_device};
    co_return co_await identity::run_print_link_cli(*config, *http, std::move(options),
                                                    settings.identity);
  }

  // 8. Watchdog.
  if (args.exit_on_stdin_close) {
    BASE_CO_CHECK(bridge_lifetime::start());
  }

  // 9, 10. Logging.
  base::log::init_from_env(kLogVariable, default_log_filter());
  base::log::info("quenby_host", "Starting VoQuenby headless host", {{"version", kHostVersion}});

  // The device password travels in every join and login: never over plain text off this machine.
  std::string signaling_base = base::text::is_blank(config->signaling.ws_base_url)
                                   ? config->signaling.api_base_url
                                   : config->signaling.ws_base_url;
  if (auto c = check_secure_base("API", config->signaling.api_base_url); !c)
    co_return base::fail(c.error());
  BASE_CO_CHECK(check_secure_base("signaling", signaling_base));

  // 11. Credentials and connection record.
  BASE_CO_TRY(auto record,
              co_await identity::ensure_host_credentials(*config, http, args.reset_credentials,
                                                         args.personal_device, settings.identity));

  // 12. Banner.
  identity::print_terminal_invite_banner(record);

  // 13, 14. Permissions and the one platform controller.
  ports.platform->ensure_platform_permissions(true, false);
  std::shared_ptr<ports::PlatformController> controller = ports.platform->new_controller();

  // 15, 16. The main-loop queue and the signalling supervisor (it never ends by itself: it is
  // aborted with the main loop).
  auto [events_tx, events_rx] = base::unbounded<sio::MainLoopItem>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto signaling =
      base::spawn(ex, sio::run_signaling_supervisor(signaling_base, record.device, record.password,
                                                    std::move(events_tx), settings.signaling));

  // 17. The main loop.
  main_loop::MainLoop loop(config, http, controller, ports.sessions, record.device, settings.loop);
  co_await loop.run(events_rx);
  co_return 0;
}

int run(int argc, char** argv, Ports ports, Settings settings) {
  CliArgs args = CliArgs::parse(argc, argv);
  std::optional<base::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  base::Result<int> status = base::fail("main body did not finish");
  try {
    status =
        runtime->block_on(run_main_body(std::move(args), std::move(ports), std::move(settings)));
  } catch (const std::exception& e) {
    status = base::fail(e.what());
  }
  std::fflush(stdout);
  if (!status) {
    std::string report = error_report(status.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return *status;
}

}  // namespace quenby_host::main
