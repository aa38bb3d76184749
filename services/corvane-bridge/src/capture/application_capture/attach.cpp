// Opening the application and attaching one of its windows.
#include "corvane_bridge/application_capture.hpp"
#include "corvane_bridge/dom/scripts.hpp"
#include "corvane_bridge/platform/macos.hpp"

namespace corvane_bridge::application_capture {

using base::json::Value;

namespace {
constexpr std::string_view kWaiting = "正在等待应用窗口";
constexpr std::string_view kNoWindow = "窗口已经失效。";
constexpr std::string_view kRefused = "应用身份已变化，已拒绝接入。";
constexpr std::string_view kStopped = "应用身份已变化，已停止采集。";
constexpr std::string_view kNoRelay = "原生选择窗口暂不可接入，DOM 画面仍可使用。";
constexpr std::string_view kNoMain = "主进程原生文件入口暂不可用，DOM 画面仍可使用。";

// The page's DevTools target id: the last segment of its debugger address. A window id may be
// another name for the window ("window:N"), which no main process knows its page by.
std::string page_target(const applications::Window& window) {
  const auto slash = window.url.rfind('/');
  return slash == std::string::npos ? window.url : window.url.substr(slash + 1);
}
constexpr std::string_view kEmptyWindows = "应用没有可接入的窗口，请确认应用已打开后重试。";

using Prepared = base::Result<std::unique_ptr<PendingMain>>;

// A main-process session prepared for a page that gets none after all: what it installed goes.
base::Awaitable<void> abandon_main(std::optional<base::Task<Prepared>>& preparing) {
  if (!preparing) co_return;
  auto waiting = preparing->join();
  auto pending = co_await std::move(waiting);
  preparing.reset();
  if (pending && *pending) co_await (**pending)->abandon();
}
}  // namespace

base::Awaitable<base::Result<>> State::open(Events& events) {
  Value waiting =
      Value::object({{"type", "state"}, {"state", "connecting"}, {"message", kWaiting}});
  if (auto sent = co_await emit(events, std::move(waiting)); !sent) co_return sent;
  if (auto opened = co_await application.ensure_open(); !opened) co_return opened;
  BASE_CO_TRY(auto waited,
              co_await application.wait_windows(limits.window_wait, limits.window_retry));
  // A successful wait always has a window; an empty list still must not empty the catalogue.
  if (waited.empty()) co_return base::fail(std::string(kEmptyWindows));
  std::vector<applications::Window> kept;
  for (auto& w : windows)
    if (auto it = owners.find(w.id); it != owners.end() && it->second == 0) kept.push_back(w);
  const std::string first = waited.front().id;
  for (auto& w : waited) kept.push_back(std::move(w));
  windows = std::move(kept);
  co_return co_await attach(events, first);
}

base::Awaitable<base::Result<>> State::attach(Events& events, std::string id) {
  const bool had_page = page.has_value();
  const std::optional<base::Uuid> old_stream =
      had_page ? std::optional<base::Uuid>(page->stream) : std::nullopt;
  const std::string window = id;
  auto attached = co_await attach_inner(events, std::move(id));
  if (attached) {
    next_exit_check.reset();
    oversized.clear();
    co_return attached;
  }
  // Refused for another reason (a busy renderer's time-out): the observer may try it again, and
  // is held back below only when the page is still too large.
  if (oversized == window) oversized.clear();
  if (!page) {
    if (had_page) {
      selected.clear();
      watch_active();
    }
    co_return attached;
  }
  if (had_page && page->stream == *old_stream) co_return attached;
  if (page->cdp.oversized()) {
    attached = base::fail(std::string(kPageTooLarge));
    oversized = window;
  }
  co_await close_page();
  selected.clear();
  watch_active();
  co_return attached;
}

base::Awaitable<base::Result<>> State::attach_inner(Events& events, std::string id) {
  // 1-4: the window, and whose it is.
  auto found = std::find_if(windows.begin(), windows.end(),
                            [&](const applications::Window& w) { return w.id == id; });
  if (found == windows.end()) co_return base::fail(std::string(kNoWindow));
  const applications::Window window = *found;
  const auto owner = owners.find(id);
  const bool browser_window = owner != owners.end() && owner->second == 0;
  if (browser_window) {
    if (!seams.browser) co_return base::fail(std::string(kRefused));
    if (auto ok = co_await seams.browser->verify(window); !ok) co_return ok;
    if (auto ok = co_await seams.browser->activate(window); !ok) co_return ok;
  } else if (!application.process || *application.process != window.process) {
    co_return base::fail(std::string(kRefused));
  }

  // 5: the old capture goes first.
  invalidate_observer();
  co_await close_page();
  selected.clear();

  // 6-7
  BASE_CO_TRY(auto connected, co_await dom::Page::connect(window.url, seams.page));
  page.emplace(std::move(connected));

  // 8-10
  if (browser_window) {
    if (auto ok = co_await seams.browser->verify(window); !ok) co_return ok;
  }
  page->configure_files(profile);
  page->stun = stun.empty() ? std::nullopt : std::optional<std::string>(stun);
  if (media.job) media.job->task.abort();
  media.drop_shot();
  media = media::Capture();
  shots = {};
  frames = true;
  next_frame = std::chrono::steady_clock::now();

  // 11 and 13 begin beside 14. The identity inspection runs while the page is prepared (its
  // calls and the first style snapshot, on the connection that step 6 opened), and the recorder
  // goes in only once that inspection has proved the window's process still runs. The
  // main-process session is prepared on its own connection from here on (it inspects the
  // instance itself before it connects and again after); only its dialog hook waits for the
  // page's relay, so the hook's lease still starts after the injection. The recorder goes in
  // before the hooks (12-13): a hook's lease runs from its installation, and an injection into a
  // busy or slow page, or a slow inspector connection, can outlast it; a lapsed link or
  // main-process hook is never installed again, so the application's own menus and dialogs would
  // come back for the whole attachment.
  using Observed = base::Result<platform::Observation>;
  std::optional<base::Task<Observed>> identity;
  std::optional<base::Task<Prepared>> preparing;
  auto executor = co_await base::asio::this_coro::executor;
  if (!browser_window) {
    auto inspecting = platform::macos::inspect(application.spec);
    identity.emplace(base::spawn(executor, std::move(inspecting)));
  }
  if (seams.native && seams.main && !browser_window && window.process.inspector) {
    auto prepare = seams.main(page_target(window), application.spec, window.process);
    preparing.emplace(base::spawn(executor, std::move(prepare)));
  }
  auto verified = [&]() -> base::Awaitable<base::Result<>> {
    auto joined = co_await identity->join();
    identity.reset();
    if (!joined) co_return base::fail(joined.error());
    BASE_CO_TRY(auto observed, std::move(*joined));
    if (!observed.process || *observed.process != window.process)
      co_return base::fail(std::string(kStopped));
    co_return base::Result<>{};
  };
  auto capturing = identity ? page->capture(dom::scripts::recorder(), verified())
                            : page->capture(dom::scripts::recorder());
  if (auto captured = co_await std::move(capturing); !captured) {
    co_await abandon_main(preparing);
    co_return captured;
  }

  // 12: the native picker relay; without one the page is still captured.
  if (seams.native) {
    using Relay = std::unique_ptr<dom::NativeDialogs>;
    auto make = [&]() -> base::Awaitable<base::Result<Relay>> {
      BASE_CO_TRY(auto tree,
                  co_await page->cdp.call("Page.getFrameTree", base::json::Value::object({})));
      const auto& frame_id = tree.member("frameTree").member("frame").member("id");
      if (!frame_id.is_string()) co_return base::fail("missing main frame");
      co_return seams.native(browser_window ? "browser" : application.spec.id, frame_id.as_string(),
                             page_target(window));
    };
    auto making = make();
    auto made = co_await std::move(making);

    // 13: the main-process session, for an application window whose main process is debugged.
    if (!made) {
      co_await abandon_main(preparing);
    } else if (preparing) {
      auto waiting = preparing->join();
      auto pending = co_await std::move(waiting);
      preparing.reset();
      base::Result<std::unique_ptr<dom::MainSession>> main =
          std::unexpected(base::Error("main inspector unavailable"));
      if (pending && *pending) {
        auto hooking = (**pending)->hook();
        main = co_await std::move(hooking);
      }
      if (main) {
        (*made)->set_main(std::move(*main));
      } else {
        Value notice = Value::object({{"type", "error"}, {"message", kNoMain}});
        if (auto sent = co_await emit(events, std::move(notice)); !sent) co_return sent;
      }
    }

    base::Result<> built;
    if (made) {
      auto configuring = page->configure_native(std::move(*made));
      built = co_await std::move(configuring);
    } else {
      built = base::fail(made.error());
    }
    if (!built) {
      // The context events are the relay's: they leave the queue either way.
      std::erase_if(page->incoming, [](const dom::Incoming& item) {
        const auto* event = std::get_if<dom::Incoming::Event>(&item.value);
        return event && event->event.method == "Runtime.executionContextCreated";
      });
      Value notice = Value::object({{"type", "error"}, {"message", kNoRelay}});
      if (auto sent = co_await emit(events, std::move(notice)); !sent) co_return sent;
    }
  }

  // 15-16
  watch_active();
  selected = id;

  // The hooks are new: their first renewal comes with the loop's next turn.
  next_maintenance = std::chrono::steady_clock::now();

  // 17
  if (auto sent = co_await catalog(events); !sent) co_return sent;
  Value reset = page->reset();
  if (auto sent = co_await emit(events, std::move(reset)); !sent) co_return sent;
  Value recording = Value::object({{"type", "state"}, {"state", "recording"}, {"message", ""}});
  co_return co_await emit(events, std::move(recording));
}

}  // namespace corvane_bridge::application_capture
