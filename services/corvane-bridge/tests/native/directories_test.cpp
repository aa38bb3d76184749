#include "corvane_bridge/directories.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvane_test/files.hpp"
#include "support/json_value.hpp"

namespace directories_test {

namespace {

namespace fs = std::filesystem;
namespace directories = corvane_bridge::directories;
using base::json::Value;
using corvane_test::patched;
using directories::DirectorySession;
using namespace std::chrono_literals;

const base::Uuid kDirStream = *base::Uuid::parse("0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6");

// Sets HOME (or unsets it) for one test and puts the old value back.
class HomeGuard {
 public:
  explicit HomeGuard(std::optional<std::string> value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value)
      ::setenv("HOME", value->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  ~HomeGuard() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

std::vector<std::string> names(const Value& view) {
  std::vector<std::string> out;
  for (const auto& e : view.member("entries").items()) out.push_back(e.member("name").as_string());
  return out;
}

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

TEST(Directories, ListingKeepsOnlyFoldersInNameOrder) {
  corvane_test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const char* name : {"banana", "Apple", "Cherry", ".dot", "\"]);x();", "line\u2028sep"})
    fs::create_directory(root / name);
  fs::create_directory_symlink(root / "Apple", root / "a-link");
  std::ofstream(root / "a-file") << "x";
  make_socket(root / "s");
  fs::create_directory(root / "bad\xff");

  auto v = directories::view(root.string(), true);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(names(*v), (std::vector<std::string>{"\"]);x();", ".dot", "Apple", "bad\uFFFD",
                                                 "banana", "Cherry", "line\u2028sep"}));
  EXPECT_EQ(v->member("entries").items()[2],
            Value::object({{"name", "Apple"}, {"path", (root / "Apple").string()}}));
  EXPECT_EQ(v->member("location"), "directory");
  EXPECT_EQ(v->member("path"), root.string());
  EXPECT_EQ(v->member("parent"), root.parent_path().string());
  EXPECT_EQ(v->member("multiple"), true);
  EXPECT_EQ(v->member("error"), "");
  EXPECT_EQ(v->dump().find("\"entries\""), 1u) << "keys are built sorted";

  // A path through a link shows the resolved folder.
  auto through = directories::view((root / "a-link").string(), false);
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(through->member("path"), (root / "Apple").string());
}

TEST(Directories, FiveHundredShown) {
  corvane_test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (int i = 0; i < 500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%03d", i);
    fs::create_directory(root / name);
  }
  auto v = directories::view(root.string(), false);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->member("entries").items().size(), 500u);
  EXPECT_EQ(v->member("error"), "");

  fs::create_directory(root / "D250x");  // sorts inside, so the last in order drops out
  v = directories::view(root.string(), false);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->member("entries").items().size(), 500u);
  EXPECT_EQ(v->member("error"), directories::kTruncated);
  EXPECT_EQ(v->member("entries").items()[251].member("name"), "D250x");
  EXPECT_EQ(v->member("entries").items()[499].member("name"), "d498");
}

TEST(Directories, RootAndComputer) {
  auto slash = directories::view("/", false);
  ASSERT_TRUE(slash.has_value());
  EXPECT_EQ(slash->member("path"), "/");
  EXPECT_TRUE(slash->member("parent").is_null());
  auto tmp = directories::view("/tmp", false);
  ASSERT_TRUE(tmp.has_value());
  EXPECT_EQ(tmp->member("parent"), "/");

  corvane_test::TempDir dir;
  {
    HomeGuard home(dir.path().string() + "/");
    auto v = directories::view(std::nullopt, true);
    ASSERT_TRUE(v.has_value());
    std::vector<std::string> roots = {dir.path().string() + "/", "/"};
    if (fs::is_directory("/Volumes")) roots.push_back("/Volumes");
    EXPECT_EQ(names(*v), roots) << "HOME is shown as given";
    EXPECT_EQ(v->member("location"), "computer");
    EXPECT_EQ(v->member("path"), "");
    EXPECT_TRUE(v->member("parent").is_null());
  }
  {
    HomeGuard home(std::nullopt);
    auto v = directories::view(std::nullopt, true);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "environment variable not found");
  }
}

