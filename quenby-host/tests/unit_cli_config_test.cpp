#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "quenby_host/cli_args.hpp"
#include "quenby_host/config.hpp"

using quenby_host::CliArgs;
namespace cfg = quenby_host::config;

namespace {

std::variant<CliArgs, CliArgs::Exit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/x/CorvaneHost");
  return CliArgs::parse_from(args);
}

CliArgs ok(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  EXPECT_TRUE(std::holds_alternative<CliArgs>(r)) << std::get<CliArgs::Exit>(r).err;
  return std::holds_alternative<CliArgs>(r) ? std::get<CliArgs>(r) : CliArgs{};
}

}  // namespace

TEST(CliArgs, DefaultsAndValueForms) {
  CliArgs none = ok({});
  EXPECT_EQ(none.config, "config/host.toml");
  EXPECT_EQ(none.timeout, 15u);
  EXPECT_FALSE(none.print_link || none.list_apps || none.json || none.exit_on_stdin_close);
  EXPECT_FALSE(none.output || none.user || none.mode || none.app);

  for (auto args : std::vector<std::vector<std::string>>{{"-c", "a.toml"},
                                                         {"--config", "a.toml"},
                                                         {"--config=a.toml"},
                                                         {"-c=a.toml"},
                                                         {"-ca.toml"}})
    EXPECT_EQ(ok(args).config, "a.toml");
  EXPECT_EQ(ok({"--timeout=0"}).timeout, 0u);
  EXPECT_EQ(ok({"--timeout", "18446744073709551615"}).timeout, UINT64_MAX);
  CliArgs all =
      ok({"--print-link", "--json", "--output", "o.txt", "--user", "bob", "--mode", "weird",
          "--app", " A ", "--reset-credentials", "--personal-device", "--exit-on-stdin-close"});
  EXPECT_TRUE(all.print_link && all.json && all.reset_credentials && all.personal_device &&
              all.exit_on_stdin_close);
  EXPECT_EQ(*all.output, "o.txt");
  EXPECT_EQ(*all.user, "bob");
  EXPECT_EQ(*all.mode, "weird");
  EXPECT_EQ(*all.app, " A ");
  EXPECT_TRUE(ok({"--accessibility-status", "--json"}).accessibility_status);
  EXPECT_TRUE(ok({"--list-apps", "--print-link"}).list_apps);  // refused later, by the one-shot
}

TEST(CliArgs, ParseErrorsEndWithStatusTwo) {
  // Each refusal names what was wrong with the argument given.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--print-link", "--accessibility-status"}, "cannot be used with"},
      {{"--accessibility-status", "--print-link"}, "cannot be used with"},
      {{"--accessibility-status", "--request-accessibility"}, "cannot be used with"},
      {{"--request-accessibility", "--list-apps"}, "cannot be used with"},
      {{"--list-apps", "--request-accessibility"}, "cannot be used with"},
      {{"--timeout", "-1"}, "invalid value '-1' for '--timeout <TIMEOUT>': invalid digit"},
      {{"--timeout=1.5"}, "invalid value '1.5' for '--timeout <TIMEOUT>': invalid digit"},
      {{"--timeout", "18446744073709551616"}, "number too large to fit in target type"},
      {{"--timeout", "abc"}, "invalid digit found in string"},
      {{"--timeout="}, "cannot parse integer from empty string"},
      {{"--timeout", "--json"}, "a value is required for '--timeout <TIMEOUT>'"},
      {{"--config"}, "a value is required for '--config <CONFIG>'"},
      {{"positional"}, "unexpected argument 'positional' found"},
      {{"--nope"}, "unexpected argument '--nope' found"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"--json=yes"}, "unexpected value 'yes' for '--json' found"},
      {{"--json", "--json"}, "cannot be used multiple times"},
  };
  for (const auto& [args, says] : bad) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliArgs::Exit>(r)) << args.front();
    const auto& exit = std::get<CliArgs::Exit>(r);
    EXPECT_EQ(exit.status, 2) << args.front();
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find(says), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("Usage: CorvaneHost [OPTIONS]"), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("--help"), std::string::npos);
  }
}

