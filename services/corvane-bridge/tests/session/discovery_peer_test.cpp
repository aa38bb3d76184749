// Discovery of stream applications through the system-program stand-ins (plutil, codesign, ps,
// osascript) over fixture bundles in HOME/Applications.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/session.hpp"
#include "corvane_bridge/stream_apps.hpp"
#include "corvane_test/files.hpp"
#include "support/home_test.hpp"

// A folder entry that cannot be read: once armed, the listing of one folder fails after its
// first entry (the system's read error, as from a damaged entry), then goes on. The whole
// program's readdir comes here; everything else passes straight through.
namespace discovery_fault {
std::atomic<bool> armed{false};
std::atomic<bool> fail_next{false};
std::atomic<int> failed{0};
std::string folder;  // set before arming
}  // namespace discovery_fault

extern "C" dirent* readdir(DIR* dir) {
  using Real = dirent* (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
  namespace f = discovery_fault;
  if (!f::armed.load()) return real(dir);
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(dir));
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != f::folder)
    return real(dir);
  if (f::fail_next.exchange(false)) {
    f::armed.store(false);
    ++f::failed;
    errno = EIO;
    return nullptr;
  }
  dirent* d = real(dir);
  if (d && std::string_view(d->d_name) != "." && std::string_view(d->d_name) != "..")
    f::fail_next.store(true);
  return d;
}

// Helpers of this file meet the other files of its batch in a unity build.
namespace discovery_peer_test {

namespace {

namespace fs = std::filesystem;
namespace session = corvane_bridge::session;
namespace stream_apps = corvane_bridge::stream_apps;
namespace apps = corvane_bridge::applications;
using namespace std::chrono_literals;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class Discovery : public corvane_test::HomeTest {
 protected:
  void SetUp() override {
    auto rows = std::make_shared<std::vector<apps::Spec>>();
    for (std::string name : {"Fixture", "Foreign"}) {
      apps::Spec row;
      row.id = name;
      row.name = name;
      row.bundle_ids = {"com.example." + name};
      row.team_id = "TEAM1";
      rows->push_back(row);
    }
    rows_ = rows;
  }

  // A bundle at `relative` under HOME/Applications whose executable links to /bin/true, signed
  // by `team` (none: unsigned).
  fs::path bundle(const std::string& relative, const std::string& identifier,
                  const std::string& team = "") {
    const fs::path b = home_ / "Applications" / relative;
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>" +
        identifier + "</string><key>CFBundleExecutable</key><string>run</string></dict></plist>\n";
    write(b / "Contents/Info.plist", info);
    fs::create_directories(b / "Contents/MacOS");
    fs::create_symlink("/bin/true", b / "Contents/MacOS/run");
    if (!team.empty())
      write(b / "Contents/_CodeSignature/signature.json",
            nlohmann::json{{"team", team},
                           {"identifier", identifier},
                           {"infoPlistSha256", base::crypto::sha256_hex(info)}}
                .dump());
    return b;
  }

  // One discovery on this test's catalogue; its one reply.
  nlohmann::json discover(bool refresh, std::optional<base::Uuid> id = std::nullopt) {
    return rt_.block_on([&]() -> base::Awaitable<nlohmann::json> {
      auto [tx, rx] = base::bounded<session::Event>(1);
      session::Discovery d{rows_, catalog_, std::move(tx), refresh, id};
      co_await session::discover(std::move(d));
      auto event = co_await rx.recv();
      if (!event) co_return nullptr;
      co_return std::get<session::Event::Unscoped>(event->value).value.to_json();
    }());
  }

  static std::vector<std::string> titles(const nlohmann::json& reply) {
    std::vector<std::string> out;
    for (const auto& a : reply.at("applications")) out.push_back(a.at("title"));
    return out;
  }
  static nlohmann::json entry(const nlohmann::json& reply, const std::string& title) {
    for (const auto& a : reply.at("applications"))
      if (a.at("title") == title) return a;
    return nullptr;
  }

  session::Rows rows_;
  session::Catalog catalog_ = std::make_shared<stream_apps::SharedCatalog>();
};

TEST_F(Discovery, ListsBundlesWithStableIdsMarksAndRefresh) {
  bundle("Fixture.app", "com.example.Fixture", "TEAM1");
  bundle("Foreign.app", "com.example.Foreign", "TEAM2");
  bundle("Google Chrome.app", "com.google.Chrome");
  bundle("Tools/Deep/Nested.app", "com.example.nested");
  bundle("Tools/Deep/Deeper/TooDeep.app", "com.example.toodeep");
  bundle("Tools/Outer.app", "com.example.outer");
  bundle("Tools/Outer.app/Contents/Inner.app", "com.example.inner");
  bundle("Upper.APP", "com.example.upper");
  fs::create_directory_symlink(home_ / "Applications/Fixture.app", home_ / "Applications/Link.app");

  const auto catalog = base::Uuid::new_v4();
  auto first = discover(false, catalog);
  ASSERT_EQ(first.value("type", ""), "stream-applications") << first.dump();
  EXPECT_EQ(first.at("catalog"), catalog.to_string());
  EXPECT_EQ(titles(first),
            (std::vector<std::string>{"Fixture", "Foreign", "Google Chrome", "Nested", "Outer"}));
  EXPECT_EQ(entry(first, "Fixture").at("dom"), true);
  // A row's bundle id is enough for the mark; its signature (here another team's) is checked
  // when the application opens.
  EXPECT_EQ(entry(first, "Foreign").at("dom"), true);
  EXPECT_EQ(entry(first, "Nested").at("dom"), false);  // no row
  const auto chrome = entry(first, "Google Chrome");
  EXPECT_EQ(chrome.at("pinned"), true);
  EXPECT_FALSE(chrome.contains("icon"));  // a preset: no script run for it
  // The others are drawn by the system (here the generic icon: the fixtures name no icon file).
  EXPECT_TRUE(entry(first, "Nested").value("icon", "").starts_with("data:image/png;base64,"));
  EXPECT_EQ(chrome.at("id"),
            "stream:" + base::crypto::sha256_hex("bundle:" + (home_ / "Applications/Google "
                                                                      "Chrome.app")
                                                                 .string())
                            .substr(0, 32));

  // Without refresh the cached list comes back; a bundle added since shows only after refresh.
  bundle("Added.app", "com.example.added");
  auto second = discover(false);
  EXPECT_FALSE(second.contains("catalog"));
  EXPECT_EQ(second.at("applications"), first.at("applications"));
  auto refreshed = discover(true);
  EXPECT_EQ(titles(refreshed).front(), "Added");
  EXPECT_EQ(entry(refreshed, "Fixture").at("id"), entry(first, "Fixture").at("id"));

  // The DOM marks are worked out on every request, and no failing check of the installation
  // (here its signature gone) hides one.
  fs::remove(home_ / "Applications/Fixture.app/Contents/_CodeSignature/signature.json");
  EXPECT_EQ(entry(discover(false), "Fixture").at("dom"), true);
}

// An entry that cannot be read between two bundles is skipped alone: the bundle listed after it
// is still found.
TEST_F(Discovery, AnEntryThatCannotBeReadHidesOnlyItself) {
  bundle("First.app", "com.example.first");
  bundle("Second.app", "com.example.second");
  discovery_fault::folder = fs::canonical(home_ / "Applications").string();
  discovery_fault::failed = 0;
  discovery_fault::armed = true;
  auto found = rt_.block_on(stream_apps::mac_apps());
  discovery_fault::armed = false;
  EXPECT_EQ(discovery_fault::failed.load(), 1);
  ASSERT_TRUE(found) << found.error().text();
  std::vector<std::string> names;
  for (const auto& app : *found) names.push_back(app.title);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));
}