TEST(Directories, PathChecks) {
  corvane_test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directory(dir.path() / "locked");
  fs::permissions(dir.path() / "locked", fs::perms::none);
  const bool root_user = ::geteuid() == 0;
  struct Case {
    std::string path;
    std::string error;  // empty: accepted; "*": the system's text
  };
  const std::vector<Case> cases = {
      {"", "请选择本机绝对目录路径。"},
      {"relative/path", "请选择本机绝对目录路径。"},
      {std::string("/tmp\0x", 6), "请选择本机绝对目录路径。"},
      {"/" + std::string(4096, 'a'), "请选择本机绝对目录路径。"},
      {(dir.path() / "missing").string(), "*"},
      {(dir.path() / "file").string(), "所选路径不是文件夹。"},
      {(dir.path() / "locked").string(), root_user ? "" : "*"},
      {dir.path().string() + "/./", ""},
  };
  for (const auto& c : cases) {
    auto r = directories::directory_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      if (c.error != "*") {
        EXPECT_EQ(r.error().text(), c.error) << c.path;
      }
    }
  }
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

// A session with a home folder of its own.
struct Fixture {
  corvane_test::TempDir dir;
  fs::path home = fs::canonical(dir.path());
  HomeGuard guard{home.string()};
  DirectorySession session;
  base::Uuid id;

  explicit Fixture(bool multiple = false, directories::Defaults d = {}) : session(d) {
    fs::create_directory(home / "a");
    fs::create_directory(home / "b");
    fs::create_directory_symlink(home / "a", home / "link-a");
    auto m = session.request(kDirStream, {.multiple = multiple, .defaultPath = std::nullopt});
    EXPECT_TRUE(m.has_value());
    id = *base::Uuid::parse(m->back().member("id").as_string());
  }
  directories::Outcome send(Value act, std::optional<base::Uuid> other = {}) {
    auto r = session.control(Value::object({
        {"type", "directory-picker"},
        {"stream", kDirStream.to_string()},
        {"id", (other ? *other : id).to_string()},
        {"action", std::move(act)},
    }));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : directories::Outcome{};
  }
  const Value& view() const { return session.pending()->view; }
};

Value browse(const std::string& path) {
  return Value::object({{"kind", "browse"}, {"path", path}});
}
Value select(const std::vector<std::string>& paths) {
  return Value::object({{"kind", "select"}, {"paths", Value::array_of(paths)}});
}

TEST(DirectorySession, RequestOpensTheStartFolder) {
  Fixture f;
  EXPECT_EQ(f.view().member("path"), f.home.string());
  EXPECT_EQ(names(f.view()), (std::vector<std::string>{"a", "b"}));

  // A second request closes the first; a default path that is no folder opens the computer.
  const base::Uuid first = f.id;
  std::ofstream(f.home / "file") << "x";
  auto m =
      f.session.request(kDirStream, {.multiple = true, .defaultPath = (f.home / "file").string()});
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0], Value::object({{"id", first.to_string()},
                                    {"stream", kDirStream.to_string()},
                                    {"type", "directory-picker"},
                                    {"view", nullptr}}));
  EXPECT_EQ((*m)[1].member("view").member("location"), "computer");
  EXPECT_EQ((*m)[1].member("view").member("error"), "");
  EXPECT_EQ((*m)[1].member("view").member("multiple"), true);

  // Too long a default path changes nothing.
  const base::Uuid pending = f.session.pending()->id;
  auto refused = f.session.request(
      kDirStream, {.multiple = false, .defaultPath = "/" + std::string(4096, 'a')});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "invalid default directory");
  EXPECT_EQ(f.session.pending()->id, pending);

  // Without HOME the request fails after closing the one it replaces.
  HomeGuard no_home(std::nullopt);
  auto failed = f.session.request(kDirStream, {.multiple = false, .defaultPath = f.home.string()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(f.session.pending().has_value());
}

TEST(DirectorySession, BrowsingKeepsTheViewOnErrors) {
  Fixture f;
  auto out = f.send(browse((f.home / "a").string()));
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].member("view").member("path"), (f.home / "a").string());
  EXPECT_FALSE(out.selection.has_value());

  std::ofstream(f.home / "file") << "x";
  for (const std::string& bad :
       {std::string("relative"), (f.home / "file").string(), (f.home / "missing").string()}) {
    out = f.send(browse(bad));
    ASSERT_EQ(out.messages.size(), 1u) << bad;
    EXPECT_EQ(out.messages[0].member("view").member("path"), (f.home / "a").string()) << bad;
    EXPECT_EQ(out.messages[0].member("view").member("error"), directories::kBrowseFailed) << bad;
  }
  out = f.send(browse(""));
  EXPECT_EQ(out.messages[0].member("view").member("path"), f.home.string());
  EXPECT_EQ(out.messages[0].member("view").member("error"), "") << "a listing replaces the error";

  out = f.send(Value::object({{"kind", "roots"}, {"extra", 1}}));
  EXPECT_EQ(out.messages[0].member("view").member("location"), "computer");

  // Another id, or another stream's command, gets no answer at all.
  EXPECT_TRUE(f.send(browse(""), base::Uuid::new_v4()).messages.empty());
}

