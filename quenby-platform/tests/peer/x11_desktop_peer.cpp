// The platform layer over a real X server: Xvfb with openbox, windows of our own test program,
// and xdotool, xprop and xclip as independent witnesses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "corvane_test/desktop.hpp"
#include "corvane_test/process.hpp"
#include "macos/x11_desktop.hpp"
#include "quenby_platform/clipboard.hpp"
#include "quenby_platform/lib.hpp"
#include "quenby_platform/macos.hpp"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quenby_platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using corvane_test::Process;

// A program on the test's display, its standard output read in lines.
Process on_display(std::vector<std::string> argv, const std::string& display) {
  return Process(std::move(argv), {.env = {{"DISPLAY", display}}, .pipe_stdout = true});
}

// Runs a program on the display to its end and returns its standard output.
std::string run(std::vector<std::string> argv, const std::string& display) {
  return corvane_test::run_process(argv, {{"DISPLAY", display}}, 15s).out;
}

class X11DesktopPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<corvane_test::XDesktop>(
        corvane_test::XDesktop::Options{.window_manager = true});
    ASSERT_TRUE(desktop_->ok()) << desktop_->error();
    display_ = desktop_->display();
    probe_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(probe_, nullptr);

    auto services = ::macos::open_x11_desktop({display_, true});
    ASSERT_TRUE(services) << services.error().text();
    host_ = std::make_shared<macos::Host>(std::move(*services));
    controller_ = std::make_unique<PlatformController>(host_);
  }

  void TearDown() override {
    controller_.reset();
    host_.reset();
    windows_.clear();
    if (probe_) XCloseDisplay(probe_);
    desktop_.reset();
  }

  template <typename F>
  static bool eventually(F f, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

  // Starts a test window and waits until the window manager manages it.
  Process& open_window(const std::string& title, int x, int y, int w, int h,
                       unsigned long* id = nullptr, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{QUENBY_TEST_WINDOW,
                                  "--title",
                                  title,
                                  "--x",
                                  std::to_string(x),
                                  "--y",
                                  std::to_string(y),
                                  "--w",
                                  std::to_string(w),
                                  "--h",
                                  std::to_string(h)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    windows_.push_back(std::make_unique<Process>(on_display(std::move(argv), display_)));
    Process& c = *windows_.back();
    auto ready = c.wait_json([](const nlohmann::json& j) { return j["event"] == "ready"; });
    EXPECT_TRUE(ready) << "window did not show";
    unsigned long window = ready ? (*ready)["window"].get<unsigned long>() : 0;
    if (id) *id = window;
    EXPECT_TRUE(eventually([&] {
      for (const auto& t : controller_->enumerate_ordered_targets())
        if (t.native_id == window) return true;
      return false;
    }));
    return c;
  }

  DiscoveredTarget target_of(unsigned long window) {
    for (auto& t : controller_->enumerate_ordered_targets())
      if (t.native_id == window) return t;
    ADD_FAILURE() << "window not listed";
    return {};
  }

  unsigned long active_window() {
    std::string out = run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, display_);
    auto hash = out.find("# ");
    if (hash == std::string::npos) return 0;
    return std::stoul(out.substr(hash + 2), nullptr, 16);
  }

  // Typed text as the window saw it, until `want` arrived or the time ran out.
  std::string typed_text(Process& c, const std::string& want) {
    std::string text, seen;
    c.wait_json([&](const nlohmann::json& j) {
      if (j["event"] == "key" && j["type"] == "press") {
        text += j["text"].get<std::string>();
        seen += j.dump() + "\n";
      }
      return text.size() >= want.size();
    });
    if (text != want) ADD_FAILURE() << seen;
    return text;
  }

  // How many keys the X server holds down.
  int keys_down() {
    char map[32];
    XQueryKeymap(probe_, map);
    int n = 0;
    for (char byte : map) n += __builtin_popcount(static_cast<unsigned char>(byte));
    return n;
  }

  std::string display_;
  std::unique_ptr<corvane_test::XDesktop> desktop_;
  std::vector<std::unique_ptr<Process>> windows_;
  Display* probe_ = nullptr;
  std::shared_ptr<macos::Host> host_;
  std::unique_ptr<PlatformController> controller_;
};

