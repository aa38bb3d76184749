// The stand-ins of the macOS system programs, run as the bridge runs them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "macos/system_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace programs = macos::system_programs;

struct Ran {
  int status;
  std::string out;
};

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `input`: a file for standard input.
Ran run_file(const std::string& file, const std::vector<std::string>& args,
             const std::string& input = "/dev/null") {
  std::string line = quote(file);
  for (const auto& a : args) line += " " + quote(a);
  line += " <" + quote(input) + " 2>/dev/null";
  FILE* pipe = ::popen(line.c_str(), "r");
  Ran r{-1, {}};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    r.out.append(buffer, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Ran run(std::string_view program, const std::vector<std::string>& args,
        const std::string& input = "/dev/null") {
  return run_file(programs::resolve(program), args, input);
}

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-programs-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    bundle_ = dir_ / "Fixture.app";
    fs::create_directories(bundle_ / "Contents/_CodeSignature");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  void sign(const std::string& team, const std::string& identifier) {
    std::ifstream in(bundle_ / "Contents/Info.plist", std::ios::binary);
    std::string info((std::istreambuf_iterator<char>(in)), {});
    write(bundle_ / "Contents/_CodeSignature/signature.json",
          nlohmann::json{{"team", team},
                         {"identifier", identifier},
                         {"infoPlistSha256", base::crypto::sha256_hex(info)}}
              .dump());
  }
  std::string requirement(const std::string& team, const std::string& id) {
    return "=anchor apple generic and certificate leaf[subject.OU] = \"" + team +
           "\" and identifier \"" + id + "\"";
  }
  fs::path dir_, bundle_;
};

constexpr const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.fixture</string>
  <key>CFBundleExecutable</key><string>Fixture &amp; Co</string>
  <key>LSBackgroundOnly</key><false/>
  <key>Numbers</key><array><integer>-3</integer><real>1.5</real><true/></array>
  <key>Name</key><string>微信</string>
</dict>
</plist>
)";

TEST(SystemPrograms, TableNamesEveryProgram) {
  EXPECT_EQ(programs::resolve("/bin/kill"), "/bin/kill");
  EXPECT_EQ(programs::resolve("/usr/bin/id"), "/usr/bin/id");
  for (auto p : {programs::kOpen, programs::kPlutil, programs::kCodesign, programs::kPs,
                 programs::kLsof, programs::kOsascript})
    EXPECT_EQ(fs::path(programs::resolve(p)).parent_path(), programs::build_tree_folder()) << p;
  EXPECT_EQ(programs::resolve("/bin/sh"), "");
}

TEST_F(Bundle, PlutilConvertsToCompactJson) {
  write(bundle_ / "Contents/Info.plist", kPlist);
  Ran r = run(programs::kPlutil,
              {"-convert", "json", "-o", "-", (bundle_ / "Contents/Info.plist").string()});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"({"CFBundleIdentifier":"com.example.fixture","CFBundleExecutable":"Fixture & Co",)"
            R"("LSBackgroundOnly":false,"Numbers":[-3,1.5,true],"Name":"微信"})");
  // <data> and <date> have no JSON form.
  for (const char* value : {"<data>AAAA</data>", "<date>2026-01-01T00:00:00Z</date>"}) {
    write(bundle_ / "Contents/Info.plist",
          std::string("<plist><dict><key>k</key>") + value + "</dict></plist>");
    EXPECT_NE(run(programs::kPlutil,
                  {"-convert", "json", "-o", "-", (bundle_ / "Contents/Info.plist").string()})
                  .status,
              0)
        << value;
  }
  EXPECT_NE(
      run(programs::kPlutil, {"-convert", "json", "-o", "-", (dir_ / "missing").string()}).status,
      0);
}