TEST(DirectorySession, Selection) {
  {  // Counts.
    Fixture single(false);
    Fixture multiple(true);
    std::vector<std::string> many(33, single.home.string());
    struct Case {
      Fixture* f;
      std::vector<std::string> paths;
    };
    for (const auto& c : std::vector<Case>{{&single, {}},
                                           {&single, {"/tmp", single.home.string()}},
                                           {&multiple, many},
                                           {&multiple, {"/tmp", "relative"}}}) {
      auto out = c.f->send(select(c.paths));
      ASSERT_EQ(out.messages.size(), 1u);
      EXPECT_EQ(out.messages[0].member("view").member("error"), directories::kSelectFailed);
      EXPECT_FALSE(out.selection.has_value());
    }
  }
  Fixture f(true);
  const std::string a = (f.home / "a").string();
  auto out = f.send(select({(f.home / "link-a").string(), a, (f.home / "b").string()}));
  EXPECT_TRUE(out.messages.empty());
  EXPECT_EQ(out.selection, (std::vector<std::string>{a, (f.home / "b").string()}));

  // While delivering every command is ignored.
  EXPECT_TRUE(f.send(browse("")).messages.empty());
  // Not taken: the viewer may select again; a second report for it says nothing.
  auto again = f.session.finish_delivery(kDirStream, f.id, false);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].member("view").member("error"), directories::kNotTaken);
  EXPECT_TRUE(f.session.finish_delivery(kDirStream, f.id, false).empty());
  ASSERT_TRUE(f.send(select({a})).selection.has_value());
  auto done = f.session.finish_delivery(kDirStream, f.id, true);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].member("view").is_null());
  EXPECT_TRUE(f.session.cancel().empty());
}

TEST(DirectorySession, FolderWhoseNameIsNotTextIsNotSelected) {
  Fixture f;
  fs::create_directory(f.home / "bad\xfe");
  auto out = f.send(select({(f.home / "bad\xfe").string()}));
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].member("view").member("error"), directories::kSelectFailed);
  EXPECT_FALSE(out.selection.has_value());
}

TEST(DirectorySession, ExpiryAndCancel) {
  Fixture f(false, {.request_lifetime = 0ms});
  auto out = f.send(select({f.home.string()}));
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_TRUE(out.messages[0].member("view").is_null());
  EXPECT_EQ(out.selection, std::vector<std::string>{});
  EXPECT_FALSE(f.session.pending().has_value());

  Fixture g;
  out = g.send(Value::object({{"kind", "cancel"}}));
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_TRUE(out.messages[0].member("view").is_null());
  EXPECT_EQ(out.selection, std::vector<std::string>{});
}

TEST(DirectorySession, UnreadableCommands) {
  Fixture f;
  const Value good = Value::object({{"type", "directory-picker"},
                                    {"stream", kDirStream.to_string()},
                                    {"id", f.id.to_string()},
                                    {"action", Value::object({{"kind", "roots"}})}});
  struct Case {
    Value patch;
    std::string error;  // empty: any reader error
  };
  const std::vector<Case> cases = {
      {Value::object({{"type", "file-upload"}}), "invalid directory command"},
      {Value::object({{"action", Value::object({{"kind", "open"}})}}),
       "unknown variant `open`, expected one of `roots`, `browse`, `select`, `cancel`"},
      {Value::object({{"action", Value::object({{"kind", "browse"}, {"path", "/"}, {"x", 1}})}}),
       ""},
      {Value::object({{"action", Value::object({{"kind", "select"}})}}), ""},
      {Value::object({{"stream", "not a uuid"}}), ""},
      {Value::object({{"extra", true}}), ""},
  };
  for (const auto& c : cases) {
    auto r = f.session.control(patched(good, c.patch));
    ASSERT_FALSE(r.has_value()) << base::json::write_compact(c.patch);
    if (!c.error.empty()) {
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
  // The array form.
  auto r = f.session.control(Value::array({"directory-picker", kDirStream.to_string(),
                                           f.id.to_string(), Value::object({{"kind", "roots"}})}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->messages.size(), 1u);

  auto options = directories::Options::read(Value::array({true}));
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(*options, (directories::Options{.multiple = true, .defaultPath = std::nullopt}));
}

}  // namespace

}  // namespace directories_test
