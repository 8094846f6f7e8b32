// A meeting recording of 1, 10 and 60 minutes, fed faster than real time through the fake audio
// host with the live side against the fake cloud (support/long_recording.hpp): the real capture
// pipeline, mixed.wav, the audio batches, speech-to-text and the speaker separation's outbox.
// Every minute is sampled; each recording runs in a fresh process. Counters, for the first
// minute and the last:
//   "cpu_ms_first", "cpu_ms_last"  the pipeline thread's CPU time in that minute (ms);
//   "cpu_ratio"                    last against first;
//   "rss_mib_first", "rss_mib_last", "rss_rise_mib"  the process's resident memory at the end of
//                                  that minute and its rise; "rss_mib_ring_full" at the third
//                                  minute, when the reconnect replay ring (three minutes of the
//                                  mix, some 5.5 MiB) is full, and "rss_rise_after_ring_mib" from
//                                  there to the last;
//   "process_cpu_ms_per_minute"    the whole process's CPU time per recorded minute (the fake
//                                  service and the device feeders too);
//   "x_realtime"                   recorded seconds per second of real time.
// CTest's debug run (FENLO_BENCH_SMALLEST set) records the one minute only.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "curve.hpp"
#include "in_child.hpp"
#include "support/long_recording.hpp"

namespace {

using namespace fenlo;
using meeting::LongRecordingRig;

// What one recording's curve reads; crosses from the child as bytes.
struct Point {
  bool ok = false;
  double real_seconds = 0;
  double cpu_ms_first = 0, cpu_ms_last = 0;
  double rss_mib_first = 0, rss_mib_ring_full = 0, rss_mib_last = 0;
  double process_cpu_ms = 0;
};

Point record(int minutes) {
  using meeting::long_recording::cpu_seconds;
  using meeting::long_recording::mib;
  Point p;
  LongRecordingRig rig(minutes, 1);
  if (rig.start()) return p;
  const double process_cpu_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto figures = rig.record();
  if (!figures || figures->samples.empty() || figures->samples.back().minute != static_cast<std::size_t>(minutes)) {
    return p;
  }
  const auto& samples = figures->samples;
  const auto& first = samples.front();
  const auto& last = samples.back();
  const auto ring_full = std::min<std::size_t>(samples.size(), meeting::long_recording::kRingFullMinutes) - 1;
  const double before_last = samples.size() > 1 ? samples[samples.size() - 2].pipeline_cpu_seconds : 0.0;
  p.real_seconds = figures->real_seconds;
  p.cpu_ms_first = first.pipeline_cpu_seconds * 1000.0;
  p.cpu_ms_last = (last.pipeline_cpu_seconds - before_last) * 1000.0;
  p.rss_mib_first = mib(first.resident);
  p.rss_mib_ring_full = mib(samples[ring_full].resident);
  p.rss_mib_last = mib(last.resident);
  p.process_cpu_ms = (last.process_cpu_seconds - process_cpu_before) * 1000.0;
  p.ok = rig.stop();
  return p;
}

void BM_LongRecording(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Each recording in a fresh process: memory the allocator kept from an earlier one would
    // blur the figures.
    const Point p = bench::in_child([minutes] { return record(minutes); }).value_or(Point{});
    if (!p.ok) {
      state.SkipWithError("the recording did not run to its end and stop");
      return;
    }
    state.SetIterationTime(p.real_seconds);
    state.counters["cpu_ms_first"] = p.cpu_ms_first;
    state.counters["cpu_ms_last"] = p.cpu_ms_last;
    state.counters["cpu_ratio"] = p.cpu_ms_last / p.cpu_ms_first;
    state.counters["rss_mib_first"] = p.rss_mib_first;
    state.counters["rss_mib_ring_full"] = p.rss_mib_ring_full;
    state.counters["rss_mib_last"] = p.rss_mib_last;
    state.counters["rss_rise_mib"] = p.rss_mib_last - p.rss_mib_first;
    state.counters["rss_rise_after_ring_mib"] = p.rss_mib_last - p.rss_mib_ring_full;
    state.counters["process_cpu_ms_per_minute"] = p.process_cpu_ms / minutes;
    state.counters["x_realtime"] = minutes * 60.0 / p.real_seconds;
  }
}

BENCHMARK(BM_LongRecording)
    ->Apply([](benchmark::internal::Benchmark* b) { bench::curve(b, {1, 10, 60}); })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
