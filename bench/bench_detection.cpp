// One meeting-detector cycle over a busy desktop: 60 windows, 20 of them browser tabs, 5 meeting
// titles, on the fake platform (window list, process table, consent store). The goal is well
// under 1 ms per cycle, so the 3 s loop costs nothing anyone could measure.
//
// "cycle_ms" is the time of one whole cycle (list the windows, ask the microphone, classify,
// keep the detections); "cycle_over_listing" compares it with only listing the same windows
// through the platform layer, measured in the same run, so the figure travels between machines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "detection/detector.hpp"
#include "detection/microphone.hpp"
#include "platform/fake/fake_consent_store.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_window_list.hpp"

namespace {

using namespace fenlo;

struct Desk {
  platform::fake::FakePlatform os;
  platform::fake::FakeWindowList windows;
  platform::fake::FakeConsentStore consent;
  platform::Applications applications{os};
  apps::Desktop desktop{windows, &applications};
  detection::MicrophoneUse microphone{consent, desktop};

  Desk() {
    const char* browsers[] = {"chrome", "msedge", "firefox", "brave"};
    const char* suffixes[] = {" - Google Chrome", " - Work - Microsoft\u200b Edge", " \u2014 Mozilla Firefox", " - Brave"};
    const char* meetings[] = {"Meet - abc-defg-hij", "Weekly | Microsoft Teams meeting", "Zoom Meeting",
                              "Fenlo Video \u2013 Planning", "Meet \u2013 xyz-abcd-efg"};
    std::vector<platform::RawWindow> raw;
    for (std::uint32_t i = 0; i < 60; ++i) {
      const std::uint32_t pid = 100 + i % 15;
      std::string title = "Document " + std::to_string(i) + " \u2013 notes and plans for the quarter";
      if (i < 20) title = (i < 5 ? std::string(meetings[i]) : "Inbox (" + std::to_string(i) + ") - mail") + suffixes[i % 4];
      raw.push_back({.handle = 1000 + i, .pid = pid, .title = std::move(title), .visible = i % 7 != 6});
    }
    for (std::uint32_t p = 100; p < 115; ++p) {
      os.processes[p] = p < 104 ? std::string("C:\\Apps\\") + browsers[p - 100] + ".exe"
                                : "C:\\Apps\\tool" + std::to_string(p) + ".exe";
    }
    windows.set_windows(std::move(raw));
    (void)consent.set_snapshot(
        R"({"packaged": [{"name": "MSTeams_8wekyb3d8bbwe", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}],
            "nonPackaged": [{"name": "C:#Apps#chrome.exe", "LastUsedTimeStart": 5, "LastUsedTimeStop": 0}]})");
  }
};

void BM_DetectorCycle(benchmark::State& state) {
  Desk desk;
  detection::DetectorState detector;
  Clock::Instant now{};

  // The anchor: listing the windows alone.
  const int anchor_rounds = 200;
  const auto a0 = std::chrono::steady_clock::now();
  for (int i = 0; i < anchor_rounds; ++i) benchmark::DoNotOptimize(desk.desktop.list_windows());
  const double listing = std::chrono::duration<double>(std::chrono::steady_clock::now() - a0).count() / anchor_rounds;

  std::int64_t cycles = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    detection::DetectorInputs in;
    in.windows = desk.desktop.list_windows();
    in.mic_active = desk.microphone.is_microphone_in_use();
    in.signed_in = true;
    in.identity_of_process = [&](std::uint32_t pid) { return desk.desktop.identity_of_process(pid); };
    now += std::chrono::seconds(3);
    benchmark::DoNotOptimize(detector.cycle(in, now));
    ++cycles;
  }
  const double cycle = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                       static_cast<double>(std::max<std::int64_t>(cycles, 1));
  state.counters["cycle_ms"] = cycle * 1e3;
  state.counters["cycle_over_listing"] = listing > 0 ? cycle / listing : 0;
}
BENCHMARK(BM_DetectorCycle);

}  // namespace
