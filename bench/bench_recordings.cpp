// The list of stored meeting recordings as the interface asks for it (`get_meeting_recordings`
// through the command dispatcher, answered when its reply is sent) at 100, 1,000 and 10,000
// recordings. Each folder is what a finished meeting leaves: meta.json holding the transcript and
// the notes, notes.txt, transcript.txt and a half-second mixed.wav; transcripts run from 0.6 to
// 12 KB (a few minutes to an hour of talk), about 5 KB on average; one recording in five belongs
// to another account.
//
// BM_ListRecordingsWarm: calls after the first in the same process, files in the page cache.
// BM_ListRecordingsCold: the first call of a fresh process (a forked child) after every file of
//   the store was flushed and evicted from the page cache with posix_fadvise(POSIX_FADV_DONTNEED)
//   (dropping the system's caches needs root, so folders and inodes stay cached).
// BM_FreshListing*: the anchor, the command's listing with nothing kept between calls (every
//   folder read again, on the calling thread), as the command ran before the list was kept.
// Counters: "ms" from the call to its reply; "stall_ms", how long the calling thread (the main
// thread in the app) was held by the dispatcher; "records", the recordings in the reply.
//
// The benchmark in CTest's debug run (FENLO_BENCH_SMALLEST set) runs the smallest size only.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "curve.hpp"
#include "in_child.hpp"
#include "fakes/fake_auth.hpp"
#include "meeting/recording/local_commands.hpp"
#include "meeting/store/recording_meta.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace fenlo;
namespace fs = std::filesystem;

std::string words(std::size_t bytes, std::size_t seed) {
  static const char* kWords[] = {"the",   "meeting", "agreed", "to",      "ship",  "release", "next",
                                 "week",  "with",    "notes",  "about",   "the",   "budget",  "and",
                                 "plans", "for",     "hiring", "Alice:",  "Bob:",  "yes,",    "right."};
  std::string out;
  out.reserve(bytes + 16);
  for (std::size_t i = seed; out.size() < bytes; ++i) {
    out += kWords[(i * 7 + seed) % std::size(kWords)];
    out += (i % 17 == 16) ? '\n' : ' ';
  }
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string short_wav() {
  const std::uint32_t samples = 8000;  // half a second at 16 kHz, 16-bit mono
  const std::uint32_t data = samples * 2;
  std::string w;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    w.push_back(static_cast<char>(v & 0xff));
    w.push_back(static_cast<char>(v >> 8));
  };
  w += "RIFF";
  u32(36 + data);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  w += "data";
  u32(data);
  w.append(data, '\0');
  return w;
}

const fakes::FakeAccount& me() {
  static const fakes::FakeAccount account;
  return account;
}

api::RecordingOwner owner_of(const fakes::FakeAccount& a) {
  return api::RecordingOwner{.user_id = a.user_id, .workspace_id = a.workspace_id, .tenant_id = a.tenant_id,
                        .backend_public_url = a.backend_public_url};
}

// A store of `count` recordings, written once per size and kept for every repetition.
struct Store {
  test::TempDir dir;
  fs::path recordings;
};

