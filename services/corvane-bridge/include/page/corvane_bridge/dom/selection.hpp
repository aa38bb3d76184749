// Selections the viewer places and the page reports: inside a text control's value, or across
// nodes of an editable region, named by the recorder's node ids.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/json.hpp"

namespace corvane_bridge::dom {

enum class Direction { Forward, Backward, None };

// Offsets in UTF-16 code units of the control's value.
struct ControlSelection {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  Direction direction = Direction::None;
  friend bool operator==(const ControlSelection&, const ControlSelection&) = default;
};

struct Position {
  std::uint64_t nodeId = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct DomSelection {
  Position anchor;
  Position focus;
  friend bool operator==(const DomSelection&, const DomSelection&) = default;
};

// Untagged: a control selection when the value reads as one, else a DOM selection.
using Selection = std::variant<ControlSelection, DomSelection>;

base::json::ReadResult<Direction> read_direction(const base::json::Value& v);
base::json::ReadResult<ControlSelection> read_control_selection(const base::json::Value& v);
base::json::ReadResult<Position> read_position(const base::json::Value& v);
base::json::ReadResult<DomSelection> read_dom_selection(const base::json::Value& v);
base::json::ReadResult<Selection> read_selection(const base::json::Value& v);

std::string_view name(Direction d);
base::json::Value to_json(const ControlSelection& s);
base::json::Value to_json(const Position& p);
base::json::Value to_json(const DomSelection& s);
base::json::Value to_json(const Selection& s);
// Compact, keys in declaration order: {"start":2,"end":5,"direction":"forward"}.
std::string to_text(const Selection& s);

}  // namespace corvane_bridge::dom
