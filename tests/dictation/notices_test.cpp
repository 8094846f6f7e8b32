/*
 * Drives the notices through a DictationFixture and checks what reaches the windows: event names,
 * exact payloads, targets, the overlay's state and the timing figures. Error, alert and busy
 * notices are read back after settle(), which runs the queued main-thread work; the timing event
 * is read without it. Each test, and each case of the error table, builds its own fixture, so an
 * event count covers just the calls made there.
 */
#include "support/log_capture.hpp"
#include "dictation/dictation_fixture.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;

// An object given as extra is merged over code and message, so its own "message" wins. A null or
// an array adds nothing, and the event still goes out with the two base keys.
TEST(Notices, ErrorPayloadsAreSortedAndExtrasMayReplaceTheMessage) {
  struct Case {
    desktop::json extra;
    // Compared as text, which pins the key order too: "has_text" lands between "code" and
    // "message".
    std::string dumped;
  };
  const Case cases[] = {
      {{{"reason", "microphone"}}, R"({"code":"other","message":"boom","reason":"microphone"})"},
      {{{"has_text", true}}, R"({"code":"other","has_text":true,"message":"boom"})"},
      {nullptr, R"({"code":"other","message":"boom"})"},
      {desktop::json::array({1}), R"({"code":"other","message":"boom"})"},
      {{{"message", "replaced"}}, R"({"code":"other","message":"replaced"})"},
  };
  for (const auto& c : cases) {
    DictationFixture f;
    f.notices.emit_dictation_error("other", "boom", c.extra);
    // The flag is already up when the call returns, while the event still waits for the main
    // thread.
    EXPECT_TRUE(f.records.overlay_alert_active.load());
    EXPECT_TRUE(f.events_named(kDictationErrorEvent).empty());  // delivered on the main thread
    f.settle();
    auto events = f.events_named(kDictationErrorEvent);
    ASSERT_EQ(events.size(), 1u) << c.dumped;
    EXPECT_EQ(events[0].target, "*");
    EXPECT_EQ(events[0].payload.dump(), c.dumped);
    auto overlay = f.app->window(kOverlayLabel);
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->visible());
    EXPECT_EQ(overlay->size()->width, kAlertSize.width);
  }
}

TEST(Notices, EachNoticeCarriesItsPayload) {
  DictationFixture f;
  f.hotkey = "CommandOrControl+Shift+Space";
  f.notices.emit_dictation_tap_alert();
  f.notices.emit_dictation_offline_alert();
  // Both calls would use the error event's name, so the count of one below also proves that false
  // sent nothing.
  f.notices.emit_stream_dropped_notice(false);  // nothing
  f.notices.emit_stream_dropped_notice(true);
  f.settle();
  auto tap = f.events_named(kTapAlertEvent);
  ASSERT_EQ(tap.size(), 1u);
  EXPECT_EQ(tap[0].payload, "CommandOrControl+Shift+Space");
  auto offline = f.events_named(kOfflineAlertEvent);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_TRUE(offline[0].payload.is_null());
  auto dropped = f.events_named(kDictationErrorEvent);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].payload.dump(),
            R"({"code":"stream-dropped","has_text":true,)"
            R"("message":"transcription stream closed early; text may be incomplete"})");
}

// There is one slot: queueing twice leaves one notice, the first show empties it, and the second
// finds nothing to send.
TEST(Notices, BusyNoticesAreParkedAndShownOnce) {
  DictationFixture f;
  f.notices.show_pending_dictation_notice();  // empty slot: nothing, the flag untouched
  f.settle();
  EXPECT_FALSE(f.records.overlay_alert_active.load());
  EXPECT_TRUE(f.app->events().empty());

  f.notices.queue_dictation_busy_notice();
  f.notices.queue_dictation_busy_notice();
  f.settle();
  EXPECT_TRUE(f.app->events().empty());  // parked, not shown
  f.notices.show_pending_dictation_notice();
  f.notices.show_pending_dictation_notice();
  f.settle();
  auto busy = f.events_named(kBusyEvent);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_TRUE(busy[0].payload.is_null());
  EXPECT_TRUE(f.records.overlay_alert_active.load());
}

