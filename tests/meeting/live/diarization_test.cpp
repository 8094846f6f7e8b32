/*
 * Checks the live diarization state as audio goes out and speaker events come back, with no server
 * behind it. Fed samples gather in the state's pending buffer, are cut into frames and go to an
 * outbox that the tests read in the connection's place. JSON event frames change the list of
 * speaker turns. Lost audio or an unreadable event sets the degraded flag, which keeps the result
 * from counting as clean.
 */
#include "meeting/live/diarization.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/log_capture.hpp"

namespace fenlo::meeting {
namespace {

std::size_t count_lines(const test::LogCapture& logs, std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<float> samples(std::size_t n, float value = 0.25f) { return std::vector<float>(n, value); }

// Stands for an open connection. The outbox is shared, so a test can read or close the one the
// feed writes to.
struct Connected {
  std::shared_ptr<live::DiarizationState> state = live::new_diarization_state(nullptr, "rt-1");
  std::shared_ptr<live::DiarizationOutbox> outbox = std::make_shared<live::DiarizationOutbox>();
  Connected() {
    state->outbox = outbox;
    state->connected_once = true;
  }
};

TEST(DiarizationFeed, FramesWholeHundredMillisecondsWhileConnected) {
  Connected c;
  live::feed_diarization_audio(*c.state, samples(1'599));
  EXPECT_EQ(c.outbox->size(), 0u);
  // 1,599 + 1 = 1,600 samples, 100 ms at 16 kHz: only the sample that fills the frame sends it.
  live::feed_diarization_audio(*c.state, samples(1));
  ASSERT_EQ(c.outbox->size(), 1u);
  EXPECT_TRUE(c.state->inner.pending.empty());
  FakeClock clock;
  auto item = c.outbox->receive(clock, clock.now());
  ASSERT_TRUE(item);
  const auto& bytes = std::get<live::DiarizationAudio>(*item).bytes;
  ASSERT_EQ(bytes.size(), live::kDiarizationFrameBytes);
  float first = 0;
  std::memcpy(&first, bytes.data(), 4);  // the test machine is little-endian
  EXPECT_EQ(first, 0.25f);
  EXPECT_EQ(c.state->total_samples.load(), 1'600u);
}

TEST(DiarizationFeed, BuffersSixSecondsBeforeTheFirstConnectionAndDropsBetweenConnections) {
  auto state = live::new_diarization_state(nullptr, "rt-1");
  // 6 s x 16,000 = 96,000 samples is the most that is kept. One more empties the whole buffer, not
  // just its oldest part, and buffering then starts again from nothing.
  live::feed_diarization_audio(*state, samples(96'000));
  EXPECT_EQ(state->inner.pending.size(), 96'000u);
  EXPECT_FALSE(state->degraded);
  live::feed_diarization_audio(*state, samples(1));
  EXPECT_TRUE(state->inner.pending.empty());
  EXPECT_TRUE(state->degraded);
  live::feed_diarization_audio(*state, samples(1'000));
  EXPECT_EQ(state->inner.pending.size(), 1'000u);

  state->connected_once = true;  // a connection came and went
  // With connected_once set and no outbox, audio is dropped rather than kept, and the 1,000
  // samples still pending go with it.
  live::feed_diarization_audio(*state, samples(10));
  EXPECT_TRUE(state->inner.pending.empty());
  // 96,000 + 1 + 1,000 + 10 = 97,011. Stopping does not end the count either, which adds 10 more
  // below.
  EXPECT_EQ(state->total_samples.load(), 97'011u) << "counted even when dropped";

  state->stopped = true;
  live::feed_diarization_audio(*state, samples(10));
  EXPECT_EQ(state->total_samples.load(), 97'021u);
}

TEST(DiarizationFeed, AFullOrClosedOutboxDropsAndWarnsOnceWithoutWaiting) {
  test::LogCapture logs;
  Connected c;
  // 70 frames are more than the outbox takes. The surplus is not left in pending for a later try.
  live::feed_diarization_audio(*c.state, samples(live::kDiarizationFrameSamples * 70));
  EXPECT_EQ(c.outbox->size(), live::kDiarizationOutboxItems);
  EXPECT_TRUE(c.state->inner.pending.empty());
  EXPECT_TRUE(c.state->degraded);
  live::feed_diarization_audio(*c.state, samples(live::kDiarizationFrameSamples));
  c.outbox->close();
  live::feed_diarization_audio(*c.state, samples(live::kDiarizationFrameSamples));
  EXPECT_EQ(count_lines(logs, "[diarization] audio send failed, dropping frames — labels fall back to the speaker-id rerun: "
                       "no available capacity"),
            1u);
  // The shorter text would also match a warning about the closed outbox, whose error differs, so a
  // count of one shows that later failures stay silent.
  EXPECT_EQ(count_lines(logs, "audio send failed"), 1u);
}

TEST(DiarizationEvents, TurnsOnTheRecordingTimeLine) {
  Connected c;
  c.state->inner.stream_offset = 1.0;
  live::handle_diarization_event(*c.state, R"({"type":"diarization_speaker_start","data":{"timestamp":0.5,"speaker":"SPEAKER_0"}})");
  ASSERT_EQ(c.state->inner.turns.size(), 1u);
  EXPECT_EQ(c.state->inner.turns[0], (live::SpeakerTurn{"SPEAKER_0", 1.5, std::nullopt}));

  // A second start of the same speaker ends the open turn; an end before the start clamps.
  live::handle_diarization_event(*c.state, R"({"type":"diarization_speaker_start","data":{"timestamp":4,"speaker":"SPEAKER_0"}})");
  live::handle_diarization_event(*c.state, R"({"type":"diarization_speaker_start","data":{"timestamp":9,"speaker":"Alice"}})");
  live::handle_diarization_event(*c.state, R"({"type":"diarization_speaker_end","data":{"timestamp":2,"speaker":"Alice"}})");
  live::handle_diarization_event(*c.state, R"({"type":"diarization_speaker_end","data":{"timestamp":2,"speaker":"Bob"}})");
  // Each event time is moved by the offset of 1.0. The start at 4 ends the first turn and opens
  // the next at 5.0. Alice starts at 10.0 and her end at 3.0 is raised to that. Bob has no open
  // turn, so his end adds nothing.
  EXPECT_EQ(c.state->inner.turns, (std::vector<live::SpeakerTurn>{{"SPEAKER_0", 1.5, 5.0},
                                                             {"SPEAKER_0", 5.0, std::nullopt},
                                                             {"Alice", 10.0, 10.0}}));
  EXPECT_FALSE(c.state->degraded);

  // 320,000 samples / 16,000 = 20 s, which becomes the end of the turn still open.
  c.state->total_samples = 16'000 * 20;
  live::close_open_speaker_turns(*c.state);
  EXPECT_EQ(c.state->inner.turns[1].end, 20.0);
  EXPECT_TRUE(c.state->inner.open_turns.empty());
}

TEST(DiarizationEvents, BadFramesDegradeAndWarnAsTheyShould) {
  test::LogCapture logs;
  Connected c;
  struct Case {
    std::string frame;
    bool degrades;
  };
  // Frames of an unknown kind are passed over. A speaker event with a missing or wrongly typed
  // field, or text that is not JSON, may mean a lost turn and so degrades the state.
  for (const auto& e : std::vector<Case>{{R"({"type":"something_else"})", false},
                                         {R"({"type":7})", false},
                                         {R"([1,2])", false},
                                         {R"({"type":"diarization_speaker_start"})", true},
                                         {R"({"type":"diarization_speaker_start","data":{"timestamp":"1","speaker":"A"}})", true},
                                         {R"({"type":"diarization_speaker_end","data":{"timestamp":1}})", true},
                                         {"not json", true}}) {
    c.state->degraded = false;
    live::handle_diarization_event(*c.state, e.frame);
    EXPECT_EQ(c.state->degraded.load(), e.degrades) << e.frame;
  }
  live::handle_diarization_event(*c.state, "{broken");
  // The table's "not json" frame has already logged this line, so the second broken frame adds
  // none.
  EXPECT_EQ(count_lines(logs, "[diarization] unparseable event frame — protocol drift?"), 1u);
  live::handle_diarization_event(*c.state, R"({"type":"error"})");
  EXPECT_EQ(count_lines(logs, R"([diarization] server error: {"type":"error"})"), 1u);
  live::handle_diarization_event(*c.state, R"({"type":"error","message":"quota"})");
  EXPECT_EQ(count_lines(logs, "[diarization] server error: quota"), 1u);
  EXPECT_TRUE(c.state->inner.turns.empty());
}

TEST(DiarizationLabels, EachConnectionNumbersAboveTheLast) {
  // The offset is added to the number in the label, and next_speaker ends up one above the highest
  // number given out: SPEAKER_1 becomes 3 + 1 = 4, so the next is 5.
  live::DiarizationInner inner{.speaker_offset = 3, .next_speaker = 3};
  EXPECT_EQ(live::normalize_speaker_label(inner, "SPEAKER_0"), "SPEAKER_3");
  EXPECT_EQ(live::normalize_speaker_label(inner, "SPEAKER_1"), "SPEAKER_4");
  EXPECT_EQ(inner.next_speaker, 5u);
  EXPECT_EQ(live::normalize_speaker_label(inner, "SPEAKER_+2"), "SPEAKER_5");
  EXPECT_EQ(inner.next_speaker, 6u);
  // Labels without a plain number stay as they are and leave next_speaker alone. 4294967296 is
  // 2^32, one more than 32 bits can hold.
  for (std::string_view kept : {"SPEAKER_-1", "SPEAKER_", "SPEAKER_+", "Alice", "SPEAKER_4294967296", "SPEAKER_1x"}) {
    EXPECT_EQ(live::normalize_speaker_label(inner, kept), kept);
  }
  EXPECT_EQ(inner.next_speaker, 6u);
}

TEST(DiarizationStop, TailIsPaddedToOneFrameAndCleanNeedsADrain) {
  Connected c;
  live::feed_diarization_audio(*c.state, samples(800));
  auto tail = live::take_diarization_tail(*c.state);
  ASSERT_EQ(tail.size(), live::kDiarizationFrameBytes);
  float last = 1;
  std::memcpy(&last, tail.data() + tail.size() - 4, 4);
  EXPECT_EQ(last, 0.0f);
  EXPECT_TRUE(c.state->inner.pending.empty());
  // With nothing pending there is no frame at all, not one of silence.
  EXPECT_EQ(live::take_diarization_tail(*c.state), "");

  // Connected, never degraded, but the close never came: not clean.
  EXPECT_FALSE(diarization_clean(*c.state));
  c.state->drained = true;
  EXPECT_TRUE(diarization_clean(*c.state));
  c.state->degraded = true;
  EXPECT_FALSE(diarization_clean(*c.state));
}

TEST(DiarizationOutbox, FinishWaitsForRoomUntilItsDeadline) {
  FakeClock clock;
  live::DiarizationOutbox outbox(1);
  ASSERT_TRUE(outbox.try_send(live::DiarizationAudio{"a"}));
  // The single place is taken and the deadline is already now, so the send gives up instead of
  // waiting.
  EXPECT_EQ(outbox.send(live::DiarizationFinish{}, clock, clock.now()).error(), "no available capacity");
  ASSERT_TRUE(outbox.receive(clock, clock.now()));
  EXPECT_TRUE(outbox.send(live::DiarizationFinish{"t"}, clock, clock.now()));
  outbox.close();
  EXPECT_EQ(outbox.try_send(live::DiarizationAudio{}).error(), "channel closed");
  EXPECT_TRUE(outbox.receive(clock, clock.now())) << "what was queued before the close is still read";
  EXPECT_FALSE(outbox.receive(clock, clock.now()));
}

}  // namespace
}  // namespace fenlo::meeting
