// Small glue between the records of this library and the shared record reader layer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace quenby_proto::detail {

using base::json::ReadError;
using base::json::ReadResult;
using base::json::Value;

// Typed readers in the shape StructReader's `into` wants.
using base::record::read_integer;
inline ReadResult<nlohmann::json> read_free_json(const Value& v) { return v.to_json(); }

// Wraps a typed reader so that null gives none.
template <typename F>
auto optional_of(F inner) {
  return [inner](const Value& v) { return base::record::read_option(v, inner); };
}

// Runs a reader that fills `out` through a StructReader and hands the record back.
template <typename T, typename Build>
ReadResult<T> read_record(const Value& v, Build build) {
  T out{};
  auto reader = build(out);
  auto r = reader.read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Records read from an already parsed generic JSON value carry no place in their errors.
template <typename T>
base::Result<T> without_position(ReadResult<T> r) {
  if (!r) return std::unexpected(r.error().error(false));
  return std::move(*r);
}

// A generic value as the record readers see it (keys sorted, duplicates folded).
inline Value to_value(const nlohmann::json& j) { return Value::from_json(j); }

// An optional text field, written only when present.
template <typename J>
void put_if(J& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}
template <typename J>
void put_if(J& j, const char* key, const std::optional<bool>& v) {
  if (v) j[key] = *v;
}

}  // namespace quenby_proto::detail
