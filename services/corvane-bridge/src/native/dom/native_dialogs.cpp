#include "corvane_bridge/dom/native_dialogs.hpp"

#include <variant>

#include "base/record.hpp"
#include "corvane_bridge/browser.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/native_scripts.hpp"

namespace corvane_bridge::dom::native_dialogs {

using base::json::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kInvalidRequest = "invalid native request";

NativeKind page_kind(native::Kind kind) {
  switch (kind) {
    case native::Kind::File:
      return NativeKind::File;
    case native::Kind::Directory:
      return NativeKind::Directory;
    case native::Kind::Menu:
      break;
  }
  return NativeKind::Menu;
}

std::optional<native::Kind> relay_kind(NativeKind kind) {
  switch (kind) {
    case NativeKind::File:
      return native::Kind::File;
    case NativeKind::Directory:
      return native::Kind::Directory;
    case NativeKind::Menu:
      return native::Kind::Menu;
    case NativeKind::External:
      break;
  }
  return std::nullopt;
}

// The picker or menu id of a request; none for an external link.
std::optional<base::Uuid> request_uuid(const native::Request& request) {
  if (const auto* f = std::get_if<native::Request::File>(&request.value)) return f->id;
  if (const auto* d = std::get_if<native::Request::Directory>(&request.value)) return d->id;
  if (const auto* m = std::get_if<native::Request::Menu>(&request.value)) return m->id;
  return std::nullopt;
}

// The viewer-side id of the request a session opened: the upload's "open" message, or the
// folder picker's message with a view.
base::Result<base::Uuid> request_id(const std::vector<Value>& messages) {
  for (const Value& m : messages) {
    if (!m.is_object()) continue;
    const bool opened = m.member("event").is_text("open");
    const bool picker =
        m.member("type").is_text("directory-picker") && m.member("view").is_object();
    if (!opened && !picker) continue;
    const Value& id_text = m.member("id");
    if (!id_text.is_string()) break;
    auto id = base::Uuid::parse(id_text.as_string());
    if (!id) break;
    return *id;
  }
  return base::fail(std::string(kCreateFailed));
}

void append(std::vector<Message>& out, std::vector<Value> messages) {
  for (auto& m : messages) out.push_back(std::move(m));
}

// The inspector of the application's main process as the page's main-process session.
class InspectorSession final : public MainSession {
 public:
  explicit InspectorSession(inspector::Inspector inspector) : inspector_(std::move(inspector)) {}

  base::Awaitable<base::Result<NativeRequest>> next() override {
    BASE_CO_TRY(auto request, co_await inspector_.next_request());
    co_return page_request(std::move(request));
  }
  base::Awaitable<void> dispose() override { co_await inspector_.close(); }
  base::Awaitable<base::Result<>> renew() override { co_return co_await inspector_.renew(); }
  base::Awaitable<base::Result<>> finish(base::Uuid id, NativeKind kind, Value answer) override {
    const auto relayed = relay_kind(kind);
    if (!relayed) co_return base::fail(std::string(kKindMismatch));
    co_return co_await inspector_.finish(id, *relayed, std::move(answer));
  }

 private:
  MainInspector inspector_;
};

// The relay's one rule for links; the main process opens none, but its state keeps the rule.
base::Result<> web_link(std::string_view url) {
  auto checked = browser::web_url(url);
  if (!checked) return base::fail(checked.error());
  return {};
}

}  // namespace

inspector::Scripts main_scripts() {
  return {std::string(native::scripts::native_files()),
          std::string(native::scripts::directories()),
          std::string(native::scripts::file_dialog_hook()),
          {std::string(native::kFileBinding), std::string(native::kDirectoryBinding)}};
}

MainInspector::MainInspector(inspector::Inspector hooked)
    : inspector_(std::move(hooked)),
      native_(native::Native::main(inspector_.target_id(), inspector_.context(), web_link)) {}

base::Awaitable<base::Result<>> MainInspector::renew() { co_return co_await inspector_.renew(); }

base::Awaitable<base::Result<>> MainInspector::finish(base::Uuid id, native::Kind kind,
                                                      Value answer) {
  media::DevTools* connection = inspector_.connection();
  if (!connection) co_return base::fail(std::string(inspector::kClosed));
  co_return co_await native_.finish(*connection, id, kind, std::move(answer));
}

base::Awaitable<base::Result<native::Request>> MainInspector::next_request() {
  for (;;) {
    auto params = co_await inspector_.next_binding();
    if (!params) co_return std::unexpected(params.error());
    auto request = native_.binding(*params);
    if (!request) co_return std::unexpected(request.error());
    if (*request) co_return std::move(**request);
  }
}

base::Awaitable<void> MainInspector::close() {
  co_await inspector_.close();
  native_.reset();
}

