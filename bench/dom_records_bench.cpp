// Recorder records through the bridge's checks: an rrweb full snapshot of 1, 4 and 16 MiB as the
// page's binding delivers it (the envelope's JSON text), and a small mutation.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "corvane_bridge/dom/records.hpp"
#include "dom_snapshot.hpp"

namespace {

const base::Uuid kStream = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

base::Result<> no_video(const base::json::Value&) { return {}; }

std::string snapshot_payload(std::size_t bytes) {
  return corvane_bench::snapshot_envelope(kStream, bytes);
}

void BM_FullSnapshot(benchmark::State& state) {
  const std::string payload = snapshot_payload(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto message = corvane_bridge::dom::recorder_record(payload, kStream, 0, no_video);
    if (!message || !*message) state.SkipWithError("refused");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FullSnapshot)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// The same record checked and then written as the viewer gets it (sorted by key): the whole way
// of a full snapshot from the page's binding to the data channel's text.
void BM_FullSnapshotToViewer(benchmark::State& state) {
  const std::string payload = snapshot_payload(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto message = corvane_bridge::dom::recorder_record(payload, kStream, 0, no_video);
    if (!message || !*message) state.SkipWithError("refused");
    auto text = base::json::write_compact_checked(**message, base::json::KeyOrder::kSorted);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FullSnapshotToViewer)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// The viewer's text of a checked full-snapshot record, alone: our writer, and for comparison the
// way it went before (a key-sorted nlohmann copy of the page-ordered record, then its dump).
void BM_WriteSnapshotRecord(benchmark::State& state) {
  const std::string payload = snapshot_payload(static_cast<std::size_t>(state.range(0)) << 20);
  const auto message = corvane_bridge::dom::recorder_record(payload, kStream, 0, no_video);
  if (!message || !*message) return state.SkipWithError("refused");
  for (auto _ : state) {
    auto text = base::json::write_compact_checked(**message, base::json::KeyOrder::kSorted);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteSnapshotRecord)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_WriteSnapshotRecordViaNlohmann(benchmark::State& state) {
  const std::string payload = snapshot_payload(static_cast<std::size_t>(state.range(0)) << 20);
  const auto message = corvane_bridge::dom::recorder_record(payload, kStream, 0, no_video);
  if (!message || !*message) return state.SkipWithError("refused");
  const nlohmann::ordered_json record = (**message).to_ordered();
  for (auto _ : state) {
    auto text = nlohmann::json(record).dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteSnapshotRecordViaNlohmann)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_SmallMutation(benchmark::State& state) {
  const std::string event =
      R"({"type":3,"data":{"source":0,"texts":[],"attributes":[{"id":42,"attributes":{"class":"on"}}],"removes":[],"adds":[]},"timestamp":1734200000001})";
  const std::string payload =
      nlohmann::json{{"type", "event"}, {"stream", kStream.to_string()}, {"event", event}}.dump();
  for (auto _ : state) {
    auto message = corvane_bridge::dom::recorder_record(payload, kStream, 0, no_video);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_SmallMutation)->Unit(benchmark::kMicrosecond);

}  // namespace
