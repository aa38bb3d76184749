// A viewer's candidate line handed to libnice as the ICE transport does it (its prefix and line
// ends taken off, parsed by libnice, kept when its family and transport are in use): never crash.
// A fresh transport follows every few hundred inputs, so its candidate limit never stops a line
// short of libnice. A GLib assertion libnice reports on a line counts as a crash.
#include <glib.h>
#include <boost/asio/io_context.hpp>

#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ice_transport.hpp"

namespace {

constexpr std::size_t kInputsPerTransport = 400;

struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<rtc::IceTransport> transport;
  std::size_t inputs = 0;

  void renew() {
    if (transport) transport->close();
    transport.reset();
    rtc::IceConfig config;
    config.tcp = true;  // every transport and family reaches libnice
    config.interface_addresses = {"127.0.0.1"};
    auto made = rtc::IceTransport::create(boost::asio::make_strand(io.get_executor()), config,
                                          rtc::IceTransport::Callbacks{});
    if (!made) std::abort();
    transport = *made;
    if (!transport->set_remote_credentials("fuzz", "fuzzfuzzfuzzfuzzfuzzfuzz")) std::abort();
    inputs = 0;
  }
};

// abort() rather than GLib's own fatal path, a breakpoint trap the fuzzer does not catch.
void abort_on_critical(const gchar* domain, GLogLevelFlags level, const gchar* message,
                       gpointer data) {
  g_log_default_handler(domain, level, message, data);
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = [] {
    g_log_set_default_handler(abort_on_critical, nullptr);
    auto* f = new Fixture;
    f->renew();
    return f;
  }();
  if (fixture->inputs++ == kInputsPerTransport) fixture->renew();
  std::string line(reinterpret_cast<const char*>(data), size);
  (void)fixture->transport->add_remote_candidate(line);
  fixture->io.poll();
  return 0;
}
