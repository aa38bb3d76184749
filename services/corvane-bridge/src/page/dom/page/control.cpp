// The viewer's commands to the captured page that are not plain input: dialog answers, file
// uploads, native pickers and canvas-video signalling. Their messages go to the outbox, so the
// viewer receives them in order with the page's other messages.
#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/dom/dialogs.hpp"
#include "corvane_bridge/dom/page.hpp"
#include "corvane_bridge/media.hpp"

namespace corvane_bridge::dom {

namespace {

using base::json::Value;

constexpr std::size_t kMaxPromptUnits = 2000;

base::Result<> fail(std::string_view text) { return base::fail(std::string(text)); }

// A command names this stream only in its lower-case hyphenated text.
bool names_stream(const Value& command, const std::string& stream) {
  const Value& named = command.member("stream");
  return named.is_string() && named.as_string() == stream;
}

std::string_view type_of(const Value& command) {
  const Value& type = command.member("type");
  return type.is_string() ? std::string_view(type.as_string()) : std::string_view();
}

}  // namespace

base::Awaitable<base::Result<>> Page::control(Value command) {
  const std::string own = stream.to_string();
  if (!active || !names_stream(command, own)) co_return fail("画面已失效。");
  const std::string type(type_of(command));

  if (type == "canvas-video") {
    if (auto ok = media::video(command, true); !ok) co_return ok;
    // The record travels as JSON text: nothing in it can leave the string literals.
    std::string expression = "Promise.resolve(window.__cvBridge?.video(" +
                             base::json::write_compact(command) + ")).then(()=>true)";
    BASE_CO_CHECK(co_await cdp.evaluate(std::move(expression)));
    co_return base::Result<>{};
  }

  if (native && native->owns(command)) {
    BASE_CO_TRY(auto messages, co_await native->control(cdp, command, stream));
    for (auto& m : messages) outbox.push_back(std::move(m));
    co_return base::Result<>{};
  }

  if (!dialogs) co_return fail("文件选择尚未就绪。");

  if (type == "respond-dialog") {
    auto reply = dialogs::Reply::read(command);
    if (!reply) co_return base::fail(reply.error().error(false));
    const bool valid = reply->type == "respond-dialog" && reply->stream == stream &&
                       dialogs->dialog && *dialogs->dialog == reply->dialogId &&
                       base::text::utf16_length(reply->promptText) <= kMaxPromptUnits;
    if (!valid) co_return fail("对话框已失效。");
    Value answer =
        Value::object({{"accept", reply->accept}, {"promptText", std::move(reply->promptText)}});
    BASE_CO_CHECK(co_await cdp.call("Page.handleJavaScriptDialog", std::move(answer)));
    dialogs->dialog.reset();
    Message closed = Value::object({});
    closed.add("type", "dialog");
    closed.add("stream", own);
    closed.add("dialog", nullptr);
    outbox.push_back(std::move(closed));
    co_return base::Result<>{};
  }

  // A "file-upload" step for a file input of the page.
  auto id = base::record::read_uuid(command.member("id"));
  if (!id) co_return base::fail(id.error().error(false));
  // Non-negative integers read as unsigned.
  const Value& sequence = command.member("sequence");
  if (sequence.kind() != Value::Kind::kUInt) co_return fail("invalid sequence");
  if (!dialogs->files) co_return fail("文件选择尚未就绪。");
  BASE_CO_TRY(auto outcome, dialogs->files->control(command));
  std::vector<Message> messages = std::move(outcome.messages);
  if (outcome.paths && dialogs->input && dialogs->input->first == *id) {
    Value files = Value::object(
        {{"backendNodeId", dialogs->input->second}, {"files", Value::array_of(*outcome.paths)}});
    auto set = co_await cdp.call("DOM.setFileInputFiles", std::move(files));
    auto delivered =
        dialogs->files->finish_delivery(stream, *id, sequence.as_uint(), set.has_value());
    for (auto& m : delivered) messages.push_back(std::move(m));
    dialogs->input.reset();
  }
  for (auto& m : messages) outbox.push_back(std::move(m));
  co_return base::Result<>{};
}

}  // namespace corvane_bridge::dom
