// A test with the stand-in Electron application under its private HOME: the bundle, opened the
// way the bridge opens it, and the test's own DevTools connection to its first window.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "support/electron_standin.hpp"
#include "support/home_test.hpp"

namespace corvane_test {

class StandinTest : public HomeTest {
 protected:
  void TearDown() override {
    if (page_) run(corvane_bridge::cdp::Cdp::close(std::move(*page_)));
  }

  // Opens the bundle as the bridge does, with room for a loaded machine, and waits until the
  // instance says it is ready.
  void open_standin(corvane_bridge::applications::Application& app) {
    app.limits = launch_room();
    auto opened = run(app.ensure_open());
    ASSERT_TRUE(opened) << opened.error().text() << " / " << app.message;
    ASSERT_TRUE(app.process) << app.message;
    ASSERT_TRUE(standin_->wait_ready(
        std::chrono::duration_cast<std::chrono::milliseconds>(launch_room().launch_wait)));
  }

  // Connects page_ to the first window of the instance whose DevTools port is `port`, whose
  // target id goes to target_.
  void connect_first_window(std::uint16_t port) {
    auto windows = run(standin_->control("windows"));
    ASSERT_TRUE(windows && !windows->empty())
        << (windows ? windows->dump() : windows.error().text());
    target_ = (*windows)[0]["id"];
    auto page = run(corvane_bridge::cdp::Cdp::connect("ws://127.0.0.1:" + std::to_string(port) +
                                                      "/devtools/page/" + target_));
    ASSERT_TRUE(page) << page.error().text();
    page_.emplace(std::move(*page));
  }

  std::optional<ElectronStandin> standin_;
  std::string target_;
  std::optional<corvane_bridge::cdp::Cdp> page_;
};

}  // namespace corvane_test
