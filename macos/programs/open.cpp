// Stand-in for macOS open: only "[-n] -a BUNDLE [--args ARG...]". It starts the bundle's
// Contents/MacOS/<CFBundleExecutable> with the arguments, plus one argument per line of
// Contents/Resources/linux-launch-arguments when that file exists (what the application needs
// to run here, such as Chromium's --no-sandbox as root). The application is detached (double
// fork, output to /dev/null, no inherited descriptors) but stays in the caller's session, as
// applications opened by a user do. Without -n nothing starts when that executable already runs
// in the caller's session: macOS would only bring it forward.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "plist.hpp"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fputs("usage: open [-n] -a BUNDLE [--args ARG...]\n", stderr);
  return 1;
}

// The session id field of /proc/PID/stat (after the parenthesised command name).
long session_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  long ppid = 0, pgrp = 0, sess = -1;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &sess) != 4)
    return -1;
  return sess;
}

// Chromium's zygote, renderer, GPU and utility processes run the browser's executable with a
// "--type=" word; on macOS they are separate helper executables, so they are not the application.
bool is_helper(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  for (std::string word; std::getline(in, word, '\0');)
    if (word.starts_with("--type=")) return true;
  return false;
}

bool runs_in_session(const fs::path& executable, long session) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec || exe != executable) continue;
    if (session_of(pid) == session && !is_helper(pid)) return true;
  }
  return false;
}

[[noreturn]] void exec_detached(const fs::path& program, const std::vector<std::string>& args) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  ::close_range(3, ~0U, 0);
  std::vector<char*> argv;
  std::string path = program.string();
  argv.push_back(path.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  bool new_instance = false;
  std::string bundle_arg;
  std::vector<std::string> args;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-n") {
      new_instance = true;
    } else if (a == "-a" && i + 1 < argc) {
      bundle_arg = argv[++i];
    } else if (a == "--args") {
      for (++i; i < argc; ++i) args.emplace_back(argv[i]);
    } else {
      return usage();
    }
  }
  if (bundle_arg.empty()) return usage();
  const fs::path bundle(bundle_arg);
  auto info = macos::plist::read_file(bundle / "Contents/Info.plist");
  if (!info || !info->is_object() || !info->contains("CFBundleExecutable") ||
      !(*info)["CFBundleExecutable"].is_string()) {
    std::fprintf(stderr, "Unable to find application named '%s'\n", bundle_arg.c_str());
    return 1;
  }
  const fs::path link =
      bundle / "Contents/MacOS" / (*info)["CFBundleExecutable"].get<std::string>();
  std::error_code ec;
  const fs::path executable = fs::canonical(link, ec);
  if (ec || ::access(executable.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "The application cannot be opened: %s\n", link.c_str());
    return 1;
  }
  std::ifstream extra(bundle / "Contents/Resources/linux-launch-arguments");
  for (std::string line; std::getline(extra, line);)
    if (!line.empty()) args.push_back(line);

  if (!new_instance && runs_in_session(executable, ::getsid(0))) return 0;

  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    if (::fork() == 0) exec_detached(link, args);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
