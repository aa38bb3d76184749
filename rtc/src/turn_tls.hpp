// TURN over TLS for libnice, whose "TLS" relay type is plain TCP outside the Google and Microsoft
// dialects: libnice speaks TURN over TCP to a listener on 127.0.0.1, and each connection it
// makes is carried to the real server inside a verified TLS stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace rtc {

struct TurnTlsTarget {
  std::string host;     // as the URL named it: the name the certificate must carry
  std::string address;  // resolved address to connect to
  uint16_t port = 5349;
  std::string ca_file;  // extra trusted certificates (PEM); the system's are always trusted
};

class TurnTlsProxy {
 public:
  // Listens on 127.0.0.1 at a port of the system's choice.
  static base::Result<std::shared_ptr<TurnTlsProxy>> start(boost::asio::any_io_executor executor,
                                                           TurnTlsTarget target);
  virtual ~TurnTlsProxy() = default;
  virtual uint16_t local_port() const = 0;
  // Stops listening and ends every carried connection. Idempotent.
  virtual void close() = 0;
};

}  // namespace rtc
