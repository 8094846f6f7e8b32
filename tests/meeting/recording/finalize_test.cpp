// The end of a live recording against the fake cloud over real sockets: the resend of pending
// audio batches four at a time, the drain round's settling, and the finalization's branches
// (complete, incomplete with the missing chunks recorded, live audio ended, transcript sends
// stuck, the notes, a pipeline that never finished) with the stop's result each gives.
#include "meeting/recording/finalize.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_realtime.hpp"
#include "meeting/live/drain.hpp"
#include "support/api_at_fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRealtime;
using fakes::RealtimeScript;
using nlohmann::json;

// Plays the stop of a live recording: record writes a real one to disk, make_live and add_pending
// build the session state a capture leaves behind, and run carries the coroutine on the runtime
// while the test thread waits. Scripted answers of the fake service pick the branch; its request
// log, the saved files and the returned id show the result. Released batches are read back from
// mixed.wav, so record has to write enough samples for them. A batch here spans five chunks.
constexpr std::uint64_t kBatchSamples = 5 * store::kChunkSamples;

// The stop's answer as one text: the id, or "error: " and the message.
std::string answer(const FinalizationOutcome& outcome) {
  if (!outcome) return "error: " + outcome.error();
  // A success without an id reads "null", which keeps it apart from both an id and an error.
  return outcome->value_or("null");
}

// Counts the lines that hold the text, so a test can demand exactly one where a plain search would
// also accept repeats.
std::size_t count_lines(const test::LogCapture& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// Time is a FakeClock that the tests advance themselves, so a drain window passes on demand while
// sockets and threads run in real time.
class LiveEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.start());
    fake = FakeRealtime::install(cloud);
    api = test::api_at_fake_cloud(cloud, connection, "session-token");
    ASSERT_TRUE(api);
    session_id = make_recording_session_id(clock.wall_now());
  }
  // The store, the cloud and the client are declared after the runtime and so are destroyed before
  // it. Work that still uses them has to end here first.
  void TearDown() override { runtime.shutdown(5s); }

  // A recording of `samples` samples, closed, with its meta.json written and a recovery link.
  std::optional<store::RecordingMeta> record(std::uint64_t samples, std::optional<std::string> notes = std::nullopt) {
    // The samples must be appended before finalize_recording_wav, which takes the writer away. A
    // failed EXPECT does not leave the helper, so a failure at the end comes back as an empty
    // optional.
    auto writer = store.create_recording({.session_id = session_id, .started_at = clock.wall_now()}, std::nullopt);
    EXPECT_TRUE(writer) << writer.error();
    std::vector<float> audio(samples, 0.25f);
    EXPECT_TRUE(store.append_recording_samples(*writer, audio));
    EXPECT_TRUE(store.finalize_recording_wav(std::move(*writer)));
    EXPECT_TRUE(store.save_recording_recovery_link(
        session_id, {.session_id = "rt-1", .meeting_id = "meeting-1", .api_base = cloud.http_url(), .notebook_id = "nb-1"}));
    auto meta = store.finalize_recording_files(session_id, std::string("transcript"), notes);
    EXPECT_TRUE(meta) << meta.error();
    return meta ? std::optional<store::RecordingMeta>(*meta) : std::nullopt;
  }

  std::shared_ptr<live::LiveSession> make_live() {
    // The ids repeat those of the recovery link in record, so the session and the saved recording
    // speak of the same meeting and notebook.
    return std::make_shared<live::LiveSession>(live::LiveSessionStart{.realtime_session_id = "rt-1",
                                                          .meeting_id = "meeting-1",
                                                          .notebook_id = "nb-1",
                                                          .session_id = session_id,
                                                          .api = api},
                                         clock.now());
  }
  // Pending batches of 5 chunks at 0, 5, 10, ... with their audio released (read back from
  // mixed.wav) unless `in_memory`.
  void add_pending(live::LiveSession& live, std::size_t count, bool in_memory = false) {
    std::lock_guard lock(live.pending_batches_mutex);
    for (std::uint32_t i = 0; i < count; ++i) {
      live::PendingAudioBatch batch{.chunk_count = 5};
      // Filler as long as the batch would be in base64: two bytes for a sample, four characters
      // for every three bytes.
      if (in_memory) batch.audio = std::make_shared<const std::string>(std::string(4 * kBatchSamples * 2 / 3, 'A'));
      // The key is the batch's first chunk, so with five chunks each the batches sit at 0, 5, 10
      // and so on.
      live.pending_batches[5 * i] = batch;
    }
    // The next free index is also the number of chunks so far: two batches give the chunk_total of
    // 10 checked below.
    live.next_chunk_index = static_cast<std::uint32_t>(5 * count);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    // The callback refers to this local promise, so run must not return before it has fired. get()
    // sees to that even when the 30 s check has failed, and it rethrows an exception from the
    // coroutine.
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(runtime.executor(), std::move(task), [&done](std::exception_ptr error, T value) {
      if (error) {
        done.set_exception(error);
      } else {
        done.set_value(std::move(value));
      }
    });
    EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
    return result.get();
  }

  // The input of a stop where all went well, so the outcome depends on the live session and on the
  // service's answers.
  recording::FinalizeInput joined(std::shared_ptr<live::LiveSession> live, std::optional<store::RecordingMeta> meta) {
    return {.session_id = session_id,
            .meta = std::move(meta),
            .live = std::move(live),
            .pipeline_joined = true,
            .capture_finished = true,
            .has_audio = true,
            .diarization_clean = true,
            .transcript_clean = true};
  }
  FinalizationOutcome finalize(recording::FinalizeInput input) { return run(recording::finalize_meeting_recording(peers, std::move(input))); }
  // Loads the recording from disk again, so a check sees what was saved and not the copy the test
  // passed in.
  std::optional<store::RealtimeRecording> link() {
    auto meta = store.load_recording(session_id);
    return meta ? meta->realtime : std::nullopt;
  }

  test::TempDir data;
  FakeClock clock;
  QueuedMainThread main;
  Runtime runtime{nullptr, &main, clock, RuntimeOptions{2, 8}};
  persist::FileWriter writer;
  store::RecordingStore store{data.path(), writer, clock};
  fakes::FakeCloud cloud;
  std::shared_ptr<FakeRealtime> fake;
  api::ApiConnection connection;
  std::shared_ptr<api::ApiClient> api;
  std::string session_id;
  // Atomic because the finalization that calls back runs on the runtime's threads.
  std::atomic<int> prunes{0};
  recording::FinalizePeers peers{runtime, clock, store, {}, [this] { ++prunes; }};
};

