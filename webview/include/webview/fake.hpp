// An in-memory shell for logic tests: windows and a tray that record what was asked of them,
// monitors the test sets, and hooks that play the user (tray clicks, focus changes, a second
// launch, an IPC call, an exit request). Requests made off the test's thread are queued; the test
// runs them with drain().
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "webview/shell.hpp"

namespace webview::fake {

class FakeShell;

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowOptions options) : options_(std::move(options)) {}
  const std::string& label() const override { return options_.label; }
  base::Result<void> show() override;
  base::Result<void> hide() override;
  base::Result<void> set_focus() override;
  base::Result<void> set_size(std::uint32_t width, std::uint32_t height) override;
  base::Result<void> set_position(std::int32_t x, std::int32_t y) override;
  base::Result<bool> is_visible() const override;
  base::Result<bool> is_focused() const override;
  base::Result<bool> is_always_on_top() const override;
  base::Result<std::optional<Monitor>> current_monitor() const override;

  struct State {
    bool visible = false;
    bool focused = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    int shows = 0;
    int hides = 0;
    int focus_requests = 0;
    int focus_questions = 0;
  };
  State state() const {
    std::lock_guard lk(mutex_);
    return state_;
  }
  const WindowOptions& options() const { return options_; }
  // What the user does: the window gets or loses the focus (the event handler runs).
  void user_focus(bool focused);
  void user_close();

  // Test settings.
  std::optional<Monitor> monitor;
  bool questions_fail = false;

 private:
  WindowOptions options_;
  mutable std::mutex mutex_;
  mutable State state_;
};

class FakeTray final : public Tray {
 public:
  explicit FakeTray(TrayOptions options) : options_(std::move(options)) {}
  std::vector<MenuItem> menu() const override { return options_.menu; }
  void activate(std::string_view item) override {
    if (options_.on_menu) options_.on_menu(item);
  }
  void user_event(const TrayEvent& event) {
    if (options_.on_event) options_.on_event(event);
  }
  const TrayOptions& options() const { return options_; }

 private:
  TrayOptions options_;
};

class FakeShell final : public Shell {
 public:
  base::Result<std::shared_ptr<Window>> create_window(WindowOptions options) override;
  base::Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) override;
  base::Result<std::optional<Monitor>> monitor_from_point(double x, double y) const override;
  void on_command(std::function<bool(const Call&, Reply)> handler) override {
    command_ = std::move(handler);
  }
  void on_second_launch(
      std::function<void(std::vector<std::string>, std::string)> handler) override {
    second_launch_ = std::move(handler);
  }
  void on_exit_requested(std::function<bool(int)> handler) override {
    exit_requested_ = std::move(handler);
  }
  int run() override;

  std::shared_ptr<Window> window(std::string_view label) const override;
  void post(std::function<void()> fn) override;
  void request_exit(int code) override;
  base::Result<void> open(std::string_view target) override;
  base::Result<void> enable_login_item() override;
  base::Result<void> disable_login_item() override;
  base::Result<bool> login_item_enabled() const override;
  base::Result<std::filesystem::path> config_dir() const override;
  std::string_view app_scheme() const override { return "corvane"; }

  // ---- the test's side
  std::shared_ptr<FakeWindow> fake_window(std::string_view label) const;
  std::shared_ptr<FakeTray> tray() const { return tray_; }
  // Runs the queued requests (exit requests included) on the calling thread.
  void drain();
  // Drains until the program has exited or `limit` passed; the exit status, if it exited.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // An IPC call; the reply arrives through `reply` (possibly later, from another thread).
  bool call(const Call& call, Reply reply);
  // Calls and waits (draining) for the answer.
  base::Result<nlohmann::ordered_json> call_sync(Call call, std::chrono::milliseconds limit);
  void second_launch(std::vector<std::string> args, std::string cwd);

  std::vector<Monitor> monitors;          // bounds are the work areas; edges count as inside
  std::optional<Monitor> window_monitor;  // what new windows report as their monitor
  bool monitor_lookup_fails = false;
  std::filesystem::path configuration_folder = "/nonexistent/config";
  bool login_item = false;
  bool login_item_fails = false;
  bool login_query_fails = false;
  int login_item_writes = 0;
  bool open_fails = false;
  std::vector<std::string> opened() const {
    std::lock_guard lk(mutex_);
    return opened_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lk(mutex_);
    return exit_code_;
  }
  int exit_requests() const {
    std::lock_guard lk(mutex_);
    return exit_requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::shared_ptr<FakeTray> tray_;
  std::function<bool(const Call&, Reply)> command_;
  std::function<void(std::vector<std::string>, std::string)> second_launch_;
  std::function<bool(int)> exit_requested_;
  std::vector<std::string> opened_;
  std::optional<int> exit_code_;
  int exit_requests_ = 0;
};

}  // namespace webview::fake
