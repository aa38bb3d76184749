// CorvaneHost as a process, and a full in-process start with test doubles for the platform
// layer and the peer sessions, against the Socket.IO / HTTP stub server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/runtime.hpp"
#include "quenby_host/identity.hpp"
#include "quenby_host/main.hpp"
#include "support/doubles.hpp"
#include "support/peer_support.hpp"

using namespace quenby_host::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kExe = CORVANE_HOST_EXE;

std::map<std::string, std::string> host_env(const TempDir& home,
                                            const std::string& instance = "i-test") {
  return {{"HOME", home.path().string()},
          {"USER", "tester"},
          {"USERNAME", ""},
          {"VO_QUENBY_INSTANCE_ID", instance},
          {"VO_QUENBY_API_BASE_URL", ""},
          {"VO_QUENBY_WS_BASE_URL", ""},
          {"VO_QUENBY_WEB_INVITE_BASE_URL", ""},
          {"VO_QUENBY_LOG", ""}};
}

std::string write_config(const TempDir& dir, const std::string& api,
                         const std::string& extra = "") {
  std::string path = dir.path().string() + "/host.toml";
  std::ofstream(path) << "[signaling]\napi_base_url = \"" << api << "\"\nws_base_url = \"" << api
                      << "\"\nweb_invite_base_url = \"https://viewer.example\"\n"
                      << extra;
  return path;
}

// Reads the QR block of a banner back into modules and lets zbarimg decode it.
std::string decode_banner_qr(const std::string& banner, const std::string& folder) {
  std::vector<std::string> lines;
  std::istringstream in(banner);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<std::size_t> dashes;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == std::string(64, '-')) dashes.push_back(i);
  if (dashes.size() < 2) return "no QR block";
  std::vector<std::vector<bool>> light;  // per module row
  for (std::size_t i = dashes[0] + 1; i < dashes[1]; ++i) {
    if (lines[i].empty()) continue;
    std::vector<bool> upper, lower;
    for (std::size_t p = 0; p < lines[i].size();) {
      if (lines[i][p] == ' ') {
        upper.push_back(false), lower.push_back(false), p += 1;
        continue;
      }
      std::string glyph = lines[i].substr(p, 3);
      upper.push_back(glyph == "█" || glyph == "▀");
      lower.push_back(glyph == "█" || glyph == "▄");
      p += 3;
    }
    light.push_back(upper);
    light.push_back(lower);
  }
  const int scale = 6;
  std::size_t h = light.size(), w = light.front().size();
  std::string pgm =
      "P5\n" + std::to_string(w * scale) + " " + std::to_string(h * scale) + "\n255\n";
  for (std::size_t y = 0; y < h * scale; ++y)
    for (std::size_t x = 0; x < w * scale; ++x)
      pgm += light[y / scale][x / scale] ? '\xff' : '\x00';
  std::string path = folder + "/qr.pgm";
  std::ofstream(path, std::ios::binary) << pgm;
  auto r = run_process({"/usr/bin/zbarimg", "--raw", "-q", path});
  return r.out;
}

}  // namespace

TEST(ProgramPeer, CommandLineStatusesAndTexts) {
  TempDir dir;
  auto env = host_env(dir);
  auto help = run_process({kExe, "--help"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: CorvaneHost [OPTIONS]"), std::string::npos);
  EXPECT_EQ(run_process({kExe, "-V"}, env).out, "quenby-host 0.4.9\n");
  for (auto args : std::vector<std::vector<std::string>>{{"--print-link", "--accessibility-status"},
                                                         {"--accessibility-status", "--print-link"},
                                                         {"--timeout", "-1"},
                                                         {"--timeout", "2.5"},
                                                         {"extra"}}) {
    args.insert(args.begin(), kExe);
    auto r = run_process(args, env);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_NE(r.err.find("error: "), std::string::npos);
  }
  auto both = run_process({kExe, "--list-apps", "--print-link"}, env);
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err, "--list-apps cannot be combined with --print-link\n");
  auto mode = run_process({kExe, "--list-apps", "--mode", ""}, env);
  EXPECT_EQ(mode.status, 1);
  EXPECT_EQ(mode.err, "--list-apps cannot be combined with --mode or --app\n");
  auto access =
      run_process({kExe, "--accessibility-status", "--json", "-c", "/nonexistent/dir/x.toml"}, env);
  EXPECT_EQ(access.status, 0);
  EXPECT_EQ(access.out, "{\"accessibility\":false}\n");
  // Without a display there is nothing to list: said so, not an empty list.
  for (auto [display, err] : {std::pair{"", "Error: cannot open X display: DISPLAY is not set\n"},
                              std::pair{":4711", "Error: cannot open X display :4711\n"}}) {
    auto no_display = env;
    no_display["DISPLAY"] = display;
    for (auto json : {true, false}) {
      std::vector<std::string> args{kExe, "--list-apps"};
      if (json) args.push_back("--json");
      auto r = run_process(args, no_display);
      EXPECT_EQ(r.status, 1) << display;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, err);
    }
  }

  // A broken configuration stops --print-link and a normal run, not the earlier one-shots.
  std::string bad = dir.path().string() + "/bad.toml";
  std::ofstream(bad) << "[signaling\n";
  for (auto args : std::vector<std::vector<std::string>>{{kExe, "-c", bad, "--print-link"},
                                                         {kExe, "--config=" + bad}}) {
    auto r = run_process(args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: TOML parse error at line 1")) << r.err;
  }
  auto listed = run_process({kExe, "-c", bad, "--list-apps", "--json"}, env);
  EXPECT_EQ(listed.err.find("TOML"), std::string::npos) << listed.err;

  // The device password must not travel in the clear to another machine.
  auto plain = run_process({kExe, "-c", write_config(dir, "http://api.example.com")}, env);
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("Error: Refusing API base URL http://api.example.com"),
            std::string::npos)
      << plain.err;
}

