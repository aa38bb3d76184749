#include "corvane_bridge/stream_apps.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <numeric>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/crypto.hpp"
#include "base/process.hpp"
#include "base/record.hpp"
#include "base/task_set.hpp"
#include "base/text.hpp"
#include "corvane_bridge/applications.hpp"
#include "corvane_bridge/platform.hpp"
#include "macos/system_programs.hpp"

namespace corvane_bridge::stream_apps {

namespace fs = std::filesystem;
namespace record = base::record;
namespace programs = ::macos::system_programs;

namespace {

constexpr std::array<std::string_view, 4> kKinds = {"exe", "shortcut", "store", "bundle"};
constexpr std::array<std::string_view, 5> kPinned = {"microsoft edge", "google chrome", "claude",
                                                     "chrome", "msedge"};
constexpr std::size_t kTitleLimit = 100;
constexpr std::size_t kPathLimit = 32'768;
constexpr std::size_t kWindowIdLimit = 512;

struct Info {
  std::string executable;
  std::optional<std::string> identifier;
  std::optional<std::string> display_name;
  std::optional<std::string> name;
  bool background_only = false;
};

std::optional<Info> read_info(std::string_view text) {
  auto info = record::from_text<Info>(text, [](const record::Value& v) -> record::ReadResult<Info> {
    Info out;
    auto optional_text = [](const record::Value& x) {
      return record::read_option(x, record::read_string);
    };
    auto r =
        record::StructReader("struct Info")
            .field("CFBundleExecutable", record::into(out.executable, record::read_string))
            .field("CFBundleIdentifier", record::into(out.identifier, optional_text),
                   record::Presence::Default)
            .field("CFBundleDisplayName", record::into(out.display_name, optional_text),
                   record::Presence::Default)
            .field("CFBundleName", record::into(out.name, optional_text), record::Presence::Default)
            .field("LSBackgroundOnly", record::into(out.background_only, record::read_bool),
                   record::Presence::Default)
            .read(v);
    if (!r) return std::unexpected(r.error());
    return out;
  });
  if (!info) return std::nullopt;
  return std::move(*info);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string family_of(const std::string& path) { return path.substr(0, path.find('!')); }

// Info.plist conversions in flight at once during a scan: each is a program run that mostly
// waits on process start-up.
constexpr std::size_t kConcurrentConversions = 8;

// A bundle's place in the scan and its Info.plist as JSON (or the run's failure).
using Converted = std::pair<std::size_t, base::Result<std::string>>;

base::Awaitable<Converted> convert_info(std::size_t index, fs::path bundle) {
  std::vector<std::string> args{"-convert", "json", "-o", "-",
                                base::text::utf8_lossy((bundle / "Contents/Info.plist").string())};
  std::string program(programs::kPlutil);
  auto json = co_await platform::command(std::move(program), std::move(args));
  co_return Converted{index, std::move(json)};
}

}  // namespace

std::string_view name(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::string normalized_name(std::string_view name) {
  auto lower = base::text::unicode_lower(name);
  while (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return lower;
}

base::json::Value Application::to_json() const {
  using base::json::Value;
  Value out = Value::object({{"id", id}, {"title", title}});
  if (icon) out.add("icon", *icon);
  out.add("path", path);
  out.add("kind", name(kind));
  out.add("windowIds", Value::array_of(windowIds));
  out.add("executable", executable);
  out.add("bundle_id", bundle_id);
  out.add("match", match);
  return out;
}

base::json::Value Application::to_public() const {
  return base::json::Value::object(
      {{"dom", false}, {"id", id}, {"pinned", pinned()}, {"title", title}});
}

bool Application::pinned() const {
  const auto key = normalized_name(match);
  return std::find(kPinned.begin(), kPinned.end(), key) != kPinned.end();
}

bool Application::matches_store_window(std::string_view app_user_model_id) const {
  return std::any_of(windowIds.begin(), windowIds.end(), [&](const std::string& w) {
    return base::text::equals_ignore_ascii_case(w, app_user_model_id);
  });
}

std::optional<Application> mac_application(const fs::path& bundle, std::string_view info_json) {
  auto info = read_info(info_json);
  if (!info || info->background_only || info->executable.empty()) return std::nullopt;
  std::string title;
  if (info->display_name && !info->display_name->empty())
    title = *info->display_name;
  else if (info->name && !info->name->empty())
    title = *info->name;
  else
    title = base::text::utf8_lossy(bundle.stem().string());
  Application app;
  app.title = title;
  app.match = title;
  app.path = base::text::utf8_lossy(bundle.string());
  app.executable = info->executable;
  app.bundle_id = info->identifier;
  app.kind = Kind::Bundle;
  return app;
}

namespace {

// Read failures in a row after which a folder's listing is given up: the system answers the
// same failure again when the listing cannot get past an entry.
constexpr int kEntryFailures = 8;

struct Entry {
  fs::path path;
  bool folder = false;  // a folder itself; a symbolic link is not followed
};

// A folder's entries in the order listed, none when the folder cannot be listed. An entry that
// cannot be read is skipped and the listing goes on past it; an entry whose type cannot be told
// is the scan's error.
base::Result<std::vector<Entry>> list_folder(const fs::path& folder) {
  std::vector<Entry> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  int failures = 0;
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      if (errno == 0 || ++failures >= kEntryFailures) break;
      continue;
    }
    failures = 0;
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{folder / name};
    if (d->d_type != DT_UNKNOWN) {
      entry.folder = d->d_type == DT_DIR;
    } else {
      struct stat st;
      if (::lstat(entry.path.c_str(), &st) != 0) {
        const int error = errno;
        ::closedir(dir);
        return base::fail(std::error_code(error, std::generic_category()).message());
      }
      entry.folder = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

base::Awaitable<base::Result<std::vector<Application>>> mac_apps() {
  const char* home = std::getenv("HOME");
  if (!home) co_return base::fail(std::string(kNoHome));
  std::vector<std::pair<fs::path, int>> stack{
      {"/System/Applications", 2}, {"/Applications", 2}, {fs::path(home) / "Applications", 2}};
  std::vector<fs::path> bundles;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    BASE_CO_TRY(auto entries, list_folder(folder));
    for (auto& entry : entries) {
      if (!entry.folder) continue;
      if (entry.path.extension() == ".app")
        bundles.push_back(std::move(entry.path));
      else if (depth >= 1)
        stack.emplace_back(std::move(entry.path), depth - 1);
    }
  }

  // Several conversions at a time, each bundle's answer kept at its place in the order found.
  std::vector<std::optional<std::string>> infos(bundles.size());
  base::TaskSet<Converted> reads(co_await base::asio::this_coro::executor);
  std::size_t next = 0;
  while (next < bundles.size() || !reads.empty()) {
    for (; next < bundles.size() && reads.size() < kConcurrentConversions; ++next)
      reads.spawn(convert_info(next, bundles[next]));
    auto done = co_await reads.join_next();
    if (!done) break;
    if (!*done || !(*done)->second) continue;  // a failed run skips its bundle
    infos[(*done)->first] = std::move(*(*done)->second);
  }
  std::vector<Application> found;
  for (std::size_t i = 0; i < bundles.size(); ++i)
    if (infos[i])
      if (auto app = mac_application(bundles[i], *infos[i])) found.push_back(std::move(*app));
  co_return found;
}

base::Result<std::vector<Application>> normalize(std::vector<Application> list) {
  if (list.size() > kMaxScanned) return base::fail("应用列表过大。");
  // The kept entries and their lower-cased titles (the sort keys), at the same places.
  std::vector<Application> kept;
  std::vector<std::string> keys;
  kept.reserve(list.size());
  keys.reserve(list.size());
  std::unordered_set<std::string> seen;
  seen.reserve(list.size());
  for (auto& app : list) {
    if (app.path.empty() || app.path.size() > kPathLimit || has_nul(app.path) ||
        app.title.empty() || app.match.empty() || has_nul(app.match))
      return base::fail("应用条目无效。");
    if (app.kind == Kind::Store) {
      const auto bang = app.path.find('!');
      if (bang == std::string::npos || bang == 0 || bang + 1 == app.path.size())
        return base::fail("Store 应用窗口身份无效。");
      const auto lower = base::text::ascii_lower(app.path);
      for (const auto& w : app.windowIds) {
        const auto id = base::text::ascii_lower(w);
        if (id.size() > kWindowIdLimit || has_nul(id) || (id != lower && id != lower + "l"))
          return base::fail("Store 应用窗口身份无效。");
      }
    } else if (!app.windowIds.empty()) {
      return base::fail("桌面应用不能声明 Store 窗口身份。");
    }
    auto match_key = base::text::unicode_lower(app.match);
    if (seen.contains(match_key)) continue;
    app.title = std::string(base::text::cut_scalars(app.title, kTitleLimit));
    const std::string digest =
        base::crypto::sha256_hex(std::string(name(app.kind)) + ":" + app.path);
    app.id = "stream:" + digest.substr(0, 32);
    // A bundle's title is its match: one lower-casing serves both.
    auto title_key = app.title == app.match ? match_key : base::text::unicode_lower(app.title);
    seen.insert(std::move(match_key));
    keys.push_back(std::move(title_key));
    kept.push_back(std::move(app));
  }
  // Places are sorted, not the entries, so an entry moves once.
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  if (order.size() > kMaxListed) order.resize(kMaxListed);
  std::vector<Application> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move(kept[i]));
  return out;
}

void Catalog::cache_icons(std::vector<Application> list) {
  if (!applications || applications->size() != list.size()) return;
  for (std::size_t i = 0; i < list.size(); ++i)
    if ((*applications)[i].id != list[i].id) return;
  applications = std::move(list);
  icons_loaded = true;
}

base::Awaitable<base::Result<Application>> SharedCatalog::find(std::string id) {
  auto lock = co_await mutex.lock();
  if (!catalog.applications) {
    BASE_CO_TRY(auto scanned, co_await mac_apps());
    BASE_CO_TRY(auto list, normalize(std::move(scanned)));
    catalog.applications = std::move(list);
    catalog.icons_loaded = false;
  }
  for (const auto& app : *catalog.applications)
    if (app.id == id) co_return app;
  co_return base::fail(std::string(kGone));
}

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  auto ca = fs::canonical(a, ec);
  if (ec) return false;
  auto cb = fs::canonical(b, ec);
  if (ec) return false;
  return ca == cb;
}

base::Awaitable<std::optional<applications::Spec>> dom_spec(Application application,
                                                            std::vector<applications::Spec> rows) {
  for (auto& row : rows) {
    std::optional<std::string> candidate;
    switch (application.kind) {
      case Kind::Exe:
        candidate = application.path;
        break;
      case Kind::Shortcut:
        candidate = application.executable;
        break;
      case Kind::Store: {
        const auto family = family_of(application.path);
        const bool listed = std::any_of(
            row.store_packages.begin(), row.store_packages.end(),
            [&](const applications::StorePackage& p) { return p.family_name == family; });
        if (!listed) continue;
        break;
      }
      case Kind::Bundle: {
        if (!application.bundle_id) continue;
        if (std::find(row.bundle_ids.begin(), row.bundle_ids.end(), *application.bundle_id) ==
            row.bundle_ids.end())
          continue;
        const std::string& exe = application.executable && !application.executable->empty()
                                     ? *application.executable
                                     : application.match;
        candidate = base::text::utf8_lossy(
            (fs::path(application.path) / "Contents" / "MacOS" / exe).string());
        break;
      }
    }
    // The installation is verified when the application is opened, not here: a check that
    // fails in passing would hide DOM mode from the list.
    if (row.executable && (!candidate || !same_path(*candidate, *row.executable))) continue;
    co_return std::move(row);
  }
  co_return std::nullopt;
}

std::vector<std::string> powershell_args() {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(kWindowsLaunchScript)};
}

base::Awaitable<base::Result<>> launch(Application application) {
  switch (application.kind) {
    case Kind::Bundle: {
      std::vector<std::string> args{"-a", application.path};
      BASE_CO_CHECK(co_await platform::command(std::string(programs::kOpen), std::move(args)));
      co_return base::Result<>{};
    }
    case Kind::Exe: {
      const fs::path path(application.path);
      std::error_code ec;
      if (!path.is_absolute() || !fs::is_regular_file(path, ec))
        co_return base::fail("应用入口已失效。");
      base::Command cmd;
      cmd.program = application.path;
      cmd.env = {{"ELECTRON_RUN_AS_NODE", std::nullopt}, {"NODE_OPTIONS", std::nullopt}};
      cmd.stdin_ = base::Stdio::null;
      cmd.stdout_ = base::Stdio::null;
      cmd.stderr_ = base::Stdio::null;
      cmd.kill_on_drop = false;
      auto ex = co_await base::asio::this_coro::executor;
      auto child = base::Child::spawn(ex, std::move(cmd));
      if (!child) co_return base::fail("应用启动失败，请刷新应用列表。");
      co_return base::Result<>{};
    }
    case Kind::Shortcut:
    case Kind::Store: {
      // A record that cannot be written (a path that is not UTF-8) fails the launch.
      BASE_CO_TRY(std::string input, base::json::write_compact_checked(application.to_json()));
      BASE_CO_CHECK(co_await platform::command_with_output_limit(
          std::string(kPowershell), powershell_args(), std::move(input),
          platform::kLimits.command_output));
      co_return base::Result<>{};
    }
  }
  co_return base::Result<>{};
}

}  // namespace corvane_bridge::stream_apps
