// The stream-application records, the checks every list passes, icons, and the launch paths that
// cannot run here.
#include "corvane_bridge/stream_apps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/application_icons.hpp"
#include "corvane_bridge/media_png.hpp"
#include "corvane_test/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace stream_apps = corvane_bridge::stream_apps;
namespace icons = corvane_bridge::application_icons;
using stream_apps::Application;
using stream_apps::Kind;

Application app(std::string title, std::string path, Kind kind = Kind::Bundle) {
  Application a;
  a.title = title;
  a.match = title;
  a.path = std::move(path);
  a.kind = kind;
  return a;
}

TEST(MacApplication, ReadsTheInfoOrSkipsTheBundle) {
  struct Case {
    std::string info;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {R"({"CFBundleExecutable":"x","CFBundleDisplayName":"Shown","CFBundleName":"Name"})",
       "Shown"},
      {R"({"CFBundleExecutable":"x","CFBundleDisplayName":"","CFBundleName":"Name"})", "Name"},
      {R"({"CFBundleExecutable":"x","Other":[1]})", "Folder Name"},
      {R"({"CFBundleExecutable":"x","LSBackgroundOnly":true})", std::nullopt},
      {R"({"CFBundleExecutable":"x","LSBackgroundOnly":"yes"})", std::nullopt},
      {R"({"CFBundleExecutable":""})", std::nullopt},
      {R"({"CFBundleName":"No executable"})", std::nullopt},
      {R"({"CFBundleExecutable":"x","CFBundleExecutable":"y"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = stream_apps::mac_application("/Applications/Folder Name.app", c.info);
    ASSERT_EQ(a.has_value(), c.title.has_value()) << c.info;
    if (!a) continue;
    EXPECT_EQ(a->title, *c.title);
    EXPECT_EQ(a->match, *c.title);
    EXPECT_EQ(a->path, "/Applications/Folder Name.app");
    EXPECT_EQ(a->executable, "x");
    EXPECT_EQ(a->kind, Kind::Bundle);
    EXPECT_TRUE(a->id.empty() && a->windowIds.empty() && !a->icon);
  }
  auto id = stream_apps::mac_application(
      "/A.app", R"({"CFBundleExecutable":"x","CFBundleIdentifier":"com.example.a"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->bundle_id, "com.example.a");
}

TEST(Normalize, StableIdsOneEntryPerNameSortedAndCut) {
  std::vector<Application> list{
      app("zeta", "/Applications/Zeta.app"), app("Alpha", "/Users/me/Applications/Alpha.app"),
      app("ALPHA", "/Applications/Alpha.app"), app(std::string(150, 'b'), "/Applications/B.app")};
  auto out = stream_apps::normalize(list);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].path, "/Users/me/Applications/Alpha.app");  // the first found stays
  EXPECT_EQ((*out)[1].title, std::string(100, 'b'));
  EXPECT_EQ((*out)[2].title, "zeta");
  const auto digest = base::crypto::sha256_hex(std::string("bundle:/Applications/Zeta.app"));
  EXPECT_EQ((*out)[2].id, "stream:" + digest.substr(0, 32));
  // The id depends on kind and path only.
  auto renamed = stream_apps::normalize({app("Other title", "/Applications/Zeta.app")});
  EXPECT_EQ((*renamed)[0].id, (*out)[2].id);

  std::vector<Application> many;
  for (int i = 2000; i >= 0; --i)
    many.push_back(app("app " + std::to_string(10000 + i), "/p" + std::to_string(i)));
  auto capped = stream_apps::normalize(many);
  ASSERT_EQ(capped->size(), 2000u);
  EXPECT_EQ(capped->front().title, "app 10000");
  EXPECT_TRUE(std::is_sorted(capped->begin(), capped->end(),
                             [](const auto& a, const auto& b) { return a.title < b.title; }));
  many.resize(10'001, app("x", "/x"));
  EXPECT_EQ(stream_apps::normalize(many).error().text(), "应用列表过大。");
}

TEST(Normalize, RefusesTheWholeListForOneBadEntry) {
  auto store = [](std::string path, std::vector<std::string> windows) {
    auto a = app("Store app", std::move(path), Kind::Store);
    a.windowIds = std::move(windows);
    return a;
  };
  auto with_windows = app("Desk", "/D.app");
  with_windows.windowIds = {"x"};
  auto no_match = app("Title", "/T.app");
  no_match.match = "";
  struct Case {
    Application entry;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {app("Empty path", ""), "应用条目无效。"},
      {app("", "/E.app"), "应用条目无效。"},
      {app("Nul", std::string("/N\0.app", 7)), "应用条目无效。"},
      {no_match, "应用条目无效。"},
      {with_windows, "桌面应用不能声明 Store 窗口身份。"},
      {store("Family!App", {"FAMILY!APP", "family!appl"}), ""},
      {store("Family!App", {"family!other"}), "Store 应用窗口身份无效。"},
      {store("!App", {}), "Store 应用窗口身份无效。"},
      {store("Family!", {}), "Store 应用窗口身份无效。"},
      {store("NoBang", {}), "Store 应用窗口身份无效。"},
  };
  for (const auto& c : cases) {
    auto out = stream_apps::normalize({app("Fine", "/F.app"), c.entry});
    if (c.error.empty()) {
      EXPECT_TRUE(out) << c.entry.path;
    } else {
      ASSERT_FALSE(out) << c.entry.path;
      EXPECT_EQ(out.error().text(), c.error) << c.entry.path;
    }
  }
}

TEST(StreamApplication, RecordsPinsAndStoreWindows) {
  auto a = app("Google Chrome", "/Applications/Google Chrome.app");
  a.id = "stream:00";
  a.executable = "Google Chrome";
  EXPECT_EQ(base::json::write_compact(a.to_json()),
            R"({"id":"stream:00","title":"Google Chrome","path":"/Applications/Google Chrome.app",)"
            R"("kind":"bundle","windowIds":[],"executable":"Google Chrome","bundle_id":null,)"
            R"("match":"Google Chrome"})");
  EXPECT_EQ(base::json::write_compact(a.to_public()),
            R"({"dom":false,"id":"stream:00","pinned":true,"title":"Google Chrome"})");
  struct Case {
    std::string match;
    bool pinned;
  };
  for (const auto& c :
       {Case{"Microsoft Edge.exe", true}, Case{"CHROME", true}, Case{"msedge.exe.exe", true},
        Case{"Google Chrome Beta", false}, Case{"Claude ", false}}) {
    EXPECT_EQ(app(c.match, "/x").pinned(), c.pinned) << c.match;
  }
  auto s = app("S", "Fam!App", Kind::Store);
  s.windowIds = {"Fam!App"};
  EXPECT_TRUE(s.matches_store_window("FAM!APP"));
  EXPECT_FALSE(s.matches_store_window("Fam!Other"));
}

TEST(StreamCatalog, CacheIconsOnlyForTheSameIdsInOrder) {
  stream_apps::Catalog catalog;
  auto a = app("A", "/A.app"), b = app("B", "/B.app");
  a.id = "stream:a";
  b.id = "stream:b";
  catalog.cache_icons({a});  // nothing cached: nothing to replace
  EXPECT_FALSE(catalog.applications);
  catalog.applications = {a, b};
  auto with_icon = a;
  with_icon.icon = "data:image/png;base64,";
  catalog.cache_icons({b, with_icon});
  EXPECT_FALSE(catalog.icons_loaded);
  EXPECT_FALSE((*catalog.applications)[0].icon);
  catalog.cache_icons({with_icon, b});
  EXPECT_TRUE(catalog.icons_loaded);
  EXPECT_EQ((*catalog.applications)[0].icon, with_icon.icon);
}

TEST(StreamLaunch, WindowsKindsAsWrittenAndRefusedHere) {
  const std::string script(stream_apps::kWindowsLaunchScript);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\\'), 1);
  EXPECT_NE(script.find("'shell:AppsFolder\\'+$app.path"), std::string::npos);
  EXPECT_EQ(stream_apps::powershell_args(),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", script}));

  corvane_test::TempDir tmp;
  base::Runtime rt;
  auto launch = [&](Application a) { return rt.block_on(stream_apps::launch(std::move(a))); };
  for (const auto& path :
       std::vector<std::string>{"relative/app.exe", tmp.file("missing.exe"), tmp.path().string()}) {
    auto r = launch(app("E", path, Kind::Exe));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "应用入口已失效。") << path;
  }
  // powershell.exe is no program of this computer: the runner's own refusal comes back.
  auto store = launch(app("S", "Fam!App", Kind::Store));
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().text().find("powershell.exe"), std::string::npos);
}

