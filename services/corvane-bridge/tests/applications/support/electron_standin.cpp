#include "support/electron_standin.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "base/http.hpp"
#include "corvane_test/files.hpp"
#include "support/bundles.hpp"

namespace corvane_test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNode = "/usr/bin/node";

fs::path fixture_dir() { return fs::path(CORVANE_PEERS_DIR) / "electron_standin"; }

// The plist and the signature record the codesign stand-in checks.
void write_identity(const fs::path& contents, const std::string& identifier,
                    const std::string& executable, const std::string& team) {
  write_file(contents / "Info.plist",
             info_plist({.identifier = identifier, .executable = executable, .team = team}));
  sign(contents.parent_path(), identifier, team);
}

// A hard link keeps the real path of a running instance inside the bundle; a copy where the
// file systems differ.
void link_or_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

}  // namespace

fs::path make_chromium_bundle(const fs::path& applications, const std::string& name,
                              const std::string& identifier, const std::string& team) {
  const fs::path chromium = "/usr/lib/chromium";
  const fs::path bundle = applications / (name + ".app");
  const fs::path contents = bundle / "Contents";
  write_identity(contents, identifier, name, team);
  const fs::path macos = contents / "MacOS";
  link_or_copy(chromium / "chromium", macos / name);
  // Chromium finds its resources beside its executable.
  for (const auto& entry : fs::directory_iterator(chromium))
    if (entry.path().filename() != "chromium")
      fs::create_symlink(entry.path(), macos / entry.path().filename());
  write_file(contents / "Resources/linux-launch-arguments",
             "--no-sandbox\n--headless\nabout:blank\n");
  return bundle;
}

base::Awaitable<base::Result<nlohmann::json>> fetch_json(std::string url,
                                                         std::optional<nlohmann::json> body) {
  BASE_CO_TRY(auto client, base::http::Client::create({.timeout = std::chrono::seconds(20)}));
  base::http::Request request{.url = std::move(url)};
  if (body) {
    request.method = "POST";
    request.headers = {{"content-type", "application/json"}};
    request.body = body->dump();
  }
  auto response = co_await client.send(std::move(request));
  if (!response) co_return base::fail(response.error().text);
  const unsigned status = response->status();
  auto text = co_await response->read_body(64 << 20);
  if (!text) co_return base::fail(text.error().text);
  if (status != 200) co_return base::fail("HTTP " + std::to_string(status) + ": " + *text);
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) co_return base::fail("not JSON: " + *text);
  co_return parsed;
}

corvane_bridge::applications::Limits launch_room() {
  corvane_bridge::applications::Limits limits;
  limits.launch_wait = std::chrono::seconds(90);
  return limits;
}

ElectronStandin::ElectronStandin(fs::path home, Options options)
    : options_(std::move(options)), home_(std::move(home)) {
  bundle_ = home_ / "Applications" / (options_.name + ".app");
  const fs::path contents = bundle_ / "Contents";
  write_identity(contents, options_.identifier, options_.name, options_.team);
  executable_ = contents / "MacOS" / options_.name;
  link_or_copy(kNode, executable_);
  const fs::path app = contents / "Resources/app";
  fs::create_directories(app / "node_modules/electron");
  fs::copy_file(fixture_dir() / "main.js", app / "main.js");
  fs::copy_file(fixture_dir() / "electron.js", app / "node_modules/electron/index.js");
  write_file(contents / "Resources/linux-launch-prefix", (app / "main.js").string() + "\n");
  state_ = home_ / ("." + options_.name + "-state.json");
  // The instance takes any free port and names it in its state: a port picked here could be
  // taken by another test's peer before the instance binds it.
  write_file(contents / "Resources/linux-launch-arguments",
             "--control-port=0\n--pages=" + (fixture_dir() / "pages").string() +
                 "\n--start=" + options_.start + "\n--state=" + state_.string() + "\n" +
                 (options_.preload ? "--preload=" + (fixture_dir() / "preload.js").string() + "\n"
                                   : std::string()));
}

ElectronStandin::~ElectronStandin() { end_processes_of(executable_); }

corvane_bridge::applications::Spec ElectronStandin::spec() const {
  corvane_bridge::applications::Spec spec;
  spec.id = "standin";
  spec.name = options_.name;
  spec.windows_executable = options_.name + ".exe";
  spec.bundle_ids = {options_.identifier};
  spec.team_id = options_.team;
  return spec;
}

std::uint16_t ElectronStandin::control_port() const {
  auto state = nlohmann::json::parse(read_file(state_), nullptr, false);
  return state.is_object() ? state.value("control", std::uint16_t{0}) : std::uint16_t{0};
}

std::string ElectronStandin::page_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(control_port()) + path;
}

Process ElectronStandin::start_by_hand() {
  std::vector<std::string> argv{executable_.string(),
                                (bundle_ / "Contents/Resources/app/main.js").string()};
  std::ifstream extra(bundle_ / "Contents/Resources/linux-launch-arguments");
  for (std::string line; std::getline(extra, line);)
    if (!line.empty()) argv.push_back(line);
  return Process(std::move(argv));
}

std::optional<nlohmann::json> ElectronStandin::wait_ready(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto state = nlohmann::json::parse(read_file(state_), nullptr, false);
    if (!state.is_discarded() && state.is_object()) {
      const pid_t pid = state.value("pid", 0);
      for (pid_t running : instances())
        if (running == pid) return state;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<pid_t> ElectronStandin::instances() const { return pids_running(executable_); }

std::vector<pid_t> pids_running(const fs::path& executable) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) == executable)
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

void end_processes_of(const fs::path& executable) {
  for (pid_t pid : pids_running(executable)) ::kill(pid, SIGTERM);
  for (int i = 0; i < 50 && !pids_running(executable).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (pid_t pid : pids_running(executable)) ::kill(pid, SIGKILL);
}

base::Awaitable<base::Result<nlohmann::json>> ElectronStandin::control(
    std::string route, std::optional<nlohmann::json> body) {
  co_return co_await fetch_json(page_url("/control/" + route), std::move(body));
}

}  // namespace corvane_test