TEST_F(LiveEnd, SevenBatchesNeverHaveMoreThanFourInFlight) {
  // Exactly the length of the seven batches, whose audio has been released and must come from the
  // file.
  record(7 * kBatchSamples);
  auto live = make_live();
  add_pending(*live, 7);
  // The answers wait until four sends overlap, and 100 ms more: a fifth would show in the count
  // then; fewer than four keep them waiting to the hold's limit and show as fewer.
  fake->hold_audio_until_in_flight(4, 100ms);
  EXPECT_EQ(run(live::drain_audio_batches(runtime.blocking_executor(), live, store)), live::DrainRound::acknowledged);
  EXPECT_EQ(fake->max_audio_in_flight(), 4u);
  EXPECT_EQ(fake->chunks("rt-1").size(), 35u) << "every batch read back from mixed.wav arrived whole";
  EXPECT_TRUE(live->pending_batches.empty());
  EXPECT_EQ(live->audio_sends_in_flight, 0u);
}

// The blocks use a new session each but share the fake service, the log and the recording, so
// request and log counts add up from block to block. A scripted answer serves one request.
TEST_F(LiveEnd, ResendOutcomesSettleEachBatch) {
  record(2 * kBatchSamples);
  test::LogCapture log(live::kCommandsTarget);
  {
    // A released batch reaching past the end of mixed.wav is not sent and stays pending.
    auto live = make_live();
    // The recording holds ten chunks, and the third batch would need chunks 10 to 14.
    add_pending(*live, 3);
    fake->script(FakeRealtime::Call::audio, {});
    fake->script(FakeRealtime::Call::audio, {});
    // The round still counts as acknowledged, because the other two batches went through.
    EXPECT_EQ(run(live::drain_audio_batches(runtime.blocking_executor(), live, store)), live::DrainRound::acknowledged);
    ASSERT_EQ(live->pending_batches.size(), 1u);
    // Had the flag stayed set, a later round would take the batch for one already being sent.
    EXPECT_FALSE(live->pending_batches.at(10).in_flight);
    EXPECT_EQ(cloud.requests_to("/api/realtime/sessions/rt-1/audio").size(), 2u);
    EXPECT_EQ(count_lines(log, "[realtime] audio batch 10 cannot be resent: "), 1u);
  }
  {
    // 403 ends nothing and marks nothing; the batches stay for the next round.
    auto live = make_live();
    add_pending(*live, 2, true);
    for (int i = 0; i < 2; ++i) fake->script(FakeRealtime::Call::audio, {.status = 403, .body = "no"});
    // No batch was accepted, and a 403 does not say that the session is gone, so the round reports
    // that it got nowhere.
    EXPECT_EQ(run(live::drain_audio_batches(runtime.blocking_executor(), live, store)), live::DrainRound::no_progress);
    EXPECT_EQ(live->pending_batches.size(), 2u);
    EXPECT_FALSE(live->live_audio_stopped);
    EXPECT_FALSE(live->rejected);
    EXPECT_FALSE(store.has_automatic_upload_marker(session_id));
  }
  {
    // Two 404s: live audio ends, the rejection is logged and the marker written once.
    auto live = make_live();
    add_pending(*live, 2, true);
    for (int i = 0; i < 2; ++i) fake->script(FakeRealtime::Call::audio, {.status = 404, .body = "gone"});
    EXPECT_EQ(run(live::drain_audio_batches(runtime.blocking_executor(), live, store)), live::DrainRound::live_audio_stopped);
    EXPECT_TRUE(live->live_audio_stopped);
    EXPECT_EQ(live->pending_batches.size(), 2u);
    // Both requests were refused, but the rejection belongs to the session and is reported once;
    // the line after it belongs to the request and appears twice.
    EXPECT_EQ(count_lines(log, "[realtime] backend rejected the live recording"), 1u);
    EXPECT_EQ(count_lines(log, "[realtime] live session is gone; audio will be uploaded after stop"), 2u);
    EXPECT_TRUE(store.has_automatic_upload_marker(session_id));
    // The fake has no scripted answer left and would accept the batches now, so this result shows
    // that the stopped flag is looked at before anything is sent.
    EXPECT_EQ(run(live::drain_audio_batches(runtime.blocking_executor(), live, store)), live::DrainRound::live_audio_stopped)
        << "a later round does nothing";
  }
  {
    // 200 with ignored true ends live audio although the status was a success.
    auto live = make_live();
    add_pending(*live, 1, true);
    // For an audio call the flag is the answer's "ignored" field; the status stays a success.
    fake->script(FakeRealtime::Call::audio, {.flag = true});
    EXPECT_EQ(run(live::drain_audio_batches(runtime.blocking_executor(), live, store)), live::DrainRound::live_audio_stopped);
    EXPECT_EQ(live->pending_batches.size(), 1u);
  }
}

