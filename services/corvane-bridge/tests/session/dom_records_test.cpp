// The bridge's readers of viewer and page records, against the protocol cases that the viewer's
// schemas run too (packages/remote-protocol/test/protocol-cases.json).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/record.hpp"
#include "corvane_bridge/dom/dialogs.hpp"
#include "corvane_bridge/dom/input.hpp"
#include "corvane_bridge/dom/records.hpp"
#include "corvane_bridge/dom/styles.hpp"
#include "corvane_bridge/media.hpp"
#include "corvane_bridge/session.hpp"

// Helpers of this file meet the other files of its batch in a unity build.
namespace dom_records_test {

namespace {

using namespace corvane_bridge;
using base::json::Value;

const base::Uuid kStream = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// {"$repeat": s, "count": n} stands for s repeated n times.
nlohmann::ordered_json expand(const nlohmann::ordered_json& j) {
  if (j.is_object() && j.contains("$repeat")) {
    std::string out;
    std::string unit = j["$repeat"];
    for (int i = 0, n = j["count"]; i < n; ++i) out += unit;
    return out;
  }
  if (j.is_array() || j.is_object()) {
    auto copy = j;
    for (auto& item : copy) item = expand(item);
    return copy;
  }
  return j;
}

base::Result<> no_video(const Value&) { return base::fail("canvas video is not checked here"); }
base::Result<> page_video(const Value& record) { return media::video(record, false); }

// What the named reader of the bridge makes of one record: nothing, or its error text.
base::Result<> run_reader(std::string_view reader, const Value& v) {
  auto failed = [](const base::json::ReadError& e) { return base::fail(e.error(false)); };
  if (reader == "input") {
    auto input = dom::Input::read(v);
    if (!input) return failed(input.error());
    if (auto ok = input->check_sequence(); !ok) return ok;
    return input->check_ranges();
  }
  if (reader == "focus") {
    auto focus = dom::input::Focus::read(v);
    if (!focus) return failed(focus.error());
    return focus->validate();
  }
  if (reader == "reply") {
    auto reply = dom::dialogs::Reply::read(v);
    if (!reply) return failed(reply.error());
    return {};
  }
  if (reader == "session") {
    auto command = session::Command::read(v);
    if (!command) return failed(command.error());
    if (auto* input = std::get_if<session::Command::ApplicationInput>(&command->value);
        input && !session::input_allowed(input->command))
      return base::fail(std::string(session::kUnsupportedInput));
    return {};
  }
  if (reader == "page-record") {
    auto message = dom::recorder_record(v.dump(), kStream, 0, page_video);
    if (!message) return std::unexpected(message.error());
    if (!*message) return base::fail("record dropped");
    return {};
  }
  ADD_FAILURE() << "unknown reader " << reader;
  return {};
}

TEST(ProtocolCases, TheBridgeReadersAgreeWithTheSharedCases) {
  std::ifstream in(CORVANE_PROTOCOL_CASES);
  ASSERT_TRUE(in) << CORVANE_PROTOCOL_CASES;
  std::stringstream text;
  text << in.rdbuf();
  auto cases = nlohmann::ordered_json::parse(text.str());
  int read = 0;
  for (const auto& c : cases) {
    if (!c.contains("bridge")) continue;
    ++read;
    const std::string name = c["name"];
    const auto& bridge = c["bridge"];
    auto value = parse(base::json::write_compact(expand(c["value"])));
    auto outcome = run_reader(bridge["reader"].get<std::string>(), value);
    if (bridge["error"].is_null()) {
      EXPECT_TRUE(outcome) << name << ": " << outcome.error().text();
    } else {
      const std::string expected = bridge["error"];
      ASSERT_FALSE(outcome) << name << " was accepted";
      EXPECT_NE(outcome.error().text().find(expected), std::string::npos)
          << name << ": " << outcome.error().text();
    }
  }
  EXPECT_GT(read, 0);
}

TEST(Keys, CodesAndEditingCommands) {
  using dom::input::Key;
  EXPECT_EQ(Key(Key::Delete).code(), 46);
  EXPECT_EQ(Key(Key::Y).code(), 89);
  EXPECT_EQ(Key(Key::Enter).code(), 13);
  EXPECT_EQ(Key(Key::A).name(), "a");
  struct Row {
    Key::Name key;
    std::uint8_t modifiers;
    std::optional<std::string> command;
  };
  const Row rows[] = {
      {Key::Z, 4 | 8, "redo"},
      {Key::Z, 4, "undo"},
      {Key::A, 4, "selectAll"},
      {Key::A, 4 | 8, std::nullopt},
      {Key::A, 4 | 2, std::nullopt},
      {Key::A, 0, std::nullopt},
      {Key::ArrowLeft, 1, "moveWordLeft"},
      {Key::ArrowRight, 1 | 8, "moveWordRightAndModifySelection"},
      {Key::Delete, 1 | 8, std::nullopt},
      {Key::Delete, 1, "deleteWordForward"},
      {Key::Backspace, 4, "deleteToBeginningOfLine"},
      {Key::ArrowUp, 4 | 8, "moveToBeginningOfDocumentAndModifySelection"},
      {Key::ArrowDown, 4, "moveToEndOfDocument"},
      {Key::ArrowLeft, 2, std::nullopt},
      {Key::ArrowLeft, 8, std::nullopt},
      {Key::ArrowLeft, 1 | 4, std::nullopt},
      {Key::Enter, 4, std::nullopt},
      {Key::Y, 4, std::nullopt},
  };
  for (const auto& row : rows) {
    auto commands = Key(row.key).editing_commands(row.modifiers);
    SCOPED_TRACE(std::string(Key(row.key).name()) + " " + std::to_string(row.modifiers));
    if (!row.command) {
      EXPECT_FALSE(commands);
    } else {
      ASSERT_TRUE(commands);
      EXPECT_EQ(*commands, std::vector<std::string>{*row.command});
    }
  }
}

TEST(Focus, WrittenBackWithSelectionAlwaysPresent) {
  auto control = dom::input::Focus::read(parse(R"({"kind":"control","nodeId":3,"value":"ab"})"));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->to_json().dump(),
            R"({"kind":"control","nodeId":3,"value":"ab","selection":null})");
  auto proxy = dom::input::Focus::read(parse(R"({"kind":"proxy","nodeId":3,"x":1})"));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->to_json().dump(), R"({"kind":"proxy"})");
  auto editable = dom::input::Focus::read(parse(
      R"({"selection":{"focus":{"offset":3,"nodeId":14},"anchor":{"nodeId":12,"offset":0}},"nodeId":1,"kind":"editable"})"));
  ASSERT_TRUE(editable);
  EXPECT_EQ(
      editable->to_json().dump(),
      R"({"kind":"editable","nodeId":1,"selection":{"anchor":{"nodeId":12,"offset":0},"focus":{"nodeId":14,"offset":3}}})");
}

