#include "records.hpp"

#include <array>
#include <cmath>

#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/dom/styles.hpp"
#include "corvane_bridge/tagged.hpp"

namespace corvane_bridge::dom {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;
using record::Presence;

namespace {

constexpr std::uint64_t kMaxSafe = 9007199254740991ULL;
constexpr std::uint32_t kMaxOffset = 1000000;
constexpr std::size_t kMaxText = 16000;
constexpr std::size_t kMaxClipboard = 1000000;

constexpr std::array<std::string_view, 7> kInputTypes = {
    "key", "contextmenu", "selection", "hover", "scroll", "click", "text"};

record::StructReader variant(std::string text) { return tagged::variant(std::move(text), "type"); }

constexpr auto read_u64 = record::read_integer<std::uint64_t>;

auto optional_u64(std::optional<std::uint64_t>& out) { return record::into(out, read_u64); }

template <typename T>
ReadResult<Input> finish(ReadResult<void> r, T&& v) {
  return tagged::wrap<Input>(std::move(r), std::forward<T>(v));
}

bool fraction(double f) { return std::isfinite(f) && f >= 0 && f <= 1; }
bool wheel(double d) { return std::isfinite(d) && std::fabs(d) <= 2000; }
bool node(std::uint64_t id) { return id <= kMaxSafe; }
bool node(const std::optional<std::uint64_t>& id) { return !id || *id <= kMaxSafe; }

base::Result<> require(bool ok, std::string_view text) {
  if (!ok) return base::fail(std::string(text));
  return {};
}

base::Error read_failure(const base::json::ReadError& e) { return e.error(false); }

}  // namespace

// ---- Input -------------------------------------------------------------------------------------

ReadResult<Input> Input::read(const Value& v) {
  auto type = record::read_tag(v, "type", "internally tagged enum Input", kInputTypes);
  if (!type) return std::unexpected(type.error());
  if (*type == "key") {
    Key k;
    auto r = variant("struct variant Input::Key")
                 .field("stream", record::into(k.stream, record::read_uuid))
                 .field("key", record::into(k.key, input::Key::read))
                 .field("modifiers", record::into(k.modifiers, record::read_integer<std::uint8_t>))
                 .field("nodeId", optional_u64(k.nodeId), Presence::Optional)
                 .field("sequence", optional_u64(k.sequence), Presence::Optional)
                 .read(v);
    return finish(r, std::move(k));
  }
  if (*type == "contextmenu") {
    Contextmenu c;
    auto r = variant("struct variant Input::Contextmenu")
                 .field("stream", record::into(c.stream, record::read_uuid))
                 .field("nodeId", record::into(c.nodeId, read_u64))
                 .field("rx", record::into(c.rx, record::read_f64))
                 .field("ry", record::into(c.ry, record::read_f64))
                 .read(v);
    return finish(r, std::move(c));
  }
  if (*type == "selection") {
    Selection s;
    auto r = variant("struct variant Input::Selection")
                 .field("stream", record::into(s.stream, record::read_uuid))
                 .field("nodeId", record::into(s.nodeId, read_u64))
                 .field("selection", record::into(s.selection, read_selection))
                 .field("sequence", optional_u64(s.sequence), Presence::Optional)
                 .read(v);
    return finish(r, std::move(s));
  }
  if (*type == "hover") {
    Hover h;
    auto r = variant("struct variant Input::Hover")
                 .field("stream", record::into(h.stream, record::read_uuid))
                 .field("x", record::into(h.x, record::read_f64))
                 .field("y", record::into(h.y, record::read_f64))
                 .read(v);
    return finish(r, std::move(h));
  }
  if (*type == "scroll") {
    Scroll s;
    auto r = variant("struct variant Input::Scroll")
                 .field("stream", record::into(s.stream, record::read_uuid))
                 .field("nodeId", record::into(s.nodeId, read_u64))
                 .field("rx", record::into(s.rx, record::read_f64))
                 .field("ry", record::into(s.ry, record::read_f64))
                 .field("dx", record::into(s.dx, record::read_f64))
                 .field("dy", record::into(s.dy, record::read_f64))
                 .read(v);
    return finish(r, std::move(s));
  }
  if (*type == "click") {
    Click c;
    auto r = variant("struct variant Input::Click")
                 .field("stream", record::into(c.stream, record::read_uuid))
                 .field("nodeId", record::into(c.nodeId, read_u64))
                 .field("rx", record::into(c.rx, record::read_f64))
                 .field("ry", record::into(c.ry, record::read_f64))
                 .field("sequence", optional_u64(c.sequence), Presence::Optional)
                 .read(v);
    return finish(r, std::move(c));
  }
  Text t;
  auto r = variant("struct variant Input::Text")
               .field("stream", record::into(t.stream, record::read_uuid))
               .field("text", record::into(t.text, record::read_string))
               .field("nodeId", optional_u64(t.nodeId), Presence::Optional)
               .field("sequence", optional_u64(t.sequence), Presence::Optional)
               .read(v);
  return finish(r, std::move(t));
}

const base::Uuid& Input::stream() const {
  return std::visit([](const auto& i) -> const base::Uuid& { return i.stream; }, value);
}

std::optional<std::uint64_t> Input::sequence() const {
  return std::visit(
      [](const auto& i) -> std::optional<std::uint64_t> {
        if constexpr (requires { i.sequence; })
          return i.sequence;
        else
          return std::nullopt;
      },
      value);
}

base::Result<> Input::check_sequence() const {
  auto n = sequence();
  return require(!n || (*n >= 1 && *n <= kMaxSafe), "invalid input sequence");
}

base::Result<> Input::check_ranges() const {
  return std::visit(
      [](const auto& i) -> base::Result<> {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, Hover>) {
          return require(fraction(i.x) && fraction(i.y), "invalid hover");
        } else if constexpr (std::is_same_v<T, Scroll>) {
          return require(
              node(i.nodeId) && fraction(i.rx) && fraction(i.ry) && wheel(i.dx) && wheel(i.dy),
              "invalid scroll");
        } else if constexpr (std::is_same_v<T, Text>) {
          auto units = base::text::utf16_length(i.text);
          return require(units >= 1 && units <= kMaxText && node(i.nodeId), "invalid text input");
        } else if constexpr (std::is_same_v<T, Key>) {
          return require(i.modifiers <= 15 && node(i.nodeId), "invalid key input");
        } else if constexpr (std::is_same_v<T, Selection>) {
          if (!node(i.nodeId)) return base::fail("invalid selection node");
          if (const auto* c = std::get_if<ControlSelection>(&i.selection))
            return require(c->start <= c->end && c->end <= kMaxOffset, "invalid control selection");
          const auto& d = std::get<DomSelection>(i.selection);
          return require(node(d.anchor.nodeId) && node(d.focus.nodeId) &&
                             d.anchor.offset <= kMaxOffset && d.focus.offset <= kMaxOffset,
                         "invalid DOM selection");
        } else {
          // Click and context menu share the pointer's checks.
          return require(node(i.nodeId) && fraction(i.rx) && fraction(i.ry), "invalid click");
        }
      },
      value);
}