TEST_F(Bundle, CodesignChecksTeamIdentifierAndInfoDigest) {
  write(bundle_ / "Contents/Info.plist", kPlist);
  const std::vector<std::string> base_args{"--verify", "--strict", "-R"};
  auto verify = [&](const std::string& req) {
    auto args = base_args;
    args.push_back(req);
    args.push_back(bundle_.string());
    return run(programs::kCodesign, args).status;
  };
  EXPECT_NE(verify(requirement("TEAM1", "com.example.fixture")), 0);  // not signed
  sign("TEAM1", "com.example.fixture");
  EXPECT_EQ(verify(requirement("TEAM1", "com.example.fixture")), 0);
  EXPECT_NE(verify(requirement("TEAM2", "com.example.fixture")), 0);
  EXPECT_NE(verify(requirement("TEAM1", "com.example.other")), 0);
  EXPECT_NE(verify(requirement("", "com.example.fixture")), 0);
  EXPECT_NE(verify(requirement("TEAM1", "com.example.fixture").substr(1)), 0);  // a file path
  write(bundle_ / "Contents/Info.plist", std::string(kPlist) + " ");  // changed after signing
  EXPECT_NE(verify(requirement("TEAM1", "com.example.fixture")), 0);
}

// The icon script's own answer: 32 x 32 RGBA icons of bundles, as data URLs. (Its images are
// checked in the bridge's icon tests; here the program's contract.)
TEST_F(Bundle, OsascriptAnswersTheIconScriptOnly) {
  std::ifstream in(CORVANE_ICON_SCRIPT, std::ios::binary);
  const std::string script((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(script.empty());
  write(bundle_ / "Contents/Info.plist", kPlist);
  const fs::path input = dir_ / "input.json";
  write(input, nlohmann::json::array(
                   {{{"id", "a"}, {"kind", "bundle"}, {"path", bundle_.string()}},
                    {{"id", "b"}, {"kind", "exe"}, {"path", bundle_.string()}},
                    {{"id", "c"}, {"kind", "bundle"}, {"path", (dir_ / "none").string()}},
                    {{"id", "d"}, {"kind", "bundle"}}})
                   .dump());
  Ran r = run(programs::kOsascript, {"-l", "JavaScript", "-e", script}, input.string());
  ASSERT_EQ(r.status, 0);
  ASSERT_TRUE(r.out.ends_with("]\n")) << r.out;
  const auto icons = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(icons.is_array()) << r.out;
  ASSERT_EQ(icons.size(), 1u) << r.out;
  EXPECT_EQ(icons[0]["id"], "a");
  EXPECT_TRUE(icons[0]["icon"].get<std::string>().starts_with("data:image/png;base64,iVBOR"));

  // Any other script, other options or input that is not a JSON array fail.
  EXPECT_NE(
      run(programs::kOsascript, {"-l", "JavaScript", "-e", script + " "}, input.string()).status,
      0);
  EXPECT_NE(run(programs::kOsascript, {"-e", script}, input.string()).status, 0);
  write(input, "{}");
  EXPECT_NE(run(programs::kOsascript, {"-l", "JavaScript", "-e", script}, input.string()).status,
            0);
}

TEST(SystemPrograms, PsPrintsExecutablePaths) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string pid = std::to_string(::getpid());
  Ran r = run(programs::kPs, {"-ww", "-p", pid, "-o", "pid=,ppid=,uid=,sess=,lstart=,comm="});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(" " + self + "\n")) << r.out;
  Ran owners = run(programs::kPs, {"-axo", "uid=,comm="});
  ASSERT_EQ(owners.status, 0);
  EXPECT_NE(owners.out.find(std::to_string(::getuid()) + " " + self + "\n"), std::string::npos)
      << owners.out;
  // Same exit status as ps: 1 and nothing printed for a pid that does not exist.
  Ran gone =
      run(programs::kPs, {"-ww", "-p", "999999999", "-o", "pid=,ppid=,uid=,sess=,lstart=,comm="});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  // Other formats pass through unchanged.
  Ran args = run(programs::kPs, {"-ww", "-p", pid, "-o", "args="});
  ASSERT_EQ(args.status, 0);
  EXPECT_NE(args.out.find(fs::path(self).filename().string()), std::string::npos) << args.out;
  EXPECT_EQ(args.out.find(" Helper"), std::string::npos) << args.out;

  // A child that has not started a program of its own is part of its parent, not another run.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  Ran forked = run(programs::kPs, {"-ww", "-p", std::to_string(child), "-o", "pid=,comm="});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(forked.out.ends_with(" " + self + " Helper\n")) << forked.out;
}

