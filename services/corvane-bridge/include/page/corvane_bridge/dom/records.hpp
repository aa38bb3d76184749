// Records of the page capture: the viewer's input commands, and what the page recorder passes
// through its emit binding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/dom/input.hpp"
#include "corvane_bridge/dom/selection.hpp"

namespace corvane_bridge::dom {

// One viewer input command, tagged by "type". Reading checks shapes only; check_sequence and
// check_ranges hold the limits, which the replay applies after it has seen the page's stream.
struct Input {
  struct Key {
    base::Uuid stream;
    input::Key key;
    std::uint8_t modifiers = 0;
    std::optional<std::uint64_t> nodeId;
    std::optional<std::uint64_t> sequence;
  };
  struct Contextmenu {
    base::Uuid stream;
    std::uint64_t nodeId = 0;
    double rx = 0;
    double ry = 0;
  };
  struct Selection {
    base::Uuid stream;
    std::uint64_t nodeId = 0;
    dom::Selection selection;
    std::optional<std::uint64_t> sequence;
  };
  struct Hover {
    base::Uuid stream;
    double x = 0;
    double y = 0;
  };
  struct Scroll {
    base::Uuid stream;
    std::uint64_t nodeId = 0;
    double rx = 0;
    double ry = 0;
    double dx = 0;
    double dy = 0;
  };
  struct Click {
    base::Uuid stream;
    std::uint64_t nodeId = 0;
    double rx = 0;
    double ry = 0;
    std::optional<std::uint64_t> sequence;
  };
  struct Text {
    base::Uuid stream;
    std::string text;
    std::optional<std::uint64_t> nodeId;
    std::optional<std::uint64_t> sequence;
  };

  std::variant<Key, Contextmenu, Selection, Hover, Scroll, Click, Text> value;

  static base::json::ReadResult<Input> read(const base::json::Value& v);

  const base::Uuid& stream() const;
  // The viewer's input number, for the four types that carry one.
  std::optional<std::uint64_t> sequence() const;
  // A present sequence lies in 1..2^53-1, else "invalid input sequence".
  base::Result<> check_sequence() const;
  // The variant's own limits: "invalid hover", "invalid scroll", "invalid text input",
  // "invalid key input", "invalid selection node", "invalid control selection",
  // "invalid DOM selection" or "invalid click".
  base::Result<> check_ranges() const;
};

// ---- the recorder's emit binding -------------------------------------------------------------

inline constexpr std::string_view kEmitBinding = "__cvEmit";

// The params of "Runtime.bindingCalled"; other keys are ignored.
struct Binding {
  std::string name;
  std::string payload;
  static base::json::ReadResult<Binding> read(const base::json::Value& v);
};

// An "event" record; strict.
struct Envelope {
  std::string type;
  base::Uuid stream;
  std::string event;
  static base::json::ReadResult<Envelope> read(const base::json::Value& v);
};

// A "clipboard" record; strict.
struct Clipboard {
  std::string type;
  base::Uuid stream;
  std::uint64_t sequence = 0;
  std::string text;
  static base::json::ReadResult<Clipboard> read(const base::json::Value& v);
};

// Checks a page-to-viewer canvas-video record, returning the text of its fault.
using VideoCheck = std::function<base::Result<>(const base::json::Value& record)>;

// Turns one recorder record (the binding's payload) of the page running `stream` into the
// viewer message it stands for: none for a record of another stream or of an unknown type;
// an error for a record that fails its checks. A focus report takes `event_sequence`, the
// input sequence acknowledged when the record was read.
base::Result<std::optional<base::json::Value>> recorder_record(std::string_view payload,
                                                               const base::Uuid& stream,
                                                               std::uint64_t event_sequence,
                                                               const VideoCheck& check_video);

}  // namespace corvane_bridge::dom
