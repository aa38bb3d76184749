#include "corvane_bridge/dom/page.hpp"

#include <iostream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "corvane_bridge/media.hpp"

namespace corvane_bridge::dom {

using base::json::Value;

namespace {

// The longest dialog texts relayed to the viewer, in characters.
constexpr std::size_t kDialogMessage = 10'000;
constexpr std::size_t kDialogPrompt = 1'000;

// The first `n` Unicode scalar values of a UTF-8 text.
std::string cut(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string text_or_empty(const Value& params, const char* key) {
  const Value& found = params.member(key);
  return found.is_string() ? found.as_string() : std::string();
}

}  // namespace

std::size_t Incoming::measured_size() const {
  if (const auto* m = std::get_if<Message>(&value)) return m->value.compact_size();
  if (const auto* e = std::get_if<Event>(&value))
    return e->event.method.size() + e->event.params.compact_size();
  return 0;
}

Page::Page(cdp::Cdp connection, std::string endpoint_url, Options opts)
    : cdp(std::move(connection)), endpoint(std::move(endpoint_url)), options(std::move(opts)) {}
Page::Page(Page&&) noexcept = default;
Page& Page::operator=(Page&&) noexcept = default;
Page::~Page() = default;

base::Awaitable<base::Result<Page>> Page::connect(std::string endpoint, Options options) {
  BASE_CO_TRY(auto connected, co_await cdp::Cdp::connect(endpoint, options.times.cdp));
  Page page(std::move(connected), std::move(endpoint), std::move(options));
  for (const char* domain : {"Runtime.enable", "Page.enable", "DOM.enable", "CSS.enable"}) {
    std::string method(domain);
    Value none = Value::object({});
    BASE_CO_CHECK(co_await page.cdp.call(std::move(method), std::move(none)));
  }
  Value binding = Value::object({{"name", kEmitBinding}});
  BASE_CO_CHECK(co_await page.cdp.call("Runtime.addBinding", std::move(binding)));
  page.stream = base::Uuid::new_v4();
  for (auto& event : page.cdp.take_events()) {
    BASE_CO_TRY(auto taken, page.styles.event(event.method, event.params));
    if (!taken) page.incoming.push_back(Incoming{Incoming::Event{std::move(event), 0}});
  }
  co_return page;
}

std::string Page::injection(std::string_view snapshot_json, std::string_view recorder) const {
  std::string out = "window.__cvStream=";
  out += base::json::write_compact(Value(stream.to_string()));
  out += ";window.__cvStyles=";
  out += snapshot_json;
  out += ";window.__cvVideo={stun:";
  out += base::json::write_compact(Value(stun));
  out += "};";
  out += recorder;
  out += "\n;true";
  return out;
}

base::Awaitable<base::Result<>> Page::capture(
    std::string_view recorder, std::optional<base::Awaitable<base::Result<>>> ready) {
  BASE_CO_CHECK(co_await cdp.call("Page.bringToFront", Value::object({})));
  Value focus = Value::object({{"enabled", true}});
  BASE_CO_CHECK(co_await cdp.call("Emulation.setFocusEmulationEnabled", std::move(focus)));
  if (dialogs) {
    Value intercept = Value::object({{"enabled", true}});
    BASE_CO_CHECK(co_await cdp.call("Page.setInterceptFileChooserDialog", std::move(intercept)));
  }
  BASE_CO_TRY(auto snapshot, co_await styles.snapshot(cdp));
  if (ready) {
    BASE_CO_CHECK(co_await std::move(*ready));
  }
  auto expression = injection(base::json::write_compact(snapshot), recorder);
  BASE_CO_CHECK(co_await cdp.evaluate(std::move(expression)));
  active = true;
  co_return base::Result<>{};
}

Message Page::reset() const {
  return Value::object({{"type", "reset"}, {"stream", stream.to_string()}});
}

void Page::configure_files(std::filesystem::path folder) {
  dialogs.reset();
  dialogs.emplace();
  if (options.files) dialogs->files = options.files(std::move(folder) / "uploads");
}

base::Awaitable<base::Result<>> Page::configure_native(std::unique_ptr<NativeDialogs> relay) {
  base::Result<> outcome;
  for (auto& item : incoming) {
    const auto* e = std::get_if<Incoming::Event>(&item.value);
    if (!e || e->event.method != "Runtime.executionContextCreated" || !relay) continue;
    auto observed = co_await relay->observe_context(cdp, e->event.params);
    if (!observed) {
      outcome = base::fail(observed.error());
      break;
    }
  }
  std::erase_if(incoming, [](const Incoming& item) {
    const auto* e = std::get_if<Incoming::Event>(&item.value);
    return e && e->event.method == "Runtime.executionContextCreated";
  });
  if (!relay) co_return base::fail("native relay unavailable");
  if (outcome) native = std::move(relay);
  co_return outcome;
}

std::optional<Message> Page::take_outbox() {
  if (outbox.empty()) return std::nullopt;
  Message m = std::move(outbox.front());
  outbox.pop_front();
  return m;
}

base::Awaitable<base::Result<Incoming>> Page::receive() {
  if (!active) co_return base::fail(std::string(kInactive));
  if (auto m = take_outbox()) co_return Incoming{Incoming::Message{std::move(*m)}};
  if (!incoming.empty()) {
    Incoming item = std::move(incoming.front());
    incoming.pop_front();
    co_return item;
  }
  MainSession* main = native ? native->main() : nullptr;
  if (!main) {
    BASE_CO_TRY(auto event, co_await cdp.next_event());
    co_return Incoming{Incoming::Event{std::move(event), sequence}};
  }
  // The race hands its winner back only on a later turn of the loop, and a receive cancelled
  // in between would drop that item (a binding call of the page, a main-process request): the
  // sides keep what they read, and a cancelled receive leaves it for the next one.
  auto from_page = read_page();
  auto from_main = read_main(*main);
  auto first = co_await base::race(std::move(from_page), std::move(from_main));
  if (base::detail::cancelled(co_await base::asio::this_coro::cancellation_state))
    base::detail::throw_aborted();
  if (first.index() == 0) {
    BASE_CO_CHECK(std::move(std::get<0>(first)));
  }
  Incoming item = std::move(incoming.front());
  incoming.pop_front();
  co_return item;
}

base::Awaitable<base::Result<>> Page::read_page() {
  BASE_CO_TRY(auto event, co_await cdp.next_event());
  incoming.push_back(Incoming{Incoming::Event{std::move(event), sequence}});
  co_return base::Result<>{};
}

base::Awaitable<void> Page::read_main(MainSession& main) {
  auto item = co_await main.next();
  incoming.push_back(Incoming{Incoming::Main{std::move(item)}});
}

base::Awaitable<base::Result<std::optional<Message>>> Page::process(Incoming item) {
  if (auto* m = std::get_if<Incoming::Message>(&item.value))
    co_return std::optional<Message>(std::move(m->value));
  if (auto* main = std::get_if<Incoming::Main>(&item.value)) {
    Incoming::Main taken = std::move(*main);
    co_return co_await process_main(std::move(taken));
  }
  auto& e = std::get<Incoming::Event>(item.value);
  cdp::Event event = std::move(e.event);
  std::uint64_t at = e.sequence;
  co_return co_await process_event(std::move(event), at);
}

base::Awaitable<base::Result<std::optional<Message>>> Page::process_main(Incoming::Main main) {
  if (!main.item) {
    // The main-process side stopped: the page goes on without it.
    if (native) {
      if (auto session = native->take_main()) co_await session->dispose();
    }
    Message m = Value::object({});
    m.add("type", "error");
    m.add("message", kMainLost);
    co_return std::optional<Message>(std::move(m));
  }
  if (!native) co_return take_outbox();
  if (main.item->kind == NativeKind::External) co_return base::fail(std::string(kMainExternal));
  co_await native->prepare_request(cdp, *main.item, true);
  BASE_CO_TRY(auto messages, native->request(*main.item, stream));
  for (auto& m : messages) outbox.push_back(std::move(m));
  co_return take_outbox();
}

base::Awaitable<base::Result<>> Page::release_deferred() {
  // Never into another open dialog: the release waits for the page to be free.
  if (!deferred || cdp.dialog_open()) co_return base::Result<>{};
  auto [method, params] = std::move(*deferred);
  deferred.reset();
  BASE_CO_CHECK(co_await cdp.dispatch_input(std::move(method), std::move(params)));
  co_return base::Result<>{};
}

base::Awaitable<base::Result<std::optional<Message>>> Page::process_event(cdp::Event event,
                                                                          std::uint64_t at) {
  using Out = std::optional<Message>;
  const std::string& method = event.method;
  const Value& params = event.params;

  // 1. A dialog closed: the held release goes out, and the focus is read again.
  if (method == "Page.javascriptDialogClosed") {
    if (auto released = co_await release_deferred(); !released)
      co_return base::fail(released.error());
    // The page may already be inside its next dialog (an alert, then a confirm): that one holds
    // the read, and its own closing reads the focus instead.
    auto ack = co_await acknowledge_focus(sequence);
    if (!ack && !(cdp.dialog_open() && ack.error().text() == cdp::kDialogPending))
      co_return base::fail(ack.error());
  }

  // 2. Native relay.
  if (native) {
    if (method == "Runtime.executionContextCreated") {
      BASE_CO_CHECK(co_await native->observe_context(cdp, params));
    } else if (method == "Runtime.executionContextsCleared") {
      native->reset();
    } else if (method == "Runtime.bindingCalled") {
      BASE_CO_TRY(auto request, native->binding(params));
      if (request) {
        co_await native->prepare_request(cdp, *request, false);
        BASE_CO_TRY(auto messages, native->request(*request, stream));
        for (auto& m : messages) outbox.push_back(std::move(m));
        co_return take_outbox();
      }
    }
  }

  // 3. File choosers and JavaScript dialogs.
  if (dialogs) {
    BASE_CO_TRY(auto handled, co_await dialog_event(event));
    if (handled) co_return std::move(*handled);
  }

  // 4. Style sheets.
  BASE_CO_TRY(auto changed, styles.event(method, params));
  if (changed) {
    if (cdp.dialog_open()) co_return Out{};
    BASE_CO_TRY(auto snapshot, co_await styles.snapshot(cdp));
    std::string expression =
        "window.__cvBridge?.styles(" + base::json::write_compact(snapshot) + ");true";
    BASE_CO_CHECK(co_await cdp.evaluate(std::move(expression)));
    co_return Out{};
  }

  // 5. Recorder records.
  if (method == "Runtime.bindingCalled") {
    // The payload is read in place: a full snapshot is megabytes, and the reader would copy it.
    const Value& name = params.member("name");
    const Value& payload = params.member("payload");
    if (!name.is_string() || !payload.is_string()) {
      auto binding = Binding::read(params);
      co_return base::fail(binding ? base::Error("invalid binding") : binding.error().error(false));
    }
    if (name.as_string() != kEmitBinding) co_return Out{};
    const auto& injected_stun = stun;
    auto check_video = [&injected_stun](const base::json::Value& record) -> base::Result<> {
      if (auto ok = media::video(record, false); !ok) return ok;
      // An offer names the STUN server this page was given, so a page cannot point the
      // viewer's peer at a server of its own choosing.
      const auto* signal = record.find("signal");
      const auto* kind = signal ? signal->find("kind") : nullptr;
      if (!kind || !kind->is_string() || kind->as_string() != "offer") return {};
      const auto* offered = signal->find("stun");
      bool same = injected_stun
                      ? offered && offered->is_string() && offered->as_string() == *injected_stun
                      : !offered || offered->is_null();
      if (!same) return base::fail("视频STUN无效。");
      return {};
    };
    co_return recorder_record(payload.as_string(), stream, at, check_video);
  }

  // 6. Navigation.
  if (method == "Runtime.executionContextsCleared") {
    active = false;
    co_return base::fail(std::string(kNavigated));
  }
  co_return Out{};
}

base::Awaitable<base::Result<std::optional<std::optional<Message>>>> Page::dialog_event(
    const cdp::Event& event) {
  using Handled = std::optional<std::optional<Message>>;
  const Value& params = event.params;
  if (event.method == "Page.fileChooserOpened") {
    BASE_CO_TRY(auto out, co_await file_chooser(params));
    co_return Handled(std::move(out));
  }
  if (event.method == "Page.javascriptDialogOpening") {
    std::string kind = text_or_empty(params, "type");
    if (kind != "alert" && kind != "confirm" && kind != "prompt" && kind != "beforeunload")
      co_return base::fail(std::string(kInvalidDialog));
    auto id = base::Uuid::new_v4();
    dialogs->dialog = id;
    Message dialog = Value::object({});
    dialog.add("id", id.to_string());
    dialog.add("kind", std::move(kind));
    dialog.add("message", cut(text_or_empty(params, "message"), kDialogMessage));
    dialog.add("defaultPrompt", cut(text_or_empty(params, "defaultPrompt"), kDialogPrompt));
    Message m = Value::object({});
    m.add("type", "dialog");
    m.add("stream", stream.to_string());
    m.add("dialog", std::move(dialog));
    outbox.push_back(std::move(m));
    co_return Handled(take_outbox());
  }
  if (event.method == "Page.javascriptDialogClosed") {
    dialogs->dialog.reset();
    Message m = Value::object({});
    m.add("type", "dialog");
    m.add("stream", stream.to_string());
    m.add("dialog", nullptr);
    outbox.push_back(std::move(m));
    co_return Handled(take_outbox());
  }
  co_return Handled{};
}

base::Awaitable<base::Result<std::optional<Message>>> Page::file_chooser(const Value& params) {
  const Value& node = params.member("backendNodeId");
  if (node.kind() != Value::Kind::kUInt || node.as_uint() == 0)
    co_return base::fail(std::string(kNoChooserTarget));
  std::uint64_t backend = node.as_uint();
  Value describe = Value::object({{"backendNodeId", backend}});
  BASE_CO_TRY(auto described, co_await cdp.call("DOM.describeNode", std::move(describe)));
  // Name and value in turn; anything but an array of them reads as no attributes.
  const auto& attributes = described.member("node").member("attributes").items();
  std::optional<Value> accept;
  for (std::size_t i = 0; i < attributes.size(); i += 2) {
    const Value& name = attributes[i];
    if (!name.is_string()) continue;
    if (name.is_text("webkitdirectory")) {
      Value none = Value::object({{"backendNodeId", backend}, {"files", Value::array({})}});
      BASE_CO_CHECK(co_await cdp.call("DOM.setFileInputFiles", std::move(none)));
      Message m = Value::object({});
      m.add("type", "error");
      m.add("message", kFolderInput);
      outbox.push_back(std::move(m));
      co_return take_outbox();
    }
    if (name.is_text("accept") && !accept)
      accept = i + 1 < attributes.size() ? attributes[i + 1] : Value();
  }
  FileUploads::Options opts;
  opts.multiple = text_or_empty(params, "mode") == "selectMultiple";
  opts.accept = accept && accept->is_string() ? accept->as_string() : std::string();
  if (!dialogs->files) co_return base::fail(std::string(kChooserFailed));
  BASE_CO_TRY(auto messages, dialogs->files->request(stream, opts));
  std::optional<base::Uuid> upload;
  for (const auto& m : messages) {
    if (!m.member("event").is_text("open")) continue;
    if (const Value& id = m.member("id"); id.is_string())
      if (auto parsed = base::Uuid::parse(id.as_string())) upload = *parsed;
    break;
  }
  if (!upload) co_return base::fail(std::string(kChooserFailed));
  dialogs->input = std::make_pair(*upload, backend);
  for (auto& m : messages) outbox.push_back(std::move(m));
  co_return take_outbox();
}

base::Awaitable<base::Result<>> Page::acknowledge_focus(std::uint64_t n) {
  BASE_CO_TRY(auto value, co_await cdp.evaluate("window.__cvBridge?.focus()"));
  auto focus = input::Focus::read(value);
  if (!focus) co_return base::fail(focus.error().error(false));
  BASE_CO_CHECK(focus->validate());
  std::deque<Incoming> items;
  for (auto& event : cdp.take_events())
    items.push_back(Incoming{Incoming::Event{std::move(event), sequence}});
  Message report = Value::object({});
  report.add("type", "focus");
  report.add("stream", stream.to_string());
  report.add("sequence", n);
  report.add("focus", focus->to_json());
  items.push_back(Incoming{Incoming::Message{std::move(report)}});
  std::size_t bytes = 0;
  for (const auto& item : incoming) bytes += item.measured_size();
  for (const auto& item : items) bytes += item.measured_size();
  if (incoming.size() + items.size() > kIncomingItems || bytes > kIncomingBytes) {
    active = false;
    co_return base::fail(std::string(kQueueFull));
  }
  for (auto& item : items) incoming.push_back(std::move(item));
  sequence = n;
  co_return base::Result<>{};
}

}  // namespace corvane_bridge::dom
