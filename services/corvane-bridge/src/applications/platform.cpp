#include "corvane_bridge/platform.hpp"

#include <csignal>
#include <filesystem>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/process.hpp"
#include "base/text.hpp"
#include "macos/system_programs.hpp"

namespace corvane_bridge::platform {

namespace asio = boost::asio;

namespace {

// Step 2 of a run: input in, output out (one byte past the cap is caught by the reader), exit.
base::Awaitable<base::Result<std::string>> finish(base::Child& child, std::string input,
                                                  std::size_t limit) {
  auto in = child.stdin_pipe();
  if (!input.empty()) {
    BASE_CO_CHECK(co_await in->write_all(input));
  }
  in->close();
  BASE_CO_TRY(std::string out, co_await child.stdout_pipe()->read_to_end(limit));
  BASE_CO_TRY(base::ExitStatus status, co_await child.wait());
  if (!status.success()) co_return base::fail(status.describe());
  if (!base::text::is_valid_utf8(out)) co_return base::fail("output is not UTF-8");
  co_return out;
}

}  // namespace

base::Awaitable<base::Result<std::string>> command_with_output_limit(std::string program,
                                                                     std::vector<std::string> args,
                                                                     std::string input,
                                                                     std::size_t limit) {
  base::Command cmd;
  cmd.program = ::macos::system_programs::resolve(program);
  cmd.args = std::move(args);
  if (cmd.program.empty())
    co_return base::fail("cannot start " + program + ": not a system program");
  // Variables that would turn an Electron helper into a plain Node process.
  cmd.env = {{"ELECTRON_RUN_AS_NODE", std::nullopt}, {"NODE_OPTIONS", std::nullopt}};
  cmd.stdin_ = base::Stdio::pipe;
  cmd.stdout_ = base::Stdio::pipe;
  cmd.stderr_ = base::Stdio::null;
  auto ex = co_await asio::this_coro::executor;
  BASE_CO_TRY(auto child, base::Child::spawn(ex, std::move(cmd)));
  auto r = co_await base::timeout(kLimits.command_timeout, finish(child, std::move(input), limit));
  if (r && *r) co_return std::move(**r);
  child.kill(SIGKILL);
  (void)co_await child.wait();
  co_return base::fail(std::string(kCommandFailed));
}

base::Awaitable<base::Result<std::string>> command(std::string program,
                                                   std::vector<std::string> args) {
  co_return co_await command_with_output_limit(std::move(program), std::move(args), {},
                                               kLimits.command_output);
}

std::vector<std::string> launch_arguments(std::uint16_t port,
                                          std::optional<std::uint16_t> inspector,
                                          const std::optional<std::string>& profile) {
  std::vector<std::string> out{"--remote-debugging-port=" + std::to_string(port),
                               "--remote-debugging-address=127.0.0.1"};
  if (inspector) out.push_back("--inspect=127.0.0.1:" + std::to_string(*inspector));
  if (profile) {
    out.push_back("--user-data-dir=" + *profile);
    out.push_back("--no-first-run");
    out.push_back("--no-default-browser-check");
  }
  return out;
}

base::Awaitable<bool> port_answers(std::uint16_t port, std::chrono::steady_clock::duration wait) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), port);
  auto connect = [&]() -> base::Awaitable<bool> {
    auto [ec] = co_await socket.async_connect(
        loopback, asio::as_tuple(asio::use_awaitable_t<base::Executor>{}));
    co_return !ec;
  };
  auto connected = co_await base::timeout(wait, connect());
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return connected&&* connected;
}

base::Awaitable<base::Result<Launched>> launch(std::string executable,
                                               std::optional<std::string> profile) {
  // 1-2: two ports the system hands out, released just before the application takes them.
  auto ex = co_await asio::this_coro::executor;
  Launched ports{};
  {
    boost::system::error_code ec;
    asio::ip::tcp::acceptor devtools(ex), inspector(ex);
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    for (auto* acceptor : {&devtools, &inspector}) {
      acceptor->open(loopback.protocol(), ec);
      if (!ec) acceptor->bind(loopback, ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) co_return base::fail(ec.message());
    }
    ports.port = devtools.local_endpoint().port();
    ports.inspector = inspector.local_endpoint().port();
  }
  std::vector<std::string> args = launch_arguments(ports.port, ports.inspector, profile);

  // 3: the bundle holds the executable in Contents/MacOS.
  const std::filesystem::path path(executable);
  const std::filesystem::path bundle = path.parent_path().parent_path().parent_path();
  if (!path.has_parent_path() || !path.parent_path().has_parent_path() ||
      !path.parent_path().parent_path().has_parent_path() || bundle.empty() ||
      bundle == path.parent_path().parent_path())
    co_return base::fail("invalid application bundle");
  const std::string bundle_text = bundle.string();
  if (!base::text::is_valid_utf8(bundle_text)) co_return base::fail("invalid application path");

  // 4: open the bundle; a private profile always gets an instance of its own.
  std::vector<std::string> open_args;
  if (profile) open_args.push_back("-n");
  open_args.push_back("-a");
  open_args.push_back(bundle_text);
  open_args.push_back("--args");
  open_args.insert(open_args.end(), args.begin(), args.end());
  BASE_CO_CHECK(co_await command("/usr/bin/open", std::move(open_args)));
  co_return ports;
}

}  // namespace corvane_bridge::platform
