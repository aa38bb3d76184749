// Headless Chromium driven by the bridge's own DevTools client: one browser per test, fixture
// pages from tests/peers/cdp/fixtures served on loopback, and a fresh tab per page.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/cdp.hpp"
#include "support/peers.hpp"

namespace corvane_test {

class Chromium {
 public:
  static base::Result<Chromium> start();

  // The browser endpoint's URL and the fixtures' base URL ("http://127.0.0.1:N/").
  const std::string& browser() const { return browser_; }
  const std::string& http() const { return http_; }
  std::string page_url(const std::string& target_id) const;

  // Opens `fixture` (a file of the fixtures folder, or about:blank) in a new tab through
  // `browser`; gives its target id.
  static base::Awaitable<base::Result<std::string>> open_tab(corvane_bridge::cdp::Cdp& browser,
                                                             std::string url);

 private:
  Chromium(Process process, std::uint16_t port, std::string browser, std::string http)
      : process_(std::move(process)),
        port_(port),
        browser_(std::move(browser)),
        http_(std::move(http)) {}
  Process process_;
  std::uint16_t port_;
  std::string browser_;
  std::string http_;
};

// The limits of the test's own DevTools calls (the browser connection, opening and loading a tab,
// the driver page that prepares a case): a loaded two-core machine answers them well past the
// client's 10 s. A connection whose limits are under test is made with its own.
inline constexpr corvane_bridge::cdp::Times kSetUpTimes{.connect = std::chrono::seconds(60),
                                                        .request = std::chrono::seconds(60)};

// One Chromium, a runtime to drive it from the test's thread, and the browser connection.
struct Browser {
  base::Runtime rt{base::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};
  Chromium chromium;
  corvane_bridge::cdp::Cdp browser;

  // Throws when Chromium cannot be started or reached.
  Browser();

  template <typename T>
  T run(base::Awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
  // A new tab with `fixture` (a file of the fixtures folder) loaded, and a page connection to it
  // with the Page domain enabled.
  std::pair<std::string, corvane_bridge::cdp::Cdp> open(
      const std::string& fixture, corvane_bridge::cdp::Times times = kSetUpTimes);
};

}  // namespace corvane_test
