#include "webview/desktop_files.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace webview::desktop_files;

namespace {

fs::path temp_folder() {
  fs::path base = fs::temp_directory_path() / ("webview-test-XXXXXX");
  std::string t = base.string();
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

struct EnvVar {
  EnvVar(const char* name, const char* value) : name(name) {
    if (const char* old = std::getenv(name)) saved = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (saved) {
      ::setenv(name, saved->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  const char* name;
  std::optional<std::string> saved;
};

}  // namespace

TEST(DesktopFiles, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/opt/Corvane/Corvane", R"("/opt/Corvane/Corvane")"},
      {"/home/a b/Corvane", R"("/home/a b/Corvane")"},
      // Inside quotes a backslash takes a backslash, and the string value doubles both.
      {R"(/x\y)", R"("/x\\\\y")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a$HOME`id`", R"("/a\\$HOME\\`id\\`")"},
      {"/100%", R"("/100%%")"},
      {"--autostart", R"("--autostart")"},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_argument(c.in), c.out) << c.in;
}

TEST(DesktopFiles, LoginItemIsOurEntryUnlessHidden) {
  const fs::path home = temp_folder();
  const fs::path file = autostart_file(home, "com.example.app");
  EXPECT_EQ(file, home / "autostart" / "com.example.app.desktop");
  EXPECT_EQ(autostart_enabled(file), false);

  const std::string entry = autostart_entry(
      {.name = "Corvane", .program = "/opt/my apps/Corvane", .arguments = {"--autostart"}});
  ASSERT_TRUE(enable_autostart(file, entry));
  EXPECT_EQ(autostart_enabled(file), true);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/Corvane\" \"--autostart\"\n"), std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  {
    std::ofstream out(file, std::ios::app);
    out << "Hidden=true\n";
  }
  EXPECT_EQ(autostart_enabled(file), false);
  ASSERT_TRUE(disable_autostart(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(disable_autostart(file));  // already off
  fs::remove_all(home);
}

TEST(DesktopFiles, LoginItemCarriesThePackageInformation) {
  const std::string full = autostart_entry({.name = "Corvane",
                                            .program = "/opt/Corvane/Corvane",
                                            .arguments = {"--autostart"},
                                            .icon = "/opt/Corvane/icons/icon.png",
                                            .comment = "",
                                            .wm_class = "Corvane",
                                            .package = "corvane-bridge-desktop",
                                            .version = "0.1.13"});
  EXPECT_EQ(full,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Corvane\n"
            "Icon=/opt/Corvane/icons/icon.png\n"
            "Exec=\"/opt/Corvane/Corvane\" \"--autostart\"\nTerminal=false\n"
            "StartupWMClass=Corvane\nX-Corvane-Package=corvane-bridge-desktop\n"
            "X-Corvane-Version=0.1.13\nX-GNOME-Autostart-enabled=true\n");
  // Values are string values: a line end or a backslash cannot start a key of its own.
  const std::string odd = autostart_entry(
      {.name = "A\nHidden=true", .program = "/p", .icon = "/a\\b\nExec=x", .comment = "one\ttwo"});
  EXPECT_NE(odd.find("\nName=A\\nHidden=true\n"), std::string::npos) << odd;
  EXPECT_NE(odd.find("\nIcon=/a\\\\b\\nExec=x\n"), std::string::npos) << odd;
  EXPECT_NE(odd.find("\nComment=one\\ttwo\n"), std::string::npos) << odd;
  EXPECT_EQ(odd.find("\nHidden=true"), std::string::npos) << odd;
  EXPECT_EQ(odd.find("StartupWMClass"), std::string::npos) << odd;
}

TEST(DesktopFiles, ConfigFolderFollowsXdgThenHome) {
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/x/config");
    EXPECT_EQ(config_dir("app.id"), fs::path("/x/config/app.id"));
  }
  EnvVar xdg("XDG_CONFIG_HOME", nullptr);
  {
    EnvVar home("HOME", "/home/u");
    EXPECT_EQ(config_dir("app.id"), fs::path("/home/u/.config/app.id"));
  }
  EnvVar home("HOME", nullptr);
  EXPECT_FALSE(config_dir("app.id"));
}

TEST(DesktopFiles, SecondInstanceHandsItsLaunchToTheFirst) {
  const fs::path dir = temp_folder();
  const fs::path sock = dir / "app.instance";
  auto first = InstanceSocket::claim(sock, {.args = {"one"}, .cwd = "/"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());

  auto second = InstanceSocket::claim(sock, {.args = {"--autostart", "x y"}, .cwd = "/tmp"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  auto launch = (*first)->accept();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->args, (std::vector<std::string>{"--autostart", "x y"}));
  EXPECT_EQ(launch->cwd, "/tmp");
  EXPECT_FALSE((*first)->accept());
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  first->reset();
  EXPECT_FALSE(fs::exists(sock));
  fs::remove_all(dir);
}

TEST(DesktopFiles, StaleSocketOfAKilledInstanceIsReplaced) {
  const fs::path dir = temp_folder();
  const fs::path sock = dir / "app.instance";
  // A killed instance leaves its socket file with nobody listening.
  {
    auto first = InstanceSocket::claim(sock, {});
    ASSERT_TRUE(first && first->has_value());
    const int fd = ::dup((*first)->fd());
    auto moved = std::move(**first);
    first->reset();
    (void)moved;
    ::close(fd);
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);  // bound, never listened: connecting is refused
  ASSERT_TRUE(fs::exists(sock));

  auto again = InstanceSocket::claim(sock, {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->has_value());
  fs::remove_all(dir);
}

TEST(DesktopFiles, InstanceSocketFallsBackToAPrivateTempFolder) {
  EnvVar runtime("XDG_RUNTIME_DIR", nullptr);
  auto path = instance_socket_path("com.example.fallback");
  ASSERT_TRUE(path) << path.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  fs::remove_all(path->parent_path());

  EnvVar set("XDG_RUNTIME_DIR", "/run/user/77");
  EXPECT_EQ(instance_socket_path("a.b"), fs::path("/run/user/77/a.b.instance"));
}

TEST(DesktopFiles, FoldersOfKilledInstancesAreRemoved) {
  const fs::path dir = temp_folder();
  // A pid that is surely gone: a child that ended and was reaped.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = "a.b-" + std::to_string(child);
  const std::string mine = "a.b-" + std::to_string(::getpid());
  const std::string alive = "a.b-" + std::to_string(::getppid());
  for (const std::string& name :
       {dead, mine, alive, std::string("a.b-12x"), std::string("c.d-1"), std::string("a.b-")}) {
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "tray.png") << "x";
  }
  // A link named like a dead instance's folder is not followed, nor removed.
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / ("a.b-" + std::to_string(child + 1)));
  std::ofstream(dir / ("a.b-" + std::to_string(child) + "0")) << "a file, not a folder";
  // A dead pid's folder holding more than plain files (the instance socket's fallback folder
  // has this form too) is left alone.
  const std::string odd = "a.b-" + std::to_string(child) + "1";
  fs::create_directories(dir / odd / "sub");

  remove_stale_instance_folders(dir, "a.b", dir / mine);

  EXPECT_FALSE(fs::exists(dir / dead));
  for (const std::string& kept :
       {mine, alive, std::string("a.b-12x"), std::string("c.d-1"), std::string("a.b-")}) {
    EXPECT_TRUE(fs::exists(dir / kept / "tray.png")) << kept;
  }
  EXPECT_TRUE(fs::exists(dir / "target"));
  EXPECT_TRUE(fs::exists(dir / odd / "sub"));
  EXPECT_TRUE(fs::exists(dir / ("a.b-" + std::to_string(child) + "0")));
  // A missing parent is no error.
  remove_stale_instance_folders(dir / "missing", "a.b", dir / mine);
  fs::remove_all(dir);
}
