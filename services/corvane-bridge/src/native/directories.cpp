#include "corvane_bridge/directories.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/tagged.hpp"

namespace corvane_bridge::directories {

namespace fs = std::filesystem;
namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

namespace {

constexpr std::array<std::string_view, 4> kKinds = {"roots", "browse", "select", "cancel"};

base::Error os_error(int err) { return base::Error(std::generic_category().message(err)); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

ReadResult<Action> read_action(const Value& v) {
  auto kind = record::read_tag(v, "kind", "internally tagged enum Action", kKinds);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "browse") {
    Browse b;
    auto r = tagged::variant("struct variant Action::Browse", "kind")
                 .field("path", record::into(b.path, record::read_string))
                 .read(v);
    return tagged::wrap<Action>(std::move(r), std::move(b));
  }
  if (*kind == "select") {
    Select s;
    auto r = tagged::variant("struct variant Action::Select", "kind")
                 .field("paths", record::into(s.paths,
                                              [](const Value& p) {
                                                return record::read_vec(p, record::read_string);
                                              }))
                 .read(v);
    return tagged::wrap<Action>(std::move(r), std::move(s));
  }
  if (*kind == "roots") return Action{Roots{}};
  return Action{Cancel{}};
}

// The folder's text followed by one more segment.
std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

struct Entry {
  std::string key;  // lower-cased name, the sort key
  std::string name;
  std::string path;
};

// A view's keys in sorted order, the order the viewer's texts are written in.
Value view_object(std::string_view location, std::string_view path, Value parent, Value entries,
                  bool multiple, std::string_view error) {
  return Value::object({{"entries", std::move(entries)},
                        {"error", error},
                        {"location", location},
                        {"multiple", multiple},
                        {"parent", std::move(parent)},
                        {"path", path}});
}

}  // namespace

ReadResult<Options> Options::read(const Value& v) {
  Options o;
  auto r = record::StructReader("struct Options")
               .field("multiple", record::into(o.multiple, record::read_bool))
               .field("defaultPath",
                      record::into(o.defaultPath,
                                   [](const Value& p) {
                                     return record::read_option(p, record::read_string);
                                   }),
                      record::Presence::Default)
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return o;
}

ReadResult<Command> Command::read(const Value& v) {
  Command c;
  auto r = record::StructReader("struct Command")
               .field("type", record::into(c.type, record::read_string))
               .field("stream", record::into(c.stream, record::read_uuid))
               .field("id", record::into(c.id, record::read_uuid))
               .field("action", record::into(c.action, read_action))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return c;
}

base::Result<fs::path> directory_path(std::string_view text) {
  if (text.empty() || base::text::utf16_length(text) > kMaxPath ||
      text.find('\0') != std::string_view::npos || text.front() != '/')
    return base::fail("请选择本机绝对目录路径。");
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(text), ec);
  if (ec) return base::fail(ec.message());
  if (!fs::is_directory(canonical, ec)) return base::fail("所选路径不是文件夹。");
  Dir dir(::opendir(canonical.c_str()));
  if (!dir) return base::fail(os_error(errno));
  return canonical;
}

std::string display(const fs::path& path) {
  std::string text = base::text::utf8_lossy(path.native());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

base::Result<std::string> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr) return base::fail("environment variable not found");
  if (!base::text::is_valid_utf8(value))
    return base::fail("environment variable was not valid unicode");
  return std::string(value);
}

base::Result<Value> view(std::optional<std::string_view> path, bool multiple) {
  if (!path) {
    const std::string home_folder = BASE_TRY(home());
    Value entries = Value::array({});
    for (const std::string& root : {home_folder, std::string("/"), std::string("/Volumes")}) {
      if (directory_path(root)) entries.push_back(Value::object({{"name", root}, {"path", root}}));
    }
    return view_object("computer", "", nullptr, std::move(entries), multiple, "");
  }

  const fs::path folder = BASE_TRY(directory_path(*path));
  const std::string shown = display(folder);
  Dir dir(::opendir(folder.c_str()));
  if (!dir) return base::fail(os_error(errno));
  std::vector<Entry> kept;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return base::fail(os_error(errno));
      break;
    }
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    bool is_folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // The listing did not say: ask without following a link.
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return base::fail(os_error(errno));
      is_folder = S_ISDIR(st.st_mode);
    }
    if (!is_folder) continue;
    std::string name = base::text::utf8_lossy(raw);
    std::string entry_path = join(shown, name);
    if (base::text::utf16_length(name) > kMaxName ||
        base::text::utf16_length(entry_path) > kMaxPath)
      continue;
    kept.push_back({base::text::unicode_lower(name), std::move(name), std::move(entry_path)});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::string error;
  if (kept.size() > kMaxEntries) {
    kept.resize(kMaxEntries);
    error = kTruncated;
  }
  Value entries = Value::array({});
  for (auto& e : kept)
    entries.push_back(Value::object({{"name", std::move(e.name)}, {"path", std::move(e.path)}}));
  Value parent;
  if (folder != folder.root_path()) parent = display(folder.parent_path());
  return view_object("directory", shown, std::move(parent), std::move(entries), multiple, error);
}