// The pending batches have to be drained before the stop request, which tells the service that the
// audio is complete. The recording is marked uploaded once the service agrees.
TEST_F(LiveEnd, CompleteLiveStreamIsStoppedAndMarkedUploaded) {
  auto meta = record(2 * kBatchSamples);
  auto live = make_live();
  add_pending(*live, 2);
  // Set beforehand, so that its absence at the end shows that success clears it.
  ASSERT_TRUE(store.mark_automatic_upload(session_id));
  EXPECT_EQ(answer(finalize(joined(live, meta))), "meeting-1");

  auto stops = fake->stops("rt-1");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], (json{{"audioComplete", true}, {"diarizationClean", true}, {"fallbackMode", false}}));
  auto saved = link();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->audio_complete);
  EXPECT_TRUE(saved->stream_complete);
  EXPECT_EQ(saved->chunk_total, 10u);
  EXPECT_EQ(store.load_recording(session_id)->uploaded_meeting_id, "meeting-1");
  EXPECT_FALSE(store.has_automatic_upload_marker(session_id));
  EXPECT_EQ(prunes, 1);
}

TEST_F(LiveEnd, ServiceThatLacksAudioLeavesTheRecordingForUpload) {
  auto meta = record(kBatchSamples);
  // For a stop call the flag tells whether the service has all the audio. False overrules the
  // client's own view that nothing is pending, so the local recording is kept: its id is returned,
  // the marker is set and nothing is pruned.
  fake->script(FakeRealtime::Call::stop, {.flag = false});
  EXPECT_EQ(answer(finalize(joined(make_live(), meta))), session_id);
  EXPECT_TRUE(store.has_automatic_upload_marker(session_id));
  EXPECT_FALSE(store.load_recording(session_id)->uploaded_meeting_id);
  EXPECT_EQ(prunes, 0);
}

