// The capture's run loop and what it serves: window updates, queued input and capture commands,
// page items and external links, screenshot ticks and the page maintenance.
#include <array>

#include "base/text.hpp"
#include "corvane_bridge/application_capture.hpp"
#include "corvane_bridge/platform/macos.hpp"

namespace corvane_bridge::application_capture {

using base::json::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kConnectFirst = "请先连接应用。";
constexpr std::string_view kCommandTimedOut = "应用窗口核验超时，请重试。";
constexpr std::string_view kNotDone = "此操作未完成，请重试。";
constexpr std::string_view kPageChanged = "应用页面已变化，正在重新接入。";
constexpr std::string_view kNoBrowser = "无法打开受控浏览器，请检查 Chrome 或 Edge 安装。";
constexpr std::string_view kLinkNotAttached = "外链窗口已打开，画面接入失败，请重新同步。";
constexpr std::string_view kFramesPaused = "局部画面采集已暂停，请重新同步。";
constexpr std::string_view kExited = "应用已退出，请重新打开。";

constexpr std::array<std::string_view, 5> kControlTypes = {
    "file-upload", "native-menu", "canvas-video", "respond-dialog", "directory-picker"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view type) {
  return std::find(names.begin(), names.end(), type) != names.end();
}

base::Awaitable<base::Result<applications::Window>> open_link(
    std::shared_ptr<browser::Browser> browser, std::string url) {
  co_return co_await browser->open(std::move(url));
}

base::Awaitable<base::Result<>> send_packet(Packets& packets, media::Bytes bytes,
                                            std::chrono::steady_clock::duration wait) {
  auto send = packets.send(std::move(bytes));
  BASE_CO_TRY(base::Result<> sent, co_await base::timeout(wait, std::move(send)));
  co_return sent;
}

Value state_message(std::string_view state, std::string_view message) {
  return Value::object({{"type", "state"}, {"state", state}, {"message", message}});
}
Value error_message(std::string_view message) {
  return Value::object({{"type", "error"}, {"message", message}});
}

}  // namespace

// ---- commands --------------------------------------------------------------------------------

base::Awaitable<base::Result<>> State::served(Queued command, Events& events) {
  if (auto* input = std::get_if<dom::Input>(&command.value)) {
    dom::Input replayed = std::move(*input);
    co_return co_await replay(std::move(replayed));
  }
  if (auto* unread = std::get_if<Queued::Unread>(&command.value)) {
    if (!page) co_return base::fail(std::string(kConnectFirst));
    co_return std::unexpected(std::move(unread->error));
  }
  Value value = std::move(std::get<Value>(command.value));
  co_return co_await control(std::move(value), events);
}

base::Awaitable<base::Result<>> State::replay(dom::Input input) {
  if (!page) co_return base::fail(std::string(kConnectFirst));
  const auto sequence = input.sequence();
  if (auto done = co_await page->perform(std::move(input)); !done) co_return done;
  if (!sequence) co_return base::Result<>{};
  if (page->cdp.dialog_open()) {
    page->sequence = *sequence;
    co_return base::Result<>{};
  }
  co_return co_await page->acknowledge_focus(*sequence);
}

base::Awaitable<base::Result<>> State::control(Value command, Events& events) {
  const Value* type = command.find("type");
  if (type && type->is_string() && one_of(kControlTypes, type->as_string())) {
    if (!page) co_return base::fail(std::string(kConnectFirst));
    co_return co_await page->control(std::move(command));
  }
  auto read = Command::read(command);
  if (!read) co_return base::fail(read.error().error(false));
  if (std::holds_alternative<Command::Open>(read->value)) co_return co_await open(events);
  if (auto* select = std::get_if<Command::Select>(&read->value)) {
    std::string id = std::move(select->id);
    co_return co_await attach(events, std::move(id));
  }
  const bool listed = std::any_of(windows.begin(), windows.end(),
                                  [&](const applications::Window& w) { return w.id == selected; });
  if (!selected.empty() && listed) {
    std::string id = selected;
    co_return co_await attach(events, std::move(id));
  }
  co_return co_await open(events);
}

