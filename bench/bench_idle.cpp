// What the app costs while nobody uses it: the real `fenlo` binary (its own profile, the fake
// cloud on loopback for the speech-to-text host) is started on a private X server, left alone
// until its main page is ready and start-up work has settled, then left idle for 10 s
// (FENLO_BENCH_IDLE_SECONDS changes that; CTest's single run shortens it). "cpu_percent" is the
// CPU time of the app and every process it started (web, network) over that time, read from
// /proc, as a share of one core; goal below 0.1 %. The kernel counts it in ticks of 10 ms, so in
// 10 s one tick is 0.1 %; "cpu_ms" is the same time as the scheduler counts it, exact to the
// nanosecond, for telling apart changes smaller than a tick. The anchor ("bare_*", with the same
// breakdown by process kind), measured in the same run and the same way, is a bare WebKitGTK
// window showing the same page: what the engine costs by itself.
//
// The same run reports memory with the main window and both overlays created (the app creates
// them during set-up): "rss_mb" sums each process's resident set as a task manager would show
// it; "pss_mb" shares pages mapped by several processes out among them, so it does not count a
// shared library twice. Both are broken down by process kind, which is where to look first
// when the total grows.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bare_webview.hpp"
#include "support/launched_program.hpp"
#include "support/private_xvfb.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppReady = "fenlo: main page ready";
constexpr auto kStartTimeout = std::chrono::seconds(60);
// Start-up work that finishes after the page is shown (history, detectors, first layout).
constexpr auto kSettle = std::chrono::seconds(5);

double idle_seconds() {
  const char* text = std::getenv("FENLO_BENCH_IDLE_SECONDS");
  if (text != nullptr) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end != text && value > 0) return value;
  }
  return 10.0;
}

struct ProcessSample {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
  unsigned long long cpu_ticks = 0;  // user + system
};

std::optional<ProcessSample> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name is in parentheses and may itself hold spaces or parentheses.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessSample s;
  s.pid = pid;
  s.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After the name: state(3) ppid(4) ... utime(14) stime(15), counted from 1 over the line.
  if (fields.size() < 13) return std::nullopt;
  s.parent = static_cast<pid_t>(std::stol(fields[1]));
  s.cpu_ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  return s;
}

// The app and all its descendants, by walking parent links over every process.
std::map<pid_t, ProcessSample> process_tree(pid_t root) {
  std::map<pid_t, ProcessSample> all;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      if (auto s = read_stat(static_cast<pid_t>(pid))) all[s->pid] = *s;
    }
    closedir(dir);
  }
  std::map<pid_t, ProcessSample> tree;
  std::set<pid_t> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, s] : all) {
      if (!members.contains(pid) && members.contains(s.parent)) {
        members.insert(pid);
        grew = true;
      }
    }
  }
  for (pid_t pid : members) {
    if (auto it = all.find(pid); it != all.end()) tree[pid] = it->second;
  }
  return tree;
}

// Resident and proportional set sizes in kB.
std::pair<double, double> memory_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  double rss = 0, pss = 0;
  // The first line names the rolled-up range; then "Key:   value kB" lines.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    double value = 0;
    if (!(fields >> key >> value)) continue;
    if (key == "Rss:") rss = value;
    if (key == "Pss:") pss = value;
  }
  return {rss, pss};
}

// "app", "web", "network" or the process's own name (the kernel keeps 15 bytes of it).
std::string kind_of(const ProcessSample& s, pid_t app) {
  if (s.pid == app) return "app";
  if (s.name.starts_with("WebKitWebProces")) return "web";
  if (s.name.starts_with("WebKitNetworkPr")) return "network";
  return s.name;
}

// Run time of each thread the process has now, in ns by thread id: the scheduler counts it
// exactly, where the ticks of /proc/<pid>/stat round each process to 10 ms.
using ThreadTimes = std::map<std::string, double>;
ThreadTimes thread_run_times(pid_t pid) {
  ThreadTimes times;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) times[task.path().filename().string()] = ns;
  }
  return times;
}

// Keeps the last reading of every thread seen: a thread that ends during the idle time (the
// engines start and end helper threads) keeps what it spent up to its last reading instead of
// taking all its time out of the sum.
void take_reading(ThreadTimes& latest, pid_t pid) {
  for (const auto& [tid, ns] : thread_run_times(pid)) latest[tid] = ns;
}

double spent_ns(const ThreadTimes& first, const ThreadTimes& latest) {
  double total = 0;
  for (const auto& [tid, ns] : latest) {
    const auto it = first.find(tid);
    total += ns - (it != first.end() ? it->second : 0);
  }
  return total;
}

struct IdleFigures {
  double cpu_percent = 0;
  double cpu_ms = 0;  // the same time from the scheduler's exact count
  double rss_mb = 0;
  double pss_mb = 0;
  std::map<std::string, double> by_kind;  // counters broken down by process kind
};

