// Device credentials, identity detection and --print-link against the aiohttp stub of the host
// HTTP API and of the instance-metadata endpoint.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "base/runtime.hpp"
#include "quenby_host/identity.hpp"
#include "support/log_capture.hpp"
#include "support/peer_support.hpp"

namespace id = quenby_host::identity;
namespace cfg = quenby_host::config;
using namespace quenby_host::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class CredentialsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().string().c_str(), 1);
    ::setenv("USER", "tester", 1);
    ::unsetenv("USERNAME");
    ::unsetenv("VO_QUENBY_INSTANCE_ID");
    config_.signaling.api_base_url = server_.base() + "//";
    config_.signaling.web_invite_base_url = "https://viewer.example";
    timings_.metadata_base = server_.base();
    timings_.metadata_pause = 200ms;
    http_ = *quenby_host::http::HttpClient::create();
  }
  void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }

  base::Result<id::ConnectionRecord> ensure(bool reset = false, bool personal = false) {
    return rt_.block_on(id::ensure_host_credentials(config_, http_, reset, personal, timings_));
  }
  json http_log() { return server_.log()["http"]; }
  std::string state_path() { return home_.path().string() + "/.vo_quenby/host-state.json"; }
  std::string record_path() { return home_.path().string() + "/.vo_quenby/connection.json"; }

  TempDir home_;
  std::string saved_home_;
  StubServer server_;
  base::Runtime rt_;
  cfg::HostConfig config_;
  id::Timings timings_;
  std::shared_ptr<quenby_host::http::HttpClient> http_;
};

}  // namespace

TEST_F(CredentialsPeer, CreateThenLoginWithExactRequestsAndPrivateFiles) {
  auto log = capture_log();
  // The metadata service answers empty first, then the id: asked again after the pause.
  server_.control("/control/config",
                  {{"metadata", json::array({{{"status", 200}, {"body", ""}},
                                             {{"status", 200}, {"body", "  i-abc \n"}}})}});
  auto record = ensure();
  ASSERT_TRUE(record) << record.error().text();
  auto requests = http_log();
  ASSERT_EQ(requests.size(), 3u) << requests.dump();
  EXPECT_EQ(requests[0]["path"], "/latest/meta-data/instance-id");
  EXPECT_EQ(requests[1]["path"], "/latest/meta-data/instance-id");
  EXPECT_GE(requests[1]["t"].get<double>() - requests[0]["t"].get<double>(), 0.15);
  EXPECT_EQ(requests[2]["method"], "POST");
  EXPECT_EQ(requests[2]["path"], "/desk_user/create");
  EXPECT_EQ(requests[2]["body"], "");

  EXPECT_EQ(record->instance_id, "i-abc_tester");
  EXPECT_EQ(record->device, "dev-0001");
  EXPECT_EQ(record->password, "pw-0001");
  EXPECT_EQ(record->url,
            "https://viewer.example/#/remote?connect=1&device=dev-0001&password=pw-0001");
  EXPECT_EQ(
      *record->screen_url,
      "https://viewer.example/#/remote?connect=1&device=dev-0001&password=pw-0001&mode=screen");
  EXPECT_TRUE(record->updated_at.ends_with("+00:00"));
  EXPECT_EQ(read_file(record_path()), record->to_text());
  auto state = quenby_proto::identity::HostCredentialState::from_text(read_file(state_path()));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state,
            (quenby_proto::identity::HostCredentialState{"dev-0001", "pw-0001", "i-abc_tester"}));
  EXPECT_EQ(file_mode(state_path()), 0600u);
  EXPECT_EQ(file_mode(record_path()), 0600u);
  EXPECT_EQ(file_mode(home_.path().string() + "/.vo_quenby"), 0700u);
  // The password never reaches the log.
  for (const auto& line : log->lines()) EXPECT_EQ(line.find("pw-0001"), std::string::npos) << line;

  // Next start: same identity, so the cached credentials log in with the exact body.
  server_.control("/control/config",
                  {{"metadata", json::array({{{"status", 200}, {"body", "i-abc"}}})}});
  auto again = ensure();
  ASSERT_TRUE(again) << again.error().text();
  requests = http_log();
  EXPECT_EQ(requests.back()["path"], "/desk_user/login");
  EXPECT_EQ(requests.back()["body"], R"({"uuid":"dev-0001","password":"pw-0001"})");
  EXPECT_EQ(requests.back()["content_type"], "application/json");
  EXPECT_EQ(again->device, "dev-0001");

  // A rejected login stops the start and keeps the state file as it was.
  auto before = read_file(state_path());
  server_.control("/control/config", {{"login", {{"status", 401}, {"body", "no"}}}});
  auto rejected = ensure();
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().text().find("401"), std::string::npos) << rejected.error().text();
  EXPECT_EQ(read_file(state_path()), before);

  // Another instance id: the cached credentials are dropped with a warning and new ones created.
  server_.control("/control/config",
                  {{"metadata", json::array({{{"status", 200}, {"body", "i-other"}}})},
                   {"create",
                    {{"status", 200},
                     {"body",
                      {{"code", 200},
                       {"message", "ok"},
                       {"data", {{"uuid", "dev-2"}, {"password", "pw-2"}}}}}}}});
  auto moved = ensure();
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->device, "dev-2");
  EXPECT_EQ(http_log().back()["path"], "/desk_user/create");
  EXPECT_TRUE(log->contains(
      "Cloud instance or OS user identity changed; discarding cached device credentials"));
  EXPECT_TRUE(log->contains("cached_id=i-abc_tester current_id=i-other_tester"));
}