base::Awaitable<base::Result<>> State::queued(Queued value, Events& events) {
  // 1
  std::optional<base::Uuid> operation;
  if (value.type() == "operation") {
    auto& raw = std::get<Value>(value.value);
    auto read = Operation::read(raw);
    if (!read) co_return base::fail(read.error().error(false));
    if (read->type != "operation") co_return base::fail("invalid operation");
    operation = read->id;
    Value inner = std::move(*raw.find("command"));
    value.value.emplace<Value>(std::move(inner));
  }
  // 2
  const std::string type(value.type());
  const bool capture_command = type == "select" || type == "open" || type == "sync";
  Queued command = std::move(value);
  const std::optional<base::Uuid> before =
      page ? std::optional<base::Uuid>(page->stream) : std::nullopt;
  // 3
  auto body = served(std::move(command), events);
  auto outcome = co_await base::timeout(limits.command, std::move(body));
  bool ok = true;
  std::string message;
  if (!outcome) {
    ok = false;
    message = std::string(kCommandTimedOut);
    // A page that the abandoned command put in is not trusted: it goes, and so does the choice.
    const bool same = page && before && page->stream == *before;
    const bool changed = !same && (page || before);
    if (page && !same) co_await close_page();
    if (changed) {
      selected.clear();
      watch_active();
    }
  } else if (!*outcome) {
    ok = false;
    message = cut_message(outcome->error().text());
  }
  // 4
  if (operation) {
    Value result = Value::object({{"type", "operation-result"},
                                  {"id", operation->to_string()},
                                  {"ok", ok},
                                  {"message", message}});
    if (auto sent = co_await emit(events, std::move(result)); !sent) co_return sent;
  }
  if (ok) co_return base::Result<>{};
  // 5
  if (!capture_command) {
    Value failed = error_message(kNotDone);
    co_return co_await emit(events, std::move(failed));
  }
  if (auto sent = co_await catalog(events); !sent) co_return sent;
  Value report = page ? error_message(message) : state_message("idle", message);
  co_return co_await emit(events, std::move(report));
}

// ---- window updates
// ------------------------------------------------------------------------------

base::Awaitable<base::Result<>> State::window_update(window_observer::Update update,
                                                     Events& events) {
  if (update.generation != generation) co_return base::Result<>{};
  std::vector<applications::Window> list = windows;
  if (update.application) {
    const auto& targets = update.application->pages;
    std::erase_if(list, [&](const applications::Window& w) {
      return !owners.contains(w.id) &&
             std::find(targets.begin(), targets.end(), w.id) == targets.end();
    });
    for (auto& w : update.application->windows) upsert_window(list, std::move(w));
  }
  if (update.browser) {
    inherit_browser_owners(owners, update.browser->owners);
    for (const auto& gone : orphan_owners(owners, update.browser->pages)) {
      std::erase_if(list, [&](const applications::Window& w) { return w.id == gone; });
      owners.erase(gone);
    }
    for (auto& w : update.browser->windows) {
      auto it = owners.find(w.id);
      if (it != owners.end() && it->second == 0) upsert_window(list, std::move(w));
    }
  }
  std::optional<std::string> appeared;
  for (const auto& w : list) {
    const bool known = std::any_of(windows.begin(), windows.end(),
                                   [&](const applications::Window& o) { return o.id == w.id; });
    if (!known) {
      appeared = w.id;
      break;
    }
  }
  const bool present = std::any_of(list.begin(), list.end(),
                                   [&](const applications::Window& w) { return w.id == selected; });
  windows = std::move(list);

  std::optional<std::string> target = appeared;
  if (!target && !windows.empty()) {
    if (!page)
      target = present ? selected : windows.front().id;
    else if (!present)
      target = windows.front().id;
  }
  if (!appeared && target && *target == oversized) target.reset();
  bool too_large = false;
  if (target) {
    std::string id = *target;
    if (auto attached = co_await attach(events, std::move(id)); !attached) {
      watch_active();
      too_large = attached.error().text() == kPageTooLarge;
    }
  } else if (windows.empty()) {
    // A quitting application can list no window before it is gone: watched as after a lost page.
    if (page) next_exit_check = Clock::now() + limits.exit_check;
    co_await close_page();
    selected.clear();
  }
  if (auto sent = co_await catalog(events); !sent || !too_large) co_return sent;
  Value refused = state_message("idle", kPageTooLarge);
  co_return co_await emit(events, std::move(refused));
}

// ---- page items and external links
// ---------------------------------------------------------------

