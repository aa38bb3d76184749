#include "corvane_bridge/identity.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane_bridge/private_access.hpp"
#include "corvane_test/files.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace identity_test {

namespace fs = std::filesystem;
using corvane_bridge::identity::DeviceIdentity;
using corvane_bridge::identity::Identity;

namespace {

constexpr std::string_view kOrigin = "https://cv.example.com";
const std::string kSecret(64, 'a');

using corvane_test::TempDir;

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_device(const fs::path& folder, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(folder / "identity");
  const fs::path file = folder / "identity" / "device.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  ::chmod(file.c_str(), mode);
}

std::string device_json(std::string_view secret, std::string_view name,
                        std::string_view server = kOrigin) {
  return fmt::format(
      R"({{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","secret":"{}","server":"{}","name":"{}"}})",
      secret, server, name);
}

}  // namespace

TEST(DeviceIdentity, EmptyFolderGetsPrivateFilesAndOrderedRecord) {
  TempDir dir;
  auto opened = DeviceIdentity::open(dir.path() / "data", kOrigin);
  ASSERT_TRUE(opened) << opened.error().text();
  const fs::path folder = dir.path() / "data" / "identity";
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "running.lock"), 0600u);
  EXPECT_EQ(mode_of(folder / "device.json"), 0600u);

  const std::string text = read_all(folder / "device.json");
  const Identity id = opened->identity();
  EXPECT_EQ(text, R"({"id":")" + id.id.to_string() + R"(","secret":")" + id.secret +
                      R"(","server":")" + std::string(kOrigin) + R"(","name":")" + id.name +
                      R"("})");
  EXPECT_EQ(id.id.version(), 4);
  EXPECT_EQ(id.secret.size(), 64u);
  EXPECT_TRUE(lower_hex(id.secret));
  EXPECT_EQ(id.server, kOrigin);
  EXPECT_FALSE(id.name.empty());
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 2u);

  // Reopened after the first value is gone: the same identity, the file untouched.
  opened = base::fail("dropped");
  auto again = DeviceIdentity::open(dir.path() / "data", kOrigin);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->identity(), id);
  EXPECT_EQ(read_all(folder / "device.json"), text);
}

TEST(DeviceIdentity, ExistingFileIsMadePrivateAgain) {
  TempDir dir;
  write_device(dir.path(), device_json(kSecret, "Mac"), 0644);
  auto opened = DeviceIdentity::open(dir.path(), kOrigin);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(mode_of(dir.path() / "identity" / "device.json"), 0600u);
  EXPECT_EQ(opened->identity().name, "Mac");
  EXPECT_EQ(opened->identity().id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(DeviceIdentity, SecondOpenIsRefusedWhileTheFirstLives) {
  TempDir dir;
  auto first = DeviceIdentity::open(dir.path(), kOrigin);
  ASSERT_TRUE(first);
  auto second = DeviceIdentity::open(dir.path(), kOrigin);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "该目录的 Bridge 已在运行或无法取得独占锁");
  {
    DeviceIdentity moved = std::move(*first);  // the lock moves with the value
    EXPECT_FALSE(DeviceIdentity::open(dir.path(), kOrigin));
  }
  EXPECT_TRUE(DeviceIdentity::open(dir.path(), kOrigin));
}

TEST(DeviceIdentity, FileOfAnotherOriginIsRefusedAndKept) {
  TempDir dir;
  const std::string text = device_json(kSecret, "Mac", "https://other.example.com");
  write_device(dir.path(), text);
  auto opened = DeviceIdentity::open(dir.path(), kOrigin);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "该数据目录已绑定其他 CV 地址，请用 --data-dir 指定独立目录");
  EXPECT_EQ(read_all(dir.path() / "identity" / "device.json"), text);
  // The failed open left no lock behind.
  EXPECT_TRUE(DeviceIdentity::open(dir.path(), "https://other.example.com"));
}

TEST(DeviceIdentity, ContentChecks) {
  const std::string hundred(100, 'n');
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string damaged = "设备身份文件损坏，请保留文件并检查配置";
  const std::string invalid = "设备身份内容无效";
  const std::vector<Case> cases = {
      {"plain", device_json(kSecret, "Mac"), ""},
      {"upper-case hex in secret", device_json(std::string(63, 'a') + "A", "Mac"), invalid},
      {"secret of 63", device_json(std::string(63, 'a'), "Mac"), invalid},
      {"secret not hex", device_json(std::string(63, 'a') + "g", "Mac"), invalid},
      {"name of spaces", device_json(kSecret, "   "), invalid},
      {"empty name", device_json(kSecret, ""), invalid},
      {"name of 100 units", device_json(kSecret, hundred), ""},
      {"name of 101 units", device_json(kSecret, hundred + "n"), invalid},
      {"astral at 100 units", device_json(kSecret, std::string(98, 'n') + astral), ""},
      {"astral at 101 units", device_json(kSecret, std::string(99, 'n') + astral), invalid},
      {"100 CJK characters",
       device_json(kSecret,
                   [] {
                     std::string s;
                     for (int i = 0; i < 100; ++i) s += "电";
                     return s;
                   }()),
       ""},
      {"extra key",
       R"({"extra":1,"name":"Mac","server":"https://cv.example.com","secret":")" + kSecret +
           R"(","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       ""},
      {"missing name",
       R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","secret":")" + kSecret +
           R"(","server":"https://cv.example.com"})",
       damaged},
      {"duplicate key",
       R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","secret":")" + kSecret +
           R"(","server":"https://cv.example.com","name":"a","name":"b"})",
       damaged},
      {"id not a UUID",
       R"({"id":"nope","secret":")" + kSecret +
           R"(","server":"https://cv.example.com","name":"a"})",
       damaged},
      {"simple UUID form",
       R"({"id":"67e5504410b1426f9247bb680e5fe0c8","secret":")" + kSecret +
           R"(","server":"https://cv.example.com","name":"a"})",
       ""},
      {"not JSON", "{", damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_device(dir.path(), c.text);
    auto opened = DeviceIdentity::open(dir.path(), kOrigin);
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << opened.error().text();
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), c.error);
    }
    // Whatever the outcome, the file is never rewritten.
    EXPECT_EQ(read_all(dir.path() / "identity" / "device.json"), c.text);
  }
}

