#include "corvane_bridge/agent.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "base/tls.hpp"
#include "corvane_bridge/cloud.hpp"
#include "corvane_bridge/cv_api.hpp"

namespace corvane_bridge::agent {

using Clock = std::chrono::steady_clock;

base::Result<std::string> pairing_code() {
  auto hex = identity::random_hex(8);
  if (!hex) return hex;
  std::string code = *hex;
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return code;
}

namespace {

// gcc12-workaround: plain helpers: g++ 12 may destroy a braced temporary twice inside a coroutine.
std::optional<status::Pairing> pairing_of(bool paired, const std::string& code, std::uint64_t ms) {
  if (paired) return std::nullopt;
  return status::Pairing{code, ms + 600'000};
}

gateway::Settings settings_of(Parts& parts, const std::filesystem::path& folder, std::string stun,
                              bool cloud) {
  gateway::Settings s;
  s.rows = parts.rows;
  s.data_folder = folder;
  s.stun = std::move(stun);
  s.personal = !cloud;
  s.host = parts.host;
  s.steps = parts.steps;
  s.dom_peer = parts.dom_peer;
  s.limits = parts.limits.gateway;
  return s;
}

// "（服务器证书未通过验证：<reason>）" for a refused certificate, else empty.
std::string certificate_note(const base::Error& e) {
  auto reason = base::tls::certificate_failure(e);
  return reason ? "（服务器证书未通过验证：" + *reason + "）" : std::string();
}

struct Agent {
  Agent(cv_api::CvApi a, const base::Executor& ex, gateway::Settings settings,
        const identity::Identity& id, std::filesystem::path f, status::Monitor* m, bool c)
      : api(std::move(a)),
        runtime(ex, std::move(settings)),
        identity(id),
        folder(std::move(f)),
        monitor(m),
        cloud(c) {}

  cv_api::CvApi api;
  gateway::Runtime runtime;
  const identity::Identity& identity;
  std::filesystem::path folder;
  status::Monitor* monitor;
  bool cloud;
  bool registered = false;

  base::Awaitable<base::Result<void>> register_device() {
    if (cloud) {
      protocol::Action action = protocol::CloudRegister{identity.id};  // named: see session.hpp
      auto reply = co_await api.request(action);
      if (!reply) co_return base::fail(reply.error().error());
      if (!reply->is_paired()) co_return base::fail("Cloud registration rejected");
      if (auto r = cloud::registered(folder, identity.id); !r) co_return r;
      co_return base::Result<void>{};
    }
    BASE_CO_TRY(auto code, pairing_code());
    protocol::Action action = protocol::Register{identity.id, identity.name, code};
    auto reply = co_await api.request(action);
    if (!reply) co_return base::fail(reply.error().error());
    bool paired = reply->is_paired();
    if (paired) {
      std::cout << "设备已配对。在 " << identity.server << "/workspace 选择电脑。" << std::endl;
    } else {
      const auto& c = code;
      std::cout << "配对码：" << c.substr(0, 4) << '-' << c.substr(4, 4) << '-' << c.substr(8, 4)
                << '-' << c.substr(12, 4) << "（10 分钟有效）\n"
                << "在 " << identity.server
                << "/workspace 输入配对码。过期后请停止并重新启动 Corvane Agent 获取新码。"
                << std::endl;
    }
    if (monitor) {
      auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      if (since_epoch.count() < 0) co_return base::fail("system clock before the Unix epoch");
      auto ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
      auto pairing = pairing_of(paired, code, ms);
      status::modify(monitor->snapshot,
                     [&](status::Snapshot& s) { status::change::registered(s, paired, pairing); });
    }
    co_return base::Result<void>{};
  }

  // One attempt; its result is the attempt's.
  base::Awaitable<base::Result<void>> attempt() {
    if (!registered) {
      auto r = co_await register_device();
      if (!r) co_return r;
      registered = true;
    }
    BASE_CO_TRY(auto g, co_await gateway::grant(identity, runtime.limits().grant));
    co_return base::fail(co_await runtime.connect(std::move(g), monitor));
  }
};

base::Awaitable<base::Result<status::Disconnect>> next_disconnect(status::Monitor* monitor,
                                                                  bool& open) {
  if (monitor && open) co_return co_await monitor->disconnect.recv();
  co_return co_await base::never<base::Result<status::Disconnect>>();
}

}  // namespace

base::Awaitable<base::Result<void>> run_mode(Parts parts, const identity::DeviceIdentity& device,
                                             std::string stun, std::filesystem::path folder,
                                             status::Monitor* monitor, base::StopReceiver stop,
                                             bool cloud) {
  const auto& id = device.identity();
  BASE_CO_TRY(auto api, cloud ? cv_api::CvApi::cloud(id.server, id.secret)
                              : cv_api::CvApi::create(id.server, id.secret));
  auto executor = co_await base::asio::this_coro::executor;
  auto settings = settings_of(parts, folder, std::move(stun), cloud);
  Agent agent(std::move(api), executor, std::move(settings), id, folder, monitor, cloud);
  auto delay = parts.limits.first_wait;
  bool disconnect_open = true;
  for (;;) {
    auto r = co_await base::race(base::stopped(stop), agent.attempt());
    if (r.index() == 0) break;
    if (const auto& attempt = std::get<1>(r); !attempt) {
      // Only a refused certificate is named: the user can act on it (trust the service's
      // authority), and it never heals by retrying.
      const std::string why = certificate_note(attempt.error());
      std::cerr << kReconnecting << why << std::endl;
      if (monitor)
        status::modify(monitor->snapshot,
                       [&why](status::Snapshot& s) { status::change::attempt_failed(s, why); });
    }
    // The pause ends at its time, at a stop or at a disconnect request; a disconnect queue that
    // closes meanwhile only leaves the wait, which goes on to its end.
    const auto pause_end = Clock::now() + delay;
    bool stopping = false;
    for (;;) {
      auto w = co_await base::race(base::stopped(stop), base::sleep_until(pause_end),
                                   next_disconnect(monitor, disconnect_open));
      if (w.index() == 0) stopping = true;
      if (w.index() != 2) break;
      auto& request = std::get<2>(w);
      if (!request) {
        disconnect_open = false;
        continue;
      }
      (void)request->reply.send(false);
      break;
    }
    if (stopping) break;
    delay = std::min(delay * 2, parts.limits.longest_wait);
  }
  co_await agent.runtime.close();
  if (monitor)
    status::modify(monitor->snapshot, [](status::Snapshot& s) { status::change::stopped(s); });
  co_return base::Result<void>{};
}

base::Awaitable<base::Result<void>> run_observed(Parts parts,
                                                 const identity::DeviceIdentity& identity,
                                                 std::string stun, std::filesystem::path folder,
                                                 status::Monitor& monitor,
                                                 base::StopReceiver stop) {
  co_return co_await run_mode(std::move(parts), identity, std::move(stun), std::move(folder),
                              &monitor, std::move(stop), false);
}

}  // namespace corvane_bridge::agent
