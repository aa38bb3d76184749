// The panel page in headless Chromium (tests/peers/panel): served under the program's policy
// with a scripted stand-in for the shell's API object.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane_test/process.hpp"
#include "main.hpp"

namespace {

using namespace std::chrono_literals;

nlohmann::json run_harness() {
  corvane_test::Process peer(
      {"/usr/bin/python3", CORVANE_PEERS_DIR "/panel/panel_peer.py", CORVANE_DESKTOP_UI,
       corvane_bridge_desktop::main::content_security_policy()},
      corvane_test::ProcessOptions{.pipe_stdout = true});
  if (!peer.started()) return nlohmann::json();
  // Twelve page loads and their waits on a loaded machine; the test's own limit is 300 s.
  auto line = peer.read_line(270s);
  if (!line) return nlohmann::json();
  return nlohmann::json::parse(*line, nullptr, false);
}

const nlohmann::json& run() {
  static const nlohmann::json result = run_harness();
  return result;
}

void expect_case(const char* name) {
  const auto& r = run();
  ASSERT_TRUE(r.is_object()) << "the harness gave no result";
  ASSERT_TRUE(r.contains(name)) << name;
  EXPECT_TRUE(r[name]["ok"].get<bool>()) << r[name]["detail"].dump(2);
}

// One Chromium run plays every case (ctest runs each test in a process of its own, so the cases
// share one test rather than one browser each).
TEST(PanelPage, InHeadlessChromium) {
  for (const char* c : {"render_stopped", "render_starting", "render_pairing", "render_connected",
                        "render_reconnecting_error", "values_are_text", "one_action_at_a_time",
                        "escape_order", "address_form", "no_polling_while_hidden",
                        "inline_script_blocked", "outside_the_program"}) {
    SCOPED_TRACE(c);
    expect_case(c);
  }
}

}  // namespace