base::Awaitable<base::Result<>> State::page_item(base::Result<dom::Incoming> item, Events& events) {
  base::Result<std::optional<dom::Message>> processed = std::unexpected(base::Error());
  if (item) {
    dom::Incoming taken = std::move(*item);
    processed = co_await page->process(std::move(taken));
  } else {
    processed = std::unexpected(item.error());
  }
  if (!processed) {
    // A page that outgrew its connection is not attached again by itself (see `oversized`).
    const bool too_large = page && page->cdp.oversized();
    if (too_large) oversized = selected;
    // The page told us itself (a reload, a navigation): the observer's next look need not wait
    // for its period, and it runs beside the teardown.
    if (!too_large) observer.look_now();
    co_await close_page();
    // A quit application never comes back by itself; its process is watched until a page is
    // attached again, so that the viewer does not wait for it for ever.
    next_exit_check = Clock::now() + limits.exit_check;
    if (auto sent = co_await catalog(events); !sent) co_return sent;
    Value lost = too_large ? state_message("idle", kPageTooLarge)
                           : state_message("connecting", kPageChanged);
    co_return co_await emit(events, std::move(lost));
  }
  if (!*processed) co_return base::Result<>{};
  dom::Message message = std::move(**processed);
  if (message.member("type").is_text("bridge-open-external"))
    co_return co_await external(std::move(message), events);
  co_return co_await emit(events, std::move(message));
}

base::Awaitable<base::Result<>> State::external(dom::Message message, Events& events) {
  // Non-negative integers read as unsigned.
  const Value& id = message.member("id");
  if (id.kind() != Value::Kind::kUInt) co_return base::fail("invalid external request");
  const std::uint64_t request = id.as_uint();
  const Value& link = message.member("url");
  if (!link.is_string()) co_return base::fail("invalid external URL");
  std::string url = link.as_string();

  base::Result<applications::Window> opened =
      std::unexpected(base::Error("controlled browser unavailable"));
  if (seams.browser) {
    // A cold start of the browser can outlast the page hooks' 15 s lease: the maintenance keeps
    // its rounds while the link opens, so the link hook is still there to hear the answer.
    auto executor = co_await base::asio::this_coro::executor;
    auto opening = base::spawn(executor, open_link(seams.browser, std::move(url)));
    for (;;) {
      auto finished = opening.join();
      auto due = page ? base::sleep_until(next_maintenance) : base::never();
      auto won = co_await base::race(std::move(finished), std::move(due));
      if (won.index() == 0) {
        auto joined = std::move(std::get<0>(won));
        if (joined)
          opened = std::move(*joined);
        else
          opened = std::unexpected(joined.error());
        break;
      }
      co_await maintain();
      next_maintenance = Clock::now() + limits.maintenance;
    }
  }
  if (page && page->native) {
    // The hook's answer is best effort: a page that moved on no longer waits for it.
    (void)co_await page->native->finish_external(page->cdp, request, opened.has_value());
  }
  if (!opened) {
    Value failed = error_message(kNoBrowser);
    co_return co_await emit(events, std::move(failed));
  }
  owners[opened->id] = 0;
  std::string window_id = opened->id;
  windows.push_back(std::move(*opened));
  if (auto attached = co_await attach(events, std::move(window_id)); !attached) {
    Value failed = error_message(kLinkNotAttached);
    co_return co_await emit(events, std::move(failed));
  }
  co_return base::Result<>{};
}

base::Awaitable<base::Result<>> State::check_exit(Events& events) {
  next_exit_check.reset();
  if (page || !application.process) co_return base::Result<>{};
  auto alive = co_await platform::macos::process_alive(*application.process);
  // A check that could not run proves nothing: the next one decides.
  if (!alive || *alive) {
    next_exit_check = Clock::now() + limits.exit_check;
    co_return base::Result<>{};
  }
  // Its windows leave the catalogue with it; the controlled browser's tabs stay.
  std::erase_if(windows, [&](const applications::Window& w) { return !owners.contains(w.id); });
  selected.clear();
  if (auto sent = co_await catalog(events); !sent) co_return sent;
  Value gone = state_message("idle", kExited);
  co_return co_await emit(events, std::move(gone));
}

// ---- screenshots and maintenance ---------------------------------------------------------------

base::Awaitable<void> State::connect_shots() {
  if (shots.connection && !shots.connection->failed()) co_return;
  // One abandoned in flight (a dialog opened meanwhile) leaves it unusable: a new one is made.
  media.drop_shot();
  media.shots.reset();
  shots.connection.reset();
  if (shots.refused) co_return;
  auto connected = co_await cdp::Cdp::connect(page->endpoint, seams.page.times.cdp);
  if (!connected) {
    shots.refused = true;
    co_return;
  }
  shots.connection = std::make_shared<cdp::Cdp>(std::move(*connected));
  media.shots = shots.connection;
}

