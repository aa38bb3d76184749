// CorvaneHost: the host agent and command-line helper.
#include "quenby_host/main.hpp"

#if QUENBY_HOST_WITH_PLATFORM
#include "quenby_host/platform_port.hpp"
#endif
#if QUENBY_HOST_WITH_PEER_SESSION
#include "quenby_host/peer_session_host.hpp"
#endif

int main(int argc, char** argv) {
  quenby_host::main::Ports ports;
#if QUENBY_HOST_WITH_PLATFORM
  ports.platform = quenby_host::ports::system_platform();
#endif
#if QUENBY_HOST_WITH_PLATFORM && QUENBY_HOST_WITH_PEER_SESSION
  ports.sessions = std::make_shared<quenby_host::peer_session::SessionFactory>(
      &quenby_host::ports::system_controller_of);
#endif
  return quenby_host::main::run(argc, argv, std::move(ports));
}
