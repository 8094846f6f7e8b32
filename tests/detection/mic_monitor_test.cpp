// The microphone-use monitor's cycles over microphone-use timelines.
#include <gtest/gtest.h>

#include "detection/timeline.hpp"
#include "detection/mic_monitor.hpp"

namespace fenlo::detection {
namespace {

using testing::json;

// Replays one fixture against a single MonitorState, so whatever the state remembers carries over
// from cycle to cycle. apply() folds a fixture cycle into the inputs, then run() steps the state
// through the cycle's time span and compares the actions of each step.
struct MonitorTimeline {
  MonitorState state{testing::at_seconds(0)};
  std::atomic<bool> prompt_flag{false};
  // Starts as an empty array, which means a readable store with no users; null means the store
  // could not be read.
  json users = json::array();
  bool rescan_in_use = false;
  MonitorInputs in;

  void apply(const json& cycle) {
    if (cycle.contains("users")) users = cycle["users"];
    // Here and below, the current value is the fallback, so a key the cycle leaves out keeps its
    // last value.
    rescan_in_use = cycle.value("rescanInUse", rescan_in_use);
    in.recording = cycle.value("recording", in.recording);
    in.dictating = cycle.value("dictating", in.dictating);
    in.signed_in = cycle.value("signedIn", in.signed_in);
    in.show_meeting_prompt = cycle.value("showPrompt", in.show_meeting_prompt);
    in.meeting_detected = cycle.value("meetingDetected", in.meeting_detected);
    if (cycle.contains("detectorApps")) in.detector_app_ids = cycle["detectorApps"].get<std::vector<std::string>>();
    if (cycle.contains("ignored")) {
      in.ignored.clear();
      for (const auto& id : cycle["ignored"]) in.ignored.push_back({id.get<std::string>(), ""});
    }
    if (users.is_null()) {
      in.users.reset();
      in.rescan_in_use = rescan_in_use;
    } else {
      MicrophoneUsers list;
      for (const auto& u : users) list.apps.push_back({u["bundle_id"].get<std::string>(), u["name"].get<std::string>()});
      // Derived from the list, so a fixture cannot describe use by the own application alone,
      // where the list is empty but the microphone is in use.
      list.any_in_use = !list.apps.empty();
      in.users = std::move(list);
    }
  }

  void run(const std::string& name) {
    in.signed_in = true;
    json fixture = testing::load_fixture(name);
    for (const auto& cycle : fixture["cycles"]) {
      apply(cycle);
      const double from = cycle["at"].get<double>();
      const double until = cycle.value("until", from);
      // The end is included: "at" 10 with "until" 15 runs at 10, 12 and 14, and without "until"
      // the cycle runs once. The same expectations apply to every step, so an event that comes
      // only once needs a cycle of its own.
      for (double at = from; at <= until; at += 2) {
        const std::string where = name + " at " + std::to_string(at);
        auto actions = state.cycle(in, prompt_flag, testing::at_seconds(at));
        testing::expect_cycle(cycle, actions, where);
        if (cycle.contains("promptFlagAfter")) {
          EXPECT_EQ(prompt_flag.load(), cycle["promptFlagAfter"].get<bool>()) << where;
        }
      }
    }
  }
};

class MonitorTimelines : public ::testing::TestWithParam<std::string> {};

TEST_P(MonitorTimelines, SendsTheExpectedEventsPerCycle) {
  MonitorTimeline timeline;
  timeline.run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MonitorTimelines,
                         ::testing::Values("mic_mute_and_prompt.json", "mic_two_apps.json", "mic_gap_and_drop.json",
                                           "mic_covered_ignored_recording.json", "mic_held_back.json",
                                           "mic_wake_gap.json", "mic_unattributed.json"),
                         [](const auto& info) {
                           // GoogleTest wants alphanumeric test names, so "mic_two_apps.json"
                           // becomes "mictwoapps". Names must stay unique once the underscores are
                           // gone.
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::erase(name, '_');
                           return name;
                         });

TEST(MicMonitor, FormatsDurationsAsDecimalSeconds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(format_duration(90s), "90s");
  EXPECT_EQ(format_duration(12500ms), "12.5s");
  EXPECT_EQ(format_duration(0s), "0s");
  // The smallest step of the clock type still prints as a plain decimal, without an exponent or
  // rounding to zero.
  EXPECT_EQ(format_duration(1ns), "0.000000001s");
}

}  // namespace
}  // namespace fenlo::detection
