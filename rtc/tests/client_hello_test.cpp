// The DTLS server's ClientHello step over hand-built ClientHellos.
#include "client_hello.hpp"

#include <gtest/gtest.h>

namespace rtc::dtls {
namespace {

void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put24(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v >> 16));
  put16(o, static_cast<uint16_t>(v));
}

struct Hello {
  uint8_t major = 254, minor = 253;
  std::vector<uint16_t> suites{0xC02B, 0xC02F, 0x00FF};
  std::vector<Extension> extensions;
  uint8_t handshake_type = kHandshakeClientHello;
};

Extension groups(std::vector<uint16_t> list) {
  Extension e{kExtSupportedGroups, {}};
  put16(e.data, static_cast<uint16_t>(list.size() * 2));
  for (auto g : list) put16(e.data, g);
  return e;
}
Extension srtp(std::vector<uint16_t> list) {
  Extension e{kExtUseSrtp, {}};
  put16(e.data, static_cast<uint16_t>(list.size() * 2));
  for (auto p : list) put16(e.data, p);
  e.data.push_back(0);  // no MKI
  return e;
}
Extension ems() { return {kExtExtendedMasterSecret, {}}; }
Extension sni(const std::string& name) {
  Extension e{kExtServerName, {}};
  put16(e.data, static_cast<uint16_t>(name.size() + 3));
  e.data.push_back(0);
  put16(e.data, static_cast<uint16_t>(name.size()));
  e.data.insert(e.data.end(), name.begin(), name.end());
  return e;
}

std::vector<uint8_t> body_of(const Hello& h) {
  std::vector<uint8_t> b{h.major, h.minor};
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(i));
  b.push_back(0);  // session id
  b.push_back(0);  // cookie
  put16(b, static_cast<uint16_t>(h.suites.size() * 2));
  for (auto s : h.suites) put16(b, s);
  b.push_back(1);
  b.push_back(0);
  std::vector<uint8_t> exts;
  for (const auto& e : h.extensions) {
    put16(exts, e.type);
    put16(exts, static_cast<uint16_t>(e.data.size()));
    exts.insert(exts.end(), e.data.begin(), e.data.end());
  }
  put16(b, static_cast<uint16_t>(exts.size()));
  b.insert(b.end(), exts.begin(), exts.end());
  return b;
}

// One datagram with the hello in `fragments` handshake fragments, each in its own record.
std::vector<uint8_t> datagram_of(const Hello& h, int fragments = 1) {
  auto body = body_of(h);
  std::vector<uint8_t> out;
  size_t step = (body.size() + fragments - 1) / fragments;
  for (size_t off = 0; off < body.size(); off += step) {
    size_t len = std::min(step, body.size() - off);
    std::vector<uint8_t> hs{h.handshake_type};
    put24(hs, static_cast<uint32_t>(body.size()));
    put16(hs, 0);
    put24(hs, static_cast<uint32_t>(off));
    put24(hs, static_cast<uint32_t>(len));
    hs.insert(hs.end(), body.begin() + static_cast<long>(off),
              body.begin() + static_cast<long>(off + len));
    out.push_back(22);
    out.push_back(254);
    out.push_back(255);
    for (int i = 0; i < 8; ++i) out.push_back(0);  // epoch 0, sequence
    out.back() = static_cast<uint8_t>(off & 0xff);
    put16(out, static_cast<uint16_t>(hs.size()));
    out.insert(out.end(), hs.begin(), hs.end());
  }
  return out;
}

ServerConfig server() {
  return {.cipher_suites = {0xC02B, 0xC02C},
          .srtp_profiles = {0x0007, 0x0001},
          .extended_master_secret = ExtendedMasterSecret::Request};
}

Outcome run(const Hello& h, HandshakeState& st, const ServerConfig& cfg = server(),
            int fragments = 1) {
  HandshakeCache cache;
  cache.add_datagram(datagram_of(h, fragments));
  return process_client_hello(cache.messages(), cfg, st);
}

TEST(ClientHelloStep, CurveIsTheClientsFirstSupportedGroup) {
  struct Case {
    std::vector<uint16_t> list;
    std::optional<uint16_t> curve;  // nullopt: insufficient_security
  };
  const Case cases[] = {
      {{0x11EC, 29, 23}, kX25519},  // unknown hybrid group skipped
      {{25, 24}, kSecp384r1},       // secp521r1 skipped
      {{23, 29}, kSecp256r1},       // client's order decides
      {{29, 23}, kX25519},
      {{30}, std::nullopt},  // x448 alone
      {{}, std::nullopt},    // empty list
      {{0x0100, 30, 25}, std::nullopt},
  };
  for (const auto& c : cases) {
    HandshakeState st;
    Hello h;
    h.extensions = {groups(c.list)};
    auto out = run(h, st);
    if (c.curve) {
      EXPECT_FALSE(out.alert) << c.list.size();
      EXPECT_EQ(st.named_curve, c.curve);
      EXPECT_TRUE(st.has_key_pair);
    } else {
      ASSERT_TRUE(out.alert);
      EXPECT_EQ(*out.alert, Alert::InsufficientSecurity);
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->text(), "dtls: no supported elliptic curves");
    }
  }
}

