#include "corvane_bridge/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

// Helpers of this file meet the other files of its batch in a unity build.
namespace config_test {

using corvane_bridge::config::server_origin;

TEST(ServerOrigin, Rules) {
  const std::string https_only =
      "请使用 HTTPS CV 域名；HTTP 仅用于本机联调，不接受账号、路径或查询参数";
  const std::string not_url = "CV 地址格式无效";
  struct Case {
    std::string input;
    std::string result;  // the origin, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"HTTPS://CV.Example.COM/", "https://cv.example.com", true},
      {"https://cv.example.com", "https://cv.example.com", true},
      {"  https://cv.example.com  ", "https://cv.example.com", true},
      {"https://cv.example.com:443/", "https://cv.example.com", true},
      {"https://cv.example.com:8443", "https://cv.example.com:8443", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"http://localhost:3000/", "http://localhost:3000", true},
      {"http://[::1]:9000", "http://[::1]:9000", true},
      {"http://LOCALHOST", "http://localhost", true},
      {"http://cv.example.com", https_only, false},
      {"http://127.0.0.2:8080", https_only, false},
      {"https://cv.example.com/api", https_only, false},
      {"https://cv.example.com/?", https_only, false},
      {"https://cv.example.com/?a=1", https_only, false},
      {"https://cv.example.com/#top", https_only, false},
      {"https://cv.example.com/#", https_only, false},
      {"https://user@cv.example.com", https_only, false},
      {"https://user:pass@cv.example.com", https_only, false},
      {"https://:pass@cv.example.com", https_only, false},
      {"ftp://cv.example.com", https_only, false},
      {"wss://cv.example.com", https_only, false},
      {"file:///etc/passwd", https_only, false},
      {"mailto:a@b.c", https_only, false},
      {"cv.example.com", not_url, false},
      {"", not_url, false},
      {"https://", not_url, false},
      {"https://exa mple.com", not_url, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = server_origin(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().text(), c.result);
    }
  }
}

TEST(DefaultDirectory, FollowsHome) {
  const char* saved = std::getenv("HOME");
  std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "/home/someone", 1);
  auto dir = corvane_bridge::config::default_directory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->string(), "/home/someone/Library/Application Support/Corvane/bridge");
  ::unsetenv("HOME");
  dir = corvane_bridge::config::default_directory();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "无法确定系统用户数据目录，请指定 --data-dir");
  if (home) ::setenv("HOME", home->c_str(), 1);
}

TEST(DefaultServerOrigin, IsAnAcceptedOrigin) {
  const std::string_view origin = corvane_bridge::config::default_server_origin();
  auto normalised = server_origin(origin);
  ASSERT_TRUE(normalised) << normalised.error().text();
  EXPECT_EQ(*normalised, origin);
  EXPECT_TRUE(origin.starts_with("https://"));
}

}  // namespace config_test
