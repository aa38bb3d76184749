// The session's data channels against a controller peer connection of our own stack on
// loopback: answers, quality changes and the image-transfer refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.hpp"
#include "base/runtime.hpp"
#include "corvane_test/inbox.hpp"
#include "macos/fake_desktop.hpp"
#include "no_threads_left.hpp"
#include "quenby_host/config.hpp"
#include "quenby_host/peer_session_host.hpp"
#include "quenby_media/lib.hpp"
#include "quenby_media/mac_capture.hpp"
#include "quenby_platform/lib.hpp"
#include "quenby_platform/macos.hpp"
#include "rtc/api.hpp"
#include "session_connected.hpp"

namespace ps = quenby_host::peer_session;
namespace sig = quenby_proto::signaling;
using namespace std::chrono_literals;
using nlohmann::json;
using quenby_host::session_test::start_result;

using quenby_host::session_test::Connected;
using quenby_host::session_test::eventually;

namespace {

// A desktop with one application, "Notes", and its window 7 "Shopping".
std::shared_ptr<macos::FakeDesktop> notes_desk() {
  auto desk = macos::FakeDesktop::create();
  desk->add_application(42, "Notes");
  macos::FakeWindow w;
  w.number = 7;
  w.pid = 42;
  w.owner_name = "Notes";
  w.title = "Shopping";
  w.bounds = {{100, 100}, {800, 600}};
  w.image = macos::ImageExtent{800, 600};
  desk->add_window(w);
  return desk;
}

std::shared_ptr<quenby_platform::PlatformController> controller_of(
    const std::shared_ptr<macos::FakeDesktop>& desk) {
  return std::make_shared<quenby_platform::PlatformController>(
      std::make_shared<quenby_platform::macos::Host>(desk->services()));
}

}  // namespace

TEST(SessionChannels, AnswersQualityChangesAndImageRefusals) {
  Connected k;
  ASSERT_EQ(k.connect(nullptr), "");
  auto& c = k.c;
  auto& session = k.session;
  auto& message_channel = k.message_channel;
  auto& image_channel = k.image_channel;
  // Controller state: answered with the echoed requestId; a missing "data" still answers.
  ASSERT_TRUE(message_channel->send_text(
      R"({"msgType":"remoteControllerState","requestId":"r1","data":{"visible":true,"video":true}})"));
  auto reply = c.messages.pop();
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      *reply,
      R"({"msgType":"remoteControllerStateResult","requestId":"r1","data":{"hostPlatform":"macos","hostVersion":"0.4.9","supported":true}})");
  ASSERT_TRUE(message_channel->send_text(R"({"msgType":"remoteControllerState"})"));
  reply = c.messages.pop();
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      *reply,
      R"({"msgType":"remoteControllerStateResult","data":{"hostPlatform":"macos","hostVersion":"0.4.9","supported":true}})");

  // Frame rate: only a non-negative integer counts, "val" first.
  auto fps = [&] { return session->pipeline()->quality().max_framerate; };
  for (const char* ignored :
       {R"({"msgType":"changeMaxFramerate","data":{"val":"30","maxFramerate":12}})",
        R"({"msgType":"changeMaxFramerate","data":{"maxFramerate":12.0}})",
        R"({"msgType":"changeMaxFramerate","data":{"maxFramerate":-1}})"}) {
    ASSERT_TRUE(message_channel->send_text(ignored));
  }
  ASSERT_TRUE(
      message_channel->send_text(R"({"msgType":"changeMaxFramerate","data":{"maxFramerate":12}})"));
  ASSERT_TRUE(message_channel->send_text(R"({"msgType":"changeMaxBitrate","data":{"val":3.5}})"));
  EXPECT_TRUE(eventually(
      [&] { return fps() == 12u && session->pipeline()->quality().max_bitrate == 3.5; }));

  // Image paste without an upload, and an upload without a window selection.
  ASSERT_TRUE(message_channel->send_text(
      R"({"msgType":"remoteImagePaste","data":{"sessionId":"a1","id":"7"}})"));
  auto control = c.images.pop();
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, R"({"type":"error","id":"7","message":"未找到已上传的图片数据"})");
  ASSERT_TRUE(
      eventually([&] { return image_channel->ready_state() == rtc::DataChannelState::Open; }));
  ASSERT_TRUE(image_channel->send_text(
      R"({"type":"start","id":"u1","sessionId":"a1","size":10,"mime":"image/png"})"));
  control = c.images.pop();
  ASSERT_TRUE(control);
  EXPECT_EQ(*control,
            R"({"type":"error","id":"u1","message":"当前窗口不支持粘贴图片或会话已过期"})");
  ASSERT_TRUE(image_channel->send_text(R"({"type":"finish","id":"u1"})"));
  control = c.images.pop();
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, R"({"type":"error","id":"u1","message":"图片上传状态已丢失"})");

  // Input without a platform is dropped; the channel goes on.
  ASSERT_TRUE(message_channel->send_text(R"({"msgType":"requestKeyframe","requestId":7})"));
  ASSERT_TRUE(
      message_channel->send_text(R"({"msgType":"remoteControllerState","requestId":"r2"})"));
  reply = c.messages.pop();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("requestId":"r2")"), std::string::npos);
}

