// The real Corvane on an Xvfb desktop with openbox and a private session bus
// (tests/peers/desktop_program): placement and styles from a screenshot, the window's class and
// icon, the bundle's icons and the login item's entry, Escape through the
// page's own command, focus loss, a second launch, --autostart, a second program on the same
// data folder, SIGTERM, the quit button, the folder a killed instance leaves, and the tray icon
// clicked and its menu read and clicked over the session bus as a desktop's panel does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane_test/process.hpp"

namespace {

using namespace std::chrono_literals;

nlohmann::json run_harness() {
  corvane_test::Process peer(
      {"/usr/bin/python3", CORVANE_PEERS_DIR "/desktop_program/desktop_peer.py", CORVANE_BUILD_DIR},
      corvane_test::ProcessOptions{.pipe_stdout = true});
  if (!peer.started()) return nlohmann::json();
  // Twelve cases of a WebKit program on a loaded machine: minutes, not seconds.
  auto line = peer.read_line(540s);
  if (!line) return nlohmann::json();
  return nlohmann::json::parse(*line, nullptr, false);
}

// One desktop plays every case (each ctest test is a process of its own).
TEST(DesktopProgram, OnAnXvfbDesktop) {
  const nlohmann::json r = run_harness();
  ASSERT_TRUE(r.is_object()) << "the harness gave no result";
  for (const char* c :
       {"panel_placed_and_styled", "icons_and_package_information", "escape_hides_through_the_page",
        "second_launch_shows", "focus_elsewhere_hides", "autostart_maps_nothing",
        "same_data_folder_is_refused", "sigterm_stops_then_exits_zero", "quit_button_exits_zero",
        "killed_instance_folder_removed", "tray_left_click_toggles_and_places",
        "tray_menu_over_dbus"}) {
    SCOPED_TRACE(c);
    ASSERT_TRUE(r.contains(c));
    EXPECT_TRUE(r[c]["ok"].get<bool>()) << r[c]["detail"].dump(2);
  }
}

}  // namespace