TEST_F(Discovery, IconBudgetLeavesOutWhatDoesNotFit) {
  // A cached list whose icons were tried: no scan, no script.
  auto icon = [](std::size_t n) { return "data:image/png;base64," + std::string(n - 22, 'A'); };
  std::vector<stream_apps::Application> list;
  for (auto [title, size] :
       {std::pair{"a", std::size_t{1'000'000}}, std::pair{"b", std::size_t{1'200'000}},
        std::pair{"c", std::size_t{1'097'152}}, std::pair{"d", std::size_t{100}}}) {
    stream_apps::Application a;
    a.id = std::string("stream:") + title;
    a.title = a.match = title;
    a.path = std::string("/Applications/") + title + ".app";
    a.icon = icon(size);
    list.push_back(a);
  }
  catalog_->catalog.applications = list;
  catalog_->catalog.icons_loaded = true;
  ::unsetenv("HOME");  // a scan would fail now
  auto reply = discover(false);
  ASSERT_EQ(titles(reply), (std::vector<std::string>{"a", "b", "c", "d"})) << reply.dump();
  EXPECT_TRUE(entry(reply, "a").contains("icon"));
  EXPECT_FALSE(entry(reply, "b").contains("icon"));
  EXPECT_TRUE(entry(reply, "c").contains("icon"));  // exactly the budget
  EXPECT_FALSE(entry(reply, "d").contains("icon"));

  // Refreshing needs a scan, and without HOME that is the one failure reply.
  EXPECT_EQ(discover(true), session::error_reply("无法查询已安装应用，请重试。").to_json());
  EXPECT_FALSE(catalog_->catalog.applications);
}

TEST_F(Discovery, ScanKeepsTheOrderFoundAcrossManyConversions) {
  // More bundles than conversions run at once, one of them unreadable, two names that differ
  // only in case: the scan returns them in the order the folder lists them, whatever order their
  // conversions finish in, so the one listed first is the one normalize keeps.
  for (int i = 0; i < 30; ++i) bundle("Many/App " + std::to_string(i) + ".app", "com.example.many");
  bundle("Many/Same.app", "com.example.same");
  bundle("Many/SAME.app", "com.example.same");
  write(home_ / "Applications/Many/Broken.app/Contents/Info.plist", "<plist><dict>");
  std::vector<std::string> listed;
  for (const auto& item : fs::directory_iterator(home_ / "Applications/Many"))
    if (item.path().stem() != "Broken") listed.push_back(item.path().string());

  auto found = rt_.block_on(stream_apps::mac_apps());
  ASSERT_TRUE(found) << found.error().text();
  std::vector<std::string> paths;
  for (const auto& app : *found) paths.push_back(app.path);
  EXPECT_EQ(paths, listed);

  auto list = stream_apps::normalize(std::move(*found));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), 31u);
  const auto same = std::find_if(listed.begin(), listed.end(), [](const std::string& p) {
    return fs::path(p).stem() == "Same" || fs::path(p).stem() == "SAME";
  });
  const auto kept = std::find_if(list->begin(), list->end(), [](const auto& a) {
    return a.title == "Same" || a.title == "SAME";
  });
  ASSERT_NE(kept, list->end());
  EXPECT_EQ(kept->path, *same);
}

}  // namespace

}  // namespace discovery_peer_test
