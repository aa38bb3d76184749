#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "quenby_host/identity.hpp"
#include "quenby_host/main.hpp"
#include "support/doubles.hpp"

namespace id = quenby_host::identity;
using quenby_proto::identity::ConnectionRecord;
using quenby_proto::identity::StreamTarget;

TEST(StreamTarget, ResolveTable) {
  using O = std::optional<std::string>;
  struct Case {
    O mode, app;
    std::variant<StreamTarget, std::string> want;
  } cases[] = {
      {{}, {}, StreamTarget::none()},
      {{}, O("  "), std::string("--app value cannot be empty")},
      {{}, O(" Code "), StreamTarget::application("Code")},
      {O("  "), O("x"), StreamTarget::application("x")},
      {O("APP"), O("x"), StreamTarget::application("x")},
      {O("screen"), O("x"),
       std::string("--app cannot be combined with --mode screen (expected --mode app)")},
      {O(" SCREEN "), {}, StreamTarget::screen()},
      {O("Screen"), O(""), StreamTarget::screen()},
      {O("app"), {}, std::string("--mode app requires --app <application_keyword>")},
      {O(" window "), {}, std::string("Invalid --mode value: window (expected 'screen' or 'app')")},
  };
  for (const auto& c : cases) {
    auto r = id::resolve_cli_stream_target(c.mode, c.app);
    if (auto* t = std::get_if<StreamTarget>(&c.want)) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *t);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), std::get<std::string>(c.want));
    }
  }
}

TEST(ConnectionRecordLinks, ApplyTarget) {
  ConnectionRecord r{"",           "dev",
                     "pw",         "https://v.example/#/remote?connect=1&device=dev&password=pw",
                     std::nullopt, "t"};
  id::apply_target_to_record(r, "https://fallback", StreamTarget::none());
  EXPECT_EQ(r.url, "https://v.example/#/remote?connect=1&device=dev&password=pw");
  EXPECT_EQ(*r.screen_url,
            "https://v.example/#/remote?connect=1&device=dev&password=pw&mode=screen");
  id::apply_target_to_record(r, "https://fallback", StreamTarget::application("My App"));
  EXPECT_EQ(r.url,
            "https://v.example/#/remote?connect=1&device=dev&password=pw&mode=app&app=My%20App");

  ConnectionRecord bare{"", "dev", "pw", "/#/remote?x", std::nullopt, "t"};
  id::apply_target_to_record(bare, "https://fallback", StreamTarget::screen());
  EXPECT_EQ(bare.url, "https://fallback/#/remote?connect=1&device=dev&password=pw&mode=screen");
  ConnectionRecord whole{"", "dev", "pw", "https://plain", std::nullopt, "t"};
  id::apply_target_to_record(whole, "https://fallback", StreamTarget::none());
  EXPECT_EQ(*whole.screen_url,
            "https://plain/#/remote?connect=1&device=dev&password=pw&mode=screen");
}

TEST(ListApps, RowsAndTable) {
  using quenby_host::ports::CaptureTarget;
  quenby_proto::window::RemoteWindowSource screen_src{"screen:0:0", "Main", {}, {}, "", {}, {}, {}};
  quenby_proto::window::RemoteWindowSource w1{"window:7:0",
                                              "Doc",
                                              std::string("Editor"),
                                              {},
                                              "",
                                              {},
                                              quenby_proto::window::WindowBounds{1, 2, 800, 600},
                                              {}};
  quenby_proto::window::RemoteWindowSource w2{
      "window:8:0", "Untitled", std::string("  "), {}, "", {}, {}, {}};
  quenby_proto::window::RemoteWindowSource w3{"window:9:0", "T", {}, {}, "", {}, {}, {}};
  std::vector<CaptureTarget> targets{{screen_src, {}, {}, 0, true},
                                     {w1, std::string("Own App"), 42u, 7, false},
                                     {w2, {}, {}, 8, false},
                                     {w3, std::string(30, 'a'), 1u, 9, false}};
  auto rows = id::extract_cli_app_window_records(targets);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].app_name, "Own App");
  EXPECT_EQ(rows[0].hwnd, 7u);
  EXPECT_EQ(*rows[0].pid, 42u);
  EXPECT_EQ(rows[1].app_name, "  ");
  std::string table = id::render_cli_app_table(rows);
  EXPECT_EQ(table,
            "INDEX  PID      HWND         SIZE         APP                      TITLE\n"
            "1      42       7            800x600      Own App                  Doc\n"
            "2      -        8            -            -                        Untitled\n"
            "3      1        9            -            " +
                std::string(30, 'a') + " T");
}

TEST(ListApps, RefusalsAndEmptyOutput) {
  auto journal = std::make_shared<quenby_host::testing::Journal>();
  quenby_host::testing::FakePlatform platform(journal);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(id::run_list_apps_cli(platform, false, std::nullopt, true, true), 1);
  EXPECT_EQ(id::run_list_apps_cli(platform, false, std::nullopt, false, true), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "--list-apps cannot be combined with --print-link\n--list-apps cannot be combined with "
            "--mode or --app\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(id::run_list_apps_cli(platform, true, std::nullopt, false, false), 0);
  EXPECT_EQ(id::run_list_apps_cli(platform, false, std::nullopt, false, false), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[]\nNo visible application windows detected.\n");
  // Only the table form without windows checks permissions, without prompting, on stderr.
  EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"permissions:false:true"}));
}

TEST(PrivateFiles, AtomicPrivateWrite) {
  auto dir = std::filesystem::temp_directory_path() / ("qh_priv_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto path = dir / "a" / "b" / "state.json";
  ::umask(022);
  ASSERT_TRUE(id::write_private_file(path, "one"));
  // An existing wider file is replaced by a private one.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(id::write_private_file(path, "two"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "two");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a" / "b"), {}),
            1);  // no temp left
  // A path under a file fails.
  EXPECT_FALSE(id::write_private_file(path / "x", "three"));
  std::filesystem::remove_all(dir);
}

TEST(StartUp, TheBuildsMetadataBaseReachesSettingsMadeAnywhere) {
  // This file is compiled without the library's own definitions, as the program's entry is.
  EXPECT_EQ(quenby_host::identity::Timings{}.metadata_base, CONFIGURED_METADATA_BASE);
  EXPECT_EQ(quenby_host::main::Settings{}.identity.metadata_base, CONFIGURED_METADATA_BASE);
}

TEST(StartUp, PlainTextBasesOffLoopbackAreRefused) {
  using quenby_host::main::check_secure_base;
  for (const char* ok : {"https://api.example.com", "wss://s.example.com", "http://127.0.0.1:9",
                         "http://127.9.9.9", "ws://[::1]:80", "http://localhost:1"})
    EXPECT_TRUE(check_secure_base("API", ok)) << ok;
  for (const char* bad : {"http://api.example.com", "ws://10.0.0.1:80", "http://[::2]"}) {
    auto r = check_secure_base("API", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("use https or wss"), std::string::npos);
  }
  EXPECT_EQ(quenby_host::main::accessibility_json(false), "{\"accessibility\":false}");
  EXPECT_EQ(quenby_host::main::error_report(base::Error("outer", base::Error("inner"))),
            "Error: outer\n\nCaused by:\n    inner\n");
}
