// The setup step, the handlers it registers, and the panel's placement.
#include "main.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "assets.hpp"
#include "base/url.hpp"

namespace corvane_bridge_desktop {

namespace {

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= double(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (v >= double(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(v);
}

std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= double(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

// One side of the panel: the work area less both margins (at least 1), at most `logical` units.
std::uint32_t panel_side(std::uint32_t work, std::int32_t margin, double logical, double scale) {
  const std::int64_t room = std::int64_t(work) - 2 * std::int64_t(margin);
  const std::uint32_t fit =
      room <= 0 ? 1 : static_cast<std::uint32_t>(std::min<std::int64_t>(room, UINT32_MAX));
  return std::min(std::max<std::uint32_t>(fit, 1), saturate_u32(std::trunc(logical * scale)));
}

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void position_panel(webview::Shell& shell, webview::Window& window, double x, double y) {
  auto found = shell.monitor_from_point(x, y);
  if (!found || !*found) return;
  const webview::Monitor& m = **found;
  const std::int32_t margin = saturate_i32(std::round(8.0 * m.scale));
  const std::uint32_t width = panel_side(m.width, margin, 380.0, m.scale);
  const std::uint32_t height = panel_side(m.height, margin, 490.0, m.scale);
  (void)window.set_size(width, height);

  const std::int64_t left = std::int64_t(m.x) + margin;
  const std::int64_t right =
      std::max(left, std::int64_t(m.x) + std::int64_t(m.width) - margin - std::int64_t(width));
  const std::int64_t centred = std::int64_t(saturate_i32(x)) - std::int64_t(width / 2);
  const std::int64_t panel_x = centred < left ? left : std::min(centred, right);

  const std::int64_t top = std::int64_t(m.y) + margin;
  const std::int64_t bottom =
      std::max(top, std::int64_t(m.y) + std::int64_t(m.height) - margin - std::int64_t(height));
  const bool upper_half = double(m.y) + 0.5 * double(m.height) > y;
  (void)window.set_position(clamp_i32(panel_x), clamp_i32(upper_half ? top : bottom));
}

void show(webview::Shell& shell) {
  auto w = shell.window(kPanel);
  if (!w) return;
  (void)w->show();
  (void)w->set_focus();
}

bool navigation_allowed(std::string_view url, std::string_view app_scheme,
                        std::optional<std::string_view> app_http_host) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return false;
  if (parsed->scheme() == app_scheme && parsed->host() == "localhost") return true;
  if ((parsed->scheme() == "http" || parsed->scheme() == "https") && app_http_host) {
    return parsed->host() == *app_http_host && !parsed->port().has_value();
  }
  return false;
}

namespace {

// Hides the panel 120 ms after a focus loss, unless the focus came back or a newer focus loss
// or tray click took over.
base::Awaitable<void> hide_after_focus_loss(webview::Shell& shell,
                                            std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                            std::uint64_t g, std::chrono::milliseconds delay) {
  co_await base::sleep(delay);
  if (generation->load() != g) co_return;
  auto w = shell.window(kPanel);
  if (!w) co_return;
  if (w->is_focused().value_or(false)) co_return;
  (void)w->hide();
}

base::Awaitable<void> exit_after_shutdown(webview::Shell& shell, runtime::Desktop& desktop) {
  co_await runtime::shutdown(desktop);
  desktop.exit_allowed.exchange(true);
  shell.request_exit(0);
}

}  // namespace

base::Result<std::unique_ptr<App>> setup(webview::Shell& shell, base::Runtime& rt,
                                         const runtime::Options& options, Seams seams) {
  auto desktop = BASE_TRY(runtime::Desktop::load(shell, options));
  if (seams.agent) desktop->agent = std::move(seams.agent);
  desktop->host_agent = seams.host_agent;
  desktop->limits = seams.limits;
  auto app =
      std::make_unique<App>(App{.shell = shell,
                                .rt = rt,
                                .desktop = std::move(desktop),
                                .hide_generation = std::make_shared<std::atomic<std::uint64_t>>(0),
                                .panel = nullptr,
                                .tray = nullptr});
  App* a = app.get();
  runtime::Desktop& d = *a->desktop;

  shell.on_command([a](const webview::Call& call, webview::Reply reply) {
    return runtime::dispatch(a->rt, a->shell, *a->desktop, call, std::move(reply));
  });
  shell.on_second_launch([a](std::vector<std::string>, std::string) { show(a->shell); });
  shell.on_exit_requested([a](int) {
    runtime::Desktop& d = *a->desktop;
    if (d.exit_allowed.load()) return false;
    if (!d.exiting.exchange(true)) a->rt.spawn(exit_after_shutdown(a->shell, d)).detach();
    return true;
  });

  const std::string scheme(shell.app_scheme());
  webview::WindowOptions panel{
      .label = std::string(kPanel),
      .page = "index.html",
      .title = std::string(kProductName),
      .width = 380,
      .height = 490,
      .resizable = false,
      .decorations = false,
      .always_on_top = true,
      .visible = false,
      .center = true,
      .shadow = true,
      .skip_taskbar = true,  // a menu-bar program: no taskbar entry
      .navigation =
          [scheme](std::string_view url) { return navigation_allowed(url, scheme, std::nullopt); },
      .on_event =
          [a](webview::WindowEvent event) {
            if (event == webview::WindowEvent::CloseRequested) {
              if (auto w = a->shell.window(kPanel)) (void)w->hide();
            } else if (event == webview::WindowEvent::FocusLost) {
              const std::uint64_t g = a->hide_generation->fetch_add(1) + 1;
              a->rt
                  .spawn(hide_after_focus_loss(a->shell, a->hide_generation, g,
                                               a->desktop->limits.focus_hide_delay))
                  .detach();
            }
          },
  };
  a->panel = BASE_TRY(shell.create_window(std::move(panel)));

  webview::TrayOptions tray{
      .id = "bridge",
      .tooltip = std::string(kProductName),
      .icon_png = std::string(tray_png()),
      .icon_as_template = true,
      .menu = {{.id = "open", .text = with_product("打开 {}")},
               {.id = "quit", .text = with_product("退出 {}")}},
      .menu_on_left_click = false,
      .on_menu =
          [a](std::string_view item) {
            if (item == "open") {
              show(a->shell);
            } else if (item == "quit") {
              a->shell.request_exit(0);
            }
          },
      .on_event =
          [a](const webview::TrayEvent& e) {
            if (e.kind != webview::TrayEvent::Kind::Click ||
                e.button != webview::MouseButton::Left || e.state != webview::ButtonState::Up) {
              return;
            }
            a->hide_generation->fetch_add(1);
            auto w = a->shell.window(kPanel);
            if (!w) return;
            if (w->is_visible().value_or(false)) {
              (void)w->hide();
              return;
            }
            position_panel(a->shell, *w, e.x, e.y);
            show(a->shell);
          },
  };
  a->tray = BASE_TRY(shell.create_tray(std::move(tray)));

  if (!options.autostart) {
    if (auto m = a->panel->current_monitor(); m && *m) {
      position_panel(shell, *a->panel, double((*m)->x) + double((*m)->width), double((*m)->y));
    }
    show(shell);
  }
  if (d.start_at_launch) rt.block_on(runtime::startup(shell, d));
  return app;
}

std::string_view tray_png() { return assets::file("tray.png"); }

}  // namespace corvane_bridge_desktop

namespace corvane_bridge_desktop::main {

std::string content_security_policy() {
  return "default-src 'self'; script-src 'self' " + std::string(assets::panel_script_hash()) +
         "; style-src 'self'; img-src 'self' asset: data:; connect-src ipc: "
         "http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'; "
         "form-action 'none'";
}

webview::Context inner() {
  return webview::Context{
      .app_id = std::string(kAppId),
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .package_name = std::string(kPackageName),
      .description = {},
      .csp = content_security_policy(),
      .assets = assets::panel(),
      .window_icon = {.width = kIconSide, .height = kIconSide, .rgba = assets::file("icon.rgba")},
      .bundle_icons = {"icons/icon.png", "icons/icon.ico", "icons/icon.icns"}};
}

}  // namespace corvane_bridge_desktop::main
