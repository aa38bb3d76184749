#include "corvane_bridge/dom/records.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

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

// The rrweb header, checked in one pass over the event's text without building its tree (a full
// snapshot runs to many megabytes): the text must be JSON, an object whose "type" is an unsigned
// integer up to 6, whose "timestamp" is a finite number and which has a "data" key. A repeated key
// counts by its last value, as a JSON value built from the text would keep it. The text comes out
// of a JSON string already, so it is valid UTF-8.
class HeaderScan {
 public:
  explicit HeaderScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Whether the text is JSON; the header's verdict in valid(). A top-level key written with
  // escapes is left to the slow path (escaped() is then true).
  bool run() {
    std::vector<bool> objects;  // the open containers: true for an object
    skip_space();
    for (;;) {
      // A value.
      if (p_ == end_) return false;
      const bool member = objects.size() == 1 && objects.back();
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (member) note(Kind::Other);
        if (objects.empty()) top_object_ = c == '{';
        objects.push_back(c == '{');
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          objects.pop_back();
        } else if (c == '{') {
          if (!key(objects.size() == 1)) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
        if (member) note(Kind::Other);
      } else if (c == 't' || c == 'f' || c == 'n') {
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
          return false;
        p_ += word.size();
        if (member) note(Kind::Other);
      } else {
        Kind kind = Kind::Other;
        if (!number(member, kind)) return false;
        if (member) note(kind);
      }
      // After a value: the next member or element, or the end of containers.
      for (;;) {
        skip_space();
        if (objects.empty()) return p_ == end_;
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          skip_space();
          if (objects.back() && !key(objects.size() == 1)) return false;
          break;
        }
        if (*p_ != (objects.back() ? '}' : ']')) return false;
        ++p_;
        objects.pop_back();
      }
    }
  }

  bool valid() const { return top_object_ && type_ok_ && timestamp_ok_ && has_data_; }
  bool escaped() const { return escaped_key_; }

 private:
  enum class Kind { SmallUnsigned, Number, Other };
  enum class Key { Type, Timestamp, Data, Other };

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member's key and its colon; at the top level the key is remembered.
  bool key(bool top) {
    if (p_ == end_ || *p_ != '"') return false;
    std::string_view raw;
    if (!string(&raw)) return false;
    if (top) {
      if (raw.find('\\') != std::string_view::npos) escaped_key_ = true;
      current_ = raw == "type"        ? Key::Type
                 : raw == "timestamp" ? Key::Timestamp
                 : raw == "data"      ? Key::Data
                                      : Key::Other;
    }
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    return true;
  }

  bool string(std::string_view* raw) {
    const char* start = ++p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (raw) *raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        switch (*p_) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u':
            for (int i = 0; i < 4; ++i) {
              if (++p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
            }
            break;
          default:
            return false;
        }
      }
      ++p_;
    }
    return false;
  }

  bool number(bool member, Kind& kind) {
    const char* start = p_;
    bool plain = true;  // no sign, fraction or exponent
    if (*p_ == '-') {
      plain = false;
      ++p_;
    }
    auto digits = [this] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    const char* integer_end = p_;
    if (p_ != end_ && *p_ == '.') {
      plain = false;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    if (!member) return true;
    kind = Kind::Number;
    if (plain && integer_end - start == 1 && *start <= '6') kind = Kind::SmallUnsigned;
    if (current_ == Key::Timestamp && !plain) {
      // A huge exponent reads as infinity: not a usable time.
      std::string text(start, p_);
      if (!std::isfinite(std::strtod(text.c_str(), nullptr))) kind = Kind::Other;
    }
    return true;
  }

  void note(Kind kind) {
    if (current_ == Key::Type) type_ok_ = kind == Kind::SmallUnsigned;
    if (current_ == Key::Timestamp) timestamp_ok_ = kind != Kind::Other;
    if (current_ == Key::Data) has_data_ = true;
  }

  const char* p_;
  const char* end_;
  Key current_ = Key::Other;
  bool top_object_ = false;
  bool type_ok_ = false;
  bool timestamp_ok_ = false;
  bool has_data_ = false;
  bool escaped_key_ = false;
};

