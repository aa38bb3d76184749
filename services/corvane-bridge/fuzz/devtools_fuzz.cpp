// A DevTools message from a page, a browser or an application's main process: the message and
// event readers, what the capture reads out of replies and evaluated values, the style sheet
// events, and the binding calls of the recorder and the native hooks. The input also goes in as
// a binding's payload by itself, so the payload readers need not be found inside a JSON string.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/browser.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/cdp_message.hpp"
#include "corvane_bridge/dom/input.hpp"
#include "corvane_bridge/dom/records.hpp"
#include "corvane_bridge/dom/styles.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/native.hpp"

namespace {

namespace cb = corvane_bridge;
using base::json::Value;

// The stream id the seeds' recorder records carry.
constexpr std::string_view kStream = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
constexpr std::uint64_t kPreloadContext = 1;
constexpr std::uint64_t kPageContext = 2;
constexpr std::array<std::string_view, 5> kNativeBindings = {
    cb::native::kFileBinding, cb::native::kDirectoryBinding, cb::native::kMenuBinding,
    cb::native::kChatGptExternalBinding, cb::native::kExternalBinding};

base::Result<> web_link(std::string_view url) {
  auto checked = cb::browser::web_url(url);
  if (!checked) return base::fail(checked.error());
  return {};
}

// The native state of a captured page with its file hooks in, and of a main process.
struct Natives {
  cb::native::Native page = cb::native::Native::create("chatgpt", "frame", "target", web_link);
  cb::native::Native main = cb::native::Native::main("target", kPreloadContext, web_link);
  Natives() {
    page.preload_context = kPreloadContext;
    page.page_context = kPageContext;
    page.files_hook = true;
  }
  void binding(const Value& params) {
    (void)page.binding(params);
    (void)main.binding(params);
  }
};

// A value the page returned: a reply's result, or an evaluated expression's value.
void reply(const Value& v) {
  cb::dom::styles::Sheets sheets;
  (void)sheets.add({"sheet", "frame", "https://example.com/a.css", false}, v);
  (void)cb::dom::styles::read_resources(v);
  cb::dom::styles::Embedded embedded;
  (void)embedded.add({"https://example.com/f.woff2", "frame"}, v);
  if (auto focus = cb::dom::input::Focus::read(v); focus && focus->validate())
    (void)focus->to_json().dump();
  (void)cb::media::View::parse(v);
}

// An rrweb event the recorder record passed on (its header judged by a scan of the text, not by
// the JSON reader): JSON, an object with "type" 0 to 6, a finite "timestamp" and "data".
void check_event(const std::string& text) {
  // Past the reader's depth limit only the scan can judge; a short text's depth is bounded.
  if (text.size() > 65536) return;
  auto read = base::json::parse(text, {.collapse_duplicates = true, .max_depth = text.size() + 1});
  bool ok = read && read->is_object();
  if (ok) {
    const Value* type = read->find("type");
    const Value* timestamp = read->find("timestamp");
    ok = type && type->kind() == Value::Kind::kUInt && type->as_uint() <= 6 && timestamp &&
         timestamp->is_number() &&
         (timestamp->kind() != Value::Kind::kFloat || std::isfinite(timestamp->as_float())) &&
         read->find("data");
  }
  if (!ok) std::abort();
}

// A recorder record of the page's stream.
void recorder(std::string_view payload) {
  static const base::Uuid stream = *base::Uuid::parse(kStream);
  auto check_video = [](const Value& record) { return cb::media::video(record, false); };
  auto out = cb::dom::recorder_record(payload, stream, 7, check_video);
  if (!out || !*out) return;
  const auto& record = **out;
  // What the viewer is sent must be writable.
  if (!base::json::write_compact_checked(record, base::json::KeyOrder::kSorted)) std::abort();
  if (record.member("type").is_text("event")) check_event(record.member("event").as_string());
}

void payload(std::string_view text, Natives& natives) {
  recorder(text);
  for (auto name : kNativeBindings) {
    for (auto context : {kPreloadContext, kPageContext}) {
      natives.binding(
          Value::object({{"name", name}, {"payload", text}, {"executionContextId", context}}));
    }
  }
}

void event(const cb::cdp::Event& e, Natives& natives) {
  cb::dom::styles::Styles styles;
  (void)styles.event(e.method, e.params);
  if (e.method != "Runtime.bindingCalled") return;
  (void)cb::dom::Binding::read(e.params);
  natives.binding(e.params);
  if (const Value& p = e.params.member("payload"); p.is_string()) recorder(p.as_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  Natives natives;
  if (auto message = cb::cdp::read_message(text)) {
    reply(*message);
    if (const Value* result = message->find("result")) reply(*result);
    if (auto e = cb::cdp::read_event(*message)) event(*e, natives);
  }
  payload(text, natives);
  return 0;
}