TEST_F(X11DesktopPeer, TargetsMatchWhatXdotoolSees) {
  unsigned long a = 0, b = 0;
  Process& wa = open_window("Corvane 测试 Ä", 100, 120, 500, 300, &a);
  Process& wb = open_window("second window", 300, 200, 640, 400, &b);

  auto targets = controller_->enumerate_ordered_targets();
  ASSERT_GE(targets.size(), 3u);
  EXPECT_EQ(targets[0].source.id, "screen:0:0");
  EXPECT_EQ(targets[0].source.name, "整个屏幕（主显示器）");
  EXPECT_EQ(*targets[0].source.bounds, (WindowBounds{0, 0, 1280, 800}));

  std::string ids = run({"xdotool", "search", "--name", "."}, display_);
  for (auto [window, child, title] :
       {std::tuple{a, &wa, "Corvane 测试 Ä"}, std::tuple{b, &wb, "second window"}}) {
    auto t = target_of(window);
    EXPECT_EQ(t.source.id, "window:" + std::to_string(window) + ":0");
    EXPECT_NE(ids.find(std::to_string(window)), std::string::npos) << ids;
    EXPECT_EQ(t.source.name, title);
    EXPECT_EQ(run({"xdotool", "getwindowname", std::to_string(window)}, display_),
              std::string(title) + "\n");
    EXPECT_EQ(t.pid, static_cast<std::uint32_t>(child->pid()));
    EXPECT_EQ(run({"xdotool", "getwindowpid", std::to_string(window)}, display_),
              std::to_string(child->pid()) + "\n");
    // xdotool's position adds the window's offset inside its frame twice; xwininfo gives the
    // absolute corner.
    std::string geometry =
        run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}, display_);
    const auto& bounds = *t.source.bounds;
    EXPECT_NE(geometry.find("WIDTH=" + std::to_string(bounds.width) + "\n"), std::string::npos)
        << geometry;
    EXPECT_NE(geometry.find("HEIGHT=" + std::to_string(bounds.height) + "\n"), std::string::npos)
        << geometry;
    std::string info = run({"xwininfo", "-id", std::to_string(window)}, display_);
    EXPECT_NE(info.find("Absolute upper-left X:  " + std::to_string(bounds.x) + "\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  " + std::to_string(bounds.y) + "\n"),
              std::string::npos)
        << info;
    EXPECT_EQ(t.source.app_name, "CorvaneTestWindow");
    EXPECT_TRUE(controller_->is_target_alive(t));
  }
  // Front to back: the window opened last comes in front once the window manager raised it.
  auto order = [&] {
    std::vector<unsigned long> ids;
    for (const auto& t : controller_->enumerate_ordered_targets())
      if (!t.is_screen) ids.push_back(t.native_id);
    return ids;
  };
  EXPECT_TRUE(eventually([&] { return order() == std::vector<unsigned long>{b, a}; }));

  auto resolved =
      controller_->resolve_target_with_mode(std::nullopt, std::nullopt, "app", "corvanetestwindow");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->native_id, b);
}

// A client that never sets _NET_WM_PID still has an owner: the X server knows its process.
TEST_F(X11DesktopPeer, WindowWithoutPidPropertyIsOwnedByItsClientProcess) {
  unsigned long window = 0;
  Process& c = open_window("no pid property", 150, 150, 400, 300, &window, {"--set-pid", "0"});
  std::string property = run({"xprop", "-id", std::to_string(window), "_NET_WM_PID"}, display_);
  EXPECT_NE(property.find("not found"), std::string::npos) << property;
  auto t = target_of(window);
  EXPECT_EQ(t.pid, static_cast<std::uint32_t>(c.pid()));
  EXPECT_EQ(t.source.app_name, "CorvaneTestWindow");
  EXPECT_TRUE(controller_->is_target_alive(t));
}