// The header check over a parsed value: the slow path for texts the scan cannot judge alone.
bool recorder_event_value(const Value& e) {
  if (!e.is_object()) return false;
  const Value* type = e.find("type");
  const Value* timestamp = e.find("timestamp");
  if (!type || type->kind() != Value::Kind::kUInt || type->as_uint() > 6) return false;
  if (!timestamp || !timestamp->is_number()) return false;
  if (timestamp->kind() == Value::Kind::kFloat && !std::isfinite(timestamp->as_float()))
    return false;
  return e.find("data") != nullptr;
}

// Whether an event text is JSON with a valid rrweb header; the JSON reader's error otherwise.
base::Result<bool> recorder_event(const std::string& text) {
  HeaderScan scan(text);
  if (scan.run() && !scan.escaped()) return scan.valid();
  auto parsed = base::json::parse(text, {.collapse_duplicates = true});
  if (!parsed) return std::unexpected(parsed.error().error(true));
  return recorder_event_value(*parsed);
}

}  // namespace

base::Result<std::optional<Value>> recorder_record(std::string_view payload,
                                                   const base::Uuid& stream,
                                                   std::uint64_t event_sequence,
                                                   const VideoCheck& check_video) {
  using Out = std::optional<Value>;
  auto parsed = base::json::parse(payload);
  if (!parsed) return std::unexpected(parsed.error().error(true));
  const Value& envelope = *parsed;
  const std::string stream_text = stream.to_string();
  const Value* record_stream = envelope.find("stream");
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
    return Out{Value::object({{"type", std::move(c->type)},
                              {"stream", c->stream.to_string()},
                              {"sequence", c->sequence},
                              {"text", std::move(c->text)}})};
  }
  if (kind == "focus") {
    const Value* report = envelope.find("focus");
    if (!report) return base::fail(record::missing_field("focus"));
    auto focus = input::Focus::read(*report);
    if (!focus) return std::unexpected(read_failure(focus.error()));
    if (auto ok = focus->validate(); !ok) return std::unexpected(ok.error());
    return Out{Value::object({{"type", "focus"},
                              {"stream", stream_text},
                              {"sequence", event_sequence},
                              {"focus", focus->to_json()}})};
  }
  if (kind == "canvas-video") {
    if (auto ok = check_video(envelope); !ok) return std::unexpected(ok.error());
    // One member per key, the last value of a repeated one, as every reader after it sees it.
    return Out{envelope.collapsed()};
  }
  if (kind == "styles") {
    const Value* sheets = envelope.find("sheets");
    if (!sheets) return base::fail(record::missing_field("sheets"));
    auto checked = styles::patches(*sheets);
    if (!checked) return std::unexpected(checked.error());
    return Out{Value::object(
        {{"type", "styles"}, {"stream", stream_text}, {"sheets", std::move(*checked)}})};
  }
  if (kind == "event") {
    auto e = Envelope::read(envelope);
    if (!e) return std::unexpected(read_failure(e.error()));
    if (e->type != "event" || e->stream != stream) return base::fail("invalid event envelope");
    auto header = recorder_event(e->event);
    if (!header) return std::unexpected(header.error());
    if (!*header) return base::fail("invalid recorder event");
    // The record as written, its members in the page's order (exactly the three read above);
    // the event text, megabytes for a full snapshot, moves over instead of being copied again.
    Value m = Value::object({});
    for (const auto& member : envelope.members())
      m.set(member.key, member.key == "event" ? Value(std::move(e->event)) : member.value);
    return Out{std::move(m)};
  }
  return Out{};
}

}  // namespace corvane_bridge::dom
