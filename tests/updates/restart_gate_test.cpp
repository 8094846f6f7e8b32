// The restart reservation, the quiet moment and the quiet-relaunch marker.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/shell_services.hpp"
#include "base/clock.hpp"
#include "support/temp_dir.hpp"
#include "updates/relaunch_marker.hpp"
#include "updates/restart_checks.hpp"

namespace fenlo::updates {
namespace {

using namespace std::chrono_literals;

// Checks the rules that decide whether a restart may happen and what the next start learns from
// it. The reservation gate keeps starts and restarts apart, the safety check joins four answers
// about running work, and the quiet moment check takes a safety answer as one of its own inputs.
// The marker then carries one word across the restart, and its age decides whether it still
// counts. The tables of checks start from a set in which everything allows the restart and spoil
// one answer at a time, so a failure names the check at fault.
TEST(RestartReservation, RefusesWhileAStartHoldsTheGateOrWorkIsRunning) {
  app::RestartReservation gate;
  {
    // The returned value is the hold itself: restarts are kept out for as long as it lives, here
    // to the end of the block.
    auto hold = gate.ensure_no_restart_pending();
    ASSERT_TRUE(hold.has_value());
    // Held from another thread, as a dictation start would.
    std::thread([&] {
      // The callback says the work is safe, so the hold alone causes the refusal. It must come
      // back at once: if it waited for the hold, `join` would never return, since this thread lets
      // go only after it.
      auto r = gate.reserve_restart([] { return true; });
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "recording or saving is in progress");
    }).join();
  }
  auto unsafe = gate.reserve_restart([] { return false; });
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error(), "wait for recording and saving to finish before restarting");
  // A refused attempt must leave nothing reserved, or starts would be blocked with no restart
  // coming.
  EXPECT_TRUE(gate.ensure_no_restart_pending().has_value());

  ASSERT_TRUE(gate.reserve_restart([] { return true; }).has_value());
  ASSERT_TRUE(gate.reserve_restart([] { return true; }).has_value());  // again: still fine
  auto refused = gate.ensure_no_restart_pending();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "restart-pending");
  // Reservations are not counted: this one release undoes both calls above.
  gate.release_reservation();
  EXPECT_TRUE(gate.ensure_no_restart_pending().has_value());
}

TEST(RestartSafety, EachCheckFailingAloneMakesItUnsafe) {
  // The answers point different ways: the operation must be free and dictation idle, while
  // recording and uploads must be false.
  auto safe = [] {
    return RestartSafety{.meeting_recording = [] { return false; },
                         .recording_operation_free = [] { return true; },
                         .uploads_in_progress = [] { return false; },
                         .dictation_idle = [] { return true; }};
  };
  EXPECT_TRUE(is_restart_safe(safe()));
  // The last case has no callback at all. Such an unanswered question must count as unsafe, and
  // calling an empty `std::function` would throw.
  const std::vector<std::pair<const char*, std::function<void(RestartSafety&)>>> cases = {
      {"recording", [](RestartSafety& s) { s.meeting_recording = [] { return true; }; }},
      {"start or stop", [](RestartSafety& s) { s.recording_operation_free = [] { return false; }; }},
      {"upload", [](RestartSafety& s) { s.uploads_in_progress = [] { return true; }; }},
      {"dictation", [](RestartSafety& s) { s.dictation_idle = [] { return false; }; }},
      {"unanswered", [](RestartSafety& s) { s.uploads_in_progress = nullptr; }},
  };
  for (const auto& [name, change] : cases) {
    // A fresh set for each case, so that the change of one does not hide the result of the next.
    auto s = safe();
    change(s);
    EXPECT_FALSE(is_restart_safe(s)) << name;
  }
}

TEST(RestartSafety, UploadsCountWhileTheLockIsHeldOrAFinalizationRuns) {
  meeting::recording::UploadLock lock;
  meeting::FinalizationRegistry registry;
  EXPECT_FALSE(uploads_in_progress(lock, registry));
  {
    // Lives to the end of the block, so the registry is still empty and the lock alone gives the
    // answer.
    auto permit = lock.try_acquire();
    EXPECT_TRUE(uploads_in_progress(lock, registry));
  }
  std::promise<meeting::FinalizationOutcome> finishing;
  registry.add("s1", finishing.get_future().share());
  EXPECT_TRUE(uploads_in_progress(lock, registry));
  // The entry is never removed here: a finalization stops counting as soon as its future is ready.
  finishing.set_value(std::optional<std::string>("m1"));
  EXPECT_FALSE(uploads_in_progress(lock, registry));
}

