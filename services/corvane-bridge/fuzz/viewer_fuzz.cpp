// Bytes from a viewer's control channel: text frames, one a line, through the framing, and every
// message they complete through each reader a viewer's message can reach.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "corvane_bridge/application_capture.hpp"
#include "corvane_bridge/connection.hpp"
#include "corvane_bridge/directories.hpp"
#include "corvane_bridge/dom/dialogs.hpp"
#include "corvane_bridge/dom/records.hpp"
#include "corvane_bridge/files.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/menus.hpp"
#include "corvane_bridge/pending_input.hpp"
#include "corvane_bridge/session.hpp"
#include "corvane_bridge/window_resize.hpp"

namespace {

namespace cb = corvane_bridge;
using base::json::Value;

// One viewer command, whatever its type: each reader refuses what is not its own.
void command(const Value& v) {
  if (auto input = cb::dom::Input::read(v)) {
    (void)input->stream();
    (void)input->sequence();
    (void)input->check_sequence();
    (void)input->check_ranges();
  }
  (void)cb::files::Command::read(v);
  (void)cb::menus::Command::read(v);
  (void)cb::directories::Command::read(v);
  (void)cb::dom::dialogs::Reply::read(v);
  (void)cb::media::video(v, true);
  (void)cb::application_capture::Command::read(v);
  (void)cb::application_capture::Operation::read(v);
  // The worker reads a resize request without its "type".
  if (v.is_object()) {
    std::vector<base::json::Member> members;
    for (const auto& m : v.members())
      if (m.key != "type") members.push_back(m);
    if (auto resize = cb::window_resize::Request::read(Value::object(std::move(members))))
      (void)resize->validate();
  }
}

using Requests = cb::pending_input::Queue<cb::session::Request>;

// One complete message: the session's request, then what is nested in it (an application input's
// command, and an operation's command inside that).
void message(const Value& value, Requests& requests, cb::application_capture::Inputs& inputs) {
  auto request = cb::session::Request::read(value);
  if (request.command) {
    if (auto* input =
            std::get_if<cb::session::Command::ApplicationInput>(&request.command->value)) {
      (void)cb::session::input_allowed(input->command);
      // The capture queues an input's command as read; hovers and scrolls merge there.
      (void)inputs.push(input->command);
    }
  }
  const Value* inner = &value;
  for (int level = 0; level < 3 && inner && inner->is_object(); ++level) {
    command(*inner);
    inner = inner->find("command");
  }
  // A DOM peer queues the request; inputs of one route merge there.
  (void)requests.push(std::move(request));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  cb::connection::Frames frames;
  Requests requests;
  cb::application_capture::Inputs inputs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    auto accepted = frames.accept(text.substr(start, end - start));
    // A refused frame ends the link.
    if (!accepted) break;
    if (*accepted) message(**accepted, requests, inputs);
    if (end == text.size()) break;
    start = end + 1;
  }
  return 0;
}