TEST(Selection, CompactTextForThePage) {
  auto input = dom::Input::read(parse(
      R"({"type":"selection","stream":"67e55044-10b1-426f-9247-bb680e5fe0c8","nodeId":1,"selection":{"direction":"forward","end":5,"start":2}})"));
  ASSERT_TRUE(input);
  const auto& s = std::get<dom::Input::Selection>(input->value);
  EXPECT_EQ(dom::to_text(s.selection), R"({"start":2,"end":5,"direction":"forward"})");
}

TEST(RecorderRecords, StreamsFocusSequenceAndUnknownTypes) {
  const std::string upper =
      R"({"type":"clipboard","stream":"67E55044-10B1-426F-9247-BB680E5FE0C8","sequence":1,"text":"a"})";
  auto dropped = dom::recorder_record(upper, kStream, 0, no_video);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped) << "a stream written in another form is another stream";

  auto unknown = dom::recorder_record(
      R"({"type":"paste","stream":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", kStream, 0, no_video);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  auto focus = dom::recorder_record(
      R"({"type":"focus","stream":"67e55044-10b1-426f-9247-bb680e5fe0c8","sequence":0,"focus":{"kind":"proxy"}})",
      kStream, 41, no_video);
  ASSERT_TRUE(focus && *focus);
  EXPECT_EQ((**focus).member("sequence").as_uint(), 41u)
      << "the acknowledged input sequence replaces the page's 0";

  const std::string event =
      R"({"type":"event","stream":"67e55044-10b1-426f-9247-bb680e5fe0c8","event":"{\"type\":3,\"timestamp\":5,\"data\":{\"source\":0}}"})";
  auto relayed = dom::recorder_record(event, kStream, 0, no_video);
  ASSERT_TRUE(relayed && *relayed);
  EXPECT_EQ(base::json::write_compact(**relayed), event) << "the envelope is relayed unchanged";

  EXPECT_FALSE(dom::recorder_record("{", kStream, 0, no_video));

  // A relayed record keeps one member per key, the last value of a repeated one: what the
  // bridge looks at and what the viewer is sent agree.
  auto repeated = dom::recorder_record(
      R"({"type":"canvas-video","stream":"67e55044-10b1-426f-9247-bb680e5fe0c8","type":"bridge-open-external","id":1})",
      kStream, 0, [](const Value&) { return base::Result<>{}; });
  ASSERT_TRUE(repeated && *repeated);
  EXPECT_EQ(
      base::json::write_compact(**repeated),
      R"({"type":"bridge-open-external","stream":"67e55044-10b1-426f-9247-bb680e5fe0c8","id":1})");

  auto binding =
      dom::Binding::read(parse(R"({"name":"__cvEmit","payload":"{}","executionContextId":4})"));
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->name, dom::kEmitBinding);
}

