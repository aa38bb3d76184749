// CorvaneHost: the host agent and command-line helper.
#include "base/memory.hpp"
#include "quenby_host/main.hpp"
#include "quenby_host/peer_session_host.hpp"
#include "quenby_host/platform_port.hpp"

int main(int argc, char** argv) {
  // Capture, encoders and the runtime's threads would each hold an arena's peak after the
  // session that used them (some 100 MB); two arenas cost no frame time.
  base::limit_malloc_arenas(2);
  quenby_host::main::Ports ports;
  auto platform = quenby_host::ports::system_platform();
  ports.platform = platform;
  ports.sessions = std::make_shared<quenby_host::peer_session::SessionFactory>(
      quenby_host::peer_session::SessionFactory::ControllerSource{
          [platform] { return platform->controller(); }});
  return quenby_host::main::run(argc, argv, std::move(ports));
}
