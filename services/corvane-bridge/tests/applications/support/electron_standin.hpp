// The stand-in Electron application of tests/peers/electron_standin as an installed bundle under
// a test's HOME: its executable is a hard link of the Node binary (so no other Node process is
// an instance of it), its entry script is named in Contents/Resources/linux-launch-prefix, and
// its control endpoint answers on the port the running instance names in its state file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_test/process.hpp"

namespace corvane_test {

// GET or POST (a body given) of a JSON document on loopback; a status other than 200 is an
// error carrying the body.
base::Awaitable<base::Result<nlohmann::json>> fetch_json(std::string url,
                                                         std::optional<nlohmann::json> body = {});

// The pids of the processes that run `executable` (as /proc/PID/exe names it).
std::vector<pid_t> pids_running(const std::filesystem::path& executable);
// Ends them: SIGTERM, up to 5 s, then SIGKILL.
void end_processes_of(const std::filesystem::path& executable);

// A browser bundle "<name>.app" in `applications` whose executable "<name>" is a hard link of
// Debian's Chromium beside links to Chromium's resources, launched headless; it opens on a
// blank tab. Signed for `team` and `identifier`.
std::filesystem::path make_chromium_bundle(const std::filesystem::path& applications,
                                           const std::string& name, const std::string& identifier,
                                           const std::string& team);

// Room for a loaded machine to start the stand-in, its Chromium and its first page: the launch
// wait at 90 s.
corvane_bridge::applications::Limits launch_room();

class ElectronStandin {
 public:
  struct Options {
    std::string name = "Standin";
    std::string identifier = "com.example.standin";
    std::string team = "STANDIN1";
    std::string start = "/index.html";  // the first window's page, or "none"
    // Every window gets the fixture's preload (preload.js) in its "Electron Isolated Context".
    bool preload = false;
  };

  // Makes <home>/Applications/<name>.app.
  ElectronStandin(std::filesystem::path home, Options options);
  explicit ElectronStandin(std::filesystem::path home) : ElectronStandin(std::move(home), {}) {}
  // Ends every process of the bundle's executable (politely first, so Chromium and its profile
  // go with them).
  ~ElectronStandin();
  ElectronStandin(const ElectronStandin&) = delete;
  ElectronStandin& operator=(const ElectronStandin&) = delete;

  // The catalogue row that verifies this bundle.
  corvane_bridge::applications::Spec spec() const;
  const std::filesystem::path& bundle() const { return bundle_; }
  // Contents/MacOS/<name>: the path ps shows for an instance.
  const std::filesystem::path& executable() const { return executable_; }
  // The running instance's control port, from its state; 0 before one is ready.
  std::uint16_t control_port() const;
  std::string page_url(const std::string& path) const;

  // Starts the application the way a user would, without a debug port.
  Process start_by_hand();

  // What an instance wrote once it was ready: {"pid", "control", "chromium", "devtools"}.
  std::optional<nlohmann::json> wait_ready(std::chrono::milliseconds limit);
  // The pids of running instances (processes of the bundle's executable).
  std::vector<pid_t> instances() const;

  // The control endpoint: "GET windows", "POST open {url}" -> {id}, "POST close {id}",
  // "POST navigate {id, url}", "POST reload {id}", "POST dialog {target, options}", "POST quit".
  base::Awaitable<base::Result<nlohmann::json>> control(std::string route,
                                                        std::optional<nlohmann::json> body = {});

 private:
  Options options_;
  std::filesystem::path home_;
  std::filesystem::path bundle_;
  std::filesystem::path executable_;
  std::filesystem::path state_;
};

}  // namespace corvane_test