// A query of one pid is answered as the real ps answers it (the stand-in asks the real ps for that
// process alone); other selections pass through. Same lines, same exit status.
TEST(SystemPrograms, PsAnswersOnePidAsTheRealPs) {
  const std::string self = std::to_string(::getpid());
  const std::vector<std::vector<std::string>> cases{
      {"-ww", "-p", self, "-o", "args="},
      {"-ww", "-p", self, "-o", "pid=,ppid=,uid=,sess=,lstart="},
      {"-p", "1", "-o", "pid=,args="},
      {"-w", "-p", self, "-o", "uid=,pid="},
      {"-ww", "-p", "999999999", "-o", "args="},
      {"-ww", "-p", self + ",1", "-o", "pid=,args="},
      {"-ww", "-p", "+" + self, "-o", "pid="},
      {"-ww", "-o", "pid=", "-p", self},
  };
  for (const auto& args : cases) {
    std::vector<std::string> real_args{"LC_ALL=C", "/usr/bin/ps"};
    real_args.insert(real_args.end(), args.begin(), args.end());
    const Ran real = run_file("/usr/bin/env", real_args);
    const Ran ours = run(programs::kPs, args);
    EXPECT_EQ(ours.status, real.status) << args[2] << " " << args[4];
    EXPECT_EQ(ours.out, real.out) << args[2] << " " << args[4];
  }
}

// A TCP socket of the test on a loopback or wildcard address, closed at the end.
class Socket {
 public:
  // Binds `address` (IPv4 or IPv6 text) on `port` (0: any free one) and listens unless told not
  // to; an IPv6 socket is IPv6-only unless `dual` is set.
  explicit Socket(const std::string& address, std::uint16_t port = 0, bool listen = true,
                  bool dual = false) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (address.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &a->sin_addr), 1) << address;
      size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr), 1) << address;
      size = sizeof *a;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int v6only = dual ? 0 : 1;
    if (storage.ss_family == AF_INET6)
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&storage), size), 0) << address;
    if (listen) {
      EXPECT_EQ(::listen(fd_, 4), 0) << address;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size);
    port_ =
        ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  std::uint16_t port() const { return port_; }
  // A client connected to this listener (IPv4 loopback), and the accepted end.
  std::pair<int, int> connect_once() const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return {client, ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)};
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The stand-in answers the bridge's listener query with the lines and exit status of the real
// lsof (1 and nothing printed when nothing listens there); the real one is asked too.
TEST(SystemPrograms, LsofFindsListenersAsLsofDoes) {
  const std::string self = "p" + std::to_string(::getpid()) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> addresses;  // all on one port, in descriptor order
    bool listen = true;
    bool dual = false;
    std::string expected;  // "PORT" stands for the port
  };
  const std::vector<Case> cases = {
      {"IPv4 loopback", {"127.0.0.1"}, true, false, self + "n127.0.0.1:PORT\n"},
      {"IPv6 loopback", {"::1"}, true, false, self + "n[::1]:PORT\n"},
      {"both loopbacks",
       {"127.0.0.1", "::1"},
       true,
       false,
       self + "n127.0.0.1:PORT\nn[::1]:PORT\n"},
      {"IPv4 wildcard", {"0.0.0.0"}, true, false, self + "n*:PORT\n"},
      {"dual-stack wildcard", {"::"}, true, true, self + "n*:PORT\n"},
      {"IPv4-mapped loopback", {"::ffff:127.0.0.1"}, true, true, self + "n127.0.0.1:PORT\n"},
      {"bound, not listening", {"127.0.0.1"}, false, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Socket>> sockets;
    for (const std::string& address : c.addresses)
      sockets.push_back(std::make_unique<Socket>(
          address, sockets.empty() ? 0 : sockets.front()->port(), c.listen, c.dual));
    const std::string port = std::to_string(sockets.front()->port());
    std::string expected = c.expected;
    for (std::size_t at; (at = expected.find("PORT")) != std::string::npos;)
      expected.replace(at, 4, port);
    const std::vector<std::string> query{"-nP", "-a", "-iTCP:" + port, "-sTCP:LISTEN", "-Fpn"};
    Ran ours = run(programs::kLsof, query);
    EXPECT_EQ(ours.out, expected) << c.name;
    EXPECT_EQ(ours.status, expected.empty() ? 1 : 0) << c.name;
    Ran real = run_file("/usr/bin/lsof", query);
    EXPECT_EQ(ours.out, real.out) << c.name;
    EXPECT_EQ(ours.status, real.status) << c.name;
  }
}