TEST_F(CredentialsPeer, CreationFailures) {
  ::setenv("VO_QUENBY_INSTANCE_ID", " i-env ", 1);
  auto reply = [](int status, json body) {
    return json{{"status", status}, {"body", std::move(body)}};
  };
  auto answer = [](int code, const char* message, json data) {
    return json{{"code", code}, {"message", message}, {"data", std::move(data)}};
  };
  struct Case {
    json reply;
    std::string want;
  };
  std::vector<Case> cases = {
      {reply(200, answer(200, "no uuid", {{"uuid", ""}, {"password", "p"}})),
       "创建设备凭证失败: no uuid"},
      {reply(200, answer(0, "bad code", {{"uuid", "u"}, {"password", "p"}})),
       "创建设备凭证失败: bad code"},
      {reply(200, answer(200, "empty password", {{"uuid", "u"}, {"password", ""}})),
       "创建设备凭证失败: empty password"},
      {reply(200, answer(200, "m", nullptr)), "error decoding response body: invalid type: null"},
      {reply(503, "down"), "HTTP status server error (503"},
  };
  for (const auto& c : cases) {
    server_.control("/control/config", {{"create", c.reply}});
    auto r = ensure(true);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
  }
  EXPECT_FALSE(std::filesystem::exists(state_path()));  // nothing written on failure
  // No metadata request: the environment named the instance.
  for (const auto& req : http_log()) EXPECT_NE(req["path"], "/latest/meta-data/instance-id");

  // A silent API server cannot hang the start: the request has its own time limit.
  timings_.api_request = 500ms;
  server_.control("/control/config", {{"create", {{"status", 200}, {"delay", 5}, {"body", ""}}}});
  auto started = std::chrono::steady_clock::now();
  auto r = ensure(true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  // Saved credentials with an empty password are refused before any request.
  std::filesystem::create_directories(home_.path().string() + "/.vo_quenby");
  std::ofstream(state_path())
      << R"({"deskUserUuid":"u","deskUserPassword":"","deskUserInstanceId":"i-env_tester"})";
  auto count = http_log().size();
  auto invalid = ensure();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "Invalid saved Quenby credentials; explicit reset required");
  EXPECT_EQ(http_log().size(), count);
  std::ofstream(state_path()) << "not json";
  EXPECT_FALSE(ensure());
  ::unsetenv("VO_QUENBY_INSTANCE_ID");
}

TEST_F(CredentialsPeer, IdentityRules) {
  // Isolation on and no instance: no identity, no record.
  server_.control("/control/config",
                  {{"metadata", json::array({{{"status", 404}, {"body", "nope"}}})}});
  auto none = ensure();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Cannot create a connection record without a host identity");
  EXPECT_EQ(http_log().size(), 1u);  // a 404 is not retried

  // Isolation off: an empty identity is fine, and the banner has no Instance ID line.
  config_.identity.cloud_instance_isolation = false;
  auto open = ensure();
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->instance_id, "");
  EXPECT_EQ(http_log().size(), 2u);  // no metadata request this time
  EXPECT_EQ(id::render_terminal_invite_banner(*open).find("Instance ID"), std::string::npos);

  // Personal device: the user name only, no metadata.
  config_.identity.cloud_instance_isolation = true;
  config_.use_personal_credential_paths();
  auto personal = ensure(false, true);
  ASSERT_TRUE(personal) << personal.error().text();
  EXPECT_EQ(personal->instance_id, "personal_tester");
  EXPECT_TRUE(
      std::filesystem::exists(home_.path().string() + "/.vo_quenby/connection-production.json"));
  ::unsetenv("USER");
  auto nobody = ensure(false, true);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "Cannot create a connection record without a host identity");
}