TEST_F(X11DesktopPeer, FocusBringsTheWindowToTheTop) {
  unsigned long a = 0, b = 0;
  open_window("back", 100, 100, 500, 300, &a);
  open_window("front", 200, 200, 500, 300, &b);
  ASSERT_TRUE(eventually([&] { return active_window() == b; }));
  auto target = target_of(a);
  target.pinned = true;  // exact: raised, not resized
  ASSERT_TRUE(controller_->wake_and_focus_target(target));
  EXPECT_TRUE(eventually([&] { return active_window() == a; }));
  EXPECT_TRUE(macos::is_exact_window_frontmost_on_screen(*host_, a));
  EXPECT_FALSE(macos::is_window_frontmost_on_screen(*host_, b));
  EXPECT_EQ(target.source.bounds->width, 500u);

  // Loose focus enlarges the window to its display.
  auto other = target_of(b);
  ASSERT_TRUE(controller_->wake_and_focus_target(other));
  EXPECT_TRUE(eventually([&] { return active_window() == b; }));
  EXPECT_TRUE(eventually([&] {
    auto bounds = controller_->live_target_bounds(other);
    return bounds && bounds->width == 1280u;
  })) << controller_->live_target_bounds(other)->width;
}

TEST_F(X11DesktopPeer, TypedTextArrivesNonAsciiIncluded) {
  unsigned long w = 0;
  Process& c = open_window("typing", 100, 100, 500, 300, &w);
  auto target = target_of(w);
  ASSERT_TRUE(controller_->wake_and_focus_target(target));
  ASSERT_TRUE(eventually([&] { return active_window() == w; }));
  RemoteBehaviorData type;
  type.type = "keyboardType";
  const std::string text = "Hello, wörld! 你好 € ∑ A@#~";
  type.text = text;
  controller_->ensure_target_focused_for_input(target, type);
  ASSERT_TRUE(controller_->inject_input(type, controller_->live_target_bounds(target)));
  EXPECT_EQ(typed_text(c, text), text);

  // A key by name, and a lone character without a key name.
  RemoteBehaviorData keys;
  keys.type = "keyboardPressKey";
  keys.key = std::vector<nlohmann::json>{"Enter", "ß"};
  ASSERT_TRUE(controller_->inject_input(keys, std::nullopt));
  keys.type = "keyboardReleaseKey";
  ASSERT_TRUE(controller_->inject_input(keys, std::nullopt));
  EXPECT_EQ(typed_text(c, "\nß"), "\nß");
}

TEST_F(X11DesktopPeer, ClickLandsAtThePerMillePoint) {
  unsigned long w = 0;
  Process& c = open_window("clicks", 150, 100, 600, 400, &w);
  auto target = target_of(w);
  ASSERT_TRUE(controller_->wake_and_focus_target(target));
  auto rect = controller_->live_target_bounds(target);
  ASSERT_TRUE(rect);
  RemoteBehaviorData click;
  click.type = "leftClick";
  click.x = 250;
  click.y = 500;
  ASSERT_TRUE(controller_->inject_input(click, rect));
  auto want = map_normalized_coords(*rect, 250, 500);
  auto press = c.wait_json(
      [](const nlohmann::json& j) { return j["event"] == "button" && j["type"] == "press"; });
  ASSERT_TRUE(press);
  EXPECT_EQ((*press)["button"], 1);
  EXPECT_EQ((*press)["x_root"], want.x);
  EXPECT_EQ((*press)["y_root"], want.y);
  EXPECT_TRUE(c.wait_json(
      [](const nlohmann::json& j) { return j["event"] == "button" && j["type"] == "release"; }));
  auto cursor = macos::current_cursor_location(*host_);
  EXPECT_EQ(cursor.x, want.x);
  EXPECT_EQ(cursor.y, want.y);

  // Wheel notches are buttons 4 and 5.
  RemoteBehaviorData scroll;
  scroll.type = "scrollDown";
  scroll.x = 500;
  scroll.y = 500;
  scroll.amount = 2;
  ASSERT_TRUE(controller_->inject_input(scroll, rect));
  int notches = 0;
  c.wait_json([&](const nlohmann::json& j) {
    if (j["event"] == "button" && j["type"] == "press" && j["button"] == 5) ++notches;
    return notches == 2;
  });
  EXPECT_EQ(notches, 2);
}

