// Control of the host agent CorvaneHost from the bridge: the long-running child that cannot
// outlive the bridge (its standard input is a pipe the bridge holds), the per-user lock that keeps
// two bridges from running host agents at once, one-shot host runs, the connection record the
// host writes, and the player links checked against the stream-service origin.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "corvane_bridge/stream_apps.hpp"

namespace corvane_bridge::quenby {

// The host agent's connection record as the bridge reads it. Device and password are the stream
// service's credentials: no printable form of this record exists, and it is never logged.
struct Connection {
  std::string instance_id;
  std::string url;
  std::string screen_url;
  std::string device;
  std::string password;
  std::string updated_at;

  // Non-empty instance id, device and password, both links on the origin, an RFC 3339 time.
  bool valid(const base::Url& origin) const;
  // Valid, and written no earlier than `start` (the moment just before the host was spawned).
  bool fresh(base::time::SystemTime start, const base::Url& origin) const;
};

base::json::ReadResult<Connection> read_connection(const base::json::Value& value);

// One window the host agent lists (--list-apps --json).
struct Window {
  std::string id;
  std::uint32_t pid = 0;
  std::string title;
  std::string app_name;
  std::optional<std::string> app_user_model_id;
};

base::Result<std::vector<Window>> parse_windows(std::string_view json);
// The names a "ps -o pid=,comm=" listing gives its pids: the last component of each command.
std::map<std::uint32_t, std::string> parse_process_names(std::string_view output);
// Lower-cased, every trailing ".exe" removed.
std::string normalized_app_name(std::string_view name);
// The first window of the application (Store windows by their application user model id, others
// by application name, then by title among unnamed windows).
std::optional<Window> matching_window(const std::vector<Window>& windows,
                                      const stream_apps::Application& application);
// What the host agent is given as "--app": a Store application's path, else its match name.
std::string application_keyword(const stream_apps::Application& application);
std::vector<std::string> link_host_args(bool personal, std::string_view mode,
                                        const std::optional<std::string>& keyword);
// A player link on the configured stream-service origin.
base::Result<base::Url> valid_url(std::string_view link);
// The pairs after the first "?" of the link's fragment; a later pair wins.
std::map<std::string, std::string> fragment_query(const base::Url& link);
// The link with "window" = window_id appended to its fragment's pairs.
base::Result<std::string> pin_window(std::string_view link, std::string_view window_id);

// Record files past this size are not records.
inline constexpr std::size_t kRecordLimit = 16'384;
// Player links past this size are refused.
inline constexpr std::size_t kPlayerUrlLimit = 4'096;

// The valid record at `path`, none (absent, too long, unreadable, not valid), or the error
// "无法读取画面连接记录，请检查文件权限。" when the file exists but cannot be read.
base::Result<std::optional<Connection>> connection(const std::filesystem::path& path,
                                                   const base::Url& origin);

// An https link on exactly the stream-service origin, path "/", no user information.
base::Result<base::Url> validate_player_url(std::string_view link, const base::Url& origin);

// ---- the host agent process ----

struct Settings {
  // The stream service's https origin: handed to the host agent and the only origin player links
  // may use.
  std::string stream_origin = CORVANE_STREAM_ORIGIN;
};
Settings& settings();

// Every time limit of a host and its service; tests shorten them.
struct Limits {
  std::chrono::steady_clock::duration ready_wait = std::chrono::seconds(15);
  std::chrono::steady_clock::duration ready_poll = std::chrono::milliseconds(100);
  std::size_t run_output = 4'194'304;
  std::chrono::steady_clock::duration list_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration link_timeout = std::chrono::seconds(20);
  std::chrono::steady_clock::duration window_wait = std::chrono::seconds(65);
  std::chrono::steady_clock::duration window_poll = std::chrono::milliseconds(500);
};

// The host agent beside the bridge: "CorvaneHost" in the same folder inside an application
// bundle (a folder named "MacOS"), else "quenby/CorvaneHost" beside the bridge.
std::filesystem::path bundled_binary();
std::filesystem::path bundled_binary_for(const std::filesystem::path& own_executable);
// The stream-service origin, checked: a bare https origin.
base::Result<base::Url> endpoint();
void configure_host_endpoint(base::Command& command, const base::Url& origin);
std::vector<std::string> start_host_args(bool personal);
std::vector<std::string> host_process_args(bool personal, std::vector<std::string> args);

// Whether a host agent of the current user already runs (one the bridge did not start).
base::Awaitable<base::Result<bool>> existing_host();

class Host {
 public:
  Host(const std::filesystem::path& data_folder, std::filesystem::path program,
       const std::filesystem::path& home, bool personal, Limits limits);
  Host(Host&&) noexcept;
  Host& operator=(Host&&) noexcept;
  ~Host();

  // A running host agent with a fresh record, started unless one runs already.
  base::Awaitable<base::Result<>> start();
  // One host-agent run with these arguments; its standard output.
  base::Awaitable<base::Result<std::string>> run(std::vector<std::string> args,
                                                 std::chrono::steady_clock::duration timeout);
  // Forgets the record, kills and reaps the child, releases the lock. Never fails.
  base::Awaitable<void> stop();
  base::Awaitable<base::Result<>> prepare();
  base::Awaitable<base::Result<>> wait_ready(base::time::SystemTime start_moment);
  // The host agent's windows, unnamed ones named after their process.
  base::Awaitable<base::Result<std::vector<Window>>> windows();
  // Polls the window list until the application's window shows (at most 65 s).
  base::Awaitable<base::Result<Window>> wait_window(stream_apps::Application application);
  // A checked player link for the application's window, or for the whole screen.
  base::Awaitable<base::Result<std::string>> link(std::optional<stream_apps::Application> app);

  const std::optional<Connection>& connection() const { return connection_; }
  const std::filesystem::path& record_path() const { return record_path_; }
  const std::filesystem::path& program() const { return program_; }
  bool personal() const { return personal_; }
  const Limits& limits() const { return limits_; }
  // The long-running child's pid, when one is held.
  std::optional<pid_t> child_pid() const;

 private:
  void close_lock();

  std::optional<base::Child> child_;
  std::filesystem::path program_;
  std::filesystem::path directory_;
  std::filesystem::path record_path_;
  std::optional<Connection> connection_;
  int lock_fd_ = -1;
  bool personal_ = false;
  Limits limits_;
};

// The Host behind its async mutex, shared by everybody who uses the host agent.
struct SharedHost {
  explicit SharedHost(Host h) : host(std::move(h)) {}
  base::AsyncMutex mutex;
  Host host;
};

class Service {
 public:
  // Builds the Host for the data folder and starts it in the background on `executor`.
  static Service start(const base::Executor& executor, const std::filesystem::path& data_folder,
                       bool personal, Limits limits);
  // The same with an explicit host agent path and home folder.
  static Service start_with(const base::Executor& executor,
                            const std::filesystem::path& data_folder, std::filesystem::path program,
                            std::filesystem::path home, bool personal, Limits limits);
  // Ends the pre-start task, then stops the host agent.
  static base::Awaitable<void> close(Service service);

  const std::shared_ptr<SharedHost>& host() const { return host_; }

 private:
  Service(std::shared_ptr<SharedHost> host, base::Task<void> task)
      : host_(std::move(host)), task_(std::move(task)) {}
  std::shared_ptr<SharedHost> host_;
  base::Task<void> task_;
};

}  // namespace corvane_bridge::quenby
