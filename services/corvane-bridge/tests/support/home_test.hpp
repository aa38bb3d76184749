// A test under a private HOME, as the bridge finds applications and keeps its files there: a
// scratch folder, HOME set to its "home" with an empty Applications folder, and a runtime to
// block on. Members of a derived fixture go before these, so they may still use the runtime.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <utility>

#include "base/runtime.hpp"
#include "corvane_test/files.hpp"

namespace corvane_test {

class HomeTest : public ::testing::Test {
 protected:
  HomeTest() : home_(tmp_.path() / "home") {
    std::filesystem::create_directories(home_ / "Applications");
    ::setenv("HOME", home_.c_str(), 1);
  }

  template <typename T>
  T run(base::Awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }

  TempDir tmp_;
  std::filesystem::path home_;
  base::Runtime rt_;
};

}  // namespace corvane_test
