// The desktop program's state: command line, preferences, the desktop state with the bridge
// runtime holder, the status log, starting and stopping the bridge, and the panel commands.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "corvane_bridge/identity.hpp"
#include "corvane_bridge/status.hpp"
#include "webview/shell.hpp"

namespace corvane_bridge_desktop {

inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kVersion = "0.1.13";
// Names the configuration folder, the login item and the single-instance socket.
inline constexpr std::string_view kAppId = "com.corvane.desktop";
inline constexpr std::string_view kPanel = "main";

// "{}" in a panel text filled with the product name.
std::string with_product(std::string_view text);

}  // namespace corvane_bridge_desktop

namespace corvane_bridge_desktop::runtime {

namespace fs = std::filesystem;
using corvane_bridge::status::Snapshot;

// ---------------------------------------------------------------- command line

struct Options {
  std::optional<fs::path> data_dir = std::nullopt;
  std::optional<std::string> server = std::nullopt;
  bool autostart = false;

  // What to print and the status to exit with instead of running (help, version, usage errors).
  struct Exit {
    int status = 0;
    std::string out;
    std::string err;
  };
  static std::variant<Options, Exit> parse_from(std::span<const std::string> args);
  // Prints and ends the process on help, version or a usage error (status 2).
  static Options parse(int argc, char** argv);
};

// ---------------------------------------------------------------- preferences

inline constexpr std::size_t kPreferencesLimit = 4096;
inline constexpr std::string_view kAutostartMarker = "default-on-v2\n";

struct Preferences {
  std::string server;
};
// Strict: one object with exactly "server" (or ["…"]), only white space after it.
base::Result<Preferences> read_preferences(std::string_view text);
// {"server":"…"} without white space.
std::string write_preferences(const Preferences& preferences);
// Writes a fresh temporary file beside it (".<name>.XXXXXX", created exclusively with mode 0600,
// so no planted link is followed), gives it mode 0644, syncs it and renames it over the file: a
// crash never leaves a torn file, and a failure leaves no temporary file. Failure:
// "无法保存桌面应用设置".
base::Result<void> save_preferences(const fs::path& path, const Preferences& preferences);
// Failure: "无法保存登录后启动设置".
base::Result<void> mark_autostart_initialized(const fs::path& marker);

// ---------------------------------------------------------------- status log

inline constexpr std::uintmax_t kLogRotateBytes = 1'048'576;

// Adds "timeMs" to an object, rotates a log of kLogRotateBytes or more to bridge.previous.log,
// appends one compact line. Never fails; a record that cannot be written is dropped.
void write_log(const fs::path& path, nlohmann::json record);
// {"event":"bridge-status","server","service","paired","connectionId","error"}.
nlohmann::json status_record(std::string_view server, const Snapshot& snapshot);

// ---------------------------------------------------------------- the agent seam

// One run of the device agent for a started bridge: given the identity, its folder, the monitor
// (status sender and disconnect receiver) and the stop future, it runs until stopped and returns
// success, or an error when it could not start at all.
struct AgentArgs {
  const corvane_bridge::identity::DeviceIdentity& identity;
  fs::path folder;
  corvane_bridge::status::Monitor monitor;
  base::OneshotReceiver<std::monostate> stop;
};
using AgentLoop = std::function<base::Awaitable<base::Result<void>>(AgentArgs)>;

// The device agent itself: the supported catalogue, the default STUN server and the host-agent
// service, with the cloud option off.
AgentLoop device_agent();
// "stun:<host>:3478"; the host is CORVANE_STUN_HOST when set, else the build's default.
std::string default_stun_url();

// ---------------------------------------------------------------- desktop state

struct Running {
  base::Sender<corvane_bridge::status::Disconnect> disconnect;
  base::Task<void> agent;
  base::Task<void> logger;
  std::optional<base::OneshotSender<std::monostate>> stop_signal;
};

// A status channel whose sender is already gone: service "stopped", not paired, the error.
base::WatchReceiver<Snapshot> closed_status(std::optional<std::string> error);

struct Runtime {
  std::string server;
  std::string name;
  base::WatchReceiver<Snapshot> snapshot = closed_status(std::nullopt);
  std::optional<Running> running;
};

// Time limits of the panel's questions to the host agent.
struct Limits {
  std::chrono::milliseconds accessibility_query{5000};
  std::chrono::milliseconds focus_hide_delay{120};
};

struct Desktop {
  fs::path data_dir;
  fs::path log_path;
  fs::path preferences_path;
  fs::path autostart_marker_path;
  std::string server;  // the launch origin
  bool start_at_launch = false;
  std::atomic<bool> exiting{false};
  std::atomic<bool> exit_allowed{false};

  // The holder, only touched with `lock` held.
  base::AsyncMutex lock;
  Runtime runtime;

  // Seams: the device agent, the host agent's program, time limits.
  AgentLoop agent;
  fs::path host_agent;
  Limits limits;

  // Builds the state at launch; applies the login-item default when no data folder was given.
  static base::Result<std::unique_ptr<Desktop>> load(webview::Shell& shell, const Options& options);
  // Where the identity of `origin` lives: the data folder, unless its identity belongs to another
  // origin; then environments/<sha-256 of the origin>.
  fs::path identity_directory(std::string_view origin) const;
};

// The agent loop used when nothing else is given: waits for the stop signal.
AgentLoop idle_agent();

// ---------------------------------------------------------------- bridge

// Starts the bridge runtime for a server text; returns one error text.
base::Awaitable<base::Result<void>> start_bridge(webview::Shell& shell, Desktop& desktop,
                                                 std::string server);
// With the holder locked: stops the recorded runtime and waits for its tasks.
base::Awaitable<void> stop(Runtime& runtime);
base::Awaitable<void> shutdown(Desktop& desktop);
// The launch start: start_bridge for the launch origin; a failure is logged, shown as a stopped
// status with the error, and shows the panel.
base::Awaitable<void> startup(webview::Shell& shell, Desktop& desktop);

// ---------------------------------------------------------------- panel commands

// The panel view the "snapshot" command answers, keys in this order.
nlohmann::ordered_json view(std::string_view server, std::string_view name, bool autostart,
                            const Snapshot& snapshot, bool visible, bool always_on_top);

base::Awaitable<base::Result<nlohmann::ordered_json>> snapshot(webview::Shell& shell,
                                                               Desktop& desktop);
base::Awaitable<base::Result<void>> disconnect(Desktop& desktop, base::Uuid connection_id);
base::Awaitable<base::Result<void>> unpair(webview::Shell& shell, Desktop& desktop);
base::Awaitable<base::Result<void>> open_workspace(webview::Shell& shell, Desktop& desktop);
void hide_panel(webview::Shell& shell, std::string_view window);
void quit_bridge(webview::Shell& shell);
base::Result<bool> set_autostart(webview::Shell& shell, Desktop& desktop, bool enabled);
base::Result<void> open_data(webview::Shell& shell, Desktop& desktop);

// Whether a call may reach the commands: from the top frame of a view showing our own page.
bool trusted_caller(const webview::Shell& shell, const webview::Call& call);
// The dispatcher of the 13 commands; false for any other name or an untrusted caller. Async
// commands run as tasks of `rt`.
bool dispatch(base::Runtime& rt, webview::Shell& shell, Desktop& desktop, const webview::Call& call,
              webview::Reply reply);

}  // namespace corvane_bridge_desktop::runtime
