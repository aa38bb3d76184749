// Canvas video from a fixture page of headless Chromium to aiortc as the viewer, relayed by
// dom::Page both ways (support/canvas_video.hpp). The binary moves into a network namespace of
// its own when it loads; one Chromium serves every test, each with a fresh tab and viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/canvas_video.hpp"

namespace {

using namespace std::chrono_literals;
using corvane_test::Browser;
using corvane_test::CanvasPage;
using corvane_test::is_video;
using corvane_test::track_nodes;
using json = nlohmann::json;
using Message = nlohmann::json;  // a message as the viewer reads it
using Clock = std::chrono::steady_clock;
using Nodes = std::vector<std::uint64_t>;

[[maybe_unused]] const bool kNamespaceAtLoad = corvane_test::canvas_video_namespace();

Browser* shared_browser = nullptr;

class OneBrowser : public ::testing::Environment {
 public:
  void SetUp() override {
    if (corvane_test::canvas_video_namespace()) shared_browser = new Browser();
  }
  void TearDown() override {
    delete shared_browser;
    shared_browser = nullptr;
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new OneBrowser);

class CanvasVideo : public ::testing::Test {
 protected:
  std::unique_ptr<CanvasPage> page;

  void SetUp() override {
    if (!shared_browser) GTEST_SKIP() << "needs root for a network namespace";
  }
  void TearDown() override {
    if (page) {
      EXPECT_EQ(page->error, "");
    }
  }
  void open(const std::string& layout, std::optional<std::string> stun = std::nullopt) {
    page = std::make_unique<CanvasPage>(*shared_browser, layout, std::move(stun));
  }
  std::uint64_t node(const std::string& id) { return page->attached.ids.at(id); }
  bool idle(std::chrono::milliseconds limit, const std::string& id = {}) {
    return !page->pump([](const Message&) { return false; }, limit, id);
  }
};

void expect_colour(const json& track, int r, int g, int b) {
  ASSERT_TRUE(track.is_object() && track["rgb"].is_array()) << track.dump();
  const double want[3] = {double(r), double(g), double(b)};
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(track["rgb"][i].get<double>(), want[i], 25.0)
        << "channel " << i << " of " << track.dump();
}

bool has(const Nodes& nodes, std::uint64_t n) {
  return std::find(nodes.begin(), nodes.end(), n) != nodes.end();
}

TEST_F(CanvasVideo, ABusyCanvasIsOfferedDecodedCoveredStoppedAndRejectedWhileItStays) {
  open("one");
  const std::uint64_t a = node("a");

  // One change is not busy: nothing is offered.
  page->eval("fixture.step()");
  EXPECT_FALSE(page->next_offer(1200ms));

  // Changing on every tick is.
  page->eval("fixture.animate(true)");
  auto offer = page->next_offer();
  ASSERT_TRUE(offer);
  const std::string id = (*offer)["id"];
  EXPECT_EQ(track_nodes(*offer), Nodes{a});
  EXPECT_TRUE((*offer)["signal"]["stun"].is_null());
  ASSERT_TRUE(page->answer(*offer));
  // Shown by the viewer (its first frame, as a viewer reports it, well within the 12 s watchdog
  // that runs from the offer): screenshots leave it out.
  ASSERT_TRUE(page->decoded(*offer, 1)) << page->viewer.tracks().dump() << page->error;
  EXPECT_TRUE(has(page->surfaces(), a));
  ASSERT_TRUE(page->command(id, {{"kind", "ready"}, {"nodeId", a}}));
  EXPECT_FALSE(has(page->surfaces(), a));
  auto tracks = page->decoded(*offer, 10);
  ASSERT_TRUE(tracks);
  const json& track = (*tracks)[(*offer)["signal"]["tracks"][0]["mid"].get<std::string>()];
  EXPECT_EQ(track["width"], 160);
  EXPECT_EQ(track["height"], 120);
  expect_colour(track, 190, 120, 60);
  const auto& seen = page->attached.messages;
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Message& m) {
    return is_video(m, "layout", id);
  })) << "the first tick after the offer sends the layout";

  // The viewer's stop: the page stops too, and does not offer the canvas while it stays.
  ASSERT_TRUE(page->command(id, {{"kind", "stop"}}));
  EXPECT_TRUE(page->pump([&](const Message& m) { return is_video(m, "stop", id); }, 5s));
  EXPECT_TRUE(has(page->surfaces(), a));
  EXPECT_FALSE(page->next_offer(1500ms));

  // Once it has left the document it may be offered again.
  page->eval("fixture.detach('a')");
  idle(600ms);
  page->eval("fixture.attach()");
  auto again = page->next_offer();
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["id"], id);
  EXPECT_EQ(track_nodes(*again).size(), 1u);
}

