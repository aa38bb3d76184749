// The stand-ins of the macOS system programs, run as the bridge runs them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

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

Ran run(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quote(programs::resolve(program));
  for (const auto& a : args) line += " " + quote(a);
  line += " 2>/dev/null";
  FILE* pipe = ::popen(line.c_str(), "r");
  Ran r{-1, {}};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    r.out.append(buffer, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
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
  EXPECT_EQ(programs::resolve("/usr/sbin/lsof"), "/usr/bin/lsof");
  EXPECT_EQ(programs::resolve("/bin/kill"), "/bin/kill");
  EXPECT_EQ(programs::resolve("/usr/bin/id"), "/usr/bin/id");
  for (auto p : {programs::kOpen, programs::kPlutil, programs::kCodesign, programs::kPs,
                 programs::kOsascript})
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

}  // namespace