TEST(Notices, ANoticeCancelsAPendingHide) {
  DictationFixture f;
  f.overlay.show_dictation_overlay_pill();
  f.overlay.hide_dictation_overlay();
  f.notices.emit_dictation_offline_alert();
  // Waits past the 50 ms after which a hide takes the window away, so a hide still pending would
  // show up here.
  f.settle(100ms);
  EXPECT_TRUE(f.app->window(kOverlayLabel)->visible());
}

TEST(Notices, TimingsFollowTheMarks) {
  struct Case {
    const char* what;
    bool stopped, transcribed, processed;
    std::string dumped;  // with stopped at +1000 ms, transcribed +1300, processed +1700, now +2000
  };
  // The total runs from the stop to now, 2000 - 1000 = 1000. Injection starts at the latest mark
  // present: 2000 - 1700 = 300 when polished, 2000 - 1300 = 700 without a request, 2000 - 1000 =
  // 1000 with the stop alone. A missing processed mark gives a null polish, but a missing
  // transcribed mark gives 0.
  const Case cases[] = {
      {"polished", true, true, true,
       R"({"recording_duration_ms":1000,"transcription_duration_ms":300,"polish_duration_ms":400,)"
       R"("injection_duration_ms":300,"total_processing_ms":1000})"},
      {"no request", true, true, false,
       R"({"recording_duration_ms":1000,"transcription_duration_ms":300,"polish_duration_ms":null,)"
       R"("injection_duration_ms":700,"total_processing_ms":1000})"},
      {"no transcript mark", true, false, false,
       R"({"recording_duration_ms":1000,"transcription_duration_ms":0,"polish_duration_ms":null,)"
       R"("injection_duration_ms":1000,"total_processing_ms":1000})"},
  };
  for (const auto& c : cases) {
    const Clock::Instant t0{};
    DictationTimingMarks marks;
    marks.recording_started = t0;
    if (c.stopped) marks.recording_stopped = t0 + 1000ms;
    if (c.transcribed) marks.transcribed = t0 + 1300ms;
    if (c.processed) marks.processed = t0 + 1700ms;
    auto t = compute_timings(marks, t0 + 2000ms);
    ASSERT_TRUE(t.has_value()) << c.what;
    EXPECT_EQ(to_json(*t).dump(), c.dumped) << c.what;
  }
  DictationTimingMarks unstopped;
  unstopped.recording_started = Clock::Instant{};
  // Without a stop mark there is no result at all, rather than one filled with zeros.
  EXPECT_FALSE(compute_timings(unstopped, Clock::Instant{} + 1s).has_value());
  DictationTimingMarks backwards;  // a mark earlier than the one before counts as 0
  backwards.recording_started = Clock::Instant{} + 5s;
  backwards.recording_stopped = Clock::Instant{} + 1s;
  EXPECT_EQ(compute_timings(backwards, Clock::Instant{} + 2s)->recording_duration_ms, 0u);
}

TEST(Notices, TimingEventGoesToAllWindowsOnlyForAStoppedDictation) {
  test::LogCapture logs("fenlo_lib::dictation_commands");
  DictationFixture f;
  f.notices.emit_dictation_timings();  // no marks: nothing
  EXPECT_TRUE(f.app->events().empty());
  // Stamps the start from the fixture's clock, so the 1200 ms advance becomes the recording
  // duration.
  f.notices.start_timing_marks();
  f.clock.advance(1200ms);
  f.notices.with_marks([&](DictationTimingMarks& m) { m.recording_stopped = f.clock.now(); });
  f.clock.advance(250ms);
  f.notices.emit_dictation_timings();
  auto timing = f.events_named(kTimingEvent);
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0].target, "*");
  EXPECT_EQ(timing[0].payload["recording_duration_ms"], 1200);
  // Neither transcribed nor processed was marked, so injection takes the whole 250 ms since the
  // stop and equals the total.
  EXPECT_EQ(timing[0].payload["injection_duration_ms"], 250);
  // The log line writes an absent polish time as None with the unit still attached, where the JSON
  // has null.
  EXPECT_TRUE(logs.contains(
      "Dictation timings: rec=1200ms, transcribe=0ms, polish=Nonems, inject=250ms, total=250ms"));
}

}  // namespace
}  // namespace fenlo::dictation