TEST(SamePath, CanonicalFormsOnly) {
  corvane_test::TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
  EXPECT_TRUE(stream_apps::same_path(tmp.path() / "link", tmp.path() / "real/../real"));
  EXPECT_FALSE(stream_apps::same_path(tmp.path() / "missing", tmp.path() / "missing"));
  EXPECT_FALSE(stream_apps::same_path(tmp.path() / "real", tmp.path()));
}

std::string png_url(std::uint32_t side, std::uint8_t fill = 0x80) {
  std::vector<std::uint8_t> pixels(side * side * 4, fill);
  auto png = corvane_bridge::media::png::encode(pixels, side, side, 4);
  return "data:image/png;base64," + base::base64::encode(std::span(*png));
}

TEST(ApplicationIcons, Presets) {
  struct Case {
    std::string title;
    bool preset;
  };
  for (const auto& c :
       {Case{"  Google Chrome \n", true}, Case{"MSEDGE.exe", true}, Case{"微信", true},
        Case{"Corvane", true}, Case{"Google Chrome Beta", false}, Case{"chrome.exe.exe", false},
        Case{"", false}, Case{"  ", false}})
    EXPECT_EQ(icons::has_preset(c.title), c.preset) << c.title;
}

TEST(ApplicationIcons, OnlyStrictlyCheckedIconsAreAttached) {
  const std::string good = png_url(32), other = png_url(32, 0x20);
  auto list = [] {
    auto a = app("A", "/A.app"), b = app("B", "/B.app");
    a.id = "stream:a";
    b.id = "stream:b";
    return std::vector<Application>{a, b};
  };
  auto icon = [](std::string id, std::string url) {
    return nlohmann::json{{"id", id}, {"icon", url}, {"extra", 1}};
  };
  const std::string png = good.substr(icons::kDataPrefix.size());
  struct Case {
    std::string name, output;
    std::optional<std::string> a, b;
  };
  const Case cases[] = {
      {"bom and line break",
       "\xEF\xBB\xBF" + nlohmann::json::array({icon("stream:a", good)}).dump() + "\n",
       good,
       {}},
      {"later replaces earlier",
       nlohmann::json::array({icon("stream:b", good), icon("stream:b", other)}).dump(),
       {},
       other},
      {"64 x 64", nlohmann::json::array({icon("stream:a", png_url(64))}).dump(), {}, {}},
      {"another type",
       nlohmann::json::array({icon("stream:a", "data:image/jpeg;base64," + png)}).dump(),
       {},
       {}},
      {"cut short",
       nlohmann::json::array({icon("stream:a", good.substr(0, good.size() - 24))}).dump(),
       {},
       {}},
      {"unknown id", nlohmann::json::array({icon("stream:c", good)}).dump(), {}, {}},
      {"one too many",
       nlohmann::json::array(
           {icon("stream:a", good), icon("stream:b", good), icon("stream:b", good)})
           .dump(),
       {},
       {}},
      {"missing key", R"([{"id":"stream:a"}])", {}, {}},
      {"not json", "icons", {}, {}},
  };
  for (const auto& c : cases) {
    auto l = list();
    icons::apply(l, c.output);
    EXPECT_EQ(l[0].icon, c.a) << c.name;
    EXPECT_EQ(l[1].icon, c.b) << c.name;
  }
  // Every title has a preset: the script is never run and nothing changes.
  auto presets = std::vector<Application>{app("Google Chrome", "/G.app"), app("微信", "/W.app")};
  base::Runtime rt;
  rt.block_on(icons::load(presets));
  EXPECT_FALSE(presets[0].icon || presets[1].icon);
}

}  // namespace
