// The TURN-over-TCP framing on the relay's hot path: what one 64 KiB TCP read costs to split into
// datagrams (each message copied out, the rest moved to the front), and framing datagrams for TCP.
#include <benchmark/benchmark.h>

#include "rtc/turn_tcp.hpp"

using namespace rtc::turn_tcp;

namespace {

std::vector<std::uint8_t> channel_data(std::size_t size) {
  std::vector<std::uint8_t> m(4 + size, 0x5A);
  m[0] = 0x40;
  m[1] = 0x00;
  m[2] = static_cast<std::uint8_t>(size >> 8);
  m[3] = static_cast<std::uint8_t>(size);
  return m;
}

// One full read chunk of padded ChannelData messages of `range(0)` data bytes, drained.
void BM_ReadTurnTcpChunk(benchmark::State& state) {
  const auto message = channel_data(static_cast<std::size_t>(state.range(0)));
  auto framed = *encode_turn_tcp(message);
  std::vector<std::uint8_t> chunk;
  while (chunk.size() + framed.size() <= kDatagramSize)
    chunk.insert(chunk.end(), framed.begin(), framed.end());
  std::size_t messages = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> pending = chunk;
    for (;;) {
      ReadOutcome out = read_turn_tcp(pending);
      if (out.status != ReadStatus::Message) break;
      benchmark::DoNotOptimize(out.message.data());
      ++messages;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadTurnTcpChunk)->Arg(1)->Arg(100)->Arg(1200);

void BM_EncodeTurnTcp(benchmark::State& state) {
  const auto message = channel_data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto framed = encode_turn_tcp(message);
    benchmark::DoNotOptimize(framed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_EncodeTurnTcp)->Arg(101)->Arg(1200);

}  // namespace
