// The dictation history at 100, 1,000 and 10,000 entries (10,000 is the cap: the oldest entry
// goes as each new one comes). Entries are dictations of 40 to 360 characters, one in three
// polished with its raw text, about 500 bytes each in history.json.
//
// BM_HistoryWrite: one dictation's history write (`add_history_entry`: the entry inserted, the
//   totals counted, history.json rewritten whole and replaced); "ms" per write.
// BM_HistoryList: `get_dictation_history` for the whole list and its reply text; "ms" per call.
// "file_mb" is history.json's size. "list_wait_ms" is how long a list call made while a write
// runs waits (the list is a synchronous command, so on the main thread).
//
// The benchmark in CTest's debug run (FENLO_BENCH_SMALLEST set) runs the smallest size only.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "api/connection.hpp"
#include "base/clock.hpp"
#include "base/state_files.hpp"
#include "fakes/fake_auth.hpp"
#include "curve.hpp"
#include "history/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace fenlo;
namespace fs = std::filesystem;

std::string sentence(std::size_t bytes, std::size_t seed) {
  static const char* kWords[] = {"please", "send", "the", "report", "to", "Maria", "before", "Friday", "and",
                                 "copy",   "the",  "team", "on",    "it", "thanks", "so",    "much", "okay"};
  std::string out;
  for (std::size_t i = seed; out.size() < bytes; ++i) {
    out += kWords[(i * 5 + seed) % std::size(kWords)];
    out += ' ';
  }
  out.back() = '.';
  return out;
}

struct Rig {
  explicit Rig(std::size_t count) {
    const std::string token = fakes::make_account_token(fakes::FakeAccount{});
    account = history::account_key(*api::decode_recording_owner_from_token(token));
    std::vector<history::HistoryEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
      history::HistoryEntry e;
      e.id = std::to_string(1'700'000'000'000 + i) + "_" + std::to_string(i % 600);
      e.text = sentence(40 + (i * 37) % 320, i);
      if (i % 3 == 0) {
        e.polished = true;
        e.raw_text = sentence(40 + (i * 37) % 320, i + 1);
        e.polish_context = "email";
      }
      e.duration_seconds = 3.5f;
      e.injected = true;
      e.language = "en";
      e.timestamp = "2026-12-01T10:00:00.123+00:00";
      e.target_app = "mail";
      entries.push_back(std::move(e));
    }
    store = std::make_unique<history::HistoryStore>(history::HistoryContext{
        .writer = writer, .clock = clock, .data_folder = [this] { return std::optional<fs::path>(dir.path()); }});
    const fs::path file = store->history_dir(account) / "history.json";
    fs::create_directories(file.parent_path());
    if (!writer.write_file_atomically(file, history::history_file_text(entries), false)) std::abort();
    store->switch_history_account(token);
    path = file;
  }

  void write(std::size_t n) {
    store->add_history_entry(account, sentence(200, n), std::nullopt, false, std::nullopt, 4.0f, true, "en", "mail");
  }

  test::TempDir dir;
  SystemClock clock;
  persist::FileWriter writer;
  std::string account;
  std::unique_ptr<history::HistoryStore> store;
  fs::path path;
};

double since_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_HistoryWrite(benchmark::State& state) {
  Rig rig(static_cast<std::size_t>(state.range(0)));
  std::size_t n = 0;
  double total = 0, waited = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rig.write(n++);
    const double ms = since_ms(t0);
    state.SetIterationTime(ms / 1000.0);
    total += ms;
  }
  // A list call made while a write runs.
  for (int i = 0; i < 3; ++i) {
    std::promise<void> started;
    auto writing = std::async(std::launch::async, [&] {
      started.set_value();
      rig.write(n++);
    });
    started.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rig.store->get_dictation_history(20));
    waited = std::max(waited, since_ms(t0));
    writing.wait();
  }
  state.counters["ms"] = total / static_cast<double>(state.iterations());
  state.counters["list_wait_ms"] = waited;
  state.counters["file_mb"] = static_cast<double>(fs::file_size(rig.path)) / 1e6;
}

void BM_HistoryList(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Rig rig(count);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto list = rig.store->get_dictation_history(count);
    benchmark::DoNotOptimize(history::history_reply_json(list));
    const double ms = since_ms(t0);
    state.SetIterationTime(ms / 1000.0);
    total += ms;
  }
  state.counters["ms"] = total / static_cast<double>(state.iterations());
  state.counters["file_mb"] = static_cast<double>(fs::file_size(rig.path)) / 1e6;
}

void apply_sizes(benchmark::internal::Benchmark* b) { bench::curve(b, {100, 1000, 10000}); }

BENCHMARK(BM_HistoryWrite)->Apply(apply_sizes)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryList)->Apply(apply_sizes)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
