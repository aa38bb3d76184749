#include "client_hello.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace rtc::dtls {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u24(uint32_t& v) {
    if (left() < 3) return false;
    v = static_cast<uint32_t>(data_[pos_] << 16 | data_[pos_ + 1] << 8 | data_[pos_ + 2]);
    pos_ += 3;
    return true;
  }
  bool u48(uint64_t& v) {
    if (left() < 6) return false;
    v = 0;
    for (int i = 0; i < 6; ++i) v = v << 8 | data_[pos_++];
    return true;
  }
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (left() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  size_t left() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

constexpr uint8_t kContentHandshake = 22;
constexpr uint32_t kMaxHandshakeLength = 1 << 16;

}  // namespace

void HandshakeCache::add_datagram(std::span<const uint8_t> datagram) {
  Reader r(datagram);
  while (r.left() > 0) {
    uint8_t content_type = 0;
    uint16_t version = 0, epoch = 0, length = 0;
    uint64_t seq = 0;
    std::span<const uint8_t> fragment;
    if (!r.u8(content_type) || !r.u16(version) || !r.u16(epoch) || !r.u48(seq) || !r.u16(length) ||
        !r.bytes(length, fragment))
      return;
    // Only clear-text handshake records can be read here; later epochs are encrypted.
    if (content_type != kContentHandshake || epoch != 0) continue;
    Reader h(fragment);
    while (h.left() > 0) {
      uint8_t type = 0;
      uint32_t msg_length = 0, offset = 0, frag_length = 0;
      uint16_t msg_seq = 0;
      std::span<const uint8_t> body;
      if (!h.u8(type) || !h.u24(msg_length) || !h.u16(msg_seq) || !h.u24(offset) ||
          !h.u24(frag_length) || !h.bytes(frag_length, body))
        break;
      if (msg_length > kMaxHandshakeLength || offset + frag_length > msg_length) break;
      auto it = std::ranges::find_if(partial_, [&](const Partial& p) {
        return p.message.message_seq == msg_seq && p.message.epoch == epoch;
      });
      if (it == partial_.end()) {
        Partial p;
        p.message.type = type;
        p.message.message_seq = msg_seq;
        p.message.epoch = epoch;
        p.message.body.resize(msg_length);
        p.length = msg_length;
        p.have.assign(msg_length, false);
        partial_.push_back(std::move(p));
        it = partial_.end() - 1;
      }
      if (it->message.type != type || it->length != msg_length) continue;
      for (uint32_t i = 0; i < frag_length; ++i) {
        if (!it->have[offset + i]) {
          it->have[offset + i] = true;
          it->message.body[offset + i] = body[i];
          ++it->received;
        }
      }
    }
  }
}

std::vector<HandshakeMessage> HandshakeCache::messages() const {
  std::vector<HandshakeMessage> out;
  for (const auto& p : partial_)
    if (p.received == p.length) out.push_back(p.message);
  return out;
}

base::Result<ClientHello> parse_client_hello(std::span<const uint8_t> body) {
  Reader r(body);
  ClientHello ch;
  std::span<const uint8_t> random, sid, cookie, suites, comp;
  uint8_t sid_len = 0, cookie_len = 0, comp_len = 0;
  uint16_t suites_len = 0;
  if (!r.u8(ch.version_major) || !r.u8(ch.version_minor) || !r.bytes(32, random) ||
      !r.u8(sid_len) || !r.bytes(sid_len, sid) || !r.u8(cookie_len) ||
      !r.bytes(cookie_len, cookie) || !r.u16(suites_len) || suites_len % 2 != 0 ||
      !r.bytes(suites_len, suites) || !r.u8(comp_len) || !r.bytes(comp_len, comp))
    return base::fail("dtls: malformed ClientHello");
  std::ranges::copy(random, ch.random.begin());
  ch.session_id.assign(sid.begin(), sid.end());
  ch.cookie.assign(cookie.begin(), cookie.end());
  for (size_t i = 0; i < suites.size(); i += 2)
    ch.cipher_suites.push_back(static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]));
  ch.compression_methods.assign(comp.begin(), comp.end());
  if (r.left() == 0) return ch;  // no extensions block at all
  uint16_t ext_len = 0;
  std::span<const uint8_t> exts;
  if (!r.u16(ext_len) || !r.bytes(ext_len, exts) || r.left() != 0)
    return base::fail("dtls: malformed ClientHello extensions");
  Reader e(exts);
  while (e.left() > 0) {
    Extension x;
    uint16_t len = 0;
    std::span<const uint8_t> data;
    if (!e.u16(x.type) || !e.u16(len) || !e.bytes(len, data))
      return base::fail("dtls: malformed ClientHello extension");
    x.data.assign(data.begin(), data.end());
    ch.extensions.push_back(std::move(x));
  }
  return ch;
}

base::Result<std::vector<uint16_t>> parse_supported_groups(std::span<const uint8_t> data) {
  Reader r(data);
  uint16_t len = 0;
  std::span<const uint8_t> list;
  if (!r.u16(len) || len % 2 != 0 || !r.bytes(len, list) || r.left() != 0)
    return base::fail("dtls: malformed supported groups extension");
  std::vector<uint16_t> out;
  for (size_t i = 0; i < list.size(); i += 2) {
    auto g = static_cast<uint16_t>(list[i] << 8 | list[i + 1]);
    out.push_back(g == kSecp256r1 || g == kSecp384r1 || g == kX25519 ? g : kUnsupportedGroup);
  }
  return out;
}

