// Block coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc: every instrumented
// block bumps one of 64 Ki counters chosen by its address, which libFuzzer reads as extra
// counters. Built without instrumentation itself.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kCounters = std::size_t{1} << 16;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t quenby_proto_fuzz_counters[kCounters];

void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++quenby_proto_fuzz_counters[(pc ^ (pc >> 15)) & (kCounters - 1)];
}

// g++ also reports floating-point comparisons; libFuzzer has no use for them.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
