// DTLS datagrams as the server's ClientHello step reads them.
#include <span>

#include "client_hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  (void)rtc::dtls::parse_client_hello(bytes);
  rtc::dtls::HandshakeCache cache;
  // Two datagrams from one input, so fragments can meet.
  size_t half = size / 2;
  cache.add_datagram(bytes.subspan(0, half));
  cache.add_datagram(bytes.subspan(half));
  rtc::dtls::ServerConfig config{
      .cipher_suites = {0xC02B, 0xC02C},
      .srtp_profiles = {0x0007, 0x0001},
      .extended_master_secret = rtc::dtls::ExtendedMasterSecret::Require};
  rtc::dtls::HandshakeState state;
  (void)rtc::dtls::process_client_hello(cache.messages(), config, state);
  return 0;
}