TEST_F(LiveEnd, UnsentBatchesAreRecordedAndTheLiveSessionLeftOpen) {
  auto meta = record(2 * kBatchSamples);
  auto live = make_live();
  add_pending(*live, 2);
  // One failure for each batch. A further round would be accepted, so the unsent batches show that
  // the drain ends after a round without progress.
  for (int i = 0; i < 2; ++i) fake->script(FakeRealtime::Call::audio, {.status = 500, .body = "busy"});
  test::LogCapture log(live::kCommandsTarget);
  EXPECT_EQ(answer(finalize(joined(live, meta))), session_id);
  // A stop would close the session to the chunks that are still to be resent.
  EXPECT_TRUE(fake->stops("rt-1").empty()) << "no stop request";
  auto saved = link();
  ASSERT_TRUE(saved);
  using Missing = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Pairs of first chunk and chunk count: five chunks from 0 and five from 5.
  EXPECT_EQ(saved->missing_chunks, (Missing{{0, 5}, {5, 5}}));
  EXPECT_FALSE(saved->stream_complete);
  EXPECT_EQ(count_lines(log, "[realtime] 2 audio batches unsent at stop — kept for resend from the local recording"), 1u);
}

TEST_F(LiveEnd, DrainCutShortByItsWindowStillSettlesTheRequestInFlight) {
  auto meta = record(kBatchSamples);
  auto live = make_live();
  add_pending(*live, 1);
  // This delay is real time, while the drain window runs on the fake clock, so the window can
  // close with the request still open.
  fake->script(FakeRealtime::Call::audio, {.delay = 300ms});
  std::thread advance([&] {
    ASSERT_TRUE(cloud.wait_for_requests(1, 10s));
    // Both waits must come before the clock moves. The request has to be under way, and the
    // finalization has to be asleep on the clock, or advancing it would wake nobody and the window
    // would not close.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(recording::kDrainWindow);
  });
  EXPECT_EQ(answer(finalize(joined(live, meta))), session_id) << "the window closed first: audio incomplete";
  advance.join();
  using Missing = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The batch was still unanswered when the window closed, so it is recorded as missing although
  // its answer arrives later.
  EXPECT_EQ(link()->missing_chunks, (Missing{{0, 5}}));
  // The resend still finishes and settles its batch after the finalization stopped waiting.
  for (int i = 0; i < 1000 && live->audio_sends_in_flight.load() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(live->audio_sends_in_flight, 0u);
  std::lock_guard lock(live->pending_batches_mutex);
  EXPECT_TRUE(live->pending_batches.empty()) << "acknowledged late, and removed";
}

TEST_F(LiveEnd, LiveAudioEndedStopsWithAudioIncomplete) {
  auto meta = record(2 * kBatchSamples);
  auto live = make_live();
  add_pending(*live, 1);
  // Set before the finalization, as a 404 during the recording would do. The drain is then
  // skipped, but the service still gets its stop, with the audio declared incomplete.
  live->live_audio_stopped = true;
  EXPECT_EQ(answer(finalize(joined(live, meta))), session_id);
  auto stops = fake->stops("rt-1");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["audioComplete"], false);
  EXPECT_TRUE(cloud.requests_to("/api/realtime/sessions/rt-1/audio").empty()) << "nothing resent";
  EXPECT_TRUE(link()->missing_chunks.empty()) << "no missing-chunk checkpoint";
}

TEST_F(LiveEnd, TranscriptSendsStuckPastTheWindowAskForFullRetranscription) {
  auto meta = record(kBatchSamples);
  auto live = make_live();
  // No upload stands behind this count, so nothing will lower it and the window alone can end the
  // wait.
  live->transcript_sends_in_flight = 1;
  test::LogCapture log(live::kCommandsTarget);
  std::thread advance([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(recording::kDrainWindow);
  });
  // The audio is complete, so the meeting still counts as uploaded; the transcript's gap is passed
  // on through fallbackMode instead.
  EXPECT_EQ(answer(finalize(joined(live, meta))), "meeting-1");
  advance.join();
  EXPECT_TRUE(live->needs_full_retranscription);
  ASSERT_EQ(fake->stops("rt-1").size(), 1u);
  EXPECT_EQ(fake->stops("rt-1")[0]["fallbackMode"], true);
  EXPECT_EQ(count_lines(log, "[realtime] transcript uploads did not drain before stop"), 1u);
}