TEST(SessionChannels, WindowListSelectionUploadsAndALostPinnedWindow) {
  auto desk = notes_desk();
  auto controller = controller_of(desk);

  Connected k;
  ASSERT_EQ(k.connect(controller), "");
  auto& c = k.c;

  // The list: one packet per window record (screens first), then done.
  ASSERT_TRUE(k.message_channel->send_text(
      R"({"msgType":"remoteWindowsRequest","requestId":"w1","data":{}})"));
  bool window_listed = false;
  for (;;) {
    auto m = c.messages.pop();
    ASSERT_TRUE(m);
    const auto packet = json::parse(*m);
    EXPECT_EQ(packet["msgType"], "remoteWindowsResult");
    EXPECT_EQ(packet["requestId"], "w1");
    if (packet["data"].contains("done")) break;
    if (packet["data"]["source"]["id"] == "window:7:0") window_listed = true;
  }
  EXPECT_TRUE(window_listed);

  // A pin request naming window 0 is refused before anything is resolved.
  ASSERT_TRUE(k.message_channel->send_text(
      R"({"msgType":"remoteWindowSelect","requestId":"s0","data":{"pin":true,"id":"window:0:0"}})"));
  auto m = c.messages.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(
      json::parse(*m)["data"],
      json::parse(
          R"({"error":"固定窗口请求必须只指定窗口 ID","hostPlatform":"macos","hostVersion":"0.4.9"})"));

  // An unpinned selection: no "pinned", a paste session, and the capture moves to the window.
  ASSERT_TRUE(k.message_channel->send_text(
      R"({"msgType":"remoteWindowSelect","requestId":"s1","data":{"id":"window:7:0"}})"));
  m = c.messages.pop();
  ASSERT_TRUE(m);
  auto answer = json::parse(*m)["data"];
  EXPECT_EQ(answer["id"], "window:7:0");
  EXPECT_FALSE(answer.contains("pinned"));
  EXPECT_FALSE(answer.contains("error")) << answer.dump();
  ASSERT_TRUE(answer.contains("imagePasteSession"));
  const std::string paste_session = answer["imagePasteSession"];
  EXPECT_TRUE(paste_session.size() >= 1 && paste_session.size() <= 8);
  ASSERT_TRUE(k.session->pipeline()->current_target());
  EXPECT_EQ(k.session->pipeline()->current_target()->native_id, 7u);

  // Uploads under that session are accepted; size limits and overflow are refused.
  ASSERT_TRUE(k.image_channel->send_text(json{
      {"type", "start"},
      {"id", "u1"},
      {"sessionId", paste_session},
      {"size", 10485761},
      {"mime", "image/png"}}.dump()));
  auto control = c.images.pop();
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, R"({"type":"error","id":"u1","message":"图片大小超出限制（最大 10 MiB）"})");
  ASSERT_TRUE(k.image_channel->send_text(json{
      {"type", "start"},
      {"id", "u2"},
      {"sessionId", paste_session},
      {"size", 100},
      {"mime", "image/png"}}.dump()));
  control = c.images.pop();
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, R"({"type":"ready","id":"u2"})");
  ASSERT_TRUE(k.image_channel->send_binary(std::string(60, 'x')));
  ASSERT_TRUE(k.image_channel->send_binary(std::string(50, 'x')));
  control = c.images.pop();
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, R"({"type":"error","id":"u2","message":"图片数据超出声明大小"})");

  // Jobs that die on the pasteboard: the paste answers its failure, the clipboard sync after a
  // copy shortcut answers no text.
  const auto png = *base::base64::decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
      "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg"
      "==");
  k.rt.block_on([](std::shared_ptr<macos::FakeDesktop> desk) -> base::Awaitable<void> {
    co_await base::run_blocking([&] { desk->pasteboard_fault = "pasteboard gone"; });
  }(desk));
  ASSERT_TRUE(k.image_channel->send_text(json{
      {"type", "start"},
      {"id", "u3"},
      {"sessionId", paste_session},
      {"size", png.size()},
      {"mime", "image/png"}}.dump()));
  control = c.images.pop();
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, R"({"type":"ready","id":"u3"})");
  ASSERT_TRUE(k.image_channel->send_binary(std::string(png.begin(), png.end())));
  ASSERT_TRUE(k.image_channel->send_text(R"({"type":"finish","id":"u3"})"));
  control = c.images.pop();
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, R"({"type":"uploaded","id":"u3"})");
  ASSERT_TRUE(k.message_channel->send_text(
      json{{"msgType", "remoteImagePaste"}, {"data", {{"sessionId", paste_session}, {"id", "u3"}}}}
          .dump()));
  control = c.images.pop();
  ASSERT_TRUE(control);
  EXPECT_EQ(*control,
            R"({"type":"error","id":"u3","message":"图片粘贴任务异常: pasteboard gone"})");
  ASSERT_TRUE(k.message_channel->send_text(
      R"({"msgType":"voQuenbyBehavior","data":{"type":"keyboardPressKey","key":["Control","c"]}})"));
  m = c.messages.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, R"({"msgType":"remoteClipboardSync","data":{"text":""}})");
  k.rt.block_on([](std::shared_ptr<macos::FakeDesktop> desk) -> base::Awaitable<void> {
    co_await base::run_blocking([&] { desk->pasteboard_fault.reset(); });
  }(desk));

  // A pinned selection; when its window closes the capture stops and the controller is told.
  ASSERT_TRUE(k.message_channel->send_text(
      R"({"msgType":"remoteWindowSelect","requestId":"s2","data":{"pin":true,"id":"window:7:0"}})"));
  m = c.messages.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(*m)["data"]["pinned"], true);
  k.rt.block_on([](std::shared_ptr<macos::FakeDesktop> desk) -> base::Awaitable<void> {
    co_await base::run_blocking([&] { desk->windows.clear(); });
  }(desk));
  m = c.messages.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(
      *m,
      R"({"msgType":"remoteInputResult","data":{"error":"目标应用窗口已关闭，请重新连接","inputBlocked":false}})");
  EXPECT_FALSE(k.session->pipeline()->current_target());
}

