#include "webview/fake.hpp"

#include <future>

namespace webview::fake {

base::Result<void> FakeWindow::show() {
  std::lock_guard lk(mutex_);
  state_.visible = true;
  ++state_.shows;
  return {};
}
base::Result<void> FakeWindow::hide() {
  std::lock_guard lk(mutex_);
  state_.visible = false;
  state_.focused = false;
  ++state_.hides;
  return {};
}
base::Result<void> FakeWindow::set_focus() {
  std::lock_guard lk(mutex_);
  ++state_.focus_requests;
  if (state_.visible) state_.focused = true;
  return {};
}
base::Result<void> FakeWindow::set_size(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lk(mutex_);
  state_.size = {width, height};
  return {};
}
base::Result<void> FakeWindow::set_position(std::int32_t x, std::int32_t y) {
  std::lock_guard lk(mutex_);
  state_.position = {x, y};
  return {};
}
base::Result<bool> FakeWindow::is_visible() const {
  std::lock_guard lk(mutex_);
  if (questions_fail) return base::fail("window question failed");
  return state_.visible;
}
base::Result<bool> FakeWindow::is_focused() const {
  std::lock_guard lk(mutex_);
  ++state_.focus_questions;
  if (questions_fail) return base::fail("window question failed");
  return state_.focused;
}
base::Result<bool> FakeWindow::is_always_on_top() const {
  if (questions_fail) return base::fail("window question failed");
  return options_.always_on_top;
}
base::Result<std::optional<Monitor>> FakeWindow::current_monitor() const { return monitor; }

void FakeWindow::user_focus(bool focused) {
  {
    std::lock_guard lk(mutex_);
    state_.focused = focused;
  }
  if (options_.on_event)
    options_.on_event(focused ? WindowEvent::FocusGained : WindowEvent::FocusLost);
}
void FakeWindow::user_close() {
  if (options_.on_event) options_.on_event(WindowEvent::CloseRequested);
}

base::Result<std::shared_ptr<Window>> FakeShell::create_window(WindowOptions options) {
  auto w = std::make_shared<FakeWindow>(std::move(options));
  w->monitor = window_monitor;
  if (w->options().visible) (void)w->show();
  std::lock_guard lk(mutex_);
  windows_[w->label()] = w;
  return std::shared_ptr<Window>(w);
}
base::Result<std::shared_ptr<Tray>> FakeShell::create_tray(TrayOptions options) {
  tray_ = std::make_shared<FakeTray>(std::move(options));
  return std::shared_ptr<Tray>(tray_);
}
base::Result<std::optional<Monitor>> FakeShell::monitor_from_point(double x, double y) const {
  if (monitor_lookup_fails) return base::fail("monitor lookup failed");
  for (const Monitor& m : monitors) {
    if (x >= m.x && x <= double(m.x) + m.width && y >= m.y && y <= double(m.y) + m.height) return m;
  }
  return std::optional<Monitor>();
}
int FakeShell::run() {
  auto code = wait_exit(std::chrono::hours(1));
  return code.value_or(1);
}
std::shared_ptr<Window> FakeShell::window(std::string_view label) const {
  return fake_window(label);
}
std::shared_ptr<FakeWindow> FakeShell::fake_window(std::string_view label) const {
  std::lock_guard lk(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}
void FakeShell::post(std::function<void()> fn) {
  std::lock_guard lk(mutex_);
  queue_.push_back(std::move(fn));
  wake_.notify_all();
}
void FakeShell::request_exit(int code) {
  post([this, code] {
    {
      std::lock_guard lk(mutex_);
      ++exit_requests_;
    }
    if (exit_requested_ && exit_requested_(code)) return;
    std::lock_guard lk(mutex_);
    if (!exit_code_) exit_code_ = code;
  });
}
base::Result<void> FakeShell::open(std::string_view target) {
  std::lock_guard lk(mutex_);
  if (open_fails) return base::fail("no handler for " + std::string(target));
  opened_.emplace_back(target);
  return {};
}
base::Result<void> FakeShell::enable_login_item() {
  std::lock_guard lk(mutex_);
  ++login_item_writes;
  if (login_item_fails) return base::fail("login item refused");
  login_item = true;
  return {};
}
base::Result<void> FakeShell::disable_login_item() {
  std::lock_guard lk(mutex_);
  ++login_item_writes;
  if (login_item_fails) return base::fail("login item refused");
  login_item = false;
  return {};
}
base::Result<bool> FakeShell::login_item_enabled() const {
  std::lock_guard lk(mutex_);
  if (login_query_fails) return base::fail("login item unreadable");
  return login_item;
}
base::Result<std::filesystem::path> FakeShell::config_dir() const { return configuration_folder; }

void FakeShell::drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mutex_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

std::optional<int> FakeShell::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    std::unique_lock lk(mutex_);
    if (exit_code_) return exit_code_;
    if (!wake_.wait_until(lk, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
  }
}

bool FakeShell::call(const Call& call, Reply reply) {
  if (!command_ || !command_(call, reply)) {
    reply(base::fail("unknown command " + call.command));
    return false;
  }
  return true;
}

base::Result<nlohmann::ordered_json> FakeShell::call_sync(Call c, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::optional<base::Result<nlohmann::ordered_json>>>();
  call(c, [this, answer](base::Result<nlohmann::ordered_json> r) {
    post([answer, r = std::move(r)]() mutable { *answer = std::move(r); });
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    if (*answer) return std::move(**answer);
    std::unique_lock lk(mutex_);
    if (!wake_.wait_until(lk, deadline, [&] { return !queue_.empty(); })) {
      return base::fail("no answer in time");
    }
  }
}

void FakeShell::second_launch(std::vector<std::string> args, std::string cwd) {
  if (second_launch_) second_launch_(std::move(args), std::move(cwd));
}

}  // namespace webview::fake
