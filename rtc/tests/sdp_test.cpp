#include "sdp.hpp"

#include <gtest/gtest.h>

namespace rtc::sdp {
namespace {

// As Chromium writes a data-only offer (LF line ends, like some signalling layers leave them).
constexpr const char* kChromiumOffer =
    "v=0\n"
    "o=- 4215775240449105457 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic: WMS\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=candidate:3442447574 1 udp 2122260223 10.77.0.2 48813 typ host generation 0 network-id 1\n"
    "a=ice-ufrag:EsAw\n"
    "a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y\n"
    "a=ice-options:trickle\n"
    "a=fingerprint:sha-256 "
    "DA:7B:57:DC:28:CE:04:4F:31:79:85:C4:31:67:EB:27:58:29:ED:77:2A:0D:24:AE:ED:AD:30:BC:BD:F1:9C:"
    "02\n"
    "a=setup:actpass\n"
    "a=mid:0\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:262144\n";

// aiortc 1.4: old-style SCTP section, candidates before the credentials, CRLF.
constexpr const char* kAiortcOffer =
    "v=0\r\n"
    "o=- 4006250244 4006250244 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=application 41341 DTLS/SCTP 5000\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=mid:0\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=max-message-size:65536\r\n"
    "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 127.0.0.1 41341 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:ws49\r\n"
    "a=ice-pwd:yairEbCQvEOucnSKheFN26\r\n"
    "a=fingerprint:sha-256 "
    "E5:07:FA:8D:B0:CE:39:D6:A4:6C:BF:8B:B9:AA:CB:64:86:1E:81:97:87:6D:D4:8D:8F:C2:F9:BA:90:B8:66:"
    "D3\r\n"
    "a=setup:actpass\r\n"
    "\r\n";

// Firefox keeps the fingerprint at session level; video sections come before data.
constexpr const char* kSessionLevelOffer =
    "v=0\r\n"
    "o=mozilla...THIS_IS_SDPARTA-99.0 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=fingerprint:sha-256 aa:bb:cc\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=ice-options:trickle\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 120 124\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=sendrecv\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:120 VP8/90000\r\n"
    "a=rtcp-mux\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdef012345\r\n"
    "a=setup:actpass\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=bundle-only\r\n"
    "a=sctp-port:5000\r\n";

TEST(Sdp, ReadsChromiumOffer) {
  auto s = parse(kChromiumOffer);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->groups.size(), 1u);
  EXPECT_EQ(s->groups[0], (std::vector<std::string>{"BUNDLE", "0"}));
  ASSERT_EQ(s->media.size(), 1u);
  const auto& m = s->media[0];
  EXPECT_TRUE(m.is_data());
  EXPECT_EQ(m.mid, std::optional<std::string>("0"));
  EXPECT_EQ(s->ufrag_of(m), std::optional<std::string>("EsAw"));
  EXPECT_EQ(s->pwd_of(m), std::optional<std::string>("bP+XJMM09aR8AiX1jdukzR6Y"));
  ASSERT_EQ(s->fingerprints_of(m).size(), 1u);
  EXPECT_EQ(s->fingerprints_of(m)[0].algorithm, "sha-256");
  EXPECT_EQ(m.setup, Setup::ActPass);
  EXPECT_EQ(m.sctp_port, std::optional<uint16_t>(5000));
  EXPECT_EQ(m.max_message_size, std::optional<uint64_t>(262144));
  ASSERT_EQ(m.candidates.size(), 1u);
  EXPECT_EQ(m.candidates[0],
            "3442447574 1 udp 2122260223 10.77.0.2 48813 typ host generation 0 network-id 1");
  EXPECT_EQ(m.ice_options, (std::vector<std::string>{"trickle"}));
}

TEST(Sdp, ReadsAiortcOldStyleOffer) {
  auto s = parse(kAiortcOffer);
  ASSERT_TRUE(s) << s.error().text();
  const auto& m = s->media.at(0);
  EXPECT_TRUE(m.is_data());
  EXPECT_EQ(m.port, 41341);
  EXPECT_EQ(m.protocol, "DTLS/SCTP");
  EXPECT_EQ(m.sctp_port, std::optional<uint16_t>(5000));  // from sctpmap
  EXPECT_EQ(m.max_message_size, std::optional<uint64_t>(65536));
  EXPECT_TRUE(m.end_of_candidates);
  EXPECT_EQ(m.fingerprints.at(0).value.substr(0, 5), "E5:07");
  // Written back, the section keeps its sctpmap and gains no sctp-port beside it.
  auto text = write(*s);
  EXPECT_NE(text.find("a=sctpmap:5000 webrtc-datachannel 65535\r\n"), std::string::npos);
  EXPECT_EQ(text.find("a=sctp-port"), std::string::npos);
}

TEST(Sdp, SessionLevelValuesAndMediaSectionsSurvive) {
  auto s = parse(kSessionLevelOffer);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->media.size(), 2u);
  const auto& video = s->media[0];
  const auto& data = s->media[1];
  EXPECT_FALSE(video.is_data());
  EXPECT_EQ(video.direction, std::optional<std::string>("sendrecv"));
  EXPECT_EQ(video.formats, (std::vector<std::string>{"120", "124"}));
  // Fingerprint values are normalised to upper case.
  EXPECT_EQ(s->fingerprints_of(data).at(0).value, "AA:BB:CC");
  EXPECT_TRUE(data.bundle_only);
  EXPECT_FALSE(data.rejected());
  EXPECT_EQ(s->ufrag_of(data), std::nullopt);  // only the bundled transport's section has them
  // Round trip keeps the media attributes a later codec layer reads.
  auto again = parse(write(*s));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->media[0].attributes.size(), video.attributes.size());
  EXPECT_EQ(again->media[0].attributes[0].key, "rtpmap");
  EXPECT_EQ(again->media[0].attributes[0].value, std::optional<std::string>("120 VP8/90000"));
  EXPECT_EQ(write(*again), write(*s));
}

TEST(Sdp, RefusesTextsThatAreNotDescriptions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid session description: empty text"},
      {"hello", "invalid session description: line 1: expected a line of the form <type>=<value>"},
      {"{\"type\":\"offer\"}",
       "invalid session description: line 1: expected a line of the form <type>=<value>"},
      {"v=1\r\n", "invalid session description: line 1: expected \"v=0\""},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", "invalid session description: line 1: expected \"v=0\""},
      {"v=0\r\ns=-\r\n", "invalid session description: missing origin line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=application\r\n",
       "invalid session description: line 3: malformed media line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=application x UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "invalid session description: line 3: malformed media port"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=application 9 UDP/DTLS/SCTP "
       "webrtc-datachannel\r\na=sctp-port:abc\r\n",
       "invalid session description: line 4: malformed sctp-port"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=setup:sideways\r\n",
       "invalid session description: line 3: unknown setup value \"sideways\""},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=fingerprint:sha-256\r\n",
       "invalid session description: line 3: malformed fingerprint"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nX=1\r\n",
       "invalid session description: line 3: expected a line of the form <type>=<value>"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace rtc::sdp
