// The host agent's process: entry, start-up in order, one-shot dispatch, and the main loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "quenby_host/cli_args.hpp"
#include "quenby_host/identity.hpp"
#include "quenby_host/main_loop.hpp"
#include "quenby_host/ports.hpp"
#include "quenby_host/socketio_client.hpp"

namespace quenby_host::main {

// The platform layer and the peer sessions the process runs with.
struct Ports {
  std::shared_ptr<ports::Platform> platform = ports::unavailable_platform();
  std::shared_ptr<ports::PeerSessionFactory> sessions = ports::unavailable_peer_sessions();
};

// Time limits and addresses of the modules, in one place so tests can shorten them.
struct Settings {
  socketio_client::Timings signaling;
  identity::Timings identity;
  main_loop::Limits loop;
};

// The start-up's refusal of a base URL that would carry the device password in the clear.
base::Result<> check_secure_base(std::string_view what, std::string_view base_url);

// The accessibility one-shot's line: {"accessibility":true|false}.
std::string accessibility_json(bool trusted);

// The main body: the process status (one-shots), or an error for the "Error: " line. A normal
// run does not return.
boost::asio::awaitable<base::Result<int>> run_main_body(CliArgs args, Ports ports,
                                                        Settings settings = {});

// The program entry: builds the runtime and turns the main body's outcome into a status.
int run(int argc, char** argv, Ports ports = {}, Settings settings = {});

// "Error: " with the error and its causes, as printed on standard error.
std::string error_report(const base::Error& error);

}  // namespace quenby_host::main