TEST_F(X11DesktopPeer, ReleaseAllLeavesNothingDown) {
  unsigned long w = 0;
  open_window("release", 100, 100, 500, 300, &w);
  auto target = target_of(w);
  ASSERT_TRUE(controller_->wake_and_focus_target(target));
  RemoteBehaviorData keys;
  keys.type = "keyboardPressKey";
  keys.key = std::vector<nlohmann::json>{"shift", "KeyQ", "alt"};
  ASSERT_TRUE(controller_->inject_input(keys, std::nullopt));
  RemoteBehaviorData press;
  press.type = "pressButtonLeft";
  press.x = 500;
  press.y = 500;
  ASSERT_TRUE(controller_->inject_input(press, controller_->live_target_bounds(target)));

  auto buttons = [&] {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(probe_, DefaultRootWindow(probe_), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask);
  };
  // Posted events are sent, not waited for: the server takes them in their own time.
  EXPECT_TRUE(eventually([&] { return keys_down() == 3 && buttons() != 0u; }));
  controller_->release_all_inputs();
  EXPECT_TRUE(eventually([&] { return keys_down() == 0 && buttons() == 0u; }));
}

// A controller's held modifier means for later input what it would on a Mac: the Command+letter
// the host posts for a held Control leaves that Control down for the next shortcut, text goes
// without modifiers (a pasted text is not a run of Control shortcuts), and nothing stays down.
TEST_F(X11DesktopPeer, HeldModifiersAsOnAMac) {
  unsigned long w = 0;
  Process& c = open_window("modifiers", 100, 100, 500, 300, &w);
  auto target = target_of(w);
  ASSERT_TRUE(controller_->wake_and_focus_target(target));
  ASSERT_TRUE(eventually([&] { return active_window() == w; }));
  struct Step {
    const char* type;
    std::vector<nlohmann::json> keys;
    const char* text = nullptr;
  };
  const Step steps[] = {
      {"keyboardPressKey", {"Control"}},   {"keyboardPressKey", {"a"}},
      {"keyboardReleaseKey", {"a"}},       {"keyboardPressKey", {"z"}},
      {"keyboardReleaseKey", {"z"}},       {"keyboardType", {}, "hi"},
      {"keyboardPressKey", {"Shift"}},     {"keyboardPressKey", {"Tab"}},
      {"keyboardReleaseKey", {"Tab"}},     {"keyboardReleaseKey", {"Shift"}},
      {"keyboardReleaseKey", {"Control"}},
  };
  for (const Step& step : steps) {
    RemoteBehaviorData input;
    input.type = step.type;
    if (step.text)
      input.text = step.text;
    else
      input.key = step.keys;
    ASSERT_TRUE(controller_->inject_input(input, std::nullopt));
  }
  // (key, modifiers of Shift, Control, Alt and Super) of each non-modifier key the window got.
  // Typed text clears the held modifiers' flags on a Mac, so the Shift+Tab after it goes without
  // the Control key still down.
  const std::vector<std::pair<std::string, unsigned>> want = {
      {"a", ControlMask}, {"z", ControlMask}, {"h", 0}, {"i", 0}, {"ISO_Left_Tab", ShiftMask}};
  std::vector<std::pair<std::string, unsigned>> got;
  c.wait_json([&](const nlohmann::json& j) {
    if (j["event"] != "key" || j["type"] != "press") return false;
    std::string name = j["name"];
    for (const char* modifier : {"Shift", "Control", "Alt", "Super"})
      if (name.starts_with(modifier)) return false;
    got.emplace_back(name,
                     j["state"].get<unsigned>() & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask));
    return got.size() == want.size();
  });
  EXPECT_EQ(got, want);
  EXPECT_TRUE(eventually([&] { return keys_down() == 0; }));
}