NativeRequest page_request(native::Request request) {
  NativeRequest out;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, native::Request::File>) {
          out.kind = NativeKind::File;
        } else if constexpr (std::is_same_v<T, native::Request::Directory>) {
          out.kind = NativeKind::Directory;
        } else if constexpr (std::is_same_v<T, native::Request::Menu>) {
          out.kind = NativeKind::Menu;
        } else {
          out.kind = NativeKind::External;
        }
      },
      request.value);
  if (auto id = request_uuid(request)) out.body = Value::object({{"id", id->to_string()}});
  out.detail = std::move(request);
  return out;
}

std::unique_ptr<MainSession> main_session(inspector::Inspector inspector) {
  return std::make_unique<InspectorSession>(std::move(inspector));
}

NativeDialogs::NativeDialogs(std::string_view application_id, std::string frame_id,
                             std::string target_id, std::filesystem::path uploads,
                             Defaults defaults)
    : native_(native::Native::create(application_id, std::move(frame_id), std::move(target_id),
                                     [](std::string_view url) -> base::Result<> {
                                       auto checked = browser::web_url(url);
                                       if (!checked) return base::fail(checked.error());
                                       return {};
                                     })),
      files_(std::move(uploads), defaults.files),
      menus_(defaults.menus),
      directories_(defaults.directories) {}

base::Awaitable<base::Result<>> NativeDialogs::observe_context(media::DevTools& page,
                                                               const Value& params) {
  co_return co_await native_.observe_context(page, params);
}

void NativeDialogs::reset() { native_.reset(); }

base::Result<std::optional<NativeRequest>> NativeDialogs::binding(const Value& params) {
  auto request = BASE_TRY(native_.binding(params));
  if (!request) return std::optional<NativeRequest>{};
  return std::optional<NativeRequest>(page_request(std::move(*request)));
}

base::Awaitable<base::Result<>> NativeDialogs::finish_external(media::DevTools& page,
                                                               std::uint64_t id, bool opened) {
  co_return co_await native_.finish_external(page, id, opened);
}

bool NativeDialogs::owns(const Value& command) const {
  const Value& type = command.member("type");
  if (type.is_text("directory-picker") || type.is_text("native-menu")) return true;
  if (!type.is_text("file-upload") || !file_source_) return false;
  return command.member("id").is_text(file_source_->first.to_string());
}

base::Awaitable<void> NativeDialogs::prepare_request(media::DevTools& page,
                                                     const NativeRequest& request, bool from_main) {
  const auto kind = relay_kind(request.kind);
  const auto* detail = std::any_cast<native::Request>(&request.detail);
  if (!kind || !detail) co_return;
  const auto id = request_uuid(*detail);
  if (!id) co_return;
  std::vector<base::Uuid> older;
  for (const auto& [known, entry] : requests_)
    if (entry.first == *kind) older.push_back(known);
  for (const base::Uuid& old : older) {
    Value empty = *kind == native::Kind::Menu ? Value() : Value::array({});
    (void)co_await finish(page, old, *kind, std::move(empty));
    requests_.erase(old);
  }
  requests_[*id] = {*kind, from_main};
}

base::Result<std::vector<Message>> NativeDialogs::request(const NativeRequest& request,
                                                          const base::Uuid& stream) {
  const auto* detail = std::any_cast<native::Request>(&request.detail);
  if (!detail) return base::fail(std::string(kInvalidRequest));
  std::vector<Message> out;
  if (const auto* file = std::get_if<native::Request::File>(&detail->value)) {
    auto messages = BASE_TRY(files_.request(stream, file->options));
    const base::Uuid upload = BASE_TRY(request_id(messages));
    file_source_ = {upload, file->id};
    append(out, std::move(messages));
  } else if (const auto* folder = std::get_if<native::Request::Directory>(&detail->value)) {
    auto messages = BASE_TRY(directories_.request(stream, folder->options));
    const base::Uuid picker = BASE_TRY(request_id(messages));
    directory_source_ = {picker, folder->id};
    append(out, std::move(messages));
  } else if (const auto* menu = std::get_if<native::Request::Menu>(&detail->value)) {
    append(out, {BASE_TRY(menus_.request(stream, *menu))});
  } else {
    const auto& link = std::get<native::External>(detail->value);
    out.push_back(Value::object({{"id", link.id},
                                 {"stream", stream.to_string()},
                                 {"type", "bridge-open-external"},
                                 {"url", link.url}}));
  }
  return out;
}

