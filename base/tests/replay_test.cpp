// The readers of recorded server bytes that the fuzz targets drive: they must read as a
// connection does, or the fuzzing proves nothing about the connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/websocket.hpp"

namespace replay_test {

// One unmasked server frame.
std::string frame(std::uint8_t first, const std::string& payload) {
  std::string out(1, static_cast<char>(first));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  return out + payload;
}

TEST(ReplayWebSocket, ReadsAsAConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> messages;
    std::size_t controls;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"text then the end", frame(0x81, "hi"), {"hi"}, 0, "stream EOF"},
      {"fragments with a ping between",
       frame(0x01, "he") + frame(0x89, "p") + frame(0x80, "llo"),
       {"hello"},
       1,
       "stream EOF"},
      {"at the limit", frame(0x82, std::string(64, 'x')), {std::string(64, 'x')}, 0, "stream EOF"},
      {"over the limit", frame(0x82, std::string(65, 'x')), {}, 0, "message too big"},
      {"close frame",
       frame(0x81, "a") + frame(0x88,
                                "\x03\xe8"
                                "bye"),
       {"a"},
       1,
       "closed by peer"},
      {"masked by the server",
       std::string("\x81\x81\x01\x02\x03\x04\x60", 7),
       {},
       0,
       "The WebSocket frame was masked"},
  };
  for (const auto& c : cases) {
    auto replay = base::replay_websocket(c.bytes, 64);
    EXPECT_TRUE(replay.upgraded) << c.name;
    std::vector<std::string> read;
    for (const auto& m : replay.messages) read.push_back(m.data);
    EXPECT_EQ(read, c.messages) << c.name;
    EXPECT_EQ(replay.controls.size(), c.controls) << c.name;
    EXPECT_EQ(replay.end.text(), c.end) << c.name;
  }
  auto closed = base::replay_websocket(frame(0x88,
                                             "\x03\xe8"
                                             "bye"),
                                       64);
  EXPECT_EQ(closed.close.code, 1000);
  EXPECT_EQ(closed.close.reason, "bye");
}

TEST(ReplayResponse, ReadsAsARequest) {
  using base::http::Stage;
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;
    std::optional<std::string> body;
    std::optional<Stage> failure;
  };
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::vector<Case> cases = {
      {"length", head + "Content-Length: 2\r\n\r\n{}", 200, "{}", {}},
      {"chunked",
       head + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       200,
       "abc",
       {}},
      {"until the end", head + "\r\n" + std::string(8, 'z'), 200, std::string(8, 'z'), {}},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", {}},
      {"length over the limit",
       head + "Content-Length: 9\r\n\r\n123456789",
       200,
       {},
       Stage::TooLarge},
      {"chunks over the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n",
       200,
       {},
       Stage::TooLarge},
      {"short body", head + "Content-Length: 5\r\n\r\nab", 200, {}, Stage::Body},
      {"bad head", "HTTP/1.1 2000 OK\r\n\r\n", 0, {}, Stage::Send},
  };
  for (const auto& c : cases) {
    auto replay = base::http::replay_response(c.bytes, 8);
    EXPECT_EQ(replay.status, c.status) << c.name;
    EXPECT_EQ(replay.body, c.body) << c.name;
    EXPECT_EQ(replay.failure ? std::optional(replay.failure->stage) : std::nullopt, c.failure)
        << c.name;
  }
}

}  // namespace replay_test
