// Our DTLS server against `openssl s_client -dtls1_2` over a loopback UDP socket: the curve is the
// client's first supported group, and refused hellos end with the right fatal alert.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "dtls_transport.hpp"
#include "no_threads_left.hpp"
#include "test_support.hpp"

namespace rtc::test {
namespace {

using boost::asio::ip::udp;

class DtlsServer {
 public:
  explicit DtlsServer(Runtime& rt)
      : strand_(boost::asio::make_strand(rt.executor())),
        socket_(strand_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    DtlsConfig config;
    config.role = DtlsRole::Server;
    config.certificate = *Certificate::generate();
    config.verify_fingerprint = false;  // s_client shows no certificate
    DtlsTransport::Callbacks cb;
    cb.on_state = [states = states_](DtlsState s, std::optional<base::Error> e) {
      states->push({s, e ? e->text() : ""});
    };
    transport_ = *DtlsTransport::create(
        strand_, std::move(config),
        [this](std::span<const uint8_t> d) {
          boost::system::error_code ec;
          socket_.send_to(boost::asio::buffer(d.data(), d.size()), peer_, 0, ec);
        },
        std::move(cb));
    boost::asio::post(strand_, [this] { receive(); });
  }
  ~DtlsServer() {
    std::promise<void> done;
    boost::asio::post(strand_, [&] {
      boost::system::error_code ec;
      socket_.close(ec);
      transport_.reset();
      done.set_value();
    });
    done.get_future().wait();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  // The final state and its error text.
  std::optional<std::pair<DtlsState, std::string>> outcome() {
    std::optional<std::pair<DtlsState, std::string>> last;
    states_->wait_for([&](const auto& s) {
      last = s;
      return s.first != DtlsState::Connecting;
    });
    return last;
  }
  std::pair<std::string, std::optional<uint16_t>> chosen() {
    std::promise<std::pair<std::string, std::optional<uint16_t>>> p;
    boost::asio::post(strand_, [&] {
      p.set_value({transport_->negotiated_group(), transport_->hello_state().named_curve});
    });
    return p.get_future().get();
  }

 private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), peer_,
                               [this](boost::system::error_code ec, size_t n) {
                                 if (ec || !transport_) return;
                                 transport_->handle_datagram(std::span(buffer_.data(), n));
                                 receive();
                               });
  }

  Strand strand_;
  udp::socket socket_;
  udp::endpoint peer_;
  std::array<uint8_t, 65536> buffer_{};
  std::shared_ptr<DtlsTransport> transport_;
  std::shared_ptr<Inbox<std::pair<DtlsState, std::string>>> states_ =
      std::make_shared<Inbox<std::pair<DtlsState, std::string>>>();
};

struct Client {
  int status;
  std::string output;
};

Client s_client(uint16_t port, const std::string& options) {
  std::string log = ::testing::TempDir() + "s_client." + std::to_string(getpid()) + ".log";
  std::string cmd = "exec openssl s_client " + options +
                    " -connect 127.0.0.1:" + std::to_string(port) + " -brief < /dev/null";
  Process p({"/bin/sh", "-c", cmd}, {.log_path = log});
  int status = p.wait(30s);
  return {status, read_file(log)};
}

TEST(DtlsCurve, ServerTakesTheClientsFirstSupportedGroup) {
  struct Case {
    const char* groups;
    const char* group;  // OpenSSL's short name
    uint16_t curve;
  };
  // Our certificate is ECDSA P-256, and TLS 1.2 lets the client's list restrict certificate
  // curves too, so each list that should succeed also names P-256 somewhere after the choice.
  const Case cases[] = {
      {"X448:X25519:P-256", "X25519", 29},      {"X448:P-384:P-256", "secp384r1", 24},
      {"P-521:P-256:X25519", "prime256v1", 23}, {"X25519:P-256", "X25519", 29},
      {"P-384:X25519:P-256", "secp384r1", 24},
  };
  Runtime rt;
  for (const auto& c : cases) {
    DtlsServer server(rt);
    auto client = s_client(server.port(), std::string("-dtls1_2 -groups ") + c.groups);
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome) << c.groups;
    EXPECT_EQ(outcome->first, DtlsState::Connected) << c.groups << ": " << outcome->second << "\n"
                                                    << client.output;
    auto [group, curve] = server.chosen();
    EXPECT_EQ(group, c.group) << c.groups;
    EXPECT_EQ(curve, std::optional<uint16_t>(c.curve)) << c.groups;
    EXPECT_EQ(client.status, 0) << client.output;
  }
}

TEST(DtlsCurve, RefusedHellosEndWithTheirAlert) {
  struct Case {
    const char* options;
    const char* alert_text;  // as s_client reports the alert it received
    const char* error;
  };
  const Case cases[] = {
      {"-dtls1_2 -groups X448", "alert number 71", "dtls: no supported elliptic curves"},
      {"-dtls1_2 -groups P-521:X448", "alert number 71", "dtls: no supported elliptic curves"},
      {"-dtls1 -cipher DEFAULT@SECLEVEL=0", "alert number 70",
       "dtls: unsupported protocol version"},
      {"-dtls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "alert number 71",
       "dtls: no cipher suite in common"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    DtlsServer server(rt);
    auto client = s_client(server.port(), c.options);
    auto outcome = server.outcome();
    ASSERT_TRUE(outcome) << c.options;
    EXPECT_EQ(outcome->first, DtlsState::Failed) << c.options;
    EXPECT_EQ(outcome->second, c.error) << c.options;
    EXPECT_NE(client.status, 0) << c.options;
    EXPECT_NE(client.output.find(c.alert_text), std::string::npos) << c.options << "\n"
                                                                   << client.output;
  }
}

TEST(DtlsCurve, ListWithoutTheCertificatesCurveChoosesButCannotUseOurCertificate) {
  // The step itself picks X25519 for "X448:X25519"; OpenSSL then finds no ECDSA suite usable with
  // a P-256 certificate the client did not list, and ends with handshake_failure.
  Runtime rt;
  DtlsServer server(rt);
  auto client = s_client(server.port(), "-dtls1_2 -groups X448:X25519");
  auto outcome = server.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->first, DtlsState::Failed);
  EXPECT_EQ(server.chosen().second, std::optional<uint16_t>(29));
  EXPECT_NE(client.output.find("alert number 40"), std::string::npos) << client.output;
}

}  // namespace
}  // namespace rtc::test