base::Awaitable<base::Result<>> State::tick(Events& events, Packets& packets) {
  const base::Uuid stream = page->stream;
  if (!media.shot) co_await connect_shots();
  auto outcome = co_await media.tick(stream, page->cdp);
  // A dialog that opened during one of the tick's calls holds the page, not a fault of its
  // frames: ticks wait for the dialog to close, and a job in flight is collected then.
  if (!outcome && page->cdp.dialog_open() && outcome.error().text() == cdp::kDialogPending)
    co_return base::Result<>{};
  if (!outcome) {
    frames = false;
    Value header = Value::object(
        {{"type", "surfaces"}, {"stream", stream.to_string()}, {"frames", Value::array({})}});
    BASE_CO_TRY(auto empty, media::encode_packet(header, {}));
    if (auto sent = co_await send_packet(packets, std::move(empty), limits.packet); !sent)
      co_return sent;
    Value paused = error_message(kFramesPaused);
    co_return co_await emit(events, std::move(paused));
  }
  if (!*outcome) co_return base::Result<>{};
  if (auto* bytes = std::get_if<media::Bytes>(&**outcome))
    co_return co_await send_packet(packets, std::move(*bytes), limits.packet);
  Value message = std::move(std::get<Value>(**outcome));
  co_return co_await emit(events, std::move(message));
}

base::Awaitable<void> State::maintain() {
  if (!page) co_return;
  // Scripts cannot run in the page while a JavaScript dialog waits for its answer; the
  // main-process hook is still renewed (NativeDialogs::maintain).
  const bool blocked = page->cdp.dialog_open();
  if (!blocked && page->dialogs && page->dialogs->files) {
    auto messages = page->dialogs->files->expire(Clock::now());
    if (!messages.empty() && page->dialogs->input) {
      const std::uint64_t node = page->dialogs->input->second;
      page->dialogs->input.reset();
      auto none = base::json::Value::object(
          {{"backendNodeId", node}, {"files", base::json::Value::array({})}});
      (void)co_await page->cdp.call("DOM.setFileInputFiles", std::move(none));
    }
    for (auto& m : messages) page->outbox.push_back(std::move(m));
  }
  if (page->native) {
    auto messages = co_await page->native->maintain(page->cdp, blocked);
    for (auto& m : messages) page->outbox.push_back(std::move(m));
  }
}

// ---- the loop
// --------------------------------------------------------------------------------------

base::Awaitable<base::Error> State::run(Inputs pending, Events& events, Packets& packets) {
  bool observing = true;
  for (;;) {
    const bool attached = page.has_value();
    // What the page already gave (its reports, the events taken with them) goes out before more
    // input is taken. Raced fairly against a queue that fast typing keeps full, it would grow
    // by each command's reports until the page's queue overflowed and the capture ended.
    if (attached && (!page->outbox.empty() || !page->incoming.empty())) {
      auto next = co_await page->receive();
      if (auto handled = co_await page_item(std::move(next), events); !handled)
        co_return handled.error();
      continue;
    }
    const bool ticking = attached && !page->cdp.dialog_open() && frames;
    // A frame that a dialog holds on the second connection is taken again once it has closed.
    if (attached && page->cdp.dialog_open() && media.shot) media.drop_shot();
    // Detached after a lost page, the same deadline paces the checks of the application's exit.
    auto maintenance = attached          ? base::sleep_until(next_maintenance)
                       : next_exit_check ? base::sleep_until(*next_exit_check)
                                         : base::never();
    auto frame = ticking ? base::sleep_until(next_frame) : base::never();
    auto update =
        observing ? observer.next() : base::never<base::Result<window_observer::Update>>();
    auto input = pending.pop();
    auto item = attached ? page->receive() : base::never<base::Result<dom::Incoming>>();
    auto won = co_await base::race(std::move(maintenance), std::move(frame), std::move(update),
                                   std::move(input), std::move(item));
    base::Result<> handled;
    switch (won.index()) {
      case 0:
        if (!attached) {
          handled = co_await check_exit(events);
          break;
        }
        co_await maintain();
        next_maintenance = Clock::now() + limits.maintenance;
        break;
      case 1:
        handled = co_await tick(events, packets);
        next_frame = Clock::now() + media.delay;
        break;
      case 2: {
        auto next = std::move(std::get<2>(won));
        // The observer lives as long as the state; an ended task is simply silent.
        if (!next) {
          observing = false;
          break;
        }
        handled = co_await window_update(std::move(*next), events);
        break;
      }
      case 3: {
        Queued value = std::move(std::get<3>(won));
        handled = co_await queued(std::move(value), events);
        break;
      }
      case 4: {
        auto next = std::move(std::get<4>(won));
        handled = co_await page_item(std::move(next), events);
        break;
      }
    }
    if (!handled) co_return handled.error();
  }
}

}  // namespace corvane_bridge::application_capture