// Connections on the port are not listeners; every process holding the listener is named, the
// bridge refuses a port shared with another process.
TEST(SystemPrograms, LsofNamesEveryProcessHoldingTheListener) {
  Socket listener("127.0.0.1");
  auto [client, accepted] = listener.connect_once();
  const std::string port = std::to_string(listener.port());
  const std::vector<std::string> query{"-nP", "-a", "-iTCP:" + port, "-sTCP:LISTEN", "-Fpn"};
  const std::string self = "p" + std::to_string(::getpid()) + "\n";
  Ran alone = run(programs::kLsof, query);
  EXPECT_EQ(alone.out, self + "n127.0.0.1:" + port + "\n");

  // Without the state filter the connection's two ends are named too, as lsof names them.
  Ran all = run(programs::kLsof, {"-nP", "-a", "-iTCP:" + port, "-Fpn"});
  EXPECT_EQ(all.out, run_file("/usr/bin/lsof", {"-nP", "-a", "-iTCP:" + port, "-Fpn"}).out);
  EXPECT_NE(all.out.find("->127.0.0.1:" + port + "\n"), std::string::npos) << all.out;

  // A child forked a moment ago holds the listener until it starts its own program (the socket
  // closes on exec): it is waited out, not named.
  const pid_t starting = ::fork();
  if (starting == 0) {
    ::usleep(300'000);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(starting, 0);
  Ran waited = run(programs::kLsof, query);
  ::kill(starting, SIGKILL);
  ::waitpid(starting, nullptr, 0);
  EXPECT_EQ(waited.out, self + "n127.0.0.1:" + port + "\n");

  // One that stays a copy shares the listener: it is named, as lsof names it.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  Ran shared = run(programs::kLsof, query);
  Ran real = run_file("/usr/bin/lsof", query);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(client);
  ::close(accepted);
  EXPECT_EQ(shared.out, self + "n127.0.0.1:" + port + "\np" + std::to_string(child) +
                            "\nn127.0.0.1:" + port + "\n");
  EXPECT_EQ(shared.out, real.out);

  // Anything but the one query is refused, never answered with something else.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-nP", "-iTCP:x", "-Fpn"},
                                               {"-nP", "-iTCP:" + port, "-Fpc"},
                                               {"-nP", "-iTCP:" + port},
                                               {"-nP", "-Fpn"},
                                               {"-nP", "-iTCP:" + port, "-Fpn", "/"}}) {
    Ran refused = run(programs::kLsof, args);
    EXPECT_EQ(refused.status, 1) << args.back();
    EXPECT_EQ(refused.out, "") << args.back();
  }
}

}  // namespace
