#include "base/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;
namespace pf = base::private_file;

namespace {

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kit-private-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string content(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t entries(const fs::path& p) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(p), {}));
  }

  fs::path dir_;
};

TEST_F(PrivateFile, NewFoldersAndFilesArePrivateWhateverTheUmask) {
  const mode_t old = ::umask(0);
  const fs::path file = dir_ / "a" / "b" / "secret.json";
  auto r = pf::write(file, "one");
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(content(file), "one");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);

  // A wider existing file is replaced by a private one; nothing else is left in the folder.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(pf::write(file, "two"));
  EXPECT_EQ(content(file), "two");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries(dir_ / "a" / "b"), 1u);
}

TEST_F(PrivateFile, ReplaceGivesTheModeAsked) {
  const fs::path file = dir_ / "settings.json";
  std::ofstream(file) << "old";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(pf::replace(file, "new", 0644));
  EXPECT_EQ(content(file), "new");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(entries(dir_), 1u);
  // No folder is made for it.
  auto r = pf::replace(dir_ / "missing" / "settings.json", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOENT);
  EXPECT_EQ(entries(dir_), 1u);
}

TEST_F(PrivateFile, ALinkInPlaceOfTheFileIsReplacedNotFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  ::chmod(victim.c_str(), 0644);
  const fs::path file = dir_ / "secret";
  fs::create_symlink(victim, file);
  ASSERT_TRUE(pf::write(file, "new"));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(content(file), "new");
  EXPECT_EQ(content(victim), "keep");
  EXPECT_EQ(mode_of(victim), 0644u);
}

TEST_F(PrivateFile, FailuresLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    fs::path target;
    int error;
  };
  fs::create_directories(dir_ / "taken" / "inside");
  std::ofstream(dir_ / "plain") << "x";
  const Case cases[] = {
      {"target is a folder", dir_ / "taken", EISDIR},
      {"parent is a file", dir_ / "plain" / "secret", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pf::write(c.target, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value(), c.error);
  }
  EXPECT_EQ(entries(dir_), 2u);
  EXPECT_EQ(entries(dir_ / "taken"), 1u);
}

TEST_F(PrivateFile, RestrictSetsModesAndRefusesLinksAndWrongKinds) {
  const fs::path folder = dir_ / "folder";
  const fs::path file = dir_ / "file";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0200);  // not even readable by its owner
  const fs::path link = dir_ / "link";
  fs::create_symlink(file, link);

  ASSERT_TRUE(pf::restrict(folder, true));
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_TRUE(pf::restrict(file, false));
  EXPECT_EQ(mode_of(file), 0600u);

  struct Case {
    fs::path path;
    bool folder;
    int error;
  } cases[] = {{link, false, ELOOP}, {file, true, ENOTDIR}};
  ::chmod(file.c_str(), 0644);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = pf::restrict(c.path, c.folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value(), c.error);
  }
  EXPECT_EQ(mode_of(file), 0644u);  // the link did not pass the change on
}

}  // namespace
