// Costs of the runtime vocabulary: spawn + join, a queue hand-off between two tasks, race and the
// async mutex (wall time: the work happens on the io threads).
// Run: cmake --build <dir> --target base_runtime_bench && <dir>/bench/base_runtime_bench
#include <benchmark/benchmark.h>

#include "base/runtime.hpp"
#include "base/sync.hpp"

namespace {

base::Runtime& runtime() {
  static base::Runtime rt;
  return rt;
}

void BM_SpawnJoin(benchmark::State& state) {
  auto& rt = runtime();
  for (auto _ : state) {
    rt.block_on([]() -> base::Awaitable<int> {
      auto t = base::spawn(co_await base::asio::this_coro::executor,
                           []() -> base::Awaitable<int> { co_return 1; }());
      co_return *(co_await t.join());
    }());
  }
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

// Items per second through a bounded queue from one task to another.
void BM_BoundedHandOff(benchmark::State& state) {
  auto& rt = runtime();
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr int kItems = 10000;
  for (auto _ : state) {
    auto [tx, rx] = base::bounded<int>(capacity);
    auto producer = rt.spawn([](base::Sender<int> tx) -> base::Awaitable<void> {
      for (int i = 0; i < kItems; ++i) (void)co_await tx.send(i);
    }(std::move(tx)));
    long long sum = rt.block_on([](base::Receiver<int>& rx) -> base::Awaitable<long long> {
      long long sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      co_return sum;
    }(rx));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BoundedHandOff)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

void BM_RaceOfTwoReady(benchmark::State& state) {
  auto& rt = runtime();
  constexpr int kRaces = 1000;
  for (auto _ : state) {
    rt.block_on([]() -> base::Awaitable<void> {
      for (int i = 0; i < kRaces; ++i) {
        auto r = co_await base::race([]() -> base::Awaitable<int> { co_return 1; }(),
                                     []() -> base::Awaitable<int> { co_return 2; }());
        benchmark::DoNotOptimize(r);
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kRaces);
}
BENCHMARK(BM_RaceOfTwoReady)->UseRealTime();

void BM_MutexContended(benchmark::State& state) {
  auto& rt = runtime();
  const int tasks = static_cast<int>(state.range(0));
  constexpr int kRounds = 1000;
  for (auto _ : state) {
    base::AsyncMutex m;
    long long counter = 0;
    std::vector<base::Task<void>> all;
    for (int t = 0; t < tasks; ++t) {
      all.push_back(rt.spawn([](base::AsyncMutex& m, long long& counter) -> base::Awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await m.lock();
          ++counter;
        }
      }(m, counter)));
    }
    for (auto& t : all) (void)t.blocking_join();
    benchmark::DoNotOptimize(counter);
  }
  state.SetItemsProcessed(state.iterations() * tasks * kRounds);
}
BENCHMARK(BM_MutexContended)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
