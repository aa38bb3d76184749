// Teardown of a page capture. The cleanup runs on a second connection to the page target, and
// only while the page still runs this capture's recorder: a page another capture has taken since
// is left alone.
#include <iostream>

#include "base/json.hpp"
#include "corvane_bridge/dom/page.hpp"

namespace corvane_bridge::dom {

using base::json::Value;

namespace {

struct Stopped {
  cdp::Cdp cleanup;
  bool stopped = false;
};

// Opens the cleanup connection and stops the recorder when it is still this capture's.
base::Awaitable<base::Result<Stopped>> stop_recorder(std::string endpoint, std::string stream,
                                                     cdp::Times times) {
  BASE_CO_TRY(auto connected, co_await cdp::Cdp::connect(std::move(endpoint), times));
  std::string s = base::json::write_compact(Value(stream));
  std::string expression = "(()=>{if(window.__cvStream===" + s +
                           "){window.__cvBridge?.stop();delete window.__cvStream;return true}"
                           "return false})()";
  BASE_CO_TRY(auto value, co_await connected.evaluate(std::move(expression)));
  co_return Stopped{std::move(connected), value.is_true()};
}

// Answers what still waits in the page's file-input and dialog relay.
base::Awaitable<void> close_dialogs(cdp::Cdp& cleanup, dialogs::Dialogs& relay) {
  if (relay.input) {
    Value none =
        Value::object({{"backendNodeId", relay.input->second}, {"files", Value::array({})}});
    (void)co_await cleanup.call("DOM.setFileInputFiles", std::move(none));
    relay.input.reset();
  }
  if (relay.files) (void)relay.files->cancel();
  if (relay.dialog) {
    Value dismiss = Value::object({{"accept", false}});
    (void)co_await cleanup.call("Page.handleJavaScriptDialog", std::move(dismiss));
    relay.dialog.reset();
  }
  Value off = Value::object({{"enabled", false}});
  (void)co_await cleanup.call("Page.setInterceptFileChooserDialog", std::move(off));
}

}  // namespace

base::Awaitable<void> Page::close(Page page) {
  // An open JavaScript dialog blocks every evaluation, also on a new connection, and Chromium
  // answers it only on the connection that saw it: dismiss it here first.
  bool dialog = (page.dialogs && page.dialogs->dialog) || page.cdp.dialog_open();
  if (dialog && !page.cdp.failed()) {
    Value dismiss = Value::object({{"accept", false}});
    auto answered = co_await page.cdp.call("Page.handleJavaScriptDialog", std::move(dismiss));
    if (answered && page.dialogs) page.dialogs->dialog.reset();
  }

  auto stopping = stop_recorder(page.endpoint, page.stream.to_string(), page.options.times.cdp);
  auto stopped = co_await base::timeout(page.options.times.stop, std::move(stopping));
  if (!stopped || !*stopped) {
    std::cerr << kCleanupFailed << '\n' << std::flush;
    co_await cdp::Cdp::close(std::move(page.cdp));
    co_return;
  }
  Stopped& s = **stopped;
  if (s.stopped) {
    if (page.native) co_await page.native->close(s.cleanup);
    if (page.dialogs) co_await close_dialogs(s.cleanup, *page.dialogs);
  }
  co_await cdp::Cdp::close(std::move(s.cleanup));
  co_await cdp::Cdp::close(std::move(page.cdp));
}

}  // namespace corvane_bridge::dom
