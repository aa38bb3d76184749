// CorvaneHost: the host agent and command-line helper.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "quenby_host/main.hpp"
#include "quenby_host/peer_session_host.hpp"
#include "quenby_host/platform_port.hpp"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Every thread that allocates would get an arena of its own (capture, encoders, the runtime's
  // threads), and glibc keeps them all after the session ends: some 100 MB held for nothing.
  // Two arenas cost no frame time. A limit set in the environment is kept.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
#endif
  quenby_host::main::Ports ports;
  auto platform = quenby_host::ports::system_platform();
  ports.platform = platform;
  ports.sessions = std::make_shared<quenby_host::peer_session::SessionFactory>(
      quenby_host::peer_session::SessionFactory::ControllerSource{
          [platform] { return platform->controller(); }});
  return quenby_host::main::run(argc, argv, std::move(ports));
}
