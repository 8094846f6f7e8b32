// The detector's cycles over window-title timelines, and the lookup of a detection's window.
#include <gtest/gtest.h>

#include "detection/detector.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_window_list.hpp"
#include "detection/timeline.hpp"

namespace fenlo::detection {
namespace {

using testing::json;

// Plays a JSON fixture through one DetectorState. Each cycle first changes the fake desktop and
// the flags, then runs the detector at the fixture's own time, so no real clock is involved and
// what the detector remembers carries over from cycle to cycle.
struct DetectorTimeline {
  platform::fake::FakePlatform os;
  platform::fake::FakeWindowList windows;
  // Declared after os and before desktop because members are built in that order and each takes a
  // reference or pointer to the ones above it.
  platform::Applications applications{os};
  apps::Desktop desktop{windows, &applications};
  DetectorState state;

  // Cycle flags; a cycle's keys change them for that cycle and after.
  bool mic = false, dictating = false, signed_in = true, recording = false;
  std::vector<apps::MeetingApplication> ignored;
  std::optional<RecordedSession> session;
  // Counts calls of the session callback, so a test can tell how often the detector really asked
  // for it.
  int snapshots_taken = 0;

  void run(const std::string& fixture_name) {
    json fixture = testing::load_fixture(fixture_name);
    // Kept in a named variable because items() only refers to the object; on a temporary it would
    // dangle during the loop.
    const json processes = fixture.value("processes", json::object());
    for (const auto& [pid, path] : processes.items()) {
      os.processes[static_cast<std::uint32_t>(std::stoul(pid))] = path.get<std::string>();
    }
    int index = 0;
    for (const auto& cycle : fixture["cycles"]) {
      const std::string where = fixture_name + " cycle " + std::to_string(index++) + " at " + cycle["at"].dump();
      apply(cycle);
      // The inputs are built after apply, so a change written in a cycle already counts in that
      // same cycle.
      auto out = state.cycle(inputs(), testing::at_seconds(cycle["at"].get<double>()));
      testing::expect_cycle(cycle, out.actions, where);
      // Checked only where the fixture states it; a cycle without the key makes no claim about the
      // flag.
      if (cycle.contains("meetingDetected")) {
        EXPECT_EQ(out.meeting_detected, cycle["meetingDetected"].get<bool>()) << where;
      }
      if (cycle.contains("appIds")) {
        EXPECT_EQ(json(out.app_ids), cycle["appIds"]) << where;
      }
    }
  }

  // A key that is missing keeps the value of the previous cycle, so fixtures list only what
  // changes.
  void apply(const json& cycle) {
    if (cycle.contains("windows")) {
      std::vector<platform::RawWindow> raw;
      for (const auto& w : cycle["windows"]) {
        // A window given by title alone is a visible, ordinary one with handle 1 and pid 1, so a
        // cycle with several windows must number them to keep them apart. The list replaces the
        // previous one as a whole.
        raw.push_back({.handle = w.value("hwnd", 1ull),
                       .pid = w.value("pid", 1u),
                       .title = w.value("title", std::string()),
                       .visible = w.value("visible", true),
                       .tool_window = w.value("tool", false),
                       .cloaked = w.value("cloaked", false)});
      }
      windows.set_windows(std::move(raw));
    }
    mic = cycle.value("mic", mic);
    dictating = cycle.value("dictating", dictating);
    signed_in = cycle.value("signedIn", signed_in);
    recording = cycle.value("recording", recording);
    if (cycle.contains("ignored")) {
      ignored.clear();
      for (const auto& id : cycle["ignored"]) ignored.push_back({id.get<std::string>(), ""});
    }
    if (cycle.contains("session")) {
      const auto& s = cycle["session"];
      // Starts from an empty record, so a title or URL left out is cleared and not carried over
      // from the last session.
      session = RecordedSession{};
      if (s.contains("title")) session->title = s["title"].get<std::string>();
      if (s.contains("url")) session->meeting_url = s["url"].get<std::string>();
    }
  }