// Lets the program settle, then samples its process tree across the idle time.
IdleFigures measure_idle(pid_t root, double seconds) {
  std::this_thread::sleep_for(kSettle);
  const auto before = process_tree(root);
  std::map<pid_t, ThreadTimes> first;
  for (const auto& [pid, _] : before) first[pid] = thread_run_times(pid);
  std::map<pid_t, ThreadTimes> latest = first;
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(200), end - now));
    for (const auto& [pid, _] : before) take_reading(latest[pid], pid);
  }
  const auto after = process_tree(root);
  for (const auto& [pid, _] : after) take_reading(latest[pid], pid);

  IdleFigures figures;
  double ticks = 0;
  for (const auto& [pid, s] : after) {
    const auto it = before.find(pid);
    // A process that started meanwhile counts with all it spent.
    const auto earlier = it != before.end() ? it->second.cpu_ticks : 0;
    const auto spent = static_cast<double>(s.cpu_ticks - earlier);
    const auto kind = kind_of(s, root);
    const auto [rss, pss] = memory_kb(pid);
    ticks += spent;
    const auto it_first = first.find(pid);
    const double ms = spent_ns(it_first != first.end() ? it_first->second : ThreadTimes{}, latest[pid]) / 1e6;
    figures.cpu_ms += ms;
    figures.by_kind["cpu_ms_" + kind] += ms;
    figures.rss_mb += rss / 1024;
    figures.pss_mb += pss / 1024;
    figures.by_kind["ticks_" + kind] += spent;
    figures.by_kind["rss_" + kind + "_mb"] += rss / 1024;
    figures.by_kind["pss_" + kind + "_mb"] += pss / 1024;
    figures.by_kind["n_" + kind] += 1;
  }
  figures.cpu_percent = 100 * ticks / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  return figures;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

void BM_Idle(benchmark::State& state) {
  fenlo::test::TempDir dir;
  const fs::path home = dir.path() / "home", profile = dir.path() / "bare";
  fs::create_directories(home / "runtime");
  const fs::path port_file = dir.path() / "cloud.port";
  fenlo::test::LaunchedProgram cloud({FENLO_FAKE_CLOUD_BINARY, "--port-file", port_file.string()},
                                     {});
  for (int i = 0; i < 200 && (!fs::exists(port_file) || fs::file_size(port_file) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string port;
  std::ifstream(port_file) >> port;
  if (port.empty()) {
    state.SkipWithError("the fake cloud did not start");
    return;
  }

  const double seconds = idle_seconds();
  for (auto _ : state) {
    IdleFigures app_figures, bare_figures;
    {
      fenlo::test::LaunchedProgram app(
          {FENLO_APP_BINARY}, {{"HOME", home.string()},
                               {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                               {"XDG_DATA_HOME", (home / "share").string()},
                               {"FENLO_TEST_STT_HOST", "127.0.0.1:" + port},
                               {"FENLO_UI_DIR", ""}});
      if (!app.wait_for_line(kAppReady, kStartTimeout)) {
        state.SkipWithError("the app did not reach its ready page");
        return;
      }
      app_figures = measure_idle(app.pid(), seconds);
    }
    {
      // The anchor: WebKitGTK alone showing the same page, idle for as long.
      fenlo::test::LaunchedProgram bare({self_path(), "--bare-window", profile.string()}, {});
      if (!bare.wait_for_line(fenlo::test::kBareReady, kStartTimeout)) {
        state.SkipWithError("the bare window did not reach its ready page");
        return;
      }
      bare_figures = measure_idle(bare.pid(), seconds);
    }

    state.SetIterationTime(seconds);
    state.counters["cpu_percent"] = app_figures.cpu_percent;
    state.counters["rss_mb"] = app_figures.rss_mb;
    state.counters["pss_mb"] = app_figures.pss_mb;
    for (const auto& [name, value] : app_figures.by_kind) state.counters[name] = value;
    state.counters["cpu_ms"] = app_figures.cpu_ms;
    state.counters["bare_cpu_ms"] = bare_figures.cpu_ms;
    // The anchor's own breakdown, so that a kind of process can be compared with the engine's.
    for (const auto& [name, value] : bare_figures.by_kind) state.counters["bare_" + name] = value;
    state.counters["bare_cpu_percent"] = bare_figures.cpu_percent;
    state.counters["bare_rss_mb"] = bare_figures.rss_mb;
    state.counters["bare_pss_mb"] = bare_figures.pss_mb;
  }
}
BENCHMARK(BM_Idle)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-window") == 0) {
    return fenlo::test::run_bare_window(argv[2]);
  }
  pid_t xvfb = -1;
  if (std::getenv("FENLO_TEST_USE_DISPLAY") == nullptr) {
    std::string display;
    xvfb = fenlo::test::start_private_xvfb(display);
    if (xvfb < 0) {
      std::fprintf(stderr, "could not start Xvfb for this benchmark\n");
      return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fenlo::test::stop_private_xvfb(xvfb);
  return 0;
}