TEST_F(X11DesktopPeer, ClipboardTextFromAnotherProgram) {
  const std::string text = "剪贴板 text with ünïcode";
  std::string path = ::testing::TempDir() + "/clip.txt";
  std::ofstream(path) << text;
  {
    auto xclip = on_display({"xclip", "-quiet", "-selection", "clipboard", "-i", path}, display_);
    EXPECT_TRUE(eventually([&] { return controller_->read_clipboard_text() == text; }));
  }
  // A text larger than xclip sends in one piece (about 1 MB here) comes in INCR pieces, and
  // is cut to 128 KiB.
  std::string big(1500000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = 'y';
  std::ofstream(path, std::ios::trunc) << big;
  auto xclip = on_display({"xclip", "-quiet", "-selection", "clipboard", "-i", path}, display_);
  EXPECT_TRUE(
      eventually([&] { return controller_->read_clipboard_text() == big.substr(0, 131072); }));
}

TEST_F(X11DesktopPeer, ClipboardOwnerWhosePiecesNeverEnd) {
  // Another program decides how many INCR pieces come and how fast: a read that would grow
  // without end (64 KiB pieces as fast as they are taken) stops at its size limit, one that
  // would last forever (a piece every 200 ms) at its time limit; neither gives text.
  for (int delay_ms : {0, 200}) {
    {
      Process& owner = open_window("owner", 50, 50, 100, 100, nullptr,
                                   {"--endless-clipboard", std::to_string(delay_ms)});
      auto read =
          std::async(std::launch::async, [&] { return controller_->read_clipboard_text(); });
      ASSERT_EQ(read.wait_for(120s), std::future_status::ready) << delay_ms << " ms";
      EXPECT_EQ(read.get(), std::nullopt) << delay_ms << " ms";
      EXPECT_TRUE(owner.wait_json(
          [](const nlohmann::json& j) { return j["event"] == "clipboard-request"; }));
    }
    windows_.clear();
  }
  // Text from a well-behaved program is read again afterwards.
  std::string path = ::testing::TempDir() + "/clip-after.txt";
  std::ofstream(path) << "after";
  auto xclip = on_display({"xclip", "-quiet", "-selection", "clipboard", "-i", path}, display_);
  EXPECT_TRUE(eventually([&] { return controller_->read_clipboard_text() == "after"; }));
}

TEST_F(X11DesktopPeer, PastedImageIsWhatXclipReads) {
  unsigned long w = 0;
  Process& c = open_window("paste", 100, 100, 500, 300, &w);
  open_window("in front", 300, 300, 500, 300);
  auto target = target_of(w);
  target.pinned = true;  // pasted only once it is alive and in front

  // Larger than one X request: it goes over in INCR pieces.
  macos::RgbaImage noise{400, 400, std::vector<std::uint8_t>(400 * 400 * 4)};
  std::uint32_t seed = 12345;
  for (auto& byte : noise.pixels)
    byte = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  auto png = *encode_png(noise);
  ASSERT_GT(png.size(), 300000u);
  ASSERT_TRUE(controller_->validate_and_paste_image("image/png", png, target));
  std::string path = ::testing::TempDir() + "/pasted.png";
  {
    auto xclip =
        on_display({"sh", "-c", "xclip -selection clipboard -t image/png -o > " + path}, display_);
    while (xclip.read_line(20s)) {
    }
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), png.size());
  EXPECT_TRUE(got == png);
  EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}, display_)
                    .find("image/png") != std::string::npos,
            true);

  // The paste shortcut reached the window: Control (the Command key here) and V.
  bool control = false, v_with_control = false;
  c.wait_json([&](const nlohmann::json& j) {
    if (j["event"] != "key" || j["type"] != "press") return false;
    if (j["name"] == "Control_L") control = true;
    if (j["name"] == "v" && (j["state"].get<unsigned>() & ControlMask)) v_with_control = true;
    return v_with_control;
  });
  EXPECT_TRUE(control);
  EXPECT_TRUE(v_with_control);
}