TEST(CliArgs, HelpAndVersion) {
  auto h = std::get<CliArgs::Exit>(parse({"--help"}));
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("Usage: CorvaneHost [OPTIONS]"), std::string::npos);
  EXPECT_NE(h.out.find("VoQuenby"), std::string::npos);
  EXPECT_NE(h.out.find(
                "Path to host configuration file (`config/host.toml`) [default: config/host.toml]"),
            std::string::npos);
  EXPECT_NE(h.out.find("Wait timeout in seconds when used with `--print-link` [default: 15]"),
            std::string::npos);
  EXPECT_NE(h.out.find("-c, --config <CONFIG>"), std::string::npos);
  EXPECT_EQ(h.out.find("exit-on-stdin-close"), std::string::npos);
  // Options appear in declaration order.
  EXPECT_LT(h.out.find("--accessibility-status"), h.out.find("--request-accessibility"));
  EXPECT_LT(h.out.find("--app <APP>"), h.out.find("--reset-credentials"));
  EXPECT_LT(h.out.find("--reset-credentials"), h.out.find("--personal-device"));
  auto v = std::get<CliArgs::Exit>(parse({"-V"}));
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "quenby-host 0.4.9\n");
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"VO_QUENBY_API_BASE_URL", "VO_QUENBY_WS_BASE_URL", "VO_QUENBY_WEB_INVITE_BASE_URL"})
      ::unsetenv(v);
    dir_ = std::filesystem::temp_directory_path() / ("qh_cfg_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& text) {
    auto p = dir_ / "host.toml";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, DefaultsMissingAndEmptyFile) {
  auto none = cfg::HostConfig::load(dir_ / "absent.toml");
  ASSERT_TRUE(none);
  const auto origin = std::string(cfg::default_service_origin());
  EXPECT_TRUE(origin.starts_with("https://"));
  EXPECT_FALSE(origin.ends_with("/"));
  EXPECT_EQ(none->signaling,
            (cfg::SignalingSection{origin, origin, origin, "stun:stun.l.google.com:3478"}));
  EXPECT_EQ(none->identity.state_file, "~/.vo_quenby/host-state.json");
  EXPECT_EQ(none->identity.connection_file, "~/.vo_quenby/connection.json");
  EXPECT_TRUE(none->identity.cloud_instance_isolation);
  EXPECT_EQ(none->identity.metadata_timeout_secs, 60u);
  EXPECT_EQ(none->capture, (cfg::CaptureSection{"balanced", "auto", "none", true, 30000}));
  EXPECT_TRUE(none->image_transfer.enabled);
  EXPECT_EQ(*cfg::HostConfig::load(write("")), *none);
  EXPECT_EQ(*cfg::HostConfig::load(std::nullopt), *none);
}

// The example the README points to loads as written and differs from the defaults only in the
// service addresses.
TEST_F(ConfigTest, ExampleFileLoads) {
  auto example = cfg::HostConfig::load(std::filesystem::path(QUENBY_HOST_EXAMPLE_CONFIG));
  ASSERT_TRUE(example) << example.error().text();
  auto defaults = *cfg::HostConfig::load(std::nullopt);
  EXPECT_EQ(example->signaling.api_base_url, "https://quenby.example.com");
  EXPECT_EQ(example->signaling.ws_base_url, "wss://quenby.example.com");
  defaults.signaling.api_base_url = example->signaling.api_base_url;
  defaults.signaling.ws_base_url = example->signaling.ws_base_url;
  defaults.signaling.web_invite_base_url = example->signaling.web_invite_base_url;
  EXPECT_EQ(*example, defaults);
}

TEST_F(ConfigTest, FileMapping) {
  auto c = cfg::HostConfig::load(write(R"(
unknown = 3
[signaling]
api_base_url = "http://127.0.0.1:9"
fallback_stun_url = "stun:127.0.0.1:3478"
other = true
[identity]
metadata_timeout_secs = 3600
cloud_instance_isolation = false
[capture]
default_quality = ""
[weird.table]
x = 1
)"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->signaling.api_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(c->signaling.ws_base_url, cfg::default_service_origin());
  EXPECT_EQ(c->signaling.web_invite_base_url, cfg::default_service_origin());
  EXPECT_EQ(c->signaling.fallback_stun_url, "stun:127.0.0.1:3478");
  EXPECT_EQ(c->identity.metadata_timeout_secs, 3600u);
  EXPECT_FALSE(c->identity.cloud_instance_isolation);
  EXPECT_EQ(c->capture.default_quality, "");

  auto arr = cfg::HostConfig::load(
      write("signaling = [\"http://a\", \"http://b\"]\nimage_transfer = { enabled = false }\n"));
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->signaling.api_base_url, "http://a");
  EXPECT_EQ(arr->signaling.ws_base_url, "http://b");
  EXPECT_EQ(arr->signaling.web_invite_base_url, cfg::default_service_origin());
  EXPECT_EQ(arr->signaling.fallback_stun_url, cfg::kDefaultFallbackStunUrl);
  EXPECT_FALSE(arr->image_transfer.enabled);
}

