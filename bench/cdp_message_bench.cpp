// The DevTools client's reading of one large message, without a browser: a Runtime.bindingCalled
// frame carrying a recorder snapshot of N MiB (JSON inside JSON, as the page sends it), read into
// an event the way the client reads every frame.
// - ReadBindingEvent/N: the client's read (one parse into base::json::Value, params moved out).
// - ReadBindingEventViaNlohmann/N: the same text read into nlohmann::json through our reader, as
//   the client read it before its messages stayed base::json::Value; for comparison.
// - ReadEvaluationReply/N, ReadEvaluationReplyViaNlohmann/N: the same two reads of a reply to an
//   evaluation whose value is N MiB of small objects (a page's list of nodes or rules).
// - WriteEvaluateRequest/N: the text of a "Runtime.evaluate" request whose expression holds N MiB
//   of JSON (the recorder's injection carries the page's style snapshot), params built and written
//   as the client does; WriteEvaluateRequestViaNlohmann/N the same through nlohmann::json, as the
//   client wrote requests before, for comparison.
// - WriteInputRequest, WriteInputRequestViaNlohmann: the same two for a mouse press (one per
// click). Counters: read_ms per read, peak_mib the most heap held at once during a read beyond what
// was held before it (the frame's text excluded).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "base/json_nlohmann.hpp"
#include "base/uuid.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/cdp_message.hpp"
#include "dom_snapshot.hpp"

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void note_allocated(void* p) {
  if (!p) return;
  const std::size_t now = held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void note_freed(void* p) {
  if (p) held.fetch_sub(malloc_usable_size(p));
}

}  // namespace

// Every allocation of the process is counted, so the peak of one read can be taken.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_allocated(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_freed(p);
  std::free(p);
}

namespace {

using Clock = std::chrono::steady_clock;
namespace cdp = corvane_bridge::cdp;

std::string binding_frame(std::size_t bytes) {
  const nlohmann::json frame = {
      {"method", "Runtime.bindingCalled"},
      {"params",
       {{"name", "__cvEmit"},
        {"payload", corvane_bench::snapshot_envelope(base::Uuid::new_v4(), bytes)},
        {"executionContextId", 1}}}};
  return frame.dump();
}

std::string reply_frame(std::size_t bytes) {
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t size = 0, id = 1; size < bytes; ++id) {
    nlohmann::json item = {{"nodeId", id},
                           {"selector", ".row-" + std::to_string(id)},
                           {"rect", {{"x", 1.5}, {"y", id}, {"width", 320}, {"height", 18.25}}},
                           {"visible", id % 3 != 0}};
    size += item.dump().size();
    items.push_back(std::move(item));
  }
  const nlohmann::json frame = {{"id", 7},
                                {"result", {{"result", {{"type", "object"}, {"value", items}}}}}};
  return frame.dump();
}

template <typename Read>
void measure(benchmark::State& state, const std::string& frame, Read&& read) {
  double seconds = 0;
  std::size_t most = 0;
  for (auto _ : state) {
    const std::size_t before = held.load();
    peak.store(before);
    const auto start = Clock::now();
    if (!read(frame)) state.SkipWithError("unreadable frame");
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    most = std::max(most, peak.load() - before);
  }
  state.counters["read_ms"] = seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["peak_mib"] = static_cast<double>(most) / (1 << 20);
  state.counters["frame_mib"] = static_cast<double>(frame.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

std::string binding_of(benchmark::State& state) {
  return binding_frame(static_cast<std::size_t>(state.range(0)) << 20);
}
std::string reply_of(benchmark::State& state) {
  return reply_frame(static_cast<std::size_t>(state.range(0)) << 20);
}

void BM_ReadBindingEvent(benchmark::State& state) {
  measure(state, binding_of(state), [](const std::string& frame) {
    auto message = cdp::read_message(frame);
    if (!message) return false;
    auto event = cdp::read_event(std::move(*message));
    benchmark::DoNotOptimize(event);
    return event && event->params.member("payload").is_string();
  });
}
BENCHMARK(BM_ReadBindingEvent)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadBindingEventViaNlohmann(benchmark::State& state) {
  measure(state, binding_of(state), [](const std::string& frame) {
    auto message = base::json::parse_nlohmann(frame);
    if (!message) return false;
    auto params = std::move((*message)["params"]);
    benchmark::DoNotOptimize(params);
    return params["payload"].is_string();
  });
}
BENCHMARK(BM_ReadBindingEventViaNlohmann)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReadEvaluationReply(benchmark::State& state) {
  measure(state, reply_of(state), [](const std::string& frame) {
    auto message = cdp::read_message(frame);
    if (!message) return false;
    base::json::Value* result = message->find("result");
    if (!result) return false;
    base::json::Value value = std::move(*result);
    benchmark::DoNotOptimize(value);
    return value.member("result").member("value").is_array();
  });
}
BENCHMARK(BM_ReadEvaluationReply)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadEvaluationReplyViaNlohmann(benchmark::State& state) {
  measure(state, reply_of(state), [](const std::string& frame) {
    auto message = base::json::parse_nlohmann(frame);
    if (!message) return false;
    auto value = std::move((*message)["result"]);
    benchmark::DoNotOptimize(value);
    return value["result"]["value"].is_array();
  });
}
BENCHMARK(BM_ReadEvaluationReplyViaNlohmann)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string evaluated_expression(benchmark::State& state) {
  return "window.__cvStyles=" +
         corvane_bench::snapshot_envelope(base::Uuid::new_v4(),
                                          static_cast<std::size_t>(state.range(0)) << 20) +
         ";true";
}

void BM_WriteEvaluateRequest(benchmark::State& state) {
  const std::string expression = evaluated_expression(state);
  measure(state, expression, [](const std::string& e) {
    auto params = base::json::Value::object(
        {{"awaitPromise", true}, {"expression", e}, {"returnByValue", true}});
    auto text = cdp::request_text(7, "Runtime.evaluate", std::move(params));
    benchmark::DoNotOptimize(text);
    return text.has_value();
  });
}
BENCHMARK(BM_WriteEvaluateRequest)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The former writer: params as nlohmann::json, the request put together with fmt.
std::string nlohmann_request(std::uint64_t id, std::string_view method,
                             const nlohmann::json& params) {
  return fmt::format(R"({{"id":{},"method":{},"params":{}}})", id, nlohmann::json(method).dump(),
                     params.dump());
}

void BM_WriteEvaluateRequestViaNlohmann(benchmark::State& state) {
  const std::string expression = evaluated_expression(state);
  measure(state, expression, [](const std::string& e) {
    nlohmann::json params = {{"awaitPromise", true}, {"expression", e}, {"returnByValue", true}};
    auto text = nlohmann_request(7, "Runtime.evaluate", params);
    benchmark::DoNotOptimize(text);
    return !text.empty();
  });
}
BENCHMARK(BM_WriteEvaluateRequestViaNlohmann)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WriteInputRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto params = base::json::Value::object({{"button", "left"},
                                             {"clickCount", 1},
                                             {"type", "mousePressed"},
                                             {"x", 412.5},
                                             {"y", 96.25}});
    auto text = cdp::request_text(12, "Input.dispatchMouseEvent", std::move(params));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteInputRequest)->Unit(benchmark::kNanosecond);

void BM_WriteInputRequestViaNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json params = {{"button", "left"},
                             {"clickCount", 1},
                             {"type", "mousePressed"},
                             {"x", 412.5},
                             {"y", 96.25}};
    auto text = nlohmann_request(12, "Input.dispatchMouseEvent", params);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteInputRequestViaNlohmann)->Unit(benchmark::kNanosecond);

}  // namespace
