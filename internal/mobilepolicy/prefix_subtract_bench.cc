// Subtraction cost as the number of removed host prefixes grows (each one splits the
// base down to a /128).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "internal/mobilepolicy/prefix_subtract.h"

namespace {

void BM_SubtractScatteredHosts(benchmark::State& state) {
  std::vector<std::string> hosts;
  for (int64_t i = 0; i < state.range(0); ++i) {
    char text[64];
    snprintf(text, sizeof text, "2001:db8:%llx::1/128", static_cast<unsigned long long>(i));
    hosts.push_back(text);
  }
  for (auto _ : state) {
    auto got = velora::mobilepolicy::Subtract({"::/1", "8000::/1"}, hosts);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SubtractScatteredHosts)->Arg(1)->Arg(16)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