// The event text is judged in one pass without building its tree: it must still be JSON, and a
// repeated key counts by its last value.
TEST(RecorderRecords, EventHeaderWithoutTheTree) {
  std::string deep = R"({"type":2,"timestamp":1,"data":)";
  for (int i = 0; i < 300; ++i) deep += R"({"c":[)";
  deep += "0";
  for (int i = 0; i < 300; ++i) deep += "]}";
  deep += "}";
  struct Case {
    std::string event;
    std::string error;  // empty: relayed
  };
  const Case cases[] = {
      {R"({"type":0,"timestamp":1734200000000.5,"data":null})", ""},
      {R"( {"data":{"a":"\\"},"timestamp":-1e3,"type":6} )", ""},
      {deep, ""},
      {R"({"type":7,"timestamp":1,"data":{}})", "invalid recorder event"},
      {R"({"type":1.0,"timestamp":1,"data":{}})", "invalid recorder event"},
      {R"({"type":-1,"timestamp":1,"data":{}})", "invalid recorder event"},
      {R"({"type":"2","timestamp":1,"data":{}})", "invalid recorder event"},
      {R"({"type":2,"timestamp":1e999,"data":{}})", "invalid recorder event"},
      {R"({"type":2,"timestamp":"1","data":{}})", "invalid recorder event"},
      {R"({"type":2,"timestamp":1})", "invalid recorder event"},
      {R"({"type":2,"timestamp":1,"data":{"type":9}})", ""},
      {R"({"type":9,"timestamp":1,"data":{},"type":2})", ""},
      {R"({"type":2,"timestamp":1,"data":{},"type":9})", "invalid recorder event"},
      {R"({"\u0074ype":2,"timestamp":1,"data":{}})", ""},
      {R"([{"type":2,"timestamp":1,"data":{}}])", "invalid recorder event"},
      {R"({"type":2,"timestamp":1,"data":{}} x)", "trailing characters"},
      {R"({"type":2,"timestamp":01,"data":{}})", "at line 1"},
      {R"({"type":2,"timestamp":1,"data":"\q"})", "at line 1"},
      {R"({"type":2,"timestamp":1,"data":[1,]})", "at line 1"},
      {R"({"type":2,"timestamp":1,"data":{"a" 1}})", "at line 1"},
      {R"({"type":2,"timestamp":1,"data":tru})", "at line 1"},
      {R"({"type":2,"timestamp":1,"data":{})", "at line 1"},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json envelope = {
        {"type", "event"}, {"stream", kStream.to_string()}, {"event", c.event}};
    auto out = dom::recorder_record(envelope.dump(), kStream, 0, no_video);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.event << ": " << out.error().text();
      EXPECT_TRUE(*out) << c.event;
    } else {
      ASSERT_FALSE(out) << c.event;
      EXPECT_NE(out.error().text().find(c.error), std::string::npos)
          << c.event << ": " << out.error().text();
    }
  }
}

TEST(Styles, ResourceTypesByExtension) {
  struct Row {
    const char* url;
    std::optional<std::string_view> type;
  };
  const Row rows[] = {
      {"https://a.example/f/font.WOFF2?v=3#x", "font/woff2"},
      {"https://a.example/f/font.woff", "font/woff"},
      {"https://a.example/i/a.JPEG", "image/jpeg"},
      {"https://a.example/i/a.svg", "image/svg+xml"},
      {"https://a.example/i/a.avif", "image/avif"},
      {"https://a.example/i/image", std::nullopt},
      {"https://a.example/i/a.png.txt", std::nullopt},
      {"https://a.example/i.png/image", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(dom::styles::mime(row.url), row.type) << row.url;
}

TEST(Session, ReadyAndScopedMessages) {
  // As the viewer gets them: sorted by key at every depth.
  auto wire = [](const base::json::Value& v) {
    return base::json::write_compact(v, base::json::KeyOrder::kSorted);
  };
  EXPECT_EQ(
      wire(session::ready("stream:desktop", session::Mode::Dom, true)),
      R"({"applicationId":"stream:desktop","dom":true,"mode":"dom","type":"application-ready"})");
  EXPECT_EQ(
      wire(session::scoped(kStream, base::json::Value::object({{"type", "reset"}}))),
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","message":{"type":"reset"},"type":"application-message"})");
}

}  // namespace

}  // namespace dom_records_test