TEST_F(LiveEnd, NotesReachTheNotebookOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> notes;
    json context;
    bool post_fails;
    json context_after_failed_post;
    std::size_t posts;
    bool synced;
  };
  // The shape by which notes already in the notebook are recognised: an entry whose metadata has
  // the kind live_notes.
  const json live_notes{{"type", "text"}, {"metadata", {{"kind", "live_notes"}}}};
  const Case cases[] = {
      {"blank notes: no notebook call", " \n\t", json::array(), false, nullptr, 0, true},
      {"already in the notebook: no post", "Agenda", json::array({live_notes}), false, nullptr, 0, true},
      {"posted", "Agenda", json::array(), false, nullptr, 1, true},
      {"post failed, read again finds them", "Agenda", json::array(), true, json::array({live_notes}), 1, true},
      {"post failed, not there", "Agenda", json::array(), true, json::array(), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index in seconds goes into the time the id is made from, which gives each row a
    // recording folder of its own.
    session_id = make_recording_session_id(clock.wall_now() + std::chrono::seconds(&c - cases));
    auto meta = record(kBatchSamples, c.notes);
    fake->set_notebook("nb-1", {.context = c.context});
    // The counts below are for this row alone, so earlier requests are dropped first.
    cloud.clear_requests();
    if (c.post_fails) {
      // The failed post lands the notes (or not) behind the client's back.
      cloud.route("POST", "/api/notebooks/{id}/context", [&, after = c.context_after_failed_post](const fakes::Request&) {
        // Changes the notebook before answering 503, like a post that arrived although its answer
        // was a failure. Reading the notebook again is what tells the two cases apart and avoids
        // posting the notes twice.
        fake->set_notebook("nb-1", {.context = after});
        return fakes::Response::text("down", 503);
      });
    }
    auto result = finalize(joined(make_live(), meta));
    // Notes that did not arrive keep the recording local even though its audio is complete.
    EXPECT_EQ(answer(result), c.synced ? "meeting-1" : session_id);
    EXPECT_EQ(cloud.requests_to("/api/notebooks/nb-1/context").size(), c.posts);
    if (!c.notes || c.posts == 0) {
      // Among the rows without a post, an empty context marks the blank notes, which need no look
      // at the notebook. The other row has to read it once to find the notes there.
      EXPECT_EQ(cloud.requests_to("/api/notebooks/nb-1").size(), c.context.empty() ? 0u : 1u);
    }
    // Puts back the context route that a failing row replaced and starts the next row with a fresh
    // fake.
    fake = FakeRealtime::install(cloud);
  }
}

TEST_F(LiveEnd, LocalOutcomesFollowTheirPrecedence) {
  auto meta = record(kBatchSamples);
  const auto dir = *store.recording_session_dir(session_id);

  // The pipeline never finished, saving failed as well, mixed.wav holds audio: still offered
  // for upload.
  recording::FinalizeInput detached{.session_id = session_id};
  // Two failures apply, an unfinished pipeline and missing metadata, and the interruption is the
  // one reported.
  EXPECT_EQ(finalize(detached).error(), "recording was interrupted; local audio checkpoint retained");
  EXPECT_TRUE(store.has_automatic_upload_marker(session_id));
  // Cleared so that the next outcome has to show by itself that it leaves no marker.
  ASSERT_TRUE(store.clear_automatic_upload_marker(session_id));

  // has_audio stays false although mixed.wav holds samples: once the pipeline has finished, the
  // outcome follows the flag and not the file.
  recording::FinalizeInput silent{.session_id = session_id, .meta = meta, .pipeline_joined = true, .capture_finished = true};
  EXPECT_EQ(finalize(silent).error(), "no audio was captured; check microphone and recording permissions");
  EXPECT_FALSE(store.has_automatic_upload_marker(session_id));

  recording::FinalizeInput local{.session_id = session_id, .meta = meta, .pipeline_joined = true, .capture_finished = true,
                      .has_audio = true};
  // Without a live session a good recording is answered with its own id and left for upload.
  EXPECT_EQ(answer(finalize(local)), session_id);
  EXPECT_TRUE(store.has_automatic_upload_marker(session_id));

  // The same input without metadata turns from success into an error, which shows that saving is
  // judged after audio and interruption.
  local.meta.reset();
  EXPECT_EQ(finalize(local).error(), "recording could not be saved or synced");
  EXPECT_TRUE(cloud.requests().empty()) << "no service call without a live session";
}

}  // namespace
}  // namespace fenlo::meeting
