#include "corvane_bridge/dom/selection.hpp"

#include <array>

#include "base/record.hpp"

namespace corvane_bridge::dom {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

namespace {

constexpr std::array<std::string_view, 3> kDirections = {"forward", "backward", "none"};

template <typename T, typename Build>
ReadResult<T> read_struct(const Value& v, Build build) {
  T out{};
  auto r = build(out).unknown_keys(record::UnknownKeys::Refuse).read(v);
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

ReadResult<Direction> read_direction(const Value& v) {
  if (!v.is_string()) return std::unexpected(record::type_error(v, "variant identifier"));
  for (std::size_t i = 0; i < kDirections.size(); ++i)
    if (v.as_string() == kDirections[i]) return static_cast<Direction>(i);
  return std::unexpected(record::error_at(v, record::unknown_variant(v.as_string(), kDirections)));
}

std::string_view name(Direction d) { return kDirections[static_cast<std::size_t>(d)]; }

ReadResult<ControlSelection> read_control_selection(const Value& v) {
  return read_struct<ControlSelection>(v, [](ControlSelection& o) {
    record::StructReader r("struct ControlSelection");
    r.field("start", record::into(o.start, record::read_integer<std::uint32_t>))
        .field("end", record::into(o.end, record::read_integer<std::uint32_t>))
        .field("direction", record::into(o.direction, read_direction));
    return r;
  });
}

ReadResult<Position> read_position(const Value& v) {
  return read_struct<Position>(v, [](Position& o) {
    record::StructReader r("struct Position");
    r.field("nodeId", record::into(o.nodeId, record::read_integer<std::uint64_t>))
        .field("offset", record::into(o.offset, record::read_integer<std::uint32_t>));
    return r;
  });
}

ReadResult<DomSelection> read_dom_selection(const Value& v) {
  return read_struct<DomSelection>(v, [](DomSelection& o) {
    record::StructReader r("struct DomSelection");
    r.field("anchor", record::into(o.anchor, read_position))
        .field("focus", record::into(o.focus, read_position));
    return r;
  });
}

ReadResult<Selection> read_selection(const Value& v) {
  if (auto c = read_control_selection(v)) return Selection{*c};
  if (auto d = read_dom_selection(v)) return Selection{*d};
  return std::unexpected(record::error_at(v, record::untagged_mismatch("Selection")));
}

Value to_json(const ControlSelection& s) {
  return Value::object({{"start", s.start}, {"end", s.end}, {"direction", name(s.direction)}});
}

Value to_json(const Position& p) {
  return Value::object({{"nodeId", p.nodeId}, {"offset", p.offset}});
}

Value to_json(const DomSelection& s) {
  return Value::object({{"anchor", to_json(s.anchor)}, {"focus", to_json(s.focus)}});
}

Value to_json(const Selection& s) {
  return std::visit([](const auto& v) { return to_json(v); }, s);
}

std::string to_text(const Selection& s) { return base::json::write_compact(to_json(s)); }

}  // namespace corvane_bridge::dom