const Store& store_of(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Store>> stores;
  auto& slot = stores[count];
  if (slot) return *slot;
  slot = std::make_unique<Store>();
  slot->recordings = slot->dir.path() / "recordings";
  fs::create_directories(slot->recordings);
  fakes::FakeAccount other;
  other.user_id += 1;
  const std::string wav = short_wav();
  static constexpr std::size_t kTranscriptBytes[] = {600, 2000, 5000, 12000, 6000};
  for (std::size_t i = 0; i < count; ++i) {
    const auto when = Clock::WallTime(std::chrono::seconds(1'700'000'000 + 3600 * static_cast<std::int64_t>(i)));
    meeting::store::RecordingMeta meta;
    meta.format = 1;
    meta.session_id = meeting::make_recording_session_id(when);
    meta.owner = owner_of(i % 5 == 4 ? other : me());
    meta.started_at = when;
    meta.duration_seconds = 60.0 + static_cast<double>(i % 50) * 60.0;
    meta.platform = "meet";
    meta.window_title = "Weekly planning " + std::to_string(i);
    const fs::path folder = slot->recordings / meta.session_id;
    meta.mixed_path = folder / "mixed.wav";
    meta.transcript = words(kTranscriptBytes[i % std::size(kTranscriptBytes)], i);
    meta.notes = words(200 + (i % 7) * 100, i + 3);
    if (i % 2 == 0) {
      meta.uploaded_meeting_id = "m-" + std::to_string(i);
      meta.uploaded_at = when + std::chrono::hours(1);
    }
    fs::create_directories(folder);
    auto text = meeting::store::encode_recording_meta(meta);
    if (!text) std::abort();
    write_file(folder / "meta.json", *text);
    write_file(folder / "notes.txt", *meta.notes);
    write_file(folder / "transcript.txt", *meta.transcript);
    write_file(folder / "mixed.wav", wav);
  }
  ::sync();
  // The kept listing does not trust a folder changed within the last two seconds (a change in
  // the same tick of the file system's clock could hide): let the new store age past that, as a
  // user's stored recordings have.
  std::this_thread::sleep_for(2500ms);
  return *slot;
}

// Flushes and drops every file of the store from the page cache.
void evict(const Store& store) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(store.recordings, ec), end; !ec && it != end; it.increment(ec)) {
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// One app's worth of what the command reads, over the store's folder.
struct Lister {
  explicit Lister(const Store& store)
      : recordings(store.dir.path(), files, clock),
        slot(clock),
        dispatcher(nullptr, [this](std::function<void()> task) { spawn(std::move(task)); },
                   [this](std::function<void()> task) { spawn(std::move(task)); }) {
    meeting::recording::register_local_recording_commands(
        dispatcher, meeting::recording::LocalRecordingParts{recordings, slot, finalizations, upload_lock, nullptr});
  }

  ~Lister() {
    std::lock_guard lock(tasks_mutex);
    for (auto& t : tasks) t.join();
  }

  // The runtime's pools, one thread a task, joined before the parts go.
  void spawn(std::function<void()> task) {
    std::lock_guard lock(tasks_mutex);
    tasks.emplace_back([task = std::move(task)] {
      pthread_setname_np(pthread_self(), "bench-task");  // the profile's filter
      task();
    });
  }

  struct Timing {
    double ms = 0;
    double stall_ms = 0;
    std::size_t records = 0;
    bool ok = false;
  };

  Timing call() {
    auto answer = std::make_shared<std::promise<Result<desktop::json>>>();
    auto future = answer->get_future();
    desktop::InvokeRequest request{
        .command = "get_meeting_recordings",
        .payload = desktop::json{{"token", fakes::make_account_token(me())}},
        .window_label = "main",
        .reply = desktop::Reply("get_meeting_recordings",
                                [answer](Result<desktop::json> r) { answer->set_value(std::move(r)); })};
    Timing t;
    const auto t0 = std::chrono::steady_clock::now();
    if (!dispatcher.dispatch_command(request)) return t;
    const auto t1 = std::chrono::steady_clock::now();
    future.wait();
    const auto t2 = std::chrono::steady_clock::now();
    auto reply = future.get();
    t.ms = std::chrono::duration<double, std::milli>(t2 - t0).count();
    t.stall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    t.ok = reply && reply->is_array();
    if (t.ok) t.records = reply->size();
    return t;
  }

  // The command's listing with nothing kept: every folder read again, on the
  // calling thread; the anchor of the curves.
  Timing call_fresh() {
    Timing t;
    const auto t0 = std::chrono::steady_clock::now();
    auto owner = api::decode_recording_owner_from_token(fakes::make_account_token(me()));
    if (!owner) return t;
    auto busy = meeting::collect_busy_recording_ids(finalizations, slot);
    auto kept = meeting::store::filter_recordings_for_account(recordings.list_recordings(), busy, *owner);
    desktop::json list = desktop::json::array();
    for (const auto& meta : kept) {
      auto value = meeting::store::recording_meta_to_json(meta);
      if (!value) return t;
      list.push_back(std::move(*value));
    }
    const auto t1 = std::chrono::steady_clock::now();
    t.ms = t.stall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    t.records = list.size();
    t.ok = true;
    return t;
  }

  SystemClock clock;
  persist::FileWriter files;
  meeting::store::RecordingStore recordings;
  meeting::RecordingSessionSlot slot;
  meeting::FinalizationRegistry finalizations;
  meeting::recording::UploadLock upload_lock;
  std::mutex tasks_mutex;
  std::vector<std::thread> tasks;
  bridge::Dispatcher dispatcher;
};

// One point of a curve: every iteration is one call by `call`; reported are the calls' mean time,
// the longest stall and the recordings in the reply.
template <typename Call>
void run_calls(benchmark::State& state, const char* failure, Call call) {
  double ms = 0, stall = 0;
  std::size_t records = 0, calls = 0;
  for (auto _ : state) {
    const Lister::Timing t = call();
    if (!t.ok) {
      state.SkipWithError(failure);
      return;
    }
    state.SetIterationTime(t.ms / 1000.0);
    ms += t.ms;
    stall = std::max(stall, t.stall_ms);
    records = t.records;
    ++calls;
  }
  state.counters["ms"] = ms / static_cast<double>(calls);
  state.counters["stall_ms"] = stall;
  state.counters["records"] = static_cast<double>(records);
}

void run_warm(benchmark::State& state, bool fresh) {
  Lister lister(store_of(static_cast<std::size_t>(state.range(0))));
  auto call = [&] { return fresh ? lister.call_fresh() : lister.call(); };
  (void)call();  // the first call reads what the later ones may keep
  run_calls(state, "the listing failed", call);
}

void run_cold(benchmark::State& state, bool fresh) {
  const Store& store = store_of(static_cast<std::size_t>(state.range(0)));
  run_calls(state, "the listing failed in the fresh process", [&] {
    evict(store);
    return bench::in_child([&] {
             Lister lister(store);
             return fresh ? lister.call_fresh() : lister.call();
           })
        .value_or(Lister::Timing{});
  });
}

void BM_ListRecordingsWarm(benchmark::State& state) { run_warm(state, false); }
void BM_ListRecordingsCold(benchmark::State& state) { run_cold(state, false); }
void BM_FreshListingWarm(benchmark::State& state) { run_warm(state, true); }
void BM_FreshListingCold(benchmark::State& state) { run_cold(state, true); }

void apply_sizes(benchmark::internal::Benchmark* b) { bench::curve(b, {100, 1000, 10000}); }

BENCHMARK(BM_ListRecordingsWarm)->Apply(apply_sizes)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecordingsCold)->Apply(apply_sizes)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshListingWarm)->Apply(apply_sizes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshListingCold)->Apply(apply_sizes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