TEST(DeviceIdentity, UnreadableFileAndFolderFailures) {
  TempDir dir;
  // "identity" exists as a file: the folder cannot be made.
  std::ofstream(dir.path() / "identity") << "x";
  auto opened = DeviceIdentity::open(dir.path(), kOrigin);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "无法创建设备身份目录");
  ASSERT_NE(opened.error().cause(), nullptr);

  // device.json is a folder: it exists but cannot be read.
  TempDir other;
  fs::create_directories(other.path() / "identity" / "device.json");
  opened = DeviceIdentity::open(other.path(), kOrigin);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "无法读取设备身份");
  ASSERT_NE(opened.error().cause(), nullptr);
}

TEST(DeviceIdentity, PlantedLinksAreNotFollowed) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << device_json(kSecret, "Mac");
  ::chmod(outside.c_str(), 0644);
  fs::create_directories(dir.path() / "data" / "identity");
  fs::create_symlink(outside, dir.path() / "data" / "identity" / "device.json");
  auto opened = DeviceIdentity::open(dir.path() / "data", kOrigin);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "无法限制身份文件权限");
  EXPECT_EQ(mode_of(outside), 0644u);

  // The identity folder itself as a link to a folder of someone else's.
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  fs::create_directories(dir.path() / "data2");
  fs::create_directory_symlink(shared, dir.path() / "data2" / "identity");
  opened = DeviceIdentity::open(dir.path() / "data2", kOrigin);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "无法限制身份文件权限");
  EXPECT_EQ(mode_of(shared), 0755u);
}

TEST(DeviceIdentity, BlankHostNameGetsANameThatReadsBack) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A private UTS namespace so the machine's own host name is untouched.
    if (::unshare(CLONE_NEWUTS) != 0) ::_exit(77);
    if (::sethostname("   ", 3) != 0) ::_exit(77);
    auto opened = DeviceIdentity::open(dir.path(), kOrigin);
    if (!opened || opened->identity().name != "Corvane") ::_exit(1);
    opened = base::fail("dropped");
    ::_exit(DeviceIdentity::open(dir.path(), kOrigin) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for a UTS namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DeviceIdentity, LongHostNameIsCutToFiftyCharacters) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWUTS) != 0) ::_exit(77);
    const std::string name(60, 'h');
    if (::sethostname(name.data(), name.size()) != 0) ::_exit(77);
    auto opened = DeviceIdentity::open(dir.path(), kOrigin);
    ::_exit(opened && opened->identity().name == std::string(50, 'h') ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for a UTS namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RandomHex, LengthsAndDigits) {
  for (std::size_t count : {0u, 1u, 8u, 32u, 300u}) {
    auto hex = corvane_bridge::identity::random_hex(count);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 2 * count);
    EXPECT_TRUE(lower_hex(*hex));
  }
  EXPECT_NE(*corvane_bridge::identity::random_hex(32), *corvane_bridge::identity::random_hex(32));
}

TEST(Identity, FormattersLeaveOutTheSecret) {
  Identity id{*base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), kSecret,
              std::string(kOrigin), "Mac"};
  std::ostringstream streamed;
  streamed << id;
  for (const std::string& text :
       {fmt::format("{}", id), streamed.str(), corvane_bridge::identity::describe(id)}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_NE(text.find("67e55044-10b1-426f-9247-bb680e5fe0c8"), std::string::npos);
    EXPECT_NE(text.find("Mac"), std::string::npos);
  }
}

TEST(PrivateAccess, ModesAndLinks) {
  using corvane_bridge::private_access::restrict;
  TempDir dir;
  const fs::path file = dir.path() / "f";
  const fs::path folder = dir.path() / "d";
  std::ofstream(file) << "x";
  fs::create_directory(folder);
  ::chmod(file.c_str(), 0666);
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(restrict(file, false));
  ASSERT_TRUE(restrict(folder, true));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // A file without any rights for its owner is still restricted.
  ::chmod(file.c_str(), 0044);
  ASSERT_TRUE(restrict(file, false));
  EXPECT_EQ(mode_of(file), 0600u);

  ::chmod(file.c_str(), 0644);
  fs::create_symlink(file, dir.path() / "link");
  auto r = restrict(dir.path() / "link", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "无法限制身份文件权限");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(mode_of(file), 0644u);

  r = restrict(dir.path() / "missing", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "无法限制身份文件权限");
}

}  // namespace identity_test
