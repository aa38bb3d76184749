// An X desktop of the test's own: Xvfb on a display number it picks itself, optionally with
// openbox (EWMH: client list, active window) once it manages windows.
#pragma once

#include <memory>
#include <string>

#include "corvane_test/process.hpp"

namespace corvane_test {

class XDesktop {
 public:
  struct Options {
    int width = 1280;
    int height = 800;
    bool window_manager = false;
  };
  explicit XDesktop(Options options);
  XDesktop() : XDesktop(Options{}) {}
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool ok() const { return error_.empty(); }
  // Why it did not start.
  const std::string& error() const { return error_; }
  // ":N".
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> window_manager_;
  std::string display_;
  std::string error_;
};

}  // namespace corvane_test
