// VP9 and AV1 packetisers on 1080p-sized frames: frames per second one core packetises.
#include <benchmark/benchmark.h>

#include <vector>

#include "quenby_host/peer_session.hpp"

namespace ps = quenby_host::peer_session;

namespace {

// A 1080p screen key frame is about 150 KB, a delta frame about 20 KB at 6 Mbit/s.
std::vector<std::uint8_t> vp9_frame(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x5A);
  bytes[0] = 0x86;
  return bytes;
}

std::vector<std::uint8_t> av1_frame(std::size_t size) {
  // Temporal delimiter, then one frame OBU with a two-byte size field.
  std::vector<std::uint8_t> bytes = {0x12, 0x00, 0x32};
  const std::size_t payload = size - 6;
  bytes.push_back(static_cast<std::uint8_t>(0x80 | (payload & 0x7F)));
  bytes.push_back(static_cast<std::uint8_t>((payload >> 7) & 0x7F));
  if (payload >> 14)
    bytes.back() |= 0x80, bytes.push_back(static_cast<std::uint8_t>(payload >> 14));
  bytes.resize(bytes.size() + payload, 0x5A);
  return bytes;
}

void BM_Vp9(benchmark::State& state) {
  const auto frame = vp9_frame(static_cast<std::size_t>(state.range(0)));
  ps::Vp9RtpPacketizerState st{};
  for (auto _ : state) {
    auto packets = ps::packetize_vp9_frame(st, frame, std::chrono::nanoseconds(33'333'333), false);
    benchmark::DoNotOptimize(packets);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Av1(benchmark::State& state) {
  const auto frame = av1_frame(static_cast<std::size_t>(state.range(0)));
  ps::Av1RtpPacketizerState st{};
  for (auto _ : state) {
    auto packets = ps::packetize_av1_frame(st, frame, std::chrono::nanoseconds(33'333'333), true);
    benchmark::DoNotOptimize(packets);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Vp9)->Arg(20'000)->Arg(150'000);
BENCHMARK(BM_Av1)->Arg(20'000)->Arg(150'000);
