// CorvaneHost: the host agent and command-line helper.
#include "quenby_host/main.hpp"
#include "quenby_host/peer_session_host.hpp"
#include "quenby_host/platform_port.hpp"

int main(int argc, char** argv) {
  quenby_host::main::Ports ports;
  auto platform = quenby_host::ports::system_platform();
  ports.platform = platform;
  ports.sessions = std::make_shared<quenby_host::peer_session::SessionFactory>(
      quenby_host::peer_session::SessionFactory::ControllerSource{
          [platform] { return platform->controller(); }});
  return quenby_host::main::run(argc, argv, std::move(ports));
}
