// CorvaneHost: the host agent and command-line helper.
#include "quenby_host/main.hpp"

#if QUENBY_HOST_WITH_PLATFORM
#include "quenby_host/platform_port.hpp"
#endif

int main(int argc, char** argv) {
  quenby_host::main::Ports ports;
#if QUENBY_HOST_WITH_PLATFORM
  ports.platform = quenby_host::ports::system_platform();
#endif
  return quenby_host::main::run(argc, argv, std::move(ports));
}