base::Result<std::vector<uint16_t>> parse_srtp_profiles(std::span<const uint8_t> data) {
  Reader r(data);
  uint16_t len = 0;
  uint8_t mki_len = 0;
  std::span<const uint8_t> list, mki;
  if (!r.u16(len) || len % 2 != 0 || !r.bytes(len, list) || !r.u8(mki_len) ||
      !r.bytes(mki_len, mki))
    return base::fail("dtls: malformed use_srtp extension");
  std::vector<uint16_t> out;
  for (size_t i = 0; i < list.size(); i += 2)
    out.push_back(static_cast<uint16_t>(list[i] << 8 | list[i + 1]));
  return out;
}

std::string cipher_suite_name(uint16_t id) {
  switch (id) {
    case 0xC02B:
      return "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    case 0xC02C:
      return "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
    case 0xCCA9:
      return "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256";
    case 0xC009:
      return "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA";
    case 0xC00A:
      return "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA";
    default:
      return fmt::format("0x{:04X}", id);
  }
}

Outcome process_client_hello(const std::vector<HandshakeMessage>& received,
                             const ServerConfig& config, HandshakeState& state, bool is_server) {
  auto fatal = [](Alert a, std::optional<std::string> error = std::nullopt) {
    Outcome o;
    o.alert = a;
    if (error) o.error = base::Error(std::move(*error));
    return o;
  };
  // 1. The first message of the initial epoch; nothing to act on before it arrives.
  auto first =
      std::ranges::find_if(received, [](const HandshakeMessage& m) { return m.epoch == 0; });
  if (first == received.end()) return {};
  state.receive_sequence = first->message_seq;
  // 2.
  if (first->type != kHandshakeClientHello) return fatal(Alert::InternalError);
  auto hello = parse_client_hello(first->body);
  if (!hello) return fatal(Alert::InternalError, hello.error().text());
  // 3. DTLS 1.2 is {254, 253}.
  if (hello->version_major != 254 || hello->version_minor != 253)
    return fatal(Alert::ProtocolVersion, "dtls: unsupported protocol version");
  // 4.
  state.client_random = hello->random;
  // 5. Client's order decides among the suites both sides have.
  auto suite = std::ranges::find_if(hello->cipher_suites, [&](uint16_t s) {
    return std::ranges::find(config.cipher_suites, s) != config.cipher_suites.end();
  });
  if (suite == hello->cipher_suites.end())
    return fatal(Alert::InsufficientSecurity, "dtls: no cipher suite in common");
  state.cipher_suite = *suite;
  spdlog::debug("[handshake:{}] use cipher suite: {}", is_server ? "server" : "client",
                cipher_suite_name(*suite));
  // 6. Extensions in the order the client sent them.
  for (const auto& ext : hello->extensions) {
    switch (ext.type) {
      case kExtServerName: {
        // server_name_list: u16 length, then entries of type u8 + u16-length name.
        Reader r(ext.data);
        uint16_t list_len = 0, name_len = 0;
        uint8_t name_type = 0;
        std::span<const uint8_t> name;
        if (r.u16(list_len) && r.u8(name_type) && r.u16(name_len) && r.bytes(name_len, name) &&
            name_type == 0)
          state.server_name.assign(name.begin(), name.end());
        break;
      }
      case kExtSupportedGroups: {
        auto groups = parse_supported_groups(ext.data);
        if (!groups)
          return fatal(Alert::InsufficientSecurity, "dtls: no supported elliptic curves");
        auto chosen =
            std::ranges::find_if(*groups, [](uint16_t g) { return g != kUnsupportedGroup; });
        if (chosen == groups->end())
          return fatal(Alert::InsufficientSecurity, "dtls: no supported elliptic curves");
        state.named_curve = *chosen;
        break;
      }
      case kExtUseSrtp: {
        auto profiles = parse_srtp_profiles(ext.data);
        std::optional<uint16_t> match;
        if (profiles) {
          auto it = std::ranges::find_if(*profiles, [&](uint16_t p) {
            return std::ranges::find(config.srtp_profiles, p) != config.srtp_profiles.end();
          });
          if (it != profiles->end()) match = *it;
        }
        if (!match)
          return fatal(Alert::InsufficientSecurity, "dtls: no matching SRTP protection profile");
        state.srtp_profile = *match;
        break;
      }
      case kExtExtendedMasterSecret:
        if (config.extended_master_secret != ExtendedMasterSecret::Disable)
          state.extended_master_secret = true;
        break;
      default:
        break;
    }
  }
  // 7.
  if (config.extended_master_secret == ExtendedMasterSecret::Require &&
      !state.extended_master_secret)
    return fatal(Alert::InsufficientSecurity,
                 "dtls: extended master secret required but not offered by the client");
  // 8. The ephemeral key pair lives on the chosen curve; without one there is nothing to make it
  // on.
  if (!state.has_key_pair) {
    if (!state.named_curve)
      return fatal(Alert::IllegalParameter,
                   "dtls: cannot generate a key pair: no elliptic curve chosen");
    state.has_key_pair = true;
  }
  return {};
}

}  // namespace rtc::dtls
