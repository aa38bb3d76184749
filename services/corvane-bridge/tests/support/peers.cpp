#include "support/peers.hpp"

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

}  // namespace corvane_test