TEST(ClientHelloStep, ChecksComeInOrderWithTheirAlerts) {
  struct Case {
    const char* name;
    Hello hello;
    ServerConfig config;
    std::optional<Alert> alert;
  };
  auto with = [](auto f) {
    Hello h;
    h.extensions = {groups({23})};
    f(h);
    return h;
  };
  auto require = server();
  require.extended_master_secret = ExtendedMasterSecret::Require;
  const Case cases[] = {
      {"plain", with([](Hello&) {}), server(), std::nullopt},
      {"not a hello", with([](Hello& h) { h.handshake_type = 11; }), server(),
       Alert::InternalError},
      {"DTLS 1.0", with([](Hello& h) { h.minor = 255; }), server(), Alert::ProtocolVersion},
      // Version is checked before the suites: a DTLS 1.0 hello with no common suite is still 70.
      {"DTLS 1.0 and no suite", with([](Hello& h) {
         h.minor = 255;
         h.suites = {0x0035};
       }),
       server(), Alert::ProtocolVersion},
      // Suites are checked before any extension: no groups at all still reports the suites.
      {"no common suite", with([](Hello& h) {
         h.suites = {0x0035, 0xC013};
         h.extensions = {groups({30})};
       }),
       server(), Alert::InsufficientSecurity},
      {"no SRTP match", with([](Hello& h) { h.extensions.push_back(srtp({0x0002})); }), server(),
       Alert::InsufficientSecurity},
      {"empty SRTP list", with([](Hello& h) { h.extensions.push_back(srtp({})); }), server(),
       Alert::InsufficientSecurity},
      {"EMS required, missing", with([](Hello&) {}), require, Alert::InsufficientSecurity},
      {"EMS required, offered", with([](Hello& h) { h.extensions.push_back(ems()); }), require,
       std::nullopt},
      {"no groups extension", with([](Hello& h) { h.extensions.clear(); }), server(),
       Alert::IllegalParameter},
  };
  for (const auto& c : cases) {
    HandshakeState st;
    auto out = run(c.hello, st, c.config);
    EXPECT_EQ(out.alert, c.alert) << c.name;
    EXPECT_EQ(out.error.has_value(), c.alert.has_value() && *c.alert != Alert::InternalError)
        << c.name;
  }
}

TEST(ClientHelloStep, RecordsTheClientsChoicesAndRandom) {
  Hello h;
  h.suites = {0x0035, 0xC02C, 0xC02B};
  h.extensions = {sni("viewer.example"), srtp({0x0002, 0x0001, 0x0007}), groups({29}), ems()};
  HandshakeState st;
  // Fragmented over three records: reassembled before it is read.
  auto out = run(h, st, server(), 3);
  EXPECT_FALSE(out.alert);
  EXPECT_EQ(st.receive_sequence, std::optional<uint16_t>(0));
  EXPECT_EQ(st.cipher_suite, std::optional<uint16_t>(0xC02C));  // client's order
  EXPECT_EQ(st.srtp_profile, std::optional<uint16_t>(0x0001));  // client's first that we offer
  EXPECT_EQ(st.named_curve, std::optional<uint16_t>(kX25519));
  EXPECT_TRUE(st.extended_master_secret);
  EXPECT_EQ(st.server_name, "viewer.example");
  EXPECT_EQ(st.client_random[31], 31);

  // EMS offered but disabled on our side: not recorded.
  HandshakeState off;
  auto cfg = server();
  cfg.extended_master_secret = ExtendedMasterSecret::Disable;
  EXPECT_FALSE(run(h, off, cfg).alert);
  EXPECT_FALSE(off.extended_master_secret);
}

TEST(ClientHelloStep, NothingToDoBeforeAHelloArrives) {
  HandshakeState st;
  auto out = process_client_hello({}, server(), st);
  EXPECT_FALSE(out.alert);
  EXPECT_FALSE(st.receive_sequence);
  // A partial hello (one fragment of two) is not a message yet.
  HandshakeCache cache;
  auto dg = datagram_of(Hello{}, 2);
  size_t first_record = 13 + (dg[11] << 8 | dg[12]);
  cache.add_datagram(std::span(dg.data(), first_record));
  EXPECT_TRUE(cache.messages().empty());
  // Garbage never crashes the reader.
  cache.add_datagram(std::vector<uint8_t>{22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1});
  EXPECT_TRUE(cache.messages().empty());
}

}  // namespace
}  // namespace rtc::dtls