// Typing holds every later input of the session until its last key: a text beyond 16000 UTF-16
// units is refused whole, with a reason, and the input after it goes on.
TEST(SessionChannels, ATextTooLongToTypeIsRefusedWhole) {
  auto desk = notes_desk();
  auto controller = controller_of(desk);
  Connected k;
  ASSERT_EQ(k.connect(controller), "");
  auto& c = k.c;
  // The UTF-16 units the desk was given as typed text.
  auto typed = [&] {
    std::u16string text;
    k.rt.block_on(
        [](std::shared_ptr<macos::FakeDesktop> desk, std::u16string& out) -> base::Awaitable<void> {
          co_await base::run_blocking([&] {
            for (const auto& e : desk->events_of(macos::EventType::key_down)) out += e.unicode;
          });
        }(desk, text));
    return text;
  };
  // Every message before it has been handled once this is answered.
  auto settled = [&](const std::string& id) {
    EXPECT_TRUE(k.message_channel->send_text(json{
        {"msgType", "remoteControllerState"},
        {"requestId", id},
        {"data",
         {{"visible", true}, {"video", true}}}}.dump()));
    auto m = c.messages.pop();
    return m ? json::parse(*m).value("requestId", "") : std::string();
  };

  const std::string emoji = "\U0001F600";  // two units
  const json refusal = {
      {"msgType", "remoteInputResult"},
      {"requestId", "t"},
      {"data",
       {{"error", "粘贴的文字过长（最多 16000 个字符），请分段粘贴。"}, {"inputBlocked", false}}}};
  struct Case {
    std::string type;
    std::string text;
  };
  std::string emojis;
  for (int i = 0; i < 8001; ++i) emojis += emoji;  // 8001 characters, 16002 units
  for (const auto& [type, text] : std::vector<Case>{{"keyboardType", std::string(16001, 'x')},
                                                    {"keyboardType", emojis},
                                                    {"keyboardReplace", std::string(16001, 'x')}}) {
    SCOPED_TRACE(type + " of " + std::to_string(text.size()) + " bytes");
    ASSERT_TRUE(k.message_channel->send_text(json{
        {"msgType", "voQuenbyBehavior"},
        {"requestId", "t"},
        {"data",
         {{"type", type}, {"text", text}}}}.dump()));
    auto m = c.messages.pop();
    ASSERT_TRUE(m);
    EXPECT_EQ(json::parse(*m), refusal);
  }
  EXPECT_EQ(settled("after-refusals"), "after-refusals");
  EXPECT_TRUE(typed().empty());

  // At the limit it is typed, and answered by nothing.
  const std::string longest = std::string(15998, 'y') + emoji;
  ASSERT_TRUE(k.message_channel->send_text(
      json{{"msgType", "voQuenbyBehavior"}, {"data", {{"type", "keyboardType"}, {"text", longest}}}}
          .dump()));
  EXPECT_EQ(settled("after-typing"), "after-typing");
  const std::u16string text = typed();
  EXPECT_EQ(text.size(), 16000u);
  EXPECT_EQ(text.substr(0, 3), u"yyy");
  EXPECT_EQ(text.substr(15998), u"\U0001F600");
}

