// A recorder envelope carrying an rrweb full snapshot of a given size, for the page benches.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "base/uuid.hpp"

namespace corvane_bench {

// The "event" envelope of `stream` whose full snapshot holds about `bytes` of serialised nodes.
inline std::string snapshot_envelope(const base::Uuid& stream, std::size_t bytes) {
  nlohmann::json children = nlohmann::json::array();
  std::size_t size = 0;
  for (int id = 10; size < bytes; ++id) {
    nlohmann::json node = {
        {"type", 2},
        {"tagName", "div"},
        {"attributes", {{"class", "row item-" + std::to_string(id)}}},
        {"childNodes",
         {{{"type", 3}, {"textContent", "Lorem ipsum dolor sit amet 你好"}, {"id", id * 2}}}},
        {"id", id}};
    size += node.dump().size();
    children.push_back(std::move(node));
  }
  nlohmann::json event = {{"type", 2},
                          {"data", {{"node", {{"type", 0}, {"childNodes", children}, {"id", 1}}}}},
                          {"timestamp", 1734200000000.5}};
  nlohmann::json envelope = {
      {"type", "event"}, {"stream", stream.to_string()}, {"event", event.dump()}};
  return envelope.dump();
}

}  // namespace corvane_bench
