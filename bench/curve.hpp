// The sizes a curve runs at: all of them in `scripts/bench`, the smallest alone in CTest's debug
// run (FENLO_BENCH_SMALLEST set), so the suite's time does not grow with the curve.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace fenlo::bench {

inline void curve(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> sizes) {
  const bool smallest_only = std::getenv("FENLO_BENCH_SMALLEST") != nullptr;
  for (auto n : sizes) {
    b->Arg(n);
    if (smallest_only) break;
  }
}

}  // namespace fenlo::bench