TEST(ProgramPeer, FullStartPrintLinkAndStdinClose) {
  StubServer server;
  TempDir home;
  auto env = host_env(home);
  std::string config = write_config(home, server.base());
  Process host({kExe, "-c", config, "--exit-on-stdin-close"},
               {.env = env, .pipe_stdin = true, .pipe_stdout = true});
  ASSERT_TRUE(wait_until([&] { return server.events("voQuenbyJoin").size() == 1; }, 30s))
      << host.output();
  ASSERT_TRUE(wait_until(
      [&] { return host.output().find("Host registered online") != std::string::npos; }));

  // Credentials created and private files written.
  auto requests = server.log()["http"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/desk_user/create");
  std::string record_path = home.path().string() + "/.vo_quenby/connection.json";
  EXPECT_EQ(file_mode(home.path().string() + "/.vo_quenby"), 0700u);
  EXPECT_EQ(file_mode(record_path), 0600u);
  EXPECT_EQ(file_mode(home.path().string() + "/.vo_quenby/host-state.json"), 0600u);
  std::string text = read_file(record_path);
  auto record = quenby_proto::identity::ConnectionRecord::from_text(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->instance_id, "i-test_tester");
  EXPECT_EQ(record->device, "dev-0001");
  EXPECT_EQ(record->url,
            "https://viewer.example/#/remote?connect=1&device=dev-0001&password=pw-0001");
  EXPECT_EQ(*record->screen_url, record->url + "&mode=screen");
  auto keys = json::parse(text);
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order.size(), 6u);
  EXPECT_TRUE(
      text.starts_with("{\n  \"instanceId\": \"i-test_tester\",\n  \"device\": \"dev-0001\",\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  auto join = server.events("voQuenbyJoin")[0]["data"]["data"];
  EXPECT_EQ(join["deskUserUuid"], "dev-0001");
  EXPECT_EQ(join["deskUserPassword"], "pw-0001");

  // The banner and its QR code, which decodes back to the invite link.
  std::string out = host.output();
  EXPECT_NE(
      out.find(
          "  Device Code : dev-0001\n  Password    : pw-0001\n  Instance ID : i-test_tester\n"),
      std::string::npos);
  EXPECT_EQ(decode_banner_qr(out, home.path().string()), record->url + "\n");
  // Log lines carry the device code, never the password.
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (l.find(" INFO ") != std::string::npos || l.find(" WARN ") != std::string::npos) {
      EXPECT_EQ(l.find("pw-0001"), std::string::npos) << l;
    }
  }
  EXPECT_NE(out.find("Host registered online with signaling server device=dev-0001 socket_id="),
            std::string::npos);

  // --print-link against the record written by this start.
  auto json_link =
      run_process({kExe, "-c", config, "--print-link", "--json", "--timeout", "5"}, env);
  EXPECT_EQ(json_link.status, 0) << json_link.err;
  EXPECT_EQ(json_link.out, text + "\n");
  auto screen = run_process({kExe, "-c", config, "--print-link", "--mode", "SCREEN"}, env);
  EXPECT_EQ(screen.out, record->url + "&mode=screen\n");
  auto other = run_process({kExe, "-c", config, "--print-link", "--timeout", "1"},
                           host_env(home, "i-other"));
  EXPECT_EQ(other.status, 3);
  EXPECT_EQ(other.out, "");
  std::string empty_config = write_config(
      home, server.base(), "[identity]\nconnection_file = \"~/nowhere/connection.json\"\n");
  EXPECT_EQ(run_process({kExe, "-c", empty_config, "--print-link", "--timeout", "0"}, env).status,
            2);

  // Input from the bridge is read and ignored; closing it ends the host with status 0.
  host.write("anything at all\n");
  EXPECT_EQ(host.wait(300ms), -1);
  host.close_stdin();
  EXPECT_EQ(host.wait(10s), 0);

  // A restart with the same identity logs in with the saved credentials.
  {
    Process again({kExe, "-c", config, "--exit-on-stdin-close"},
                  {.env = env, .pipe_stdin = true, .pipe_stdout = true});
    ASSERT_TRUE(wait_until([&] { return server.events("voQuenbyJoin").size() == 2; }, 30s))
        << again.output();
    EXPECT_EQ(server.log()["http"].back()["path"], "/desk_user/login");
    again.close_stdin();
    EXPECT_EQ(again.wait(10s), 0);
  }
}

TEST(ProgramPeer, MainLoopDrivesSessionsFromScriptedEvents) {
  StubServer server;
  TempDir home;
  for (const auto& [k, v] : host_env(home)) {
    if (v.empty())
      ::unsetenv(k.c_str());
    else
      ::setenv(k.c_str(), v.c_str(), 1);
  }
  auto journal = std::make_shared<Journal>();
  quenby_host::main::Ports ports{std::make_shared<FakePlatform>(journal),
                                 std::make_shared<FakeSessions>(journal)};
  quenby_host::CliArgs args;
  args.config = write_config(home, server.base());
  base::Runtime rt;
  auto body = rt.spawn(quenby_host::main::run_main_body(args, ports));
  ASSERT_TRUE(wait_until([&] { return server.events("voQuenbyJoin").size() == 1; }, 30s));
  EXPECT_EQ(journal->snapshot().front(), "permissions:true:false");

  auto grant = [](const std::string& id, bool offerer) {
    return json{
        {"id", id}, {"token", "t"}, {"socketId", "s"}, {"peerId", "p"}, {"offerer", offerer}};
  };
  auto data = [](const std::string& desk_user) {
    return json{{"sender", "a"},
                {"receiver", "b"},
                {"roomId", "r"},
                {"deskUserUuid", desk_user},
                {"remoteDeskUserUuid", "x"},
                {"maxBitrate", 2000},
                {"maxFramerate", 30},
                {"resolutionRatio", 1.0},
                {"audioContentHint", ""},
                {"videoContentHint", "detail"}};
  };
  server.emit("voQuenbyStartRemoteResult",
              {{"code", 0}, {"data", data("u1")}, {"session", grant("g1", true)}});
  ASSERT_TRUE(wait_until([&] { return server.events("nativeWebRtcOffer").size() == 1; }));
  EXPECT_EQ(server.events("nativeWebRtcOffer")[0]["data"]["data"]["sessionId"], "g1");
  EXPECT_EQ(server.events("nativeWebRtcOffer")[0]["data"]["data"]["sdp"]["type"], "offer");

  // Candidates before the answer are held, then added in order after it.
  server.emit(
      "nativeWebRtcCandidate",
      {{"data",
        {{"sessionId", "g1"}, {"candidate", {{"candidate", "c1"}, {"sdpMLineIndex", 0}}}}}});
  server.emit("nativeWebRtcCandidate",
              {{"sessionId", "g1"}, {"candidate", {{"candidate", "c2"}, {"sdpMid", "0"}}}});
  server.emit("nativeWebRtcAnswer",
              {{"data", {{"sessionId", "g1"}, {"sdp", {{"type", "answer"}, {"sdp", "v=0 ans"}}}}}});
  ASSERT_TRUE(wait_until([&] { return journal->count("keyframe:g1") == 1; }));
  server.emit("nativeWebRtcRestart", {{"sessionId", "g1"}});
  ASSERT_TRUE(wait_until([&] { return server.events("nativeWebRtcOffer").size() == 2; }));

  // A second controller, then a newer start for the first desk user replaces g1.
  server.emit("voQuenbyStartRemoteResult",
              {{"code", 0}, {"data", data("u2")}, {"session", grant("g2", false)}});
  server.emit("voQuenbyStartRemoteResult",
              {{"code", 0}, {"data", data("u1")}, {"session", grant("g3", false)}});
  server.emit("voQuenbyStartRemoteResult",
              {{"code", 7}, {"data", data("u9")}, {"session", grant("g9", false)}});
  server.emit("voQuenbySessionEnded",
              {{"data", {{"sessionId", "g2"}, {"peerId", "p"}, {"reason", "closed"}}}});
  ASSERT_TRUE(wait_until([&] { return journal->count("close:g2") == 1; }));
  auto entries = journal->snapshot();
  EXPECT_EQ(std::vector<std::string>(entries.begin() + 1, entries.end()),
            (std::vector<std::string>{"create:g1", "offer:g1", "answer:g1:answer:v=0 ans",
                                      "candidate:g1:c1:0:-", "candidate:g1:c2:-:0", "keyframe:g1",
                                      "offer:g1", "create:g2", "release", "close:g1", "create:g3",
                                      "release", "close:g2"}));
  body.abort();
  (void)body.blocking_join();
}