base::Awaitable<base::Result<std::vector<Message>>> NativeDialogs::control(
    media::DevTools& page, const Value& command, const base::Uuid& stream) {
  using Out = std::vector<Message>;
  if (!command.member("stream").is_text(stream.to_string()))
    co_return base::fail(std::string(kStaleStream));
  const Value& type = command.member("type");

  if (type.is_text("native-menu")) {
    BASE_CO_TRY(auto chosen, menus_.control(command));
    if (!chosen) co_return Out{};
    auto [choice, menu] = std::move(*chosen);
    Value item = choice.item;
    auto done = co_await finish(page, menu, native::Kind::Menu, std::move(item));
    requests_.erase(menu);
    Out out;
    append(out, {std::move(choice.message)});
    if (!done) {
      Message failed = Value::object({});
      failed.add("type", "error");
      failed.add("message", kMenuFailed);
      out.push_back(std::move(failed));
    }
    co_return out;
  }

  auto id = base::record::read_uuid(command.member("id"));
  if (!id) co_return base::fail(id.error().error(false));

  if (type.is_text("directory-picker")) {
    BASE_CO_TRY(auto outcome, directories_.control(command));
    std::vector<Value> messages = std::move(outcome.messages);
    if (outcome.selection && directory_source_ && directory_source_->first == *id) {
      const base::Uuid source = directory_source_->second;
      Value paths = Value::array_of(*outcome.selection);
      auto done = co_await finish(page, source, native::Kind::Directory, std::move(paths));
      // A folder the application did not take leaves the picker open for another try.
      for (auto& m : directories_.finish_delivery(stream, *id, done.has_value()))
        messages.push_back(std::move(m));
      if (done) directory_source_.reset();
    }
    Out out;
    append(out, std::move(messages));
    co_return out;
  }

  // Non-negative integers read as unsigned.
  const Value& sequence = command.member("sequence");
  if (sequence.kind() != Value::Kind::kUInt) co_return base::fail("invalid sequence");
  BASE_CO_TRY(auto outcome, files_.control(command));
  std::vector<Value> messages = std::move(outcome.messages);
  if (outcome.delivery && file_source_ && file_source_->first == *id) {
    const base::Uuid source = file_source_->second;
    file_source_.reset();
    Value paths = Value::array_of(*outcome.delivery);
    auto done = co_await finish(page, source, native::Kind::File, std::move(paths));
    for (auto& m : files_.finish_delivery(stream, *id, sequence.as_uint(), done.has_value()))
      messages.push_back(std::move(m));
  }
  Out out;
  append(out, std::move(messages));
  co_return out;
}

base::Awaitable<base::Result<>> NativeDialogs::finish(media::DevTools& page, base::Uuid id,
                                                      native::Kind kind, Value result) {
  const auto entry = requests_.find(id);
  if (entry == requests_.end()) co_return base::fail(std::string(kExpired));
  if (entry->second.first != kind) co_return base::fail(std::string(kKindMismatch));
  const bool from_main = entry->second.second;
  base::Result<> done;
  if (!from_main) {
    done = co_await native_.finish(page, id, kind, std::move(result));
  } else if (!main_) {
    done = base::fail(std::string(kMainExpired));
  } else {
    done = co_await main_->finish(id, page_kind(kind), std::move(result));
  }
  if (done) requests_.erase(id);
  co_return done;
}

base::Awaitable<std::vector<Message>> NativeDialogs::maintain(media::DevTools& page,
                                                              bool page_blocked) {
  // The main process's hook needs nothing of the page: it is renewed even while a JavaScript
  // dialog blocks the page, so a long alert does not give the application its own dialogs back.
  if (!page_blocked) (void)co_await native_.renew(page);
  if (main_) (void)co_await main_->renew();
  if (page_blocked) co_return std::vector<Message>{};
  // Expiry does not wait for a renewal that failed: a hook whose lease lapsed is never renewed
  // again, and the requests it left would stay open on the viewer's side.
  co_return co_await expire(page);
}

base::Awaitable<std::vector<Message>> NativeDialogs::expire(media::DevTools& page) {
  const auto now = Clock::now();
  std::vector<Message> out;
  if (files_.pending() && files_.pending()->deadline <= now) {
    auto closed = files_.cancel();
    if (!closed.empty() && file_source_) {
      const base::Uuid source = file_source_->second;
      file_source_.reset();
      Value none = Value::array({});
      (void)co_await finish(page, source, native::Kind::File, std::move(none));
    }
    append(out, std::move(closed));
  }
  if (directories_.pending() && directories_.pending()->deadline <= now) {
    auto closed = directories_.cancel();
    if (!closed.empty() && directory_source_) {
      const base::Uuid source = directory_source_->second;
      directory_source_.reset();
      Value none = Value::array({});
      (void)co_await finish(page, source, native::Kind::Directory, std::move(none));
    }
    append(out, std::move(closed));
  }
  if (menus_.pending() && menus_.pending()->deadline <= now) {
    if (auto closed = menus_.cancel()) {
      Value none;
      (void)co_await finish(page, closed->second, native::Kind::Menu, std::move(none));
      append(out, {std::move(closed->first.message)});
    }
  }
  co_return out;
}

base::Awaitable<void> NativeDialogs::close(media::DevTools& cleanup) {
  co_await native_.close(cleanup);
  if (auto session = std::move(main_)) co_await session->dispose();
  (void)files_.cancel();
  (void)directories_.cancel();
  (void)menus_.cancel();
  requests_.clear();
  file_source_.reset();
  directory_source_.reset();
}

}  // namespace corvane_bridge::dom::native_dialogs
