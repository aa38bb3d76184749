// A fixture page of headless Chromium captured by dom::Page with the embedded recorder, with
// the recorder's node ids of its elements read from the first full snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane_bridge/dom/page.hpp"
#include "support/chromium.hpp"

namespace corvane_test {

struct AttachedPage {
  std::string target;
  std::optional<corvane_bridge::dom::Page> page;
  std::vector<nlohmann::json> messages;        // what pump handed out, as the viewer reads it
  std::map<std::string, std::uint64_t> ids;    // element id attribute -> recorder node id
  std::map<std::string, std::uint64_t> texts;  // element id attribute -> its first text node
  std::string last_error;                      // of the Page::process that ended a pump

  // Opens `fixture` in a new tab of `b`, connects, configures the file relay under `folder`,
  // injects the recorder (handing it `stun` for canvas video) and reads the node ids. Throws when
  // any step fails.
  static AttachedPage attach(Browser& b, const std::string& fixture,
                             const std::filesystem::path& folder,
                             corvane_bridge::dom::Page::Options options = {},
                             std::optional<std::string> stun = std::nullopt);

  // Runs Page::receive and Page::process until a message matches (kept in `messages`), the
  // time is up or processing fails (`last_error`).
  std::optional<nlohmann::json> pump(Browser& b,
                                     const std::function<bool(const nlohmann::json&)>& wanted,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

  // The viewer command with this page's stream.
  nlohmann::json input(nlohmann::json command) const;
};

}  // namespace corvane_test
