#include "corvane_test/coturn.hpp"

#include <filesystem>
#include <fstream>

#include "corvane_test/net.hpp"

namespace corvane_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Result<Coturn> Coturn::start(const std::string& user, const std::string& password,
                                   const std::string& realm, const std::string& address) {
  auto dir = std::make_unique<TempDir>();
  const std::uint16_t port = free_port(false);
  const std::uint16_t relay_low = static_cast<std::uint16_t>(40000 + (port % 20000));
  const fs::path config = dir->path() / "turnserver.conf";
  {
    std::ofstream out(config);
    out << "listening-ip=" << address << "\n"
        << "listening-port=" << port << "\n"
        << "relay-ip=" << address << "\n"
        << "min-port=" << relay_low << "\nmax-port=" << relay_low + 100 << "\n"
        << "no-udp\nno-tls\nno-dtls\nno-cli\nno-stun-backward-compatibility\n"
        << "lt-cred-mech\n"
        << "user=" << user << ":" << password << "\n"
        << "realm=" << realm << "\n"
        << (address == "127.0.0.1" ? "allow-loopback-peers\n" : "") << "no-software-attribute\n"
        << "pidfile=" << (dir->path() / "turnserver.pid").string() << "\n"
        << "userdb=" << (dir->path() / "turndb").string() << "\n"
        << "log-file=" << (dir->path() / "turn.log").string() << "\n"
        << "simple-log\n";
  }
  Process process({"/usr/bin/turnserver", "-c", config.string()}, {.pipe_stdin = true});
  if (!process.started()) return base::fail("coturn did not start");
  if (!wait_for_tcp(port, 30s, address)) return base::fail("coturn did not start listening");
  return Coturn(std::move(dir), std::move(process), port);
}

}  // namespace corvane_test
