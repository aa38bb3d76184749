// What a log call costs when the filter drops it, and when it writes a line.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <string>

#include "base/log.hpp"

namespace {

// The host agent's default filter.
base::log::Filter host_filter() {
  return *base::log::Filter::parse("quenby_host=info,quenby_media=info");
}

void BM_DisabledEvent(benchmark::State& state) {
  base::log::set_filter(host_filter());
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (auto _ : state)
    base::log::debug("quenby_media::vp9_encoder", "frame", {{"session_id", id}, {"n", 42}});
}
BENCHMARK(BM_DisabledEvent);

void BM_DisabledTarget(benchmark::State& state) {
  base::log::set_filter(host_filter());
  for (auto _ : state) base::log::warn("rtc::dtls", "alert", {{"code", 40}});
}
BENCHMARK(BM_DisabledTarget);

void BM_WrittenEvent(benchmark::State& state) {
  base::log::set_sink(std::make_shared<spdlog::sinks::null_sink_mt>());
  base::log::set_filter(host_filter());
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (auto _ : state)
    base::log::info("quenby_host", "session started", {{"session_id", id}, {"n", 42}});
  base::log::set_sink(nullptr);
}
BENCHMARK(BM_WrittenEvent);

}  // namespace
