#include "base/percent.hpp"

#include <gtest/gtest.h>

namespace {

using base::percent::decode;
using base::percent::encode;
using base::percent::form;
using base::percent::form_pairs;
using base::percent::query;

TEST(Percent, EncodesAllButUnreserved) {
  EXPECT_EQ(encode("My App"), "My%20App");
  EXPECT_EQ(encode("a/b+c"), "a%2Fb%2Bc");
  EXPECT_EQ(encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode("\u4e2d\U0001F600"), "%E4%B8%AD%F0%9F%98%80");
  EXPECT_EQ(encode("%&=?#"), "%25%26%3D%3F%23");
  EXPECT_EQ(encode(""), "");
}

TEST(Percent, DecodesStrictlyAndRoundTrips) {
  for (const std::string_view text :
       {std::string_view("My App"), std::string_view("a/b+c"),
        std::string_view("\u4e2d\U0001F600 ~%"), std::string_view("\x00\xff", 2)})
    EXPECT_EQ(decode(encode(text)).value(), text);
  EXPECT_EQ(decode("a%2fb%2F+").value(), "a/b/+");
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"%", "invalid percent escape at offset 0"},
      {"ab%4", "invalid percent escape at offset 2"},
      {"%zz", "invalid percent escape at offset 0"},
      {"ok%2G", "invalid percent escape at offset 2"},
  };
  for (const auto& [text, reason] : bad) {
    const auto r = decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), reason);
  }
}

TEST(Percent, QueryKeepsOrder) {
  EXPECT_EQ(query({{"EIO", "4"}, {"transport", "websocket"}, {"q", "a b&c"}}),
            "EIO=4&transport=websocket&q=a%20b%26c");
  EXPECT_EQ(query({}), "");
}

TEST(Percent, FormPairsReadAndWrittenInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string_view, Pairs> cases[] = {
      {"mode=app&device=d1&app=Google+Chrome",
       {{"mode", "app"}, {"device", "d1"}, {"app", "Google Chrome"}}},
      {"a=1&&b&c=%E5%BE%AE&d=%zz", {{"a", "1"}, {"b", ""}, {"c", "微"}, {"d", "%zz"}}},
      {"x=1&x=2", {{"x", "1"}, {"x", "2"}}},
      {"", {}},
  };
  for (const auto& [text, pairs] : cases) EXPECT_EQ(form_pairs(text), pairs) << text;
  EXPECT_EQ(form({{"app", "Google Chrome"}, {"window", "window:12:0"}, {"p", "a*b~"}}),
            "app=Google+Chrome&window=window%3A12%3A0&p=a*b%7E");
}

}  // namespace