// ---- binding records ---------------------------------------------------------------------------

ReadResult<Binding> Binding::read(const Value& v) {
  Binding b;
  auto r = record::StructReader("struct Binding")
               .field("name", record::into(b.name, record::read_string))
               .field("payload", record::into(b.payload, record::read_string))
               .read(v);
  if (!r) return std::unexpected(r.error());
  return b;
}

ReadResult<Envelope> Envelope::read(const Value& v) {
  Envelope e;
  auto r = record::StructReader("struct Envelope")
               .field("type", record::into(e.type, record::read_string))
               .field("stream", record::into(e.stream, record::read_uuid))
               .field("event", record::into(e.event, record::read_string))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return e;
}

ReadResult<Clipboard> Clipboard::read(const Value& v) {
  Clipboard c;
  auto r = record::StructReader("struct Clipboard")
               .field("type", record::into(c.type, record::read_string))
               .field("stream", record::into(c.stream, record::read_uuid))
               .field("sequence", record::into(c.sequence, read_u64))
               .field("text", record::into(c.text, record::read_string))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return c;
}

namespace {

// The rrweb header: an unsigned type up to 6, a finite timestamp and a "data" key.
bool recorder_event(const Value& e) {
  if (!e.is_object()) return false;
  const Value* type = e.find("type");
  const Value* timestamp = e.find("timestamp");
  if (!type || type->kind() != Value::Kind::kUInt || type->as_uint() > 6) return false;
  if (!timestamp || !timestamp->is_number()) return false;
  if (timestamp->kind() == Value::Kind::kFloat && !std::isfinite(timestamp->as_float()))
    return false;
  return e.find("data") != nullptr;
}

}  // namespace