TEST_F(ConfigTest, Failures) {
  struct Case {
    std::string text;
    std::string needle;
  } cases[] = {
      {"[identity]\nmetadata_timeout_secs = -1\n", "invalid value: integer `-1`"},
      {"[capture]\nrespect_activity_lease = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"[signaling]\nfallback_stun_url = 3478\n",
       "invalid type: integer `3478`, expected a string for key `signaling.fallback_stun_url`"},
      {"signaling = \"x\"\n", "expected struct SignalingSection"},
      {"identity = 3\n", "expected struct IdentitySection"},
      {"capture = true\n", "expected struct CaptureSection"},
      {"image_transfer = 1.5\n", "expected struct ImageTransferSection"},
      {"[capture\n", "TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    auto r = cfg::HostConfig::load(write(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.needle), std::string::npos) << r.error().text();
  }
  auto dir = cfg::HostConfig::load(dir_);
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().text().find("os error 21"), std::string::npos) << dir.error().text();
  auto bad_utf8 = cfg::HostConfig::load(write("a = \"\xff\"\n"));
  EXPECT_FALSE(bad_utf8);
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  ::setenv("VO_QUENBY_API_BASE_URL", "http://127.0.0.1:1", 1);
  ::setenv("VO_QUENBY_WS_BASE_URL", "   ", 1);
  ::setenv("VO_QUENBY_WEB_INVITE_BASE_URL", " https://invite", 1);
  auto c = cfg::HostConfig::load(write("[signaling]\nws_base_url = \"ws://file\"\n"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->signaling.api_base_url, "http://127.0.0.1:1");
  EXPECT_EQ(c->signaling.ws_base_url, "ws://file");
  EXPECT_EQ(c->signaling.web_invite_base_url, " https://invite");
  // A failing file is reported before the overrides are looked at.
  EXPECT_FALSE(cfg::HostConfig::load(write("signaling = 1\n")));
  for (const char* v :
       {"VO_QUENBY_API_BASE_URL", "VO_QUENBY_WS_BASE_URL", "VO_QUENBY_WEB_INVITE_BASE_URL"})
    ::unsetenv(v);
}

TEST_F(ConfigTest, PersonalPathsAndTilde) {
  auto c = *cfg::HostConfig::load(
      write("[identity]\nstate_file = \"~/.vo_quenby/host-state.json\"\nconnection_file = "
            "\"/tmp/c.json\"\n"));
  c.use_personal_credential_paths();
  EXPECT_EQ(c.identity.state_file, "~/.vo_quenby/host-state-production.json");
  EXPECT_EQ(c.identity.connection_file, "/tmp/c.json");
  cfg::HostConfig d;
  d.use_personal_credential_paths();
  EXPECT_EQ(d.identity.connection_file, "~/.vo_quenby/connection-production.json");

  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(cfg::expand_tilde_path("~/a/b"), "/home/tester/a/b");
  EXPECT_EQ(cfg::expand_tilde_path("~\\a"), "/home/tester/a");
  EXPECT_EQ(cfg::expand_tilde_path("~"), "~");
  EXPECT_EQ(cfg::expand_tilde_path("~bob/x"), "~bob/x");
  EXPECT_EQ(cfg::expand_tilde_path("/abs/x"), "/abs/x");
  EXPECT_EQ(cfg::expand_tilde_path("rel/x"), "rel/x");
  EXPECT_EQ(cfg::expand_tilde_path(""), "");
  ::setenv("HOME", old_home.c_str(), 1);
}
