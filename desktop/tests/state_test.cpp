// Desktop::load, the preferences and marker files, and the status log, in temp folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "corvane_bridge/config.hpp"
#include "desktop_test_support.hpp"
#include "runtime.hpp"
#include "webview/fake.hpp"

namespace {

using namespace corvane_bridge_desktop;
using namespace corvane_bridge_desktop::runtime;
using desktop_test::read_file;
using desktop_test::read_lines;
using desktop_test::TempDir;
using desktop_test::write_file;

struct LoadFixture : ::testing::Test {
  TempDir tmp;
  webview::fake::FakeShell shell;
  std::optional<std::string> saved_home;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", (tmp.path / "home").c_str(), 1);
    shell.configuration_folder = tmp.path / "config";
  }
  void TearDown() override {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  }
  fs::path default_data() const {
    return tmp.path / "home" / "Library" / "Application Support" / "Corvane" / "bridge";
  }
  fs::path prefs() const { return tmp.path / "config" / "preferences-production.json"; }
  fs::path marker() const {
    return tmp.path / "config" / "preferences-production.autostart-initialized";
  }
  base::Result<std::unique_ptr<Desktop>> load(Options options = {}) {
    return Desktop::load(shell, options);
  }
  void write_identity(const fs::path& folder, std::string_view server, std::string_view name) {
    write_file(folder / "identity" / "device.json",
               R"({"id":"6f1b5a8e-2f0c-4a53-9a59-5b2a3b8c9d01","secret":")" + std::string(64, 'a') +
                   R"(","server":")" + std::string(server) + R"(","name":")" + std::string(name) +
                   R"("})");
  }
};

TEST_F(LoadFixture, FirstLaunchWithNothingUsesTheDefaultsAndTurnsTheLoginItemOnOnce) {
  auto d = load();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)->server, corvane_bridge::config::default_server_origin());
  EXPECT_FALSE((*d)->start_at_launch);
  EXPECT_EQ((*d)->runtime.name, "这台电脑");
  EXPECT_EQ((*d)->data_dir, default_data());
  EXPECT_EQ((*d)->preferences_path, prefs());
  EXPECT_EQ((*d)->autostart_marker_path, marker());
  EXPECT_EQ((*d)->log_path, default_data() / "bridge.log");
  const Snapshot s = (*d)->runtime.snapshot.borrow();
  EXPECT_EQ(s.service, corvane_bridge::status::Service::Stopped);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE((*d)->runtime.snapshot.is_closed());
  EXPECT_TRUE(shell.login_item);
  EXPECT_EQ(shell.login_item_writes, 1);
  EXPECT_EQ(read_file(marker()), "default-on-v2\n");

  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(shell.login_item_writes, 1);
  const auto lines = read_lines((*d)->log_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "application-start");
  EXPECT_EQ(lines[0]["version"], "0.1.13");
  EXPECT_EQ(lines[0]["server"], (*d)->server);
}