TEST_F(CanvasVideo, TracksNotReportedReadyWithinTwelveSecondsEndTheSession) {
  open("one");
  // The watchdog runs from the page's offer, which a loaded machine hands on a second or more
  // later; the offer cannot come before the canvas is busy, so the time is taken from there.
  const auto busy = Clock::now();
  page->eval("fixture.animate(true)");
  auto offer = page->next_offer();
  ASSERT_TRUE(offer);
  const std::string id = (*offer)["id"];
  ASSERT_TRUE(page->answer(*offer));
  EXPECT_TRUE(page->decoded(*offer, 1))
      << "the session worked until the watchdog: " << page->viewer.tracks().dump() << page->error;
  // Not before the watchdog's 12 s; a loaded machine may deliver the stop well after it.
  auto stop = page->pump([&](const Message& m) { return is_video(m, "stop", id); }, 40s, id);
  ASSERT_TRUE(stop) << "no stop from the watchdog";
  const auto after = Clock::now() - busy;
  EXPECT_GE(after, 11500ms);
  EXPECT_FALSE(page->next_offer(1200ms)) << "the canvas stays rejected";
}

TEST_F(CanvasVideo, FiveBusyCanvasesGiveTheFirstFourAsTracksWithTheirColours) {
  const std::string stun = "stun:10.79.0.2:3478";
  open("five", stun);
  auto offer = page->next_offer();
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["signal"]["stun"], stun);
  EXPECT_EQ(track_nodes(*offer), (Nodes{node("c0"), node("c1"), node("c2"), node("c3")}));
  ASSERT_TRUE(page->answer(*offer));
  // Each track is reported ready at its first frame, as a viewer does: the page's 12 s watchdog
  // would otherwise end the session while a loaded machine decodes on.
  ASSERT_TRUE(page->decoded(*offer, 1)) << page->viewer.tracks().dump() << page->error;
  const std::string id = (*offer)["id"];
  for (const auto n : track_nodes(*offer))
    ASSERT_TRUE(page->command(id, {{"kind", "ready"}, {"nodeId", n}}));
  // Four encoders in a loaded Chromium and four decoders in the viewer take a while.
  auto tracks = page->decoded(*offer, 5, std::chrono::seconds(60));
  ASSERT_TRUE(tracks) << page->viewer.tracks().dump() << page->error;
  const int colours[4][3] = {{190, 120, 60}, {80, 160, 110}, {90, 110, 180}, {170, 170, 80}};
  for (int i = 0; i < 4; ++i) {
    const json& t = (*tracks)[(*offer)["signal"]["tracks"][i]["mid"].get<std::string>()];
    expect_colour(t, colours[i][0], colours[i][1], colours[i][2]);
  }
}

TEST_F(CanvasVideo, OnlyAPlainlyDrawnOpaqueUncoveredCanvasIsOffered) {
  open("never");
  auto offer = page->next_offer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(track_nodes(*offer), Nodes{node("plain")})
      << "transparent, rounded, padded, covered and WebGL canvases stay screenshots";
  EXPECT_FALSE(page->next_offer(1500ms)) << "the session stays as it is";
  for (const auto& m : page->attached.messages) {
    if (is_video(m, "layout")) {
      EXPECT_EQ(track_nodes(m), Nodes{node("plain")});
    }
  }
}

}  // namespace
