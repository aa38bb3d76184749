// The viewer-input queue: one push and pop of a click, and a flood of hovers and scrolls folded
// into the newest entry (the consumer busy meanwhile).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "corvane_bridge/pending_input.hpp"

namespace {

using corvane_bridge::pending_input::Pending;
using nlohmann::json;

using base::json::Value;

Value value_of(const json& j) { return Value::from_json(j); }

Value click(int x) {
  return Value::object({{"type", {}, Value::string("click")},
                        {"stream", {}, Value::integer(1)},
                        {"x", {}, Value::integer(x)}});
}
json hover(int x) { return {{"type", "hover"}, {"stream", 1}, {"x", x}}; }
json scroll() {
  return {{"type", "scroll"}, {"stream", 1}, {"nodeId", 7}, {"rx", 0.5},
          {"ry", 0.5},        {"dx", 0.0},   {"dy", 1}};
}

void BM_PushPop(benchmark::State& state) {
  base::Runtime rt({.io_threads = 1, .blocking_threads = 1});
  Pending q;
  int i = 0;
  for (auto _ : state) {
    q.push(click(i++));
    auto v = rt.block_on(q.pop());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PushPop);

// Pushes per second while the consumer is away: hovers replace, scrolls sum, the queue stays at
// one entry.
void BM_FloodMerge(benchmark::State& state) {
  Pending q;
  const bool scrolls = state.range(0) == 1;
  const Value value = value_of(scrolls ? scroll() : hover(1));
  q.push(value);
  for (auto _ : state) {
    bool merged = q.push(value);
    benchmark::DoNotOptimize(merged);
    if (scrolls && q.size() > 1) q.replace(value);  // a full sum starts a new entry
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloodMerge)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
