// A platform controller over an in-memory desktop.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "macos/fake_desktop.hpp"
#include "quenby_platform/lib.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_platform::testing {

namespace mac = ::macos;

class FakeDesktopTest : public ::testing::Test {
 protected:
  FakeDesktopTest()
      : desk(mac::FakeDesktop::create()),
        host(std::make_shared<macos::Host>(desk->services())),
        controller(host) {}

  // A regular application with one titled, on-screen window.
  mac::FakeWindow& add_app_window(std::int32_t pid, std::string owner, mac::WindowNumber number,
                                  std::optional<std::string> title,
                                  mac::Rect bounds = {{100, 100}, {800, 600}}) {
    if (!desk->applications.contains(pid)) desk->add_application(pid, owner);
    mac::FakeWindow w;
    w.number = number;
    w.pid = pid;
    w.owner_name = owner;
    w.title = std::move(title);
    w.bounds = bounds;
    w.image = mac::ImageExtent{static_cast<std::size_t>(bounds.size.width),
                               static_cast<std::size_t>(bounds.size.height)};
    return desk->add_window(std::move(w));
  }

  DiscoveredTarget window_target(mac::WindowNumber number) {
    for (auto& t : controller.enumerate_ordered_targets())
      if (!t.is_screen && t.native_id == number) return t;
    ADD_FAILURE() << "window " << number << " not listed";
    return {};
  }

  std::shared_ptr<mac::FakeDesktop> desk;
  std::shared_ptr<macos::Host> host;
  PlatformController controller;
};

inline std::vector<std::string> ids_of(const std::vector<DiscoveredTarget>& targets) {
  std::vector<std::string> ids;
  for (const auto& t : targets) ids.push_back(t.source.id);
  return ids;
}

}  // namespace quenby_platform::testing