  DetectorInputs inputs() {
    DetectorInputs in;
    in.windows = desktop.list_windows();
    in.mic_active = mic;
    in.dictating = dictating;
    in.signed_in = signed_in;
    in.ignored = ignored;
    in.recording = recording;
    // Handed over as a callback so that the detector decides when to load the session. It captures
    // this, so the inputs must not outlive the timeline.
    in.snapshot_recording_session = [this] {
      ++snapshots_taken;
      return session;
    };
    in.identity_of_process = [this](std::uint32_t pid) { return desktop.identity_of_process(pid); };
    // The heartbeat test gives one window this pid to stand for the detector's own process.
    in.own_pid = 4242;
    return in;
  }
};

class DetectorTimelines : public ::testing::TestWithParam<std::string> {};

TEST_P(DetectorTimelines, SendsTheExpectedEventsPerCycle) {
  DetectorTimeline timeline;
  timeline.run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DetectorTimelines,
                         ::testing::Values("meet_in_two_browsers.json", "zoom_to_teams.json",
                                           "dictation_and_sign_in.json", "recording_pass_over.json",
                                           "ignored_app_closes_at_once.json", "prune_after_mic_silence.json"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the extension is cut off: "zoom_to_teams.json" becomes
                           // "zoomtoteams".
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::erase(name, '_');
                           return name;
                         });

TEST(Detector, LoadsTheRecordedMeetingOncePerRecording) {
  DetectorTimeline t;
  t.recording = true;
  t.session = RecordedSession{"Standup", std::nullopt};
  // Four cycles, at 3, 6, 9 and 12 s, within one recording must load the session once.
  for (int s = 3; s <= 12; s += 3) t.state.cycle(t.inputs(), testing::at_seconds(s));
  EXPECT_EQ(t.snapshots_taken, 1);
  t.recording = false;
  // This cycle is needed: the detector sees the recording end only if a cycle runs while the flag
  // is off. Without it the next one would look like the same recording.
  t.state.cycle(t.inputs(), testing::at_seconds(15));
  t.recording = true;
  t.state.cycle(t.inputs(), testing::at_seconds(18));
  EXPECT_EQ(t.snapshots_taken, 2);
}

TEST(Detector, HeartbeatCountsBrowserLikeProcessesEvery30Seconds) {
  DetectorTimeline t;
  // Both searcharc.exe and chrome.exe count as browser-like and notepad.exe does not; the window
  // with the detector's own pid adds nothing, so four windows give 2.
  t.os.processes = {{1, "C:\\a\\searcharc.exe"}, {2, "C:\\a\\chrome.exe"}, {3, "C:\\a\\notepad.exe"}};
  t.windows.set_windows({{.handle = 1, .pid = 1, .title = "x"}, {.handle = 2, .pid = 2, .title = "y"},
                         {.handle = 3, .pid = 3, .title = "z"}, {.handle = 4, .pid = 4242, .title = "own"}});
  t.mic = true;
  auto heartbeats = [&](double at) {
    std::vector<std::string> lines;
    for (const auto& a : t.state.cycle(t.inputs(), testing::at_seconds(at)).actions) {
      // A cycle may return other actions as well, so only the log lines of the heartbeat are kept.
      if (a.kind == Action::Kind::Log && a.text.find("heartbeat") != std::string::npos) lines.push_back(a.text);
    }
    return lines;
  };
  // The first cycle logs at once, and the 30 seconds run from there.
  EXPECT_EQ(heartbeats(3), std::vector<std::string>{"[meeting-detector] heartbeat: mic_active=true browser_windows=2"});
  EXPECT_TRUE(heartbeats(32.9).empty());  // 29.9 s: not 30 whole seconds
  // 33 - 3 = 30 s since the last heartbeat; the silent cycle at 32.9 did not restart the count.
  EXPECT_EQ(heartbeats(33).size(), 1u);
}

TEST(Detector, FindsTheOneWindowOfADetection) {
  // The two windows differ only in their third field, 7 against 8. The id "MicrosoftTeams:42:7"
  // holds the last field and then the third, so it fits the first window alone although the titles
  // are equal.
  const apps::WindowInfo teams_a{"Standup | Microsoft Teams meeting", "ms-teams", 7, 42};
  const apps::WindowInfo teams_b{"Standup | Microsoft Teams meeting", "ms-teams", 8, 42};
  const apps::WindowInfo meet{"Meet - abc-defg-hij", "chrome", 9, 50};
  const std::optional<std::string> none;
  EXPECT_TRUE(match_detection_window(teams_a, "MicrosoftTeams:42:7", none, none));
  EXPECT_FALSE(match_detection_window(teams_b, "MicrosoftTeams:42:7", none, none));
  // For Meet the id is the meeting address, which is derived from the window's title.
  EXPECT_TRUE(match_detection_window(meet, "https://meet.google.com/abc-defg-hij", none, none));
  // With an id nothing else counts, even a matching title.
  EXPECT_FALSE(match_detection_window(meet, "x", "Meet - abc-defg-hij", none));
  // Without an id the address may match, here the one built from the title.
  EXPECT_TRUE(match_detection_window(meet, none, none, "https://meet.google.com/abc-defg-hij"));
  EXPECT_TRUE(match_detection_window(meet, none, none, "abc-defg"));  // contained in the title
  // The wanted title is normalised before the comparison, so the speaker glyph and the outer
  // spaces do not matter.
  EXPECT_TRUE(match_detection_window(meet, none, "\U0001F50A Meet - abc-defg-hij ", ""));
  EXPECT_FALSE(match_detection_window(meet, none, "Meet - other", none));
  EXPECT_FALSE(match_detection_window({"Notes", "code", 1, 1}, none, "Notes", none));  // not a meeting
}

}  // namespace
}  // namespace fenlo::detection