// A window's element answers for its window, and only while the window is there.
TEST_F(X11DesktopPeer, WindowElementsAnswerUntilTheirWindowIsGone) {
  unsigned long w = 0;
  Process& c = open_window("element", 120, 140, 400, 300, &w);
  auto& ax = *host_->sys.accessibility;
  const auto pid = static_cast<std::int32_t>(c.pid());
  auto windows = ax.copy_attribute_value(ax.create_application(pid), "AXWindows");
  ASSERT_TRUE(windows && windows->as_array() && windows->as_array()->size() == 1);
  const ::macos::AxElement element = *windows->as_array()->front().as_element();
  auto text = [&](const char* attr) -> std::u16string {
    auto v = ax.copy_attribute_value(element, attr);
    return v && v->as_string() ? *v->as_string() : u"?";
  };
  EXPECT_EQ(text("AXRole"), u"AXWindow");
  EXPECT_EQ(text("AXSubrole"), u"AXStandardWindow");
  EXPECT_EQ(text("AXTitle"), u"element");
  auto size = ax.copy_attribute_value(element, "AXSize");
  ASSERT_TRUE(size && size->as_ax_size());
  EXPECT_EQ(size->as_ax_size()->width, 400);
  EXPECT_EQ(size->as_ax_size()->height, 300);
  auto children = ax.copy_attribute_value(element, "AXChildren");
  EXPECT_TRUE(children && children->as_array() && children->as_array()->empty());
  EXPECT_EQ(ax.get_pid(element), pid);
  auto parent = ax.copy_attribute_value(element, "AXParent");
  ASSERT_TRUE(parent && parent->as_element());
  EXPECT_EQ(ax.get_pid(*parent->as_element()), pid);
  EXPECT_EQ(ax.copy_attribute_value(element, "AXSelectedText").error(),
            ::macos::AxError::attribute_unsupported);

  c.stop();
  ASSERT_TRUE(eventually([&] {
    auto role = ax.copy_attribute_value(element, "AXRole");
    return !role && role.error() == ::macos::AxError::invalid_element;
  }));
  for (const char* attr : {"AXSubrole", "AXChildren", "AXParent", "AXTitle", "AXSize",
                           "AXMinimized", "AXFocused", "AXSelectedText"}) {
    auto v = ax.copy_attribute_value(element, attr);
    EXPECT_TRUE(!v && v.error() == ::macos::AxError::invalid_element) << attr;
  }
  EXPECT_EQ(ax.get_pid(element).error(), ::macos::AxError::invalid_element);
}

TEST_F(X11DesktopPeer, PermissionsAndWhatX11CannotAnswer) {
  EXPECT_TRUE(macos::check_accessibility_permission(*host_, true));
  ::testing::internal::CaptureStderr();
  ensure_platform_permissions(*host_, false, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  unsigned long w = 0;
  open_window("probe", 100, 100, 500, 300, &w);
  // X11 shows no text fields inside a window: the probe answers unknown.
  EXPECT_FALSE(controller_->inspect_text_at_point(300, 250, w));
  EXPECT_FALSE(macos::is_foreground_window_terminal(*host_));
}

}  // namespace
}  // namespace quenby_platform
