// Start-up as people feel it: from launching the program to the main window's page having
// loaded. The app (the real `fenlo` binary, with a profile of its own) and a bare WebKitGTK
// window that loads the same embedded page are started alternately in the same run, each as a
// fresh process on the same X server. "app_over_bare" is the ratio of their mean times; the goal
// is at most 1.2.
//
// Runs on a private Xvfb unless FENLO_TEST_USE_DISPLAY is set. `bench_startup --bare-window`
// is the bare window itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/bare_webview.hpp"
#include "support/launched_program.hpp"
#include "support/private_xvfb.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppReady = "fenlo: main page ready";
constexpr auto kStartTimeout = std::chrono::seconds(60);

// ---- Launching and timing ----------------------------------------------------------------------

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// One start of the app with its own home folder (a warm profile after the first start).
std::optional<double> start_app(const fs::path& home) {
  fs::create_directories(home / "runtime");
  fenlo::test::LaunchedProgram app({FENLO_APP_BINARY}, {{"HOME", home.string()},
                                     {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                     {"XDG_DATA_HOME", (home / "share").string()},
                                     {"FENLO_UI_DIR", ""}});
  const auto started = Clock::now();
  if (!app.wait_for_line(kAppReady, kStartTimeout)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - started).count();
}

std::optional<double> start_bare(const fs::path& profile) {
  fenlo::test::LaunchedProgram bare({self_path(), "--bare-window", profile.string()}, {});
  const auto started = Clock::now();
  if (!bare.wait_for_line(fenlo::test::kBareReady, kStartTimeout)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_StartupToMainPageReady(benchmark::State& state) {
  fenlo::test::TempDir dir;
  const fs::path home = dir.path() / "home", profile = dir.path() / "bare";
  // Both profiles exist before timing starts, as they would on any start but the first.
  if (!start_app(home) || !start_bare(profile)) {
    state.SkipWithError("a program did not reach its ready page");
    return;
  }
  double app_total = 0, bare_total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    // Alternating, so that a slower phase of the machine weighs on both alike.
    auto bare = start_bare(profile);
    auto app = start_app(home);
    if (!app || !bare) {
      state.SkipWithError("a program did not reach its ready page");
      return;
    }
    state.SetIterationTime(*app);
    app_total += *app;
    bare_total += *bare;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["app_ms"] = 1000 * app_total / static_cast<double>(runs);
  state.counters["bare_ms"] = 1000 * bare_total / static_cast<double>(runs);
  state.counters["app_over_bare"] = app_total / bare_total;
}
BENCHMARK(BM_StartupToMainPageReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-window") == 0) return fenlo::test::run_bare_window(argv[2]);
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
