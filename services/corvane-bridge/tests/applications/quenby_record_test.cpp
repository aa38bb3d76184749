#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "corvane_bridge/quenby.hpp"

namespace {

namespace fs = std::filesystem;
namespace quenby = corvane_bridge::quenby;

const base::Url kOrigin = *base::Url::parse("https://play.example.com");

nlohmann::ordered_json record_json() {
  return {{"instanceId", "personal_u"},
          {"device", "d 1"},
          {"password", "p&w"},
          {"url", "https://play.example.com/#/remote?connect=1&device=d%201&password=p%26w"},
          {"screenUrl",
           "https://play.example.com/#/remote?connect=1&device=d%201&password=p%26w&mode=screen"},
          {"updatedAt", "2026-12-14T10:00:00.123456789Z"}};
}

class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-record-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ / "connection.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  fs::path dir_, path_;
};

TEST_F(RecordFile, ValidRecordIsRead) {
  write(record_json().dump(2));
  auto r = quenby::connection(path_, kOrigin);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->device, "d 1");
  EXPECT_EQ((*r)->instance_id, "personal_u");
}

TEST_F(RecordFile, WhatIsNoRecord) {
  EXPECT_EQ(quenby::connection(path_, kOrigin).value(), std::nullopt);  // absent
  auto without = [](const char* key) {
    auto j = record_json();
    j.erase(key);
    return j.dump();
  };
  auto with = [](const char* key, nlohmann::ordered_json value) {
    auto j = record_json();
    j[key] = value;
    return j.dump();
  };
  const std::string texts[] = {
      without("screenUrl"),
      with("password", ""),
      with("device", ""),
      with("instanceId", ""),
      with("extra", "newer host"),
      with("device", 5),
      with("updatedAt", "yesterday"),
      with("url", "https://evil.example.com/#/remote"),
      with("screenUrl", "http://play.example.com/#/remote"),
      "{",
      "[]",
  };
  for (const std::string& text : texts) {
    write(text);
    auto r = quenby::connection(path_, kOrigin);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, std::nullopt) << text;
  }
}

TEST_F(RecordFile, SizeLimit) {
  std::string text = record_json().dump();
  text += std::string(quenby::kRecordLimit - text.size(), ' ');
  write(text);
  ASSERT_TRUE(quenby::connection(path_, kOrigin).value());
  write(text + " ");
  EXPECT_EQ(quenby::connection(path_, kOrigin).value(), std::nullopt);
}

TEST_F(RecordFile, ArrayFormAndUnreadableFile) {
  const auto j = record_json();
  nlohmann::json array = {j["instanceId"], j["url"],      j["screenUrl"],
                          j["device"],     j["password"], j["updatedAt"]};
  write(array.dump());
  EXPECT_TRUE(quenby::connection(path_, kOrigin).value());

  // A record that exists but cannot be read is an error, not "no record". A folder in its place
  // opens and then fails to read, for root too; a file without permissions only for other users.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  auto r = quenby::connection(path_, kOrigin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "无法读取画面连接记录，请检查文件权限。");
  std::filesystem::remove(path_);
  if (::geteuid() == 0) return;
  write(array.dump());
  ::chmod(path_.c_str(), 0);
  r = quenby::connection(path_, kOrigin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "无法读取画面连接记录，请检查文件权限。");
}

TEST(Record, Freshness) {
  auto record = quenby::read_connection(*base::json::parse(record_json().dump()));
  ASSERT_TRUE(record);
  const auto written = *base::time::parse_rfc3339(record->updated_at);
  EXPECT_TRUE(record->fresh(written, kOrigin));
  EXPECT_TRUE(record->fresh(written - std::chrono::nanoseconds(1), kOrigin));
  EXPECT_FALSE(record->fresh(written + std::chrono::nanoseconds(1), kOrigin));
  auto offset = *record;
  offset.updated_at = "2026-12-14T12:00:00.123456789+02:00";  // the same instant
  EXPECT_TRUE(offset.fresh(written, kOrigin));
}

TEST(PlayerLink, OnlyTheStreamServiceOrigin) {
  const std::string base = "https://play.example.com/";
  auto ok = quenby::validate_player_url(base + "#/remote?connect=1&device=d", kOrigin);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->text(), base + "#/remote?connect=1&device=d");
  EXPECT_TRUE(quenby::validate_player_url("https://PLAY.example.com:443/?q#f", kOrigin));

  std::string long_link = base + "#";
  long_link += std::string(quenby::kPlayerUrlLimit - long_link.size(), 'a');
  EXPECT_TRUE(quenby::validate_player_url(long_link, kOrigin));

  const std::string invalid = "画面连接地址无效。", outside = "画面连接地址不在允许的服务内。";
  struct Case {
    std::string link, error;
  };
  const Case cases[] = {
      {long_link + "a", invalid},
      {"/#/remote", invalid},
      {"http://play.example.com/#/remote", outside},
      {"https://play.example.com:8443/#/remote", outside},
      {"https://play.example.com/x#/remote", outside},
      {"https://u@play.example.com/#/remote", outside},
      {"https://u:p@play.example.com/#/remote", outside},
      {"https://other.example.com/#/remote", outside},
  };
  for (const Case& c : cases) {
    auto r = quenby::validate_player_url(c.link, kOrigin);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().text(), c.error) << c.link;
  }
}

}  // namespace
