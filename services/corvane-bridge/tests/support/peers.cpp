#include "support/peers.hpp"

#include <fstream>

namespace corvane_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- fake service ---------------------------------------------------------------------------

base::Result<FakeService> FakeService::launch(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/python3",
                             std::string(CORVANE_PEERS_DIR) + "/fake_service/fake_service.py"});
  Process process(argv, {.pipe_stdin = true, .pipe_stdout = true});
  if (!process.started()) return base::fail("fake service did not start");
  auto line = process.read_line(30s);
  if (!line) return base::fail("fake service did not start");
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (!j.is_object() || !j.contains("port")) return base::fail("fake service said: " + *line);
  return FakeService(std::move(process), j["port"].get<std::uint16_t>(),
                     j.value("cert", std::string()));
}

base::Result<FakeService> FakeService::start() { return launch({}); }

base::Result<FakeService> FakeService::start_tls(const std::filesystem::path& dir,
                                                 const std::string& name) {
  return launch({"--tls", dir.string(), "--tls-name", name});
}

base::Result<nlohmann::json> FakeService::command(const nlohmann::json& command) {
  if (!process_.write_line(command.dump())) return base::fail("fake service is gone");
  auto line = process_.read_line(30s);
  if (!line) return base::fail("fake service did not answer");
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (!j.is_object() || !j.value("ok", false)) return base::fail("fake service refused: " + *line);
  return j;
}

base::Result<> FakeService::route(const std::string& method, const std::string& path,
                                  const nlohmann::json& answers) {
  BASE_TRY(command({{"op", "route"}, {"method", method}, {"path", path}, {"answers", answers}}));
  return {};
}

base::Result<nlohmann::json> FakeService::requests() {
  auto j = BASE_TRY(command({{"op", "requests"}}));
  return j["requests"];
}

base::Result<> FakeService::clear() {
  BASE_TRY(command({{"op", "clear"}}));
  return {};
}

// ---- stream service ----------------------------------------------------------------------------

base::Result<StreamService> StreamService::start(const fs::path& dir) {
  // The fake service's certificate maker, so both stand-ins make theirs alike.
  const std::string peers(CORVANE_PEERS_DIR);
  fs::create_directories(dir);
  auto made = run_process({"/usr/bin/python3", "-c",
                           "import sys; sys.path.insert(0, sys.argv[1]); "
                           "from fake_service import make_certificate; "
                           "make_certificate(sys.argv[2], '127.0.0.1')",
                           peers + "/fake_service", dir.string()});
  if (made.status != 0) return base::fail("no certificate: " + made.err);
  const std::string cert = (dir / "cert.pem").string();
  Process process(
      {"/usr/bin/python3", peers + "/socketio_server/server.py", "--tls-cert", cert, "--tls-key",
       (dir / "key.pem").string()},
      {.log_path = (dir / "server.log").string(), .pipe_stdin = true, .pipe_stdout = true});
  auto line = process.read_line(30s);
  if (!line || !line->starts_with("PORT ")) return base::fail("the stream service did not start");
  return StreamService(std::move(process), static_cast<std::uint16_t>(std::stoi(line->substr(5))),
                       cert);
}

// ---- coturn ---------------------------------------------------------------------------------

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
