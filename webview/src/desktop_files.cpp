#include "webview/desktop_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json_nlohmann.hpp"
#include "base/private_file.hpp"

namespace webview::desktop_files {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Replaced whole: a crash leaves the old file or the new.
base::Result<void> write_file(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return base::fail("cannot create " + file.parent_path().string() + ": " + ec.message());
  if (auto r = base::private_file::replace(file, text, 0644); !r)
    return base::fail("cannot write " + file.string() + ": " + r.error().message());
  return {};
}

}  // namespace

base::Result<fs::path> config_home() {
  if (auto v = env("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = env("HOME")) return fs::path(*home) / ".config";
  return base::fail(
      "cannot find the configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
}

base::Result<fs::path> config_dir(std::string_view app_id) {
  return BASE_TRY(config_home()) / std::string(app_id);
}

fs::path autostart_file(const fs::path& config_home, std::string_view app_id) {
  return config_home / "autostart" / (std::string(app_id) + ".desktop");
}

std::string exec_argument(std::string_view argument) {
  // Quoting rule: inside double quotes, `"`, backquote, `$` and `\` take a backslash. The value
  // is then a string value, whose own escape doubles every backslash. `%` is a field code
  // unless doubled.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

std::string autostart_entry(const Entry& entry) {
  std::string exec = exec_argument(entry.program.string());
  for (const std::string& a : entry.arguments) exec += " " + exec_argument(a);
  std::string out =
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + string_value(entry.name) + "\n";
  if (!entry.comment.empty()) out += "Comment=" + string_value(entry.comment) + "\n";
  if (entry.icon) out += "Icon=" + string_value(entry.icon->string()) + "\n";
  out += "Exec=" + exec + "\nTerminal=false\n";
  if (!entry.wm_class.empty()) out += "StartupWMClass=" + string_value(entry.wm_class) + "\n";
  if (!entry.package.empty()) out += "X-Corvane-Package=" + string_value(entry.package) + "\n";
  if (!entry.version.empty()) out += "X-Corvane-Version=" + string_value(entry.version) + "\n";
  return out + "X-GNOME-Autostart-enabled=true\n";
}

base::Result<void> enable_autostart(const fs::path& file, std::string_view entry) {
  return write_file(file, entry);
}

base::Result<void> disable_autostart(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return base::fail("cannot remove " + file.string() + ": " + ec.message());
  return {};
}

base::Result<bool> autostart_enabled(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec) return base::fail("cannot read " + file.string() + ": " + ec.message());
    return false;
  }
  std::ifstream in(file);
  if (!in) return base::fail("cannot read " + file.string());
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (in_main_group && line == "Hidden=true") return false;
  }
  if (in.bad()) return base::fail("cannot read " + file.string());
  return true;
}

base::Result<fs::path> instance_socket_path(std::string_view app_id) {
  const std::string file = std::string(app_id) + ".instance";
  if (auto dir = env("XDG_RUNTIME_DIR"); dir && fs::path(*dir).is_absolute()) {
    return fs::path(*dir) / file;
  }
  // No runtime folder: a folder of our own in the temp folder, which nobody else may own or open.
  std::error_code ec;
  const fs::path dir =
      fs::temp_directory_path(ec) / (std::string(app_id) + "-" + std::to_string(::getuid()));
  if (ec) return base::fail("cannot find the temp folder: " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return base::fail(dir.string() + " is not a private folder of this user");
  }
  return dir / file;
}

namespace {

base::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return base::fail("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void remove_stale_instance_folders(const fs::path& parent, std::string_view app_id,
                                   const fs::path& keep) {
  const std::string prefix = std::string(app_id) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || it->path() == keep) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    // A pid that still answers (even with EPERM) may be a live instance: its folder stays.
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    // Ours hold plain files only; a folder with anything else (a socket, say) is not ours.
    bool plain = true;
    std::error_code list_ec;
    for (fs::directory_iterator f(it->path(), list_ec), fend; !list_ec && f != fend;
         f.increment(list_ec)) {
      std::error_code file_ec;
      if (!fs::is_regular_file(f->symlink_status(file_ec))) plain = false;
    }
    if (!plain || list_ec) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);
  }
}

base::Result<std::optional<InstanceSocket>> InstanceSocket::claim(const fs::path& path,
                                                                  const SecondLaunch& launch) {
  const sockaddr_un addr = BASE_TRY(socket_address(path));
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A running instance answers the connect: hand it the launch.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return base::fail(std::string("cannot make a socket: ") + std::strerror(errno));
    if (::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string message = nlohmann::json{{"args", launch.args}, {"cwd", launch.cwd}}.dump(
                                      -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                  "\n";
      const bool sent = send_all(client, message);
      ::close(client);
      if (!sent) return base::fail("the running instance did not take the launch");
      return std::optional<InstanceSocket>();
    }
    const int connect_error = errno;
    ::close(client);
    if (connect_error == ECONNREFUSED) {
      // The socket file of an instance that was killed: nobody listens, so it is ours to replace.
      ::unlink(path.c_str());
    } else if (connect_error != ENOENT) {
      return base::fail("cannot reach " + path.string() + ": " + std::strerror(connect_error));
    }
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server < 0) return base::fail(std::string("cannot make a socket: ") + std::strerror(errno));
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound == 0 && ::listen(server, 8) == 0) {
      return std::optional<InstanceSocket>(InstanceSocket(server, path));
    }
    ::close(server);
    // Another start bound it between our connect and bind: go round and hand the launch to it.
    if (bound != 0 && bind_error == EADDRINUSE) continue;
    return base::fail("cannot listen on " + path.string() + ": " + std::strerror(bind_error));
  }
  return base::fail("cannot claim " + path.string());
}

InstanceSocket::InstanceSocket(InstanceSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceSocket& InstanceSocket::operator=(InstanceSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InstanceSocket::~InstanceSocket() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<SecondLaunch> InstanceSocket::accept() {
  const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return std::nullopt;
  // The second start writes one line and closes; a peer that stalls is dropped after a second.
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string data;
  char buf[4096];
  while (data.size() < (1u << 20)) {
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(conn);
  SecondLaunch launch;
  const auto j = base::json::parse_nlohmann(data).value_or(nlohmann::json());
  if (j.is_object()) {
    if (auto a = j.find("args"); a != j.end() && a->is_array()) {
      for (const auto& v : *a) {
        if (v.is_string()) launch.args.push_back(v.get<std::string>());
      }
    }
    if (auto c = j.find("cwd"); c != j.end() && c->is_string()) launch.cwd = c->get<std::string>();
  }
  return launch;
}

}  // namespace webview::desktop_files
