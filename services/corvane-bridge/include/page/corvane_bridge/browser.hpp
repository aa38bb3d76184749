// The controlled browser: a Google Chrome or Microsoft Edge that the bridge launches itself, with
// a private profile under the bridge's data folder and a loopback DevTools port, so external
// links of a captured page open as tabs the viewer can switch to. Only a process that verifies
// as an instance of the browser's catalogue row is ever used, and its identity is checked again
// before every use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/url.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/platform.hpp"

namespace corvane_bridge::browser {

// One possible installation.
struct Candidate {
  std::string executable;
  std::string id;  // short id: "chrome", "edge"
  std::string name;
  std::string windows_executable;
  std::string windows_signer;
  std::string bundle_id;
  std::string team_id;
};

// Chrome under the user's Applications folder, Chrome under /Applications, then Edge the same
// way. Without a usable HOME (unset, empty, not Unicode, or relative) there are no per-user
// candidates: an executable is never looked up relative to wherever the bridge was started.
std::vector<Candidate> candidates();

// The one gate for links that may be opened: http or https with a host and no credentials, at
// most 16384 UTF-16 units.
base::Result<base::Url> web_url(std::string_view text);

// One entry of "/json/list".
// Tabs are read with their title and url.
using Target = applications::Target;

struct Limits {
  int tab_lookups = 10;
  std::chrono::steady_clock::duration tab_lookup_sleep = std::chrono::milliseconds(100);
  // Each loopback HTTP request as a whole.
  std::chrono::steady_clock::duration http_timeout = std::chrono::seconds(10);
};
inline constexpr Limits kLimits{};

inline constexpr std::size_t kTargetListLimit = 1'048'576;
inline constexpr std::size_t kTabLimit = 128;
inline constexpr std::size_t kVersionLimit = 65'536;
inline constexpr std::size_t kTargetInfoLimit = 512;

// The page tabs that the DevTools endpoint on 127.0.0.1:port lists.
base::Awaitable<base::Result<std::vector<Target>>> list_tabs(std::uint16_t port);
// The browser endpoint that 127.0.0.1:port names in "/json/version", checked to be on that very
// port of 127.0.0.1.
base::Awaitable<base::Result<std::string>> browser_endpoint(std::uint16_t port);

// What the window observer needs to build a browser of its own: the row and the process.
using Proof = std::pair<applications::Spec, platform::Process>;

// The browser as the capture uses it; tests of other modules put a double behind it.
class Browser {
 public:
  virtual ~Browser() = default;

  // A new tab showing `address`, launching the browser first when needed.
  virtual base::Awaitable<base::Result<applications::Window>> open(std::string address) = 0;
  // Afterwards a verified browser launched by this object answers on its DevTools port.
  virtual base::Awaitable<base::Result<>> ensure() = 0;
  // The page tabs.
  virtual base::Awaitable<base::Result<std::vector<Target>>> targets() = 0;
  // A connection to the browser endpoint; the caller closes it.
  virtual base::Awaitable<base::Result<cdp::Cdp>> socket() = 0;
  virtual base::Result<applications::Window> window(Target target) const = 0;
  // Every page tab as a window; empty with nothing launched.
  virtual base::Awaitable<base::Result<std::vector<applications::Window>>> windows() = 0;
  // Checks a tab again before it is captured.
  virtual base::Awaitable<base::Result<>> verify(const applications::Window& window) = 0;
  // verify, then brings the tab to the front.
  virtual base::Awaitable<base::Result<>> activate(const applications::Window& window) = 0;
  virtual std::optional<Proof> proof() const = 0;
  virtual base::Awaitable<base::Result<>> close_window(const applications::Window& window) = 0;
};

// The real browser.
class Controlled final : public Browser {
 public:
  // `root` is the bridge's data folder; profiles live in root/browser/<short id>.
  explicit Controlled(std::filesystem::path root) : root_(std::move(root)) {}
  // The observer's own browser, of a process that another one launched.
  static Controlled from_proof(Proof proof);

  base::Awaitable<base::Result<applications::Window>> open(std::string address) override;
  base::Awaitable<base::Result<>> ensure() override;
  base::Awaitable<base::Result<std::vector<Target>>> targets() override;
  base::Awaitable<base::Result<cdp::Cdp>> socket() override;
  base::Result<applications::Window> window(Target target) const override;
  base::Awaitable<base::Result<std::vector<applications::Window>>> windows() override;
  base::Awaitable<base::Result<>> verify(const applications::Window& window) override;
  base::Awaitable<base::Result<>> activate(const applications::Window& window) override;
  std::optional<Proof> proof() const override;
  base::Awaitable<base::Result<>> close_window(const applications::Window& window) override;

  const std::optional<applications::Application>& application() const { return application_; }
  const std::optional<platform::Process>& launched() const { return launched_; }

 private:
  // Picks the first candidate that verifies, preparing its profile folder on the way.
  base::Awaitable<base::Result<>> choose();

  std::filesystem::path root_;
  std::optional<applications::Application> application_;
  std::optional<platform::Process> launched_;
  bool initial_tab_checked_ = false;
};

// The tabs with their openers, for the window observer.
base::Awaitable<base::Result<applications::WindowSnapshot>> snapshot(Browser& browser);

}  // namespace corvane_bridge::browser
