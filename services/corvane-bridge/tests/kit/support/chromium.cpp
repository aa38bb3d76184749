#include "support/chromium.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "base/json.hpp"

namespace corvane_test {

using namespace std::chrono_literals;

base::Result<Chromium> Chromium::start() {
  Process process({"/usr/bin/python3", CORVANE_PEERS_DIR "/cdp/chromium_endpoint.py"},
                  {.pipe_stdin = true, .pipe_stdout = true});
  if (!process.started()) return base::fail("could not start the Chromium endpoint");
  auto line = process.read_line(90s);
  if (!line) return base::fail("Chromium did not start");
  auto info = base::json::parse(*line);
  if (!info) return base::fail("unreadable start line: " + *line);
  const auto& port = info->member("port");
  const auto& browser = info->member("browser");
  const auto& http = info->member("http");
  if (port.kind() != base::json::Value::Kind::kUInt || port.as_uint() > 65535 ||
      !browser.is_string() || !http.is_string())
    return base::fail("unreadable start line: " + *line);
  return Chromium(std::move(process), static_cast<std::uint16_t>(port.as_uint()),
                  browser.as_string(), http.as_string());
}

std::string Chromium::page_url(const std::string& target_id) const {
  return fmt::format("ws://127.0.0.1:{}/devtools/page/{}", port_, target_id);
}

base::Awaitable<base::Result<std::string>> Chromium::open_tab(corvane_bridge::cdp::Cdp& browser,
                                                              std::string url) {
  auto params = base::json::Value::object({{"url", std::move(url)}});
  BASE_CO_TRY(auto created, co_await browser.call("Target.createTarget", std::move(params)));
  const auto& id = created.member("targetId");
  if (!id.is_string()) co_return base::fail("no target id");
  co_return id.as_string();
}

namespace {

Chromium started() {
  auto c = Chromium::start();
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

}  // namespace

Browser::Browser()
    : chromium(started()), browser([this] {
        auto b = run(corvane_bridge::cdp::Cdp::connect_browser(chromium.browser(), kSetUpTimes));
        if (!b) throw std::runtime_error(b.error().text());
        return std::move(*b);
      }()) {}

std::pair<std::string, corvane_bridge::cdp::Cdp> Browser::open(const std::string& fixture,
                                                               corvane_bridge::cdp::Times times) {
  using corvane_bridge::cdp::Cdp;
  // A blank tab first: a tab created on a URL is still on about:blank for a while.
  auto target = run(Chromium::open_tab(browser, "about:blank"));
  if (!target) throw std::runtime_error(target.error().text());
  auto page = run(Cdp::connect(chromium.page_url(*target), times));
  if (!page) throw std::runtime_error(page.error().text());
  // The load event is awaited for as long as a request may take: a tab that never loads fails
  // the set-up instead of holding the test until ctest ends it.
  auto loaded = run(base::timeout(
      times.request, [](Cdp& page, std::string url) -> base::Awaitable<base::Result<>> {
        if (auto r = co_await page.call("Page.enable", base::json::Value::object({})); !r)
          co_return std::unexpected(r.error());
        auto params = base::json::Value::object({{"url", std::move(url)}});
        if (auto r = co_await page.call("Page.navigate", std::move(params)); !r)
          co_return std::unexpected(r.error());
        for (;;) {
          BASE_CO_TRY(auto e, co_await page.next_event());
          if (e.method == "Page.loadEventFired") co_return base::Result<>{};
        }
      }(*page, chromium.http() + fixture)));
  if (!loaded) throw std::runtime_error("loading " + fixture + ": " + loaded.error().text());
  if (!*loaded) throw std::runtime_error("loading " + fixture + ": " + loaded->error().text());
  page->take_events();
  return {*target, std::move(*page)};
}

}  // namespace corvane_test
