// The device API client's parts that need no service, and the cloud marker file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane_bridge/cloud.hpp"
#include "corvane_bridge/cv_api.hpp"
#include "corvane_test/files.hpp"

namespace cv_api_unit_test {

using namespace corvane_bridge;

namespace {

const std::string kSecret(64, 'c');
const base::Uuid kId = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

using corvane_test::TempDir;

}  // namespace

TEST(CvApi, StatusAndContentTypeJudgement) {
  EXPECT_EQ(cv_api::status_failure(204), std::nullopt);
  EXPECT_EQ(cv_api::status_failure(100), "CV 不接受客户端请求，请核对接口协议（HTTP 100）");
  EXPECT_EQ(cv_api::status_failure(199), "CV 不接受客户端请求，请核对接口协议（HTTP 199）");
  EXPECT_EQ(cv_api::status_failure(1000), "CV 不接受客户端请求，请核对接口协议（HTTP 1000）");
  EXPECT_TRUE(cv_api::declares_json("application/json"));
  EXPECT_TRUE(cv_api::declares_json("\tApplication/Json ; charset=utf-8"));
  EXPECT_FALSE(cv_api::declares_json(""));
  EXPECT_FALSE(cv_api::declares_json("application/json\x01"));
  EXPECT_FALSE(cv_api::declares_json("application/json\x7F"));
  EXPECT_FALSE(cv_api::declares_json("application/ json"));
}

TEST(CvApi, BuildingAndDefaults) {
  cv_api::Limits limits;
  EXPECT_EQ(limits.timeout, std::chrono::seconds(12));
  EXPECT_EQ(limits.body_limit, 1'048'576u);
  auto api = cv_api::CvApi::create("HTTPS://CV.Example.com/", kSecret);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->endpoint(), "https://cv.example.com/api/cli/v1/devices");
  auto refused = cv_api::CvApi::create("http://cv.example.com", kSecret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "请使用 HTTPS CV 域名；HTTP 仅用于本机联调，不接受账号、路径或查询参数");
  EXPECT_FALSE(cv_api::CvApi::cloud("not a url", kSecret));
}

TEST(Cloud, MarkerFile) {
  TempDir dir;
  const auto path = dir.path() / "cloud-ready.json";
  std::ofstream(path) << "old and longer content than the new one will be, surely";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(cloud::registered(dir.path(), kId));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","pid":)" +
                            std::to_string(::getpid()) + "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(cloud::registered(dir.path() / "missing", kId));
}

}  // namespace cv_api_unit_test