TEST_F(CredentialsPeer, MetadataRetriesAndLimits) {
  auto detect = [&](std::uint64_t limit) {
    return rt_.block_on(id::detect_cloud_instance_id(*http_, limit, timings_));
  };
  std::string id128(128, 'a'), id129(129, 'b');
  server_.control("/control/config",
                  {{"metadata", json::array({{{"status", 200}, {"body", id128}}})}});
  EXPECT_EQ(detect(5), id128);
  // Too long counts as nothing: asked again after each pause until the deadline.
  server_.control("/control/config",
                  {{"metadata", json::array({{{"status", 200}, {"body", id129}}})}});
  auto before = http_log().size();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(detect(1), "");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_GE(http_log().size() - before, 3u);
  // A wait limit of 0 allows exactly one attempt.
  before = http_log().size();
  EXPECT_EQ(detect(0), "");
  EXPECT_EQ(http_log().size() - before, 1u);
  // A silent service: the request's own limit ends the detection.
  timings_.metadata_request = 300ms;
  server_.control("/control/config",
                  {{"metadata", json::array({{{"status", 200}, {"delay", 3}, {"body", "late"}}})}});
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(detect(60), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Nothing listening.
  timings_.metadata_base = "http://127.0.0.1:1";
  EXPECT_EQ(detect(60), "");
  // The environment wins, trimmed; blank is ignored.
  ::setenv("VO_QUENBY_INSTANCE_ID", "  i-env  ", 1);
  EXPECT_EQ(detect(60), "i-env");
  ::setenv("VO_QUENBY_INSTANCE_ID", "   ", 1);
  EXPECT_EQ(detect(0), "");
  ::unsetenv("VO_QUENBY_INSTANCE_ID");
}

TEST_F(CredentialsPeer, PrintLinkStatuses) {
  auto print_link = [&](id::PrintLinkOptions o) {
    return rt_.block_on(id::run_print_link_cli(config_, *http_, std::move(o), timings_));
  };
  timings_.print_link_poll = 100ms;
  server_.control("/control/config",
                  {{"metadata", json::array({{{"status", 404}, {"body", ""}}})}});
  // Isolation on and no instance id: 4; a personal device without a user: 1.
  EXPECT_EQ(print_link({.timeout_secs = 0}), 4);
  ::unsetenv("USER");
  EXPECT_EQ(print_link({.timeout_secs = 0, .personal_device = true}), 1);
  ::setenv("USER", "tester", 1);

  ::setenv("VO_QUENBY_INSTANCE_ID", "i-1", 1);
  EXPECT_EQ(print_link({.timeout_secs = 0}), 2);  // no record yet
  // A record of another host: 3 at the deadline.
  std::filesystem::create_directories(home_.path().string() + "/.vo_quenby");
  quenby_proto::identity::ConnectionRecord other{
      "i-2_tester", "d",
      "p",          "https://v/#/remote?connect=1&device=d&password=p",
      std::nullopt, "2026-01-01T00:00:00+00:00"};
  ASSERT_TRUE(id::write_json_pretty(record_path(), other));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(print_link({.timeout_secs = 1}), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  // A record with an empty url does not count.
  other.instance_id = "i-1_tester";
  other.url = "";
  ASSERT_TRUE(id::write_json_pretty(record_path(), other));
  EXPECT_EQ(print_link({.timeout_secs = 0}), 2);
  // Refusals.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(print_link({.user = "bad user"}), 1);
  EXPECT_EQ(print_link({.mode = "window"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Invalid --user value: bad user\nInvalid --mode value: window (expected 'screen' or "
            "'app')\n");
  // An acceptable record, pointed at an application, written to a new folder.
  other.url = "https://v/#/remote?connect=1&device=d&password=p";
  ASSERT_TRUE(id::write_json_pretty(record_path(), other));
  auto out = home_.path().string() + "/out/dir/link.txt";
  EXPECT_EQ(print_link({.output = out, .app = " My App ", .timeout_secs = 0}), 0);
  EXPECT_EQ(read_file(out),
            "https://v/#/remote?connect=1&device=d&password=p&mode=app&app=My%20App\n");
  EXPECT_EQ(file_mode(out), 0600u);
  // A huge time-out saturates instead of overflowing: an acceptable record still prints at once.
  EXPECT_EQ(print_link({.json = true, .output = out, .timeout_secs = UINT64_MAX}), 0);
  auto printed = quenby_proto::identity::ConnectionRecord::from_text(read_file(out));
  ASSERT_TRUE(printed);
  EXPECT_EQ(*printed->screen_url, "https://v/#/remote?connect=1&device=d&password=p&mode=screen");
  ::unsetenv("VO_QUENBY_INSTANCE_ID");
}