Value message(const Pending& pending, Value view) {
  return Value::object({{"id", pending.id.to_string()},
                        {"stream", pending.stream.to_string()},
                        {"type", "directory-picker"},
                        {"view", std::move(view)}});
}

base::Result<std::vector<Value>> DirectorySession::request(const base::Uuid& stream,
                                                           const Options& options) {
  if (options.defaultPath && base::text::utf16_length(*options.defaultPath) > kMaxPath)
    return base::fail("invalid default directory");
  std::vector<Value> messages = cancel();
  std::optional<std::string> start;
  if (options.defaultPath && !options.defaultPath->empty()) start = *options.defaultPath;
  const std::string home_folder = BASE_TRY(home());
  if (!start) start = home_folder;
  auto listed = view(*start, options.multiple);
  if (!listed) listed = view(std::nullopt, options.multiple);
  if (!listed) return base::fail(listed.error());
  Pending p{.options = options,
            .deadline = std::chrono::steady_clock::now() + defaults_.request_lifetime,
            .view = std::move(*listed),
            .stream = stream,
            .id = base::Uuid::new_v4(),
            .delivering = false};
  pending_ = std::move(p);
  messages.push_back(message(*pending_, pending_->view));
  return messages;
}

base::Result<Outcome> DirectorySession::control(const Value& value) {
  auto command = Command::read(value);
  if (!command) return base::fail(command.error().error(false));
  const Command& c = *command;
  if (c.type != "directory-picker") return base::fail("invalid directory command");
  if (!pending_ || pending_->stream != c.stream || pending_->id != c.id) return Outcome{};
  if (std::chrono::steady_clock::now() >= pending_->deadline)
    return Outcome{.messages = cancel(), .selection = std::vector<std::string>{}};
  Pending& p = *pending_;
  if (p.delivering) return Outcome{};

  if (std::holds_alternative<Roots>(c.action)) {
    if (auto v = view(std::nullopt, p.options.multiple))
      p.view = std::move(*v);
    else
      p.view.set("error", kRootsFailed);
    return Outcome{.messages = {message(p, p.view)}, .selection = std::nullopt};
  }
  if (const auto* b = std::get_if<Browse>(&c.action)) {
    const std::string path = b->path.empty() ? BASE_TRY(home()) : b->path;
    if (auto v = view(path, p.options.multiple))
      p.view = std::move(*v);
    else
      p.view.set("error", kBrowseFailed);
    return Outcome{.messages = {message(p, p.view)}, .selection = std::nullopt};
  }
  if (const auto* s = std::get_if<Select>(&c.action)) return select(p, s->paths);
  return Outcome{.messages = cancel(), .selection = std::vector<std::string>{}};
}

Outcome DirectorySession::select(Pending& p, const std::vector<std::string>& paths) {
  const bool count_ok =
      !paths.empty() && paths.size() <= kMaxSelection && (paths.size() == 1 || p.options.multiple);
  std::vector<std::string> chosen;
  bool ok = count_ok;
  for (std::size_t i = 0; ok && i < paths.size(); ++i) {
    auto folder = directory_path(paths[i]);
    // A folder whose name is not UTF-8 could not be handed over as text.
    if (!folder || !base::text::is_valid_utf8(folder->native())) {
      ok = false;
      break;
    }
    if (std::find(chosen.begin(), chosen.end(), folder->native()) == chosen.end())
      chosen.push_back(folder->native());
  }
  if (!ok) {
    p.view.set("error", kSelectFailed);
    return Outcome{.messages = {message(p, p.view)}, .selection = std::nullopt};
  }
  p.delivering = true;
  return Outcome{.messages = {}, .selection = std::move(chosen)};
}

std::vector<Value> DirectorySession::finish_delivery(const base::Uuid& stream, const base::Uuid& id,
                                                     bool delivered) {
  if (!pending_ || pending_->stream != stream || pending_->id != id || !pending_->delivering)
    return {};
  if (delivered) return cancel();
  pending_->delivering = false;
  pending_->view.set("error", kNotTaken);
  return {message(*pending_, pending_->view)};
}

std::vector<Value> DirectorySession::cancel() {
  if (!pending_) return {};
  Pending p = std::move(*pending_);
  pending_.reset();
  return {message(p, nullptr)};
}

}  // namespace corvane_bridge::directories