TEST(SessionChannels, ABurstOfWindowRequestsSharesListingsAndEachIsAnswered) {
  auto desk = notes_desk();
  auto controller = controller_of(desk);
  // The first listing waits until the test lets it go; listings are counted.
  std::mutex mutex;
  std::condition_variable wake;
  bool go = false;
  int listings = 0;
  desk->on_window_list = [&](std::uint32_t options) {
    if (options != macos::kWindowListExcludeDesktopElements) return;
    std::unique_lock lock(mutex);
    if (++listings == 1) wake.wait_for(lock, 60s, [&] { return go; });
  };

  Connected k;
  ASSERT_EQ(k.connect(controller), "");
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(k.message_channel->send_text(json{
        {"msgType", "remoteWindowsRequest"},
        {"requestId", "w" + std::to_string(i)},
        {"data", {}}}.dump()));
  }
  // Messages are handled in order: once this is answered, every request above has been taken in
  // while the first listing is still held.
  ASSERT_TRUE(
      k.message_channel->send_text(R"({"msgType":"remoteControllerState","requestId":"ping"})"));
  auto m = k.c.messages.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(*m)["requestId"], "ping");
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  wake.notify_all();

  // Each request gets the whole list, then "done", in that order.
  std::map<std::string, std::vector<std::string>> answers;
  int done = 0;
  while (done < kRequests) {
    m = k.c.messages.pop();
    ASSERT_TRUE(m) << done << " requests answered";
    const auto packet = json::parse(*m);
    ASSERT_EQ(packet["msgType"], "remoteWindowsResult");
    auto& seen = answers[packet["requestId"].get<std::string>()];
    ASSERT_TRUE(seen.empty() || seen.back() != "done") << packet.dump();
    if (packet["data"].contains("done")) {
      seen.push_back("done");
      ++done;
    } else {
      seen.push_back(packet["data"]["source"]["id"].get<std::string>());
    }
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
  const auto& first = answers.at("w0");
  EXPECT_NE(std::find(first.begin(), first.end(), "window:7:0"), first.end());
  for (const auto& [id, seen] : answers) EXPECT_EQ(seen, first) << id;
  // The first request's listing, then one for everything that came in while it ran.
  std::lock_guard lock(mutex);
  EXPECT_EQ(listings, 2);
}

// Another viewer's session starts while the service never answers its ICE-server request (a
// listener that takes the connection and stays silent) and its fallback server's name does not
// resolve: the connected controller's "remoteControllerState" round trips go on meanwhile, on a
// runtime of two I/O threads.
TEST(SessionChannels, RoundTripsGoOnWhileAnotherSessionStarts) {
  Connected k({.io_threads = 2});
  ASSERT_EQ(k.connect(nullptr), "");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto http = quenby_host::http::HttpClient::create();
  ASSERT_TRUE(http);

  ps::SessionOptions options;
  options.interface_addresses = {"127.0.0.1"};
  options.capture_sources = quenby_host::session_test::no_pictures();
  options.ice.fetch_timeout = 1500ms;
  quenby_host::config::HostConfig config;
  config.signaling.api_base_url =
      "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  config.signaling.fallback_stun_url = "stun:no-such-host.invalid:3478";
  ps::SessionFactory other(nullptr, options);
  auto result = start_result();
  result.session->id = "g2";
  auto [tx, rx] = base::unbounded<quenby_host::socketio_client::OutboundMessage>();
  const auto began = std::chrono::steady_clock::now();
  auto second = base::spawn(
      k.rt.executor(),
      other.create_and_start(std::move(result), config, *http,
                             quenby_host::socketio_client::SocketIoSender(tx), nullptr, nullptr));

  double worst_ms = 0;
  int trips = 0;
  while (!second.is_finished() && trips < 200) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(k.message_channel->send_text(
        R"({"msgType":"remoteControllerState","requestId":"t","data":{"visible":true,"video":true}})"));
    auto reply = k.c.messages.pop(10s);
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->find("remoteControllerStateResult"), std::string::npos);
    worst_ms = std::max(
        worst_ms,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    ++trips;
    std::this_thread::sleep_for(20ms);
  }
  auto started = second.blocking_join();
  const double start_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(started);
  ASSERT_TRUE(*started) << (*started).error().text();
  std::printf("round trips during the other start: %d, slowest %.1f ms; the start took %.0f ms\n",
              trips, worst_ms, start_ms);
  EXPECT_GE(trips, 10);
  EXPECT_LT(worst_ms, 1000.0);  // about a millisecond here; the bar leaves room for a loaded CI
  k.rt.block_on((**started)->close());
}