TEST(QuietMoment, EachOfTheSevenChecks) {
  // The values sit on the limits. An idle time of exactly 600,000 ms is enough, while 599,999
  // below is not. The meeting callback says no only when asked about 600 s, so a check that used
  // another span, say 300 s, would be told a meeting is near and fail.
  auto quiet = [] {
    return QuietMomentPeers{.downloaded_version = [] { return std::optional<std::string>("0.9.0"); },
                            .failed_quiet_update_version = [] { return std::optional<std::string>(); },
                            .restart_safe = [] { return true; },
                            .idle_time = [] { return std::optional(600'000ms); },
                            .microphone_in_use = [] { return false; },
                            .meeting_starts_within = [](std::chrono::seconds w) { return w != 600s; }};
  };
  EXPECT_TRUE(is_quiet_moment(quiet()));
  // An idle time that cannot be told counts as the user being there, so the restart is put off.
  const std::vector<std::pair<const char*, std::function<void(QuietMomentPeers&)>>> cases = {
      {"nothing downloaded", [](QuietMomentPeers& p) { p.downloaded_version = [] { return std::optional<std::string>(); }; }},
      {"this version failed quietly",
       [](QuietMomentPeers& p) { p.failed_quiet_update_version = [] { return std::optional<std::string>("0.9.0"); }; }},
      {"not restart-safe", [](QuietMomentPeers& p) { p.restart_safe = [] { return false; }; }},
      {"input 599,999 ms ago", [](QuietMomentPeers& p) { p.idle_time = [] { return std::optional(599'999ms); }; }},
      {"idle time unknown", [](QuietMomentPeers& p) { p.idle_time = [] { return std::optional<std::chrono::milliseconds>(); }; }},
      {"microphone in use", [](QuietMomentPeers& p) { p.microphone_in_use = [] { return true; }; }},
      {"meeting within 600 s", [](QuietMomentPeers& p) { p.meeting_starts_within = [](std::chrono::seconds) { return true; }; }},
  };
  for (const auto& [name, change] : cases) {
    auto p = quiet();
    change(p);
    EXPECT_FALSE(is_quiet_moment(p)) << name;
  }
  // Only a failure of the very version now downloaded blocks: 0.8.9 failed, 0.9.0 is waiting, so
  // the restart may go on.
  auto other_failed = quiet();
  other_failed.failed_quiet_update_version = [] { return std::optional<std::string>("0.8.9"); };
  EXPECT_TRUE(is_quiet_moment(other_failed));
}

class MarkerTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return *quiet_relaunch_marker_path(dir.path()); }
  // A marker written `age` before the clock's now.
  void write_aged(std::string_view word, Clock::Duration age) {
    // Write first, then set the time: writing gives the file the present time and would undo an
    // age set before.
    write_quiet_relaunch_marker(path(), word);
    auto when = std::chrono::file_clock::from_sys(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.wall_now() - age));
    std::filesystem::last_write_time(path(), when);
  }
  std::optional<std::string> take() { return take_quiet_relaunch_marker(path(), clock, flag); }

  test::TempDir dir;
  FakeClock clock{std::chrono::system_clock::now()};
  std::atomic<bool> flag{false};
};

TEST_F(MarkerTest, FreshBelow120WholeSecondsAndDeletedWhenTaken) {
  struct Case {
    Clock::Duration age;
    bool honoured;
  };
  // The age is cut to whole seconds before it is compared: 119.9 s becomes 119 and still counts,
  // 120 s does not. A marker from the future, here by 5 s, is refused too.
  for (auto [age, honoured] : {Case{0s, true}, Case{119s, true}, Case{119900ms, true}, Case{120s, false},
                               Case{3600s, false}, Case{-5s, false}}) {
    write_aged("tray", age);
    EXPECT_EQ(take(), honoured ? std::optional<std::string>("tray") : std::nullopt)
        << std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    // It must be gone even when it was too old, or it would be looked at again on the next start.
    EXPECT_FALSE(std::filesystem::exists(path()));
  }
  EXPECT_EQ(take(), std::nullopt);  // no marker at all
}

TEST_F(MarkerTest, WordsSetTheQuietFlagButFocused) {
  // The word is not checked against a list: an unknown one is handed back as it is and still makes
  // the start quiet.
  for (std::string word : {"tray", "hidden", "minimized", "visible", "something else"}) {
    flag = false;
    write_aged(word, 1s);
    EXPECT_EQ(take(), word);
    EXPECT_TRUE(flag.load()) << word;
  }
  // The flag is still true from the last round, so the check below shows that "focused" clears it
  // and does not merely leave it alone.
  write_aged("focused", 1s);
  EXPECT_EQ(take(), "focused");
  EXPECT_FALSE(flag.load());

  { std::ofstream(path(), std::ios::binary) << "\xff\xfe"; }
  flag = false;
  // The two bytes are not valid UTF-8. Nothing is taken from the file, yet it is deleted like any
  // other marker.
  EXPECT_EQ(take(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path()));

  // Without a data folder nothing is written and nothing is taken.
  EXPECT_EQ(quiet_relaunch_marker_path(std::nullopt), std::nullopt);
  write_quiet_relaunch_marker(std::nullopt, "tray");
  EXPECT_EQ(take_quiet_relaunch_marker(std::nullopt, clock, flag), std::nullopt);
}

}  // namespace
}  // namespace fenlo::updates
