// Canvas video between a fixture page of headless Chromium (tests/peers/cdp/fixtures/
// canvas_video.html) and aiortc as the viewer (tests/peers/canvas_video/aiortc_viewer.py): the
// page's records go out through dom::Page, the viewer's commands come back through
// Page::control, as a DOM session relays them. Chromium gathers no candidates on loopback alone,
// so the process first moves into a network namespace of its own (as root).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane_test/files.hpp"
#include "corvane_test/process.hpp"
#include "support/attached_page.hpp"

namespace corvane_test {

// Moves the process into a network namespace of its own with a veth pair (10.79.0.1 <->
// 10.79.0.2); call it before any thread starts. False without the rights for it.
bool canvas_video_namespace();

// aiortc answering the page's offers.
class CanvasViewer {
 public:
  CanvasViewer();
  // The answer's SDP for an offer signal and the candidates that came with it; empty when none.
  std::string answer(const nlohmann::json& offer, const std::vector<nlohmann::json>& ice);
  void ice(const nlohmann::json& candidate);
  // By mid: frames, first_ms (from the offer to the first decoded frame), width, height, rgb.
  nlohmann::json tracks();

 private:
  Process process_;
};

bool is_video(const nlohmann::json& m, const std::string& kind, const std::string& id = {});
// The node ids of an offer's or a layout's tracks, in order.
std::vector<std::uint64_t> track_nodes(const nlohmann::json& m);

// One attached fixture page and its viewer.
class CanvasPage {
 public:
  // Opens canvas_video.html?layout=<layout> with the recorder given `stun`. Throws on failure.
  CanvasPage(Browser& b, const std::string& layout, std::optional<std::string> stun = std::nullopt);
  ~CanvasPage();

  AttachedPage attached;
  CanvasViewer viewer;
  std::string error;  // of the last evaluation or page event that failed

  nlohmann::json eval(const std::string& expression);
  // The surfaces that screenshots would still cover.
  std::vector<std::uint64_t> surfaces();
  // A viewer command of session `id`, through Page::control.
  base::Result<> command(const std::string& id, nlohmann::json signal);
  // Processes page events until one matches or `limit` passes, handing the viewer the
  // candidates of session `id` when one is given. A processing error ends it (see `error`).
  std::optional<nlohmann::json> pump(const std::function<bool(const nlohmann::json&)>& wanted,
                                     std::chrono::milliseconds limit, const std::string& id = {});
  // The default waits for a busy canvas as long as a loaded machine needs to see it busy.
  std::optional<nlohmann::json> next_offer(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Answers an offer through the viewer with the candidates that came within `gather`; later
  // ones go to it as pump sees them. False when the viewer or the page refused.
  bool answer(const nlohmann::json& offer,
              std::chrono::milliseconds gather = std::chrono::milliseconds(300));
  // Waits until every track of the offer decoded `frames` frames; the viewer's tracks by mid, or
  // none when the time ran out.
  std::optional<nlohmann::json> decoded(const nlohmann::json& offer, int frames,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void forward_candidates(const std::string& id);
  Browser& b_;
  TempDir folder_;
  std::size_t forwarded_ = 0;
};

}  // namespace corvane_test