base::Result<std::optional<nlohmann::ordered_json>> recorder_record(std::string_view payload,
                                                                    const base::Uuid& stream,
                                                                    std::uint64_t event_sequence,
                                                                    const VideoCheck& check_video) {
  using Out = std::optional<nlohmann::ordered_json>;
  auto parsed = base::json::parse(payload);
  if (!parsed) return std::unexpected(parsed.error().error(true));
  const Value& envelope = *parsed;
  const std::string stream_text = stream.to_string();
  const Value* record_stream = envelope.is_object() ? envelope.find("stream") : nullptr;
  // Another stream's record (or one written in another form) is dropped quietly.
  if (!record_stream || !record_stream->is_string() || record_stream->as_string() != stream_text)
    return Out{};
  const Value* type = envelope.find("type");
  if (!type || !type->is_string()) return Out{};
  const std::string& kind = type->as_string();

  if (kind == "clipboard") {
    auto c = Clipboard::read(envelope);
    if (!c) return std::unexpected(read_failure(c.error()));
    if (c->sequence < 1 || c->sequence > kMaxSafe ||
        base::text::utf16_length(c->text) > kMaxClipboard)
      return base::fail("invalid clipboard message");
    nlohmann::ordered_json m;
    m["type"] = c->type;
    m["stream"] = c->stream.to_string();
    m["sequence"] = c->sequence;
    m["text"] = std::move(c->text);
    return Out{std::move(m)};
  }
  if (kind == "focus") {
    const Value* report = envelope.find("focus");
    if (!report) return base::fail(record::missing_field("focus"));
    auto focus = input::Focus::read(*report);
    if (!focus) return std::unexpected(read_failure(focus.error()));
    if (auto ok = focus->validate(); !ok) return std::unexpected(ok.error());
    nlohmann::ordered_json m;
    m["type"] = "focus";
    m["stream"] = stream_text;
    m["sequence"] = event_sequence;
    m["focus"] = focus->to_json();
    return Out{std::move(m)};
  }
  if (kind == "canvas-video") {
    if (auto ok = check_video(envelope); !ok) return std::unexpected(ok.error());
    return Out{envelope.to_ordered()};
  }
  if (kind == "styles") {
    const Value* sheets = envelope.find("sheets");
    if (!sheets) return base::fail(record::missing_field("sheets"));
    auto checked = styles::patches(*sheets);
    if (!checked) return std::unexpected(checked.error());
    nlohmann::ordered_json m;
    m["type"] = "styles";
    m["stream"] = stream_text;
    m["sheets"] = std::move(*checked);
    return Out{std::move(m)};
  }
  if (kind == "event") {
    auto e = Envelope::read(envelope);
    if (!e) return std::unexpected(read_failure(e.error()));
    if (e->type != "event" || e->stream != stream) return base::fail("invalid event envelope");
    auto event = base::json::parse(e->event);
    if (!event) return std::unexpected(event.error().error(true));
    if (!recorder_event(*event)) return base::fail("invalid recorder event");
    return Out{envelope.to_ordered()};
  }
  return Out{};
}

}  // namespace corvane_bridge::dom
