// The embedded page scripts in headless Chromium (tests/peers/page_scripts): the styles compiler
// flattens a linked sheet with its @import into one self-contained text, and the recorder
// reports the fixture page through the emit binding in records the bridge's checks accept.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "corvane_bridge/dom/records.hpp"
#include "corvane_bridge/dom/scripts.hpp"
#include "support/peers.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace page_scripts_peer_test {

namespace {

using namespace corvane_bridge;
using namespace std::chrono_literals;

base::Result<> no_video(const base::json::Value&) { return base::fail("no canvas video here"); }

// Runs the harness: one Chromium, one page.
nlohmann::json harness() {
  corvane_test::TempDir dir;
  std::ofstream(dir.path() / "recorder.js") << dom::scripts::recorder();
  std::ofstream(dir.path() / "styles.js") << dom::scripts::styles();
  corvane_test::Process peer(
      {"/usr/bin/python3", CORVANE_PEERS_DIR "/page_scripts/page_scripts_peer.py",
       dir.path().string()},
      {.pipe_stdin = true, .pipe_stdout = true});
  if (!peer.started()) return nlohmann::json();
  auto line = peer.read_line(90s);
  if (!line) return nlohmann::json();
  return nlohmann::json::parse(*line);
}

void styles_compiler_inlines_imports_and_resources(const nlohmann::json& run) {
  EXPECT_EQ(run["leftover"], "undefined") << "CVStyles stays local to each evaluation";
  ASSERT_EQ(run["resources"].size(), 1u);
  std::string main;
  for (const auto& [url, css] : run["compiled"].items())
    if (url.ends_with("/css/main.css")) main = css;
  ASSERT_FALSE(main.empty());
  EXPECT_EQ(main.find("@import"), std::string::npos) << main;
  EXPECT_EQ(main.find("@charset"), std::string::npos) << main;
  EXPECT_NE(main.find("@layer base{@media screen{.card"), std::string::npos) << main;
  EXPECT_NE(main.find("url(\"data:image/png;base64,iVBORw0KGgo"), std::string::npos) << main;
  EXPECT_NE(main.find("#tile\")"), std::string::npos) << "the fragment follows the data URL";
  EXPECT_EQ(main.find("dot.png"), std::string::npos) << "every reference is embedded";
}

void recorder_emits_records_the_bridge_accepts(const nlohmann::json& run) {
  auto stream = base::Uuid::parse(run["stream"].get<std::string>());
  ASSERT_TRUE(stream);
  std::map<std::string, int> kinds;
  bool full_snapshot = false;
  bool mutation = false;
  std::string all;
  for (const auto& payload : run["records"]) {
    auto message = dom::recorder_record(payload.get<std::string>(), *stream, 7, no_video);
    ASSERT_TRUE(message) << message.error().text() << "\n" << payload;
    ASSERT_TRUE(*message) << "dropped: " << payload;
    const nlohmann::json m = (**message).to_json();
    ++kinds[m["type"].get<std::string>()];
    all += payload.get<std::string>();
    if (m["type"] == "event") {
      auto event = nlohmann::json::parse(m["event"].get<std::string>());
      full_snapshot = full_snapshot || event["type"] == 2;
      mutation = mutation || (event["type"] == 3 && event["data"]["source"] == 0);
    }
    if (m["type"] == "focus") {
      EXPECT_EQ(m["sequence"], 7);
    }
    if (m["type"] == "styles") {
      ASSERT_EQ(m["sheets"].size(), 2u);
      EXPECT_NE(m["sheets"][0]["css"].get<std::string>().find("@layer base"), std::string::npos);
      EXPECT_EQ(m["sheets"][1]["css"], "") << "a sheet without a compiled text";
      EXPECT_EQ(m["sheets"][1]["media"], "print");
    }
  }
  EXPECT_TRUE(full_snapshot);
  EXPECT_TRUE(mutation);
  EXPECT_GE(kinds["styles"], 1);
  EXPECT_GE(kinds["focus"], 1);
  EXPECT_EQ(all.find("secret"), std::string::npos) << "password values never leave the page";
  EXPECT_EQ(run["focus"]["kind"], "password") << "once a password field, always one";
  EXPECT_EQ(run["focus"]["length"], 8);
}

// An input event per inserted line would send the field's whole value once per line: the page
// reports it once, before the change that followed, and the focus with it.
void many_lines_go_out_as_one_value(const nlohmann::json& run) {
  auto stream = base::Uuid::parse(run["stream"].get<std::string>());
  ASSERT_TRUE(stream);
  std::vector<std::string> order;
  std::string value;
  int focus_reports = 0;
  for (const auto& payload : run["pasted"]) {
    auto message = dom::recorder_record(payload.get<std::string>(), *stream, 7, no_video);
    ASSERT_TRUE(message && *message) << payload;
    const nlohmann::json m = (**message).to_json();
    // (a late report of the focus taken before the insertion holds the empty field)
    if (m["type"] == "focus" && m["focus"]["value"] != "") {
      ++focus_reports;
      EXPECT_EQ(m["focus"]["value"], run["lines"]);
    }
    if (m["type"] != "event") continue;
    auto event = nlohmann::json::parse(m["event"].get<std::string>());
    if (event["type"] != 3) continue;
    const int source = event["data"]["source"];
    if (source == 0) order.push_back("mutation");
    if (source != 5) continue;
    order.push_back("input");
    value = event["data"]["text"];
  }
  EXPECT_EQ(order, (std::vector<std::string>{"input", "mutation"}));
  EXPECT_EQ(value, run["lines"]);
  // (a selection change the page fires in a later task may report the same focus again)
  EXPECT_GE(focus_reports, 1);
  EXPECT_LE(focus_reports, 2);
}

void second_injection_replaces_the_first(const nlohmann::json& run) {
  ASSERT_FALSE(run["again"].empty());
  for (const auto& payload : run["again"])
    EXPECT_EQ(nlohmann::json::parse(payload.get<std::string>())["stream"], run["second"]);
  EXPECT_EQ(run["stopped"], true);
}

void page_api_focus_surfaces_and_clipboard(const nlohmann::json& run) {
  const auto& p = run["probes"];
  EXPECT_EQ(p["checkbox"], "proxy");
  EXPECT_EQ(p["readonly"], "proxy");
  EXPECT_EQ(p["masked"], "proxy") << "blocked content is absent for the viewer";
  EXPECT_EQ(p["plain"], "control") << "an input without a type is a text control";
  EXPECT_EQ(p["placed"], true);
  EXPECT_EQ(p["placedSelection"],
            nlohmann::json::parse(R"({"start":1,"end":2,"direction":"backward"})"));
  EXPECT_EQ(p["editable"]["kind"], "editable");
  EXPECT_EQ(p["editable"]["outer"], true) << "nested editable regions report the outer host";
  EXPECT_FALSE(p["editable"]["selection"].is_null());
  EXPECT_EQ(p["point"], true);
  EXPECT_TRUE(p["removedPoint"].is_null());
  // The image half outside the viewport is clipped; the one wholly outside is not listed.
  ASSERT_EQ(p["surfaces"].size(), 1u) << p["surfaces"];
  EXPECT_EQ(p["surfaces"][0]["rect"]["x"], -20);
  EXPECT_EQ(p["surfaces"][0]["clip"]["x"], 0);
  EXPECT_EQ(p["surfaces"][0]["clip"]["width"], 20);
  EXPECT_EQ(p["surfaces"][0]["layout"]["width"], 40);

  auto stream = base::Uuid::parse(run["second"].get<std::string>());
  ASSERT_TRUE(stream);
  std::vector<std::string> clipboard;
  for (const auto& payload : run["probed"]) {
    auto message = dom::recorder_record(payload.get<std::string>(), *stream, 0, no_video);
    ASSERT_TRUE(message && *message) << payload;
    const nlohmann::json m = (**message).to_json();
    if (m["type"] == "clipboard") clipboard.push_back(m["text"]);
    EXPECT_EQ(payload.get<std::string>().find("hunter2"), std::string::npos);
  }
  // Two quick writes publish the second; a copy in a password field nothing; a cancelled copy
  // with its own text that text; a plain copy the selection.
  EXPECT_EQ(clipboard, (std::vector<std::string>{"second", "custom!", "copy"}));
}

// One browser start for all the checks: the harness drives one page through them in order.
TEST(PageScriptsInChromium, FixturePage) {
  const auto run = harness();
  ASSERT_TRUE(run.is_object()) << "the harness printed nothing";
  {
    SCOPED_TRACE("styles compiler");
    styles_compiler_inlines_imports_and_resources(run);
  }
  {
    SCOPED_TRACE("recorder records");
    recorder_emits_records_the_bridge_accepts(run);
  }
  {
    SCOPED_TRACE("many lines at once");
    many_lines_go_out_as_one_value(run);
  }
  {
    SCOPED_TRACE("second injection");
    second_injection_replaces_the_first(run);
  }
  {
    SCOPED_TRACE("page API and clipboard");
    page_api_focus_surfaces_and_clipboard(run);
  }
}

}  // namespace

}  // namespace page_scripts_peer_test
