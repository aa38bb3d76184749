// Stand-in for macOS open: only "[-n] -a BUNDLE [--args ARG...]". It starts the bundle's
// Contents/MacOS/<CFBundleExecutable> with the arguments, plus one argument per line of
// Contents/Resources/linux-launch-arguments when that file exists (what the application needs
// to run here, such as Chromium's --no-sandbox as root). The lines of
// Contents/Resources/linux-launch-prefix go before the arguments: an application whose
// executable is an interpreter names its entry script there, as an Electron binary finds its
// app folder by itself. The application is detached (double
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
#include "proc.hpp"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fputs("usage: open [-n] -a BUNDLE [--args ARG...]\n", stderr);
  return 1;
}

bool runs_in_session(const fs::path& executable, long session) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (macos::proc::executable_of(pid) != executable) continue;
    if (macos::proc::stat_of(pid).session == session && !macos::proc::is_helper(pid)) return true;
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
  std::ifstream prefix(bundle / "Contents/Resources/linux-launch-prefix");
  std::vector<std::string> leading;
  for (std::string line; std::getline(prefix, line);)
    if (!line.empty()) leading.push_back(line);
  args.insert(args.begin(), leading.begin(), leading.end());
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