TEST_F(LoadFixture, PreferencesFileIsReadStrictly) {
  struct Case {
    std::string text;
    std::optional<std::string> server;  // the origin chosen, or none when the load fails
    std::string error_has;
  };
  const std::string filler(4096 - std::string(R"({"server":"https://a.example"})").size(), ' ');
  const Case cases[] = {
      {R"({"server":"https://a.example/"})", "https://a.example", ""},
      {"{\"server\":\"https://a.example\"} \n", "https://a.example", ""},
      {"[\"https://a.example\"]", "https://a.example", ""},
      {R"({"server":"https://a.example"})" + filler, "https://a.example", ""},  // 4096 bytes
      {R"({"server":"https://a.example"})" + filler + " ", std::nullopt,
       "桌面应用设置文件超过大小限制"},  // 4097 bytes
      {R"({"server":""})", std::nullopt, "CV 地址格式无效"},
      {R"({"server":"https://a.example","extra":1})", std::nullopt, "unknown field `extra`"},
      {R"({"server":"https://a.example","server":"https://b.example"})", std::nullopt,
       "duplicate field `server`"},
      {R"({})", std::nullopt, "missing field `server`"},
      {"", std::nullopt, "EOF"},
      {"null", std::nullopt, "struct Preferences"},
      {R"({"server":"https://a.example"} x)", std::nullopt, "trailing"},
      {R"({"server":"http://a.example"})", std::nullopt,
       "请使用 HTTPS CV 域名；HTTP 仅用于本机联调，不接受账号、路径或查询参数"},
      {R"({"server":"http://127.0.0.1:8443"})", "http://127.0.0.1:8443", ""},
      {R"({"server":"https://a.example/path"})", std::nullopt, "请使用 HTTPS"},
  };
  for (const Case& c : cases) {
    write_file(prefs(), c.text);
    auto d = load();
    if (c.server) {
      ASSERT_TRUE(d) << c.text << ": " << d.error().text();
      EXPECT_EQ((*d)->server, *c.server) << c.text;
      EXPECT_TRUE((*d)->start_at_launch) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_NE(d.error().text().find(c.error_has), std::string::npos)
          << c.text << " gave " << d.error().text();
    }
  }
}

TEST_F(LoadFixture, CommandLineServerWinsAndDefaultIdentityStartsAtLaunch) {
  write_file(prefs(), R"({"server":"https://prefs.example"})");
  auto d = load(Options{.server = "https://cli.example/"});
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->server, "https://cli.example");
  EXPECT_TRUE((*d)->start_at_launch);

  fs::remove(prefs());
  write_identity(default_data(), corvane_bridge::config::default_server_origin(), "Studio Mac");
  d = load();
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)->start_at_launch);
  EXPECT_EQ((*d)->runtime.name, "Studio Mac");

  // An identity of another origin is no default identity.
  write_identity(default_data(), "https://other.example", "Other");
  d = load();
  ASSERT_TRUE(d);
  EXPECT_FALSE((*d)->start_at_launch);
  EXPECT_EQ((*d)->runtime.name, "这台电脑");
}

TEST_F(LoadFixture, DataFolderNeverTouchesTheLoginItem) {
  const fs::path data = tmp.path / "data";
  write_file(data / "desktop-preferences-production.autostart-initialized", "something else");
  auto d = load(Options{.data_dir = data});
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)->preferences_path, data / "desktop-preferences-production.json");
  EXPECT_EQ((*d)->autostart_marker_path,
            data / "desktop-preferences-production.autostart-initialized");
  EXPECT_EQ(shell.login_item_writes, 0);
  EXPECT_EQ(read_file((*d)->autostart_marker_path), "something else");
  EXPECT_FALSE(fs::exists(tmp.path / "config"));
}

TEST_F(LoadFixture, MarkerMustBeExact) {
  for (std::string_view text : {"default-on-v2", "default-on-v2\nmore", "Default-on-v2\n"}) {
    write_file(marker(), text);
    const int before = shell.login_item_writes;
    ASSERT_TRUE(load());
    EXPECT_EQ(shell.login_item_writes, before + 1) << text;
    EXPECT_EQ(read_file(marker()), "default-on-v2\n");
  }
}

TEST_F(LoadFixture, LoginDefaultFailuresAreLoggedBeforeTheStart) {
  shell.login_item_fails = true;
  auto d = load();
  ASSERT_TRUE(d);
  EXPECT_FALSE(fs::exists(marker()));
  auto lines = read_lines((*d)->log_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "autostart-default-failed");
  EXPECT_EQ(lines[0].size(), 2u);  // event and timeMs: no error text
  EXPECT_EQ(lines[1]["event"], "application-start");

  // A folder where the marker should be: it cannot be written (also as root).
  shell.login_item_fails = false;
  fs::create_directories(marker());
  fs::remove((*d)->log_path);
  d = load();
  ASSERT_TRUE(d);
  lines = read_lines((*d)->log_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "autostart-marker-failed");
}

TEST_F(LoadFixture, IdentityFolderPerOrigin) {
  auto d = load(Options{.data_dir = tmp.path / "data"});
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->identity_directory("https://a.example"), tmp.path / "data");
  write_identity(tmp.path / "data", "https://a.example", "A");
  EXPECT_EQ((*d)->identity_directory("https://a.example"), tmp.path / "data");
  EXPECT_EQ((*d)->identity_directory("https://b.example"),
            tmp.path / "data" / "environments" / base::crypto::sha256_hex("https://b.example"));
  write_file(tmp.path / "data" / "identity" / "device.json", "not json");
  EXPECT_EQ((*d)->identity_directory("https://b.example"), tmp.path / "data");
}

// The names in a folder.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Preferences, SavedAsOneCompactObjectWithoutTemporaryFile) {
  TempDir tmp;
  const fs::path folder = tmp.path / "a" / "b";
  const fs::path file = folder / "desktop-preferences-production.json";
  // The temporary file is ".desktop-preferences-production.json.XXXXXX", made exclusively: a link
  // planted at the "<name>.tmp" a plain writer would use is never followed.
  fs::create_directories(folder);
  write_file(tmp.path / "victim", "kept");
  fs::create_symlink(tmp.path / "victim", folder / "desktop-preferences-production.tmp");
  // The file gets exactly 0644 whatever the umask; the temporary file starts as 0600.
  const mode_t saved_umask = ::umask(077);
  const auto saved = save_preferences(file, {.server = "https://a.example"});
  ::umask(saved_umask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(read_file(file), R"({"server":"https://a.example"})");
  EXPECT_EQ(read_preferences(read_file(file))->server, "https://a.example");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  EXPECT_EQ(read_file(tmp.path / "victim"), "kept");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"desktop-preferences-production.json",
                                                        "desktop-preferences-production.tmp"}));

  // A rename that fails (a folder in the file's place) leaves no temporary file behind.
  const fs::path blocked = tmp.path / "c" / "desktop-preferences-production.json";
  fs::create_directories(blocked / "inside");
  auto refused = save_preferences(blocked, {.server = "https://a.example"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "无法保存桌面应用设置");
  EXPECT_EQ(names_in(tmp.path / "c"),
            (std::vector<std::string>{"desktop-preferences-production.json"}));

  write_file(tmp.path / "blocker", "x");
  auto r = save_preferences(tmp.path / "blocker" / "p.json", {.server = "https://a.example"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "无法保存桌面应用设置");
  auto m = mark_autostart_initialized(tmp.path / "blocker" / "m");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "无法保存登录后启动设置");
}

TEST(StatusLog, RotatesAtOneMebibyte) {
  TempDir tmp;
  const fs::path log = tmp.path / "bridge.log";
  const fs::path previous = tmp.path / "bridge.previous.log";
  write_file(log, std::string(kLogRotateBytes - 1, 'x'));
  write_log(log, {{"event", "a"}});
  EXPECT_GT(fs::file_size(log), kLogRotateBytes);
  EXPECT_FALSE(fs::exists(previous));

  write_file(previous, "older");
  write_file(log, std::string(kLogRotateBytes, 'y'));
  write_log(log, {{"event", "b"}});
  EXPECT_EQ(fs::file_size(previous), kLogRotateBytes);
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "b");
}

TEST(StatusLog, LinesHaveSortedKeysAndTime) {
  TempDir tmp;
  const fs::path log = tmp.path / "sub" / "bridge.log";
  Snapshot s;
  s.service = corvane_bridge::status::Service::Online;
  s.pairing = corvane_bridge::status::Pairing{.code = "ABCDEF0123456789", .expiresAt = 1};
  write_log(log, status_record("https://a.example", s));
  s.connectionId = base::Uuid::parse("6F1B5A8E-2F0C-4A53-9A59-5B2A3B8C9D01").value();
  s.error = "设备指令连接暂时不可用";
  s.paired = true;
  write_log(log, status_record("https://a.example", s));
  write_log(log, nlohmann::json::array({1, 2}));

  const std::string text = read_file(log);
  EXPECT_EQ(text.find("ABCDEF0123456789"), std::string::npos);
  const auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  std::istringstream in(text);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(
      first.rfind(R"({"connectionId":null,"error":null,"event":"bridge-status","paired":false,)"
                  R"("server":"https://a.example","service":"online","timeMs":)",
                  0),
      0u)
      << first;
  EXPECT_EQ(lines[1]["connectionId"], "6f1b5a8e-2f0c-4a53-9a59-5b2a3b8c9d01");
  EXPECT_EQ(lines[1]["error"], "设备指令连接暂时不可用");
  EXPECT_TRUE(lines[1]["timeMs"].is_number_unsigned());
  EXPECT_EQ(lines[2], nlohmann::json::array({1, 2}));
}

TEST(StatusLog, UnwritableFolderLosesRecordsSilently) {
  TempDir tmp;
  write_file(tmp.path / "file", "x");
  write_log(tmp.path / "file" / "data" / "bridge.log", {{"event", "x"}});
  EXPECT_FALSE(fs::exists(tmp.path / "file" / "data"));
  write_log("bridge-without-folder.log", {{"event", "x"}});
  EXPECT_FALSE(fs::exists("bridge-without-folder.log"));
}

TEST(CommandLine, ParsedLikeTheHost) {
  using V = std::vector<std::string>;
  auto parse = [](V args) {
    args.insert(args.begin(), "Corvane");
    return Options::parse_from(args);
  };
  auto ok = parse({"--data-dir", "/d", "--server=https://a.example", "--autostart"});
  ASSERT_TRUE(std::holds_alternative<Options>(ok));
  const auto& o = std::get<Options>(ok);
  EXPECT_EQ(o.data_dir, fs::path("/d"));
  EXPECT_EQ(o.server, "https://a.example");
  EXPECT_TRUE(o.autostart);

  struct Case {
    V args;
    int status;
    std::string has;
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "unexpected argument '--bogus' found"},
      {{"--server"}, 2, "a value is required for '--server <SERVER>'"},
      {{"--autostart", "--autostart"}, 2, "cannot be used multiple times"},
      {{"--autostart=yes"}, 2, "unexpected value 'yes'"},
      {{"extra"}, 2, "unexpected argument 'extra'"},
      {{"--version"}, 0, "corvane-bridge-desktop 0.1.13"},
      {{"-h"}, 0, "Corvane 桌面应用"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Options::Exit>(r)) << c.args[0];
    const auto& e = std::get<Options::Exit>(r);
    EXPECT_EQ(e.status, c.status) << c.args[0];
    EXPECT_NE((e.out + e.err).find(c.has), std::string::npos) << e.out << e.err;
  }
}

}  // namespace
